// 3DModeler: the 3-D eye model of the new point of gaze.
//
// WHAT THIS MODULE REPRESENTS
//   Small value classes of 3-D geometry (LineIn3D, Plane, Sphere), the iris as
//   a circle in space (CircleIn3D, IrisModel), one eye as an eyeball sphere
//   with its iris (EyeModel) and the binocular model (EyeSightModel) that
//   refines both irises and a common point of regard on the camera plane.
//
//   Geometry lives in the camera frame: the camera at the origin, z along the
//   optical axis and positive in front of the camera, x right, y down. An
//   image point (u, v) in normalised image coordinates (pixel offset from the
//   frame centre times PixcelToAngle::camera_const) stands for the camera
//   ray s (u, v, 1). Lengths are centimetres: the only lengths the model
//   knows are the iris diameter and the eyeball radius.
//
// STATE
//   Values only, apart from EyeSightModel::model_active (the new point of gaze
//   is switched on). The pipeline's set-up creates and owns its model.
//
// THREAD SAFETY
//   The model runs on the frame thread. model_active is an atomic written by
//   the host's configuration call.
//
// FAILURES
//   As values. Degenerate geometry (a zero direction or normal, a normal
//   parallel to the image plane) gives non-finite values by IEEE arithmetic.
//   The least-squares fits refuse too few points and non-finite systems and
//   report false, leaving what they would have changed as it was; the
//   refinement of EyeSightModel has a pass limit and stops on non-finite
//   values, keeping the last finite state.
#pragma once

#include "global.h"

#include <atomic>

// Weighted image points (point, weight), as the iris fit keeps them.
using WeightedPoints = EdgePointList;

// ---------------------------------------------------------------------------
// 3-D primitives
// ---------------------------------------------------------------------------

// A line through basePoint along direction (not normalised unless asked).
class LineIn3D {
public:
    LineIn3D() = default;
    LineIn3D(KVPoint3D_<float> base, KVPoint3D_<float> dir) : valid(true), basePoint(base), direction(dir) {}

    KVPoint3D_<float> getBasePoint() const { return basePoint; }
    KVPoint3D_<float> getDirection() const { return direction; }
    void normDirection() { direction = direction.unit(); }
    // basePoint + direction * s.
    KVPoint3D_<float> calc3DPoint(float s) const;
    // The point whose coordinate on `axis` ('x', 'y' or 'z') is v; (0, 0, 0)
    // for any other axis character.
    KVPoint3D_<float> calc3DPoint(float v, char axis) const;

    bool valid{};
    KVPoint3D_<float> basePoint;
    KVPoint3D_<float> direction;
};

// The plane normal . X + position = 0, with two in-plane unit axes and the
// plane's point on the z axis as its own 2-D frame.
class Plane {
public:
    Plane() = default;
    Plane(KVPoint3D_<float> n, float pos);
    // The plane with normal n through point p.
    Plane(KVPoint3D_<float> n, KVPoint3D_<float> p);

    void update(KVPoint3D_<float> n, KVPoint3D_<float> p);
    // Derives origin (x = y = 0), axisU and axisV from normal and position.
    void init();
    // The plane point whose two coordinates other than `axis` are a and b (in
    // axis order); (0, 0, 0) for an axis character other than 'x', 'y', 'z'.
    KVPoint3D_<float> calc3DPoint(float a, float b, char axis) const;
    // origin + axisU a + axisV b.
    KVPoint3D_<float> calc3DPoint(float a, float b) const;
    // The plane coordinates (a, b) of the point where the ray s (hx, hy, 1)
    // meets the plane.
    KVPoint_<float> calc2DPointOnPlaneFromHomogeneous(float hx, float hy) const;
    KVPoint3D_<float> getNormal() const { return normal; }
    float getPosition() const { return position; }

    bool valid{};
    KVPoint3D_<float> normal;
    float position{};
    KVPoint3D_<float> axisU;
    KVPoint3D_<float> axisV;
    KVPoint3D_<float> origin;
};

class Sphere {
public:
    Sphere() = default;
    Sphere(float r, KVPoint3D_<float> c) : valid(true), radius(r), center(c) {}

    KVPoint3D_<float> getCenter() const { return center; }
    // Places the centre one radius from surface point q against w:
    // q - unit(w) radius.
    void calc(KVPoint3D_<float> q, KVPoint3D_<float> w);
    // Intersections with the line: count 0 (outputs untouched), 1 (touching,
    // `first` only) or 2 (`first` the farther point along the direction,
    // `second` the nearer).
    void calcIntersectionWithLine(LineIn3D line, int& count, KVPoint3D_<float>& first,
                                  KVPoint3D_<float>& second) const;

    bool valid{};
    bool calculated{};
    float radius{};
    KVPoint3D_<float> center;
};

// ---------------------------------------------------------------------------
// Iris circle and eye model
// ---------------------------------------------------------------------------

class CircleIn3D {
public:
    CircleIn3D() = default;
    CircleIn3D(float r, KVPoint3D_<float> c, Plane p) : valid(true), radius(r), center(c), plane(p) {}
    // A circle fitted to weighted edge points with the given normal (the fit's
    // result is dropped; `calculated` tells).
    CircleIn3D(float r, const WeightedPoints& points, KVPoint3D_<float> normal);

    bool isValid() const { return valid; }
    KVPoint3D_<float> getCenter() const { return center; }
    Plane getPlane() const { return plane; }

    // Weighted least-squares circle of this radius whose plane has the given
    // normal: finds depth and centre. False, changing nothing, when there are
    // fewer than kMinCirclePoints points, the system is not finite, or the fit
    // gives no positive depth.
    bool calc(const WeightedPoints& points, KVPoint3D_<float> normal);
    // The frontal circle of an image ellipse: the ends of its first axis placed
    // equally far from the camera and one diameter apart. A calibration point
    // other than (0, 0, 0) leaves the circle as it is. Always true.
    bool calc(const KVEllipse& ellipse, KVPoint3D_<float> point);
    // The frontal circle of an image ellipse, whatever the calibration point.
    void calcFrontal(const KVEllipse& ellipse);

    static constexpr int kMinCirclePoints = 4;

    bool valid{};
    bool calculated{};
    float radius{};
    KVPoint3D_<float> center;
    Plane plane;
};

class IrisModel : public CircleIn3D {
public:
    IrisModel() = default;
    IrisModel(float r, KVPoint3D_<float> c, Plane p) : CircleIn3D(r, c, p) {}
    using CircleIn3D::calc;
    // Places the iris on the eyeball where the camera ray through the image
    // point meets it nearer the camera (the smaller z); the iris axis runs
    // from the eyeball centre through the iris centre.
    void calc(const Sphere& eyeball, KVPoint_<float> point);
};

class EyeModel {
public:
    EyeModel(float irisDiameterCm, float eyeBallRadiusCm);

    // The iris from the ellipse (a frontal circle), then the eyeball centre one
    // radius behind it along the iris axis. An ellipse with no positive,
    // finite first axis or no finite centre changes nothing.
    void init(const KVEllipse& ellipse, KVPoint3D_<float> calibrationPoint);
    // Moves the iris on the eyeball to the image point.
    void calcIris(KVPoint_<float> point);
    // Refits the iris to the edge points with the given normal; false when
    // the fit was refused (the iris is unchanged).
    bool calcIris(const WeightedPoints& points, KVPoint3D_<float> normal);
    IrisModel getIris() const { return iris; }

    bool valid{};
    bool initialised{};
    Sphere eyeball;
    IrisModel iris;
};

// ---------------------------------------------------------------------------
// Eye-sight model
// ---------------------------------------------------------------------------

class EyeSightModel {
public:
    EyeSightModel(float irisDiameterCm, float eyeBallRadiusCm, StrabismusType strabismus, bool jointGaze);

    // Detection frame: places both irises and eyeballs, then refines.
    void init(const SpecialEyesData& data, KVPoint3D_<float> calibrationPoint);
    // Tracked frame: moves the irises on their eyeballs, then refines.
    void update(const SpecialEyesData& data);
    // The refinement: joint gaze solve, iris refits along the gaze lines and
    // gaze points, pass after pass until the two gaze points are less than
    // kGazeDeviationConstFor40CM apart (true), the pass limit is spent or a
    // pass gives non-finite gaze points (false; the state before that pass is
    // kept).
    bool calc(const WeightedPoints& left, const WeightedPoints& right);
    // Both eyes look at one point Q of the camera plane: solves the left gaze
    // direction (gx, gy, 1) from the edge points lifted onto the iris planes.
    // Runs only for strabismus type 0 with the joint gaze on; false when it
    // did not run or was refused (fewer than kMinJointPoints points, a non-
    // finite system or solution), leaving the gaze lines as they were.
    bool calcGazeVectors(const WeightedPoints& left, const WeightedPoints& right);
    // Each gaze line becomes its eye's iris axis.
    void calcGazeLines();
    // The gaze lines and their points on the camera plane z = 0.
    void calcGazePoints();

    static std::atomic<bool> model_active;
    static constexpr float kGazeDeviationConstFor40CM = 0.5f;
    static constexpr int kMaxRefinementPasses = 20;
    static constexpr int kMinJointPoints = 2;

    bool valid{};
    bool initialised{};
    bool jointGazeEnabled{};
    StrabismusType strabismusType{};
    float eyeBallRadius{};
    float irisDiameter{};
    EyeModel leftEye;
    EyeModel rightEye;
    LineIn3D leftGazeLine;
    LineIn3D rightGazeLine;
    KVPoint3D_<float> leftGazePoint;
    KVPoint3D_<float> rightGazePoint;
    KVPoint3D_<float> jointGazePoint;
    int lastPasses{};  // passes the last refinement ran
};

// ---------------------------------------------------------------------------
// From the eye records to the model's input
// ---------------------------------------------------------------------------

// The record's weighted edge points as frame pixels. The iris fit keeps them
// start-relative at its working resolution; a record whose fit wrote no
// points (scale 0) gives an empty list.
WeightedPoints edgePointsInFrame(const IrisData& eye);
// The eye pair's ellipses and frame-pixel edge points: the model's input
// before PixcelToAngle::calc moves it to normalised image coordinates.
SpecialEyesData specialEyesDataFromEyes(const EyesData& eyes);
