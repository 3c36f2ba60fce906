// KveltaTypes: the value types of the library's interface.
//
// WHAT THIS MODULE REPRESENTS
//   The records and small value types that the driver's interface (QPEX.h),
//   its result record (QPEXResult.h) and the host layer pass: 2-D and 3-D
//   points, rectangles, sizes, quaternions, the iris ellipse, the eye strip,
//   the device dimensions, the motion sample; the enums of the interface
//   (interpretation bits, tracking mode, orientation, eye-movement type,
//   direction, axis); the eye records that host-given strips carry
//   (StripsData with its EyesData, IrisData, EyeOpening, Nose, CirclesData);
//   the parts of the result record (blink, smooth pursuit, gaze movement,
//   points of gaze, left / right pairs); the drift guard's counts; the
//   per-eye status irisStatusOf and the movement detector KVMovementDetector.
//
// NAMES
//   Types whose name starts with KV sit at global scope; every other name
//   sits in namespace kvelta, so that none collides with a name of the
//   application (its own `enum Direction` or `struct Nose`). The library's
//   own sources open the namespace (global.h).
//
// STATE
//   None: plain structures with public fields, copied member by member. Every
//   field of every record is value-initialised (zero, false, empty), so a
//   default record carries zero in every field its producer does not write.
//   A missing position is marked by x = -1, which a stage sets itself: a
//   default point is (0, 0).
//
// THREAD SAFETY
//   Values only; a record is owned by whoever holds it.
//
// CONVENTIONS
//   Positions are pixels of the oriented ("virtual") frame unless a comment
//   says otherwise. Conversions from float to int truncate toward zero, never
//   round: the searches depend on that exact rounding when they move
//   rectangles by float offsets.
#pragma once

#include "KveltaExport.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Geometry value types
// ---------------------------------------------------------------------------

// OpenCV's rectangle, which KVRect_ converts from and to. Declared only: a
// program that converts includes OpenCV's <opencv2/core/types.hpp> itself
// (the conversions are templates, compiled where they are used), so that
// including this header does not compile OpenCV's headers.
namespace cv {
template <typename T> class Rect_;
}  // namespace cv

template <typename T> struct KVRect_;
template <typename T> struct KVSize_;
template <typename T> struct KVQuaternion_;

// A 2-D point (x, y). Used with float, int and double.
template <typename T> struct KVPoint_ {
    T x{};
    T y{};

    KVPoint_() = default;
    KVPoint_(T px, T py) : x(px), y(py) {}
    // Conversion between element types; float to int truncates toward zero.
    template <typename U>
    KVPoint_(const KVPoint_<U>& o) : x(static_cast<T>(o.x)), y(static_cast<T>(o.y)) {}

    KVPoint_ operator+(const KVPoint_& q) const { return KVPoint_(x + q.x, y + q.y); }
    KVPoint_ operator-(const KVPoint_& q) const { return KVPoint_(x - q.x, y - q.y); }
    // Component-wise product (x * q.x, y * q.y).
    KVPoint_ operator*(const KVPoint_& q) const { return KVPoint_(x * q.x, y * q.y); }
    KVPoint_ operator*(float f) const { return KVPoint_(static_cast<T>(x * f), static_cast<T>(y * f)); }
    KVPoint_ operator/(float f) const { return KVPoint_(static_cast<T>(x / f), static_cast<T>(y / f)); }
    // f added to / subtracted from both components.
    KVPoint_ operator+(float f) const { return KVPoint_(static_cast<T>(x + f), static_cast<T>(y + f)); }
    KVPoint_ operator-(float f) const { return KVPoint_(static_cast<T>(x - f), static_cast<T>(y - f)); }
    KVPoint_& operator+=(const KVPoint_& q) { x += q.x; y += q.y; return *this; }
    KVPoint_& operator-=(const KVPoint_& q) { x -= q.x; y -= q.y; return *this; }
    KVPoint_& operator*=(float f) { x = static_cast<T>(x * f); y = static_cast<T>(y * f); return *this; }

    // Moves by a rectangle's origin; the rectangle's size is ignored.
    KVPoint_ operator+(const KVRect_<int>& r) const;
    KVPoint_ operator-(const KVRect_<int>& r) const;
    KVPoint_& operator+=(const KVRect_<int>& r);
    KVPoint_& operator-=(const KVRect_<int>& r);
    // Subtracts (width, height).
    KVPoint_& operator-=(const KVSize_<int>& s);

    bool operator==(const KVPoint_& q) const { return x == q.x && y == q.y; }
    bool operator!=(const KVPoint_& q) const { return !(*this == q); }

    // sqrt(x^2 + y^2) in single precision.
    float magnitude() const {
        const float fx = static_cast<float>(x);
        const float fy = static_cast<float>(y);
        return std::sqrt(fx * fx + fy * fy);
    }
};

// A size (width, height).
template <typename T> struct KVSize_ {
    T width{};
    T height{};

    KVSize_() = default;
    KVSize_(T w, T h) : width(w), height(h) {}

    // Each side divided by f, then converted back (truncation for int).
    KVSize_ operator/(float f) const {
        return KVSize_(static_cast<T>(width / f), static_cast<T>(height / f));
    }
    bool operator==(const KVSize_& o) const { return width == o.width && height == o.height; }
    bool operator!=(const KVSize_& o) const { return !(*this == o); }
};

// A rectangle (x, y, width, height). Used with int and float. Arithmetic with
// float factors and offsets is done in float and truncated back to T.
template <typename T> struct KVRect_ {
    T x{};
    T y{};
    T width{};
    T height{};

    KVRect_() = default;
    KVRect_(T px, T py, T w, T h) : x(px), y(py), width(w), height(h) {}
    explicit KVRect_(const cv::Rect_<T>& r) : x(r.x), y(r.y), width(r.width), height(r.height) {}
    KVRect_& operator=(const cv::Rect_<T>& r) {
        x = r.x; y = r.y; width = r.width; height = r.height;
        return *this;
    }
    operator cv::Rect_<T>() const { return cv::Rect_<T>(x, y, width, height); }

    // Every field multiplied (divided) by f in float, then truncated: the size
    // does not follow from the scaled corners.
    KVRect_ operator*(float f) const {
        return KVRect_(static_cast<T>(x * f), static_cast<T>(y * f),
                       static_cast<T>(width * f), static_cast<T>(height * f));
    }
    KVRect_ operator/(float f) const {
        return KVRect_(static_cast<T>(x / f), static_cast<T>(y / f),
                       static_cast<T>(width / f), static_cast<T>(height / f));
    }
    // Origin moved by p (float arithmetic, then truncated); size unchanged.
    template <typename U> KVRect_ operator+(const KVPoint_<U>& p) const {
        return KVRect_(static_cast<T>(x + p.x), static_cast<T>(y + p.y), width, height);
    }
    template <typename U> KVRect_ operator-(const KVPoint_<U>& p) const {
        return KVRect_(static_cast<T>(x - p.x), static_cast<T>(y - p.y), width, height);
    }
    template <typename U> KVRect_& operator-=(const KVPoint_<U>& p) {
        x = static_cast<T>(x - p.x);
        y = static_cast<T>(y - p.y);
        return *this;
    }
    // A new rectangle grown by p on every side:
    // (x - p.x, y - p.y, width + 2 p.x, height + 2 p.y), each truncated.
    template <typename U> KVRect_ expand(const KVPoint_<U>& p) const {
        return KVRect_(static_cast<T>(x - p.x), static_cast<T>(y - p.y),
                       static_cast<T>(width + 2 * p.x), static_cast<T>(height + 2 * p.y));
    }
    // Intersects in place and returns *this. Not clamped: disjoint rectangles
    // leave a zero or negative width or height, which callers test.
    KVRect_& intersect(const KVRect_& o) {
        const T nx = std::max(x, o.x);
        const T ny = std::max(y, o.y);
        const T right = std::min(x + width, o.x + o.width);
        const T bottom = std::min(y + height, o.y + o.height);
        x = nx;
        y = ny;
        width = right - nx;
        height = bottom - ny;
        return *this;
    }
    KVPoint_<T> getPoint() const { return KVPoint_<T>(x, y); }

    bool operator==(const KVRect_& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const KVRect_& o) const { return !(*this == o); }
};

template <typename T> KVPoint_<T> KVPoint_<T>::operator+(const KVRect_<int>& r) const {
    return KVPoint_(static_cast<T>(x + r.x), static_cast<T>(y + r.y));
}
template <typename T> KVPoint_<T> KVPoint_<T>::operator-(const KVRect_<int>& r) const {
    return KVPoint_(static_cast<T>(x - r.x), static_cast<T>(y - r.y));
}
template <typename T> KVPoint_<T>& KVPoint_<T>::operator+=(const KVRect_<int>& r) {
    x = static_cast<T>(x + r.x);
    y = static_cast<T>(y + r.y);
    return *this;
}
template <typename T> KVPoint_<T>& KVPoint_<T>::operator-=(const KVRect_<int>& r) {
    x = static_cast<T>(x - r.x);
    y = static_cast<T>(y - r.y);
    return *this;
}
template <typename T> KVPoint_<T>& KVPoint_<T>::operator-=(const KVSize_<int>& s) {
    x = static_cast<T>(x - s.width);
    y = static_cast<T>(y - s.height);
    return *this;
}

// A 3-D point or vector (x, y, z).
template <typename T> struct KVPoint3D_ {
    T x{};
    T y{};
    T z{};

    KVPoint3D_() = default;
    KVPoint3D_(T px, T py, T pz) : x(px), y(py), z(pz) {}

    KVPoint3D_ operator+(const KVPoint3D_& b) const { return KVPoint3D_(x + b.x, y + b.y, z + b.z); }
    KVPoint3D_ operator-(const KVPoint3D_& b) const { return KVPoint3D_(x - b.x, y - b.y, z - b.z); }
    KVPoint3D_ operator*(T f) const { return KVPoint3D_(x * f, y * f, z * f); }
    KVPoint3D_ operator/(T f) const { return KVPoint3D_(x / f, y / f, z / f); }
    KVPoint3D_& operator/=(T f) { x /= f; y /= f; z /= f; return *this; }
    bool operator==(const KVPoint3D_& b) const { return x == b.x && y == b.y && z == b.z; }
    bool operator!=(const KVPoint3D_& b) const { return !(*this == b); }

    T scalar_prod(const KVPoint3D_& b) const { return x * b.x + y * b.y + z * b.z; }
    T magnitude() const { return std::sqrt(x * x + y * y + z * z); }
    // A copy divided by its magnitude. A zero vector gives non-numbers:
    // callers do not pass one.
    KVPoint3D_ unit() const { return *this / magnitude(); }
    // The vector part of q * (0, x, y, z) * q.inverse(); this point is unchanged.
    KVPoint3D_ rotate(const KVQuaternion_<T>& q) const;
};

// A rotation quaternion (w, x, y, z), w the scalar part. The default is
// (0, 0, 0, 0), not the identity.
template <typename T> struct KVQuaternion_ {
    T w{};
    T x{};
    T y{};
    T z{};

    KVQuaternion_() = default;
    KVQuaternion_(T pw, T px, T py, T pz) : w(pw), x(px), y(py), z(pz) {}
    // Rotation by `angle` (radians) about `axis`; the axis is not normalised.
    KVQuaternion_(T angle, const KVPoint3D_<T>& axis)
        : w(std::cos(angle / 2)),
          x(std::sin(angle / 2) * axis.x),
          y(std::sin(angle / 2) * axis.y),
          z(std::sin(angle / 2) * axis.z) {}

    // Hamilton product.
    KVQuaternion_ operator*(const KVQuaternion_& b) const {
        return KVQuaternion_(w * b.w - x * b.x - y * b.y - z * b.z,
                             w * b.x + x * b.w + y * b.z - z * b.y,
                             w * b.y - x * b.z + y * b.w + z * b.x,
                             w * b.z + x * b.y - y * b.x + z * b.w);
    }
    KVQuaternion_& operator/=(T f) { w /= f; x /= f; y /= f; z /= f; return *this; }
    KVQuaternion_ conjugate() const { return KVQuaternion_(w, -x, -y, -z); }
    T magnitude() const { return std::sqrt(w * w + x * x + y * y + z * z); }
    // The conjugate divided by magnitude^2 (square taken in double, division in T).
    KVQuaternion_ inverse() const {
        const double m = static_cast<double>(magnitude());
        KVQuaternion_ c = conjugate();
        c /= static_cast<T>(m * m);
        return c;
    }
};

template <typename T>
KVPoint3D_<T> KVPoint3D_<T>::rotate(const KVQuaternion_<T>& q) const {
    const KVQuaternion_<T> p = q * KVQuaternion_<T>(T(0), x, y, z) * q.inverse();
    return KVPoint3D_(p.x, p.y, p.z);
}

// An ellipse fitted to an iris or a circle mark.
struct KVEllipse {
    KVPoint_<float> centre;
    KVPoint_<float> axes;  // the two semi-axes in pixels; x along `angle`
    float angle{};         // radians
};

// Two points that bound an eye strip (on the display: origin and size).
struct KVStrip {
    KVPoint_<float> first;
    KVPoint_<float> second;
};

// The device screen (points), the camera frame (pixels) and the display
// window (points).
struct KVDimensions {
    KVSize_<int> device;
    KVSize_<int> frame;
    KVSize_<int> display;
};

// A motion-sensor sample.
struct KVVector3DDouble {
    double x{};
    double y{};
    double z{};
};

// ---------------------------------------------------------------------------
// Parts of the result record
// ---------------------------------------------------------------------------

// Gaze movement of one frame.
struct KVGazeMovementData {
    KVPoint_<float> movement;  // mean of the interpreter's two gaze movements
    float level{};             // 0 as produced
    bool marked{};             // false as produced
};

// Left and right points of gaze, screen points.
struct KVPointOfGaze {
    KVPoint_<float> left;
    KVPoint_<float> right;
};

// A left / right pair of floats.
struct KVLeftRight {
    float left{};
    float right{};
};

// ---------------------------------------------------------------------------
// Movement detector
// ---------------------------------------------------------------------------

// Segments a stream of 2-D movement values (one per frame, 25 per second)
// into movements: collects values while |x| or |y| reaches the threshold and,
// at the first still value, reports the movement as a whole. Offered to hosts
// and later stages; the pipeline does not create one.
class KVELTA_EXPORT KVMovementDetector {
public:
    KVMovementDetector(float threshold, float secondThreshold);

    // Forgets the movement in progress and the last completed one.
    void reset();
    // Feeds one value. True exactly when a movement has just ended; the
    // completed movement is then in `movement` and `duration`.
    bool setMovementValues(KVPoint_<float> value);

    std::vector<KVPoint_<float>> samples;  // values of the movement in progress
    float threshold{};                     // |x| or |y| >= threshold counts as movement
    float secondThreshold{};               // stored; not read
    float duration{};                      // seconds of the last completed movement
    KVPoint_<float> movement;              // summed displacement of the last completed movement
    bool isMoving{};
    bool wasMoving{};
};

namespace kvelta {

// ---------------------------------------------------------------------------
// Enums of the interface
// ---------------------------------------------------------------------------

// Interpretation bits: one per output group of the interpretation. The driver's
// mask (_typeOfInterpretation) gates the groups of the result with them, and
// the interpreter switches on its mode of each bit it is given.
enum InterpretationBit : int {
    InterpretJoystick = 0x2,
    InterpretGaze = 0x4,
    InterpretCursorX = 0x8,         // the interpreter's cursor, x only
    InterpretCursorY = 0x10,        // the interpreter's cursor, y only
    InterpretEyePosition = 0x20,    // the iris positions on the display
    InterpretCursor = 0x40,
    InterpretSmoothValue = 0x80,    // smoothing of single values
    InterpretSmoothPoint = 0x100,   // smoothing of points
    InterpretEyeStrips = 0x200,     // the strips on the display; always on after QPEXInit
    InterpretUnused = 0x400,        // a mode-table entry that no step reads
    InterpretIrisMovement = 0x800,  // iris movement, head centre and gaze movement on the screen
    InterpretInterest = 0x1000,
    InterpretEyeDistance = 0x2000,
    InterpretSaccades = 0x4000,
    InterpretCombined = 0x8000,
    InterpretHeadMovement = 0x10000,
    InterpretHeadCentre = 0x20000,
    InterpretBlink = 0x40000,
    InterpretAllBits = 0x7FFFE,     // every bit above
};

// Which eyes are tracked.
enum IrisTrackingMode : int {
    TrackingBothPaired = 0,    // both eyes, searched and validated as a pair
    TrackingBothSeparate = 1,  // both eyes, searched and validated separately (no pair rules)
    TrackingLeftOnly = 2,      // the left eye only
    TrackingRightOnly = 3,     // the right eye only
};

// The device orientation as the core numbers it: 1 and 3 portrait, 2 and 4
// landscape; 0 means "none yet" (e.g. the frame store before its first frame).
enum Orientation : int {
    OrientationNone = 0,
    OrientationPortrait = 1,
    OrientationLandscape = 2,
    OrientationPortraitFlipped = 3,
    OrientationLandscapeFlipped = 4,
};

// The type of an eye movement.
enum EyeMovementType : int {
    EyeMovementNone = 0,
    EyeMovementFixation = 1,
    EyeMovementSmoothPursuit = 2,
    EyeMovementSaccade = 3,
    EyeMovementUndetermined = 4,
};

// A direction the user looks in (attention, gaze calibration).
enum Direction : int {
    DirectionLeft = 0,
    DirectionRight = 1,
};

// Axis selection of the interpreter's filters and of the stabilizer's mirror.
enum AxisEnum : int {
    AxisNone = 0,
    AxisX = 1,
    AxisY = 2,
    AxisBoth = 3,
    AxisXOff = 4,
    AxisYOff = 5,
};

// A 3-D vector of doubles, used by the vector functions of 3Dfunctions.h.
struct Vertex3D {
    double x{};
    double y{};
    double z{};
};

// ---------------------------------------------------------------------------
// Eye records
// ---------------------------------------------------------------------------

// A weighted edge point of an iris fit: the point relative to the fit's start
// point, and its weight.
using EdgePoint = std::pair<KVPoint_<float>, float>;
using EdgePointList = std::vector<EdgePoint>;

// The eyelid measurement of one eye. Lid rows are frame pixels.
struct EyeOpening {
    float opening{};         // pixels: median of `history` (newest while jumpHold), >= 0.3 d + 0.5
    float currentOpening{};  // this frame's measurement, truncated; -1 when not accepted
    float upperLidY{};
    float lowerLidY{};
    float upperLidOffset{};  // from the iris centre row last accepted, <= 0
    float lowerLidOffset{};  // >= 0
    float lowerLidYInStrip{};
    bool lidsFound{};
    bool jumpHold{};         // the last three history entries moved one way; held up to 5 frames
    int jumpHoldCount{};
    float upperLidAngle{};   // radians, at the eyeball centre between camera and upper lid
    int lidStrength{};       // > 0 valid, -1 failed
    unsigned char darkestRowMean{};
    unsigned char brightestRowMean{};
    int detectOpening{};
    int detectOpeningAux{};
    int detectSpare{};
    int detectLidStrength{};
    int detectLidStrengthAux{};
    int history[9]{};        // last nine accepted openings, oldest first
    float irisOffsetBelowLid{};
};

// One eye's detection and tracking result. d below is the iris diameter.
// Copies copy everything; moves move the edge points (the source's vector is
// left empty) and copy the rest.
struct IrisData {
    bool isLeftEye{};
    KVPoint_<float> eyePoint;          // found eye position; x < 0 (-1) = not found
    KVPoint_<float> irisOffset;        // irisCentre - eyePoint
    KVPoint_<float> irisCentre;        // the position later stages read; x = -1 = failed eye
    KVPoint_<float> templateCentre;    // irisCentre right after the template search
    KVPoint_<float> previousCentre;    // the centre carried to the next step
    KVEllipse ellipse;                 // last accepted fit
    EdgePointList edgePoints;          // weighted edge points of the last fit
    // Where those points sit in the frame: a point p of edgePoints is the frame
    // pixel p / edgePointsScale + edgePointsOrigin (the fit's start point and
    // its working resolution; scale 0 = no fit has written points).
    KVPoint_<float> edgePointsOrigin;
    float edgePointsScale{};
    KVPoint_<float> centreShift;       // centre displacement since the previous frame
    KVPoint_<float> eyePointInStrip;   // eyePoint - strip origin
    KVPoint_<float> irisCentreInStrip; // irisCentre - strip origin
    bool fitAccepted{};
    bool positionFound{};              // a reliable position (the "fit confirmed" flag)
    bool eyeClosed{};                  // unusable this frame
    bool eyeLost{};                    // unusable
    bool fitFound{};
    bool outOfStrip{};
    KVPoint_<float> outOfStripOffset;
    int validationCode{};              // 1 kept, -1 lost or rejected (the "iris search state")
    float templateScore{};
    float meanDarkness{};              // mean iris brightness of the darkest window / inner box
    float accurateScore{};
    float surroundMean{};
    float edgeContrast{};
    float edgeContrastLeft{};
    float edgeContrastRight{};
    EyeOpening opening;
    float irisDiameter{};              // d, pixels
    float measuredDiameter{};          // 2 * semi-axis x * cos(angle) of the last accepted fit
    unsigned char darkLevel{};         // 8 % brightness level of the iris window
    unsigned char brightLevel{};       // 92 % level
    int extremeMoveDirection{};        // -1 none, 1 moved right, 2 moved left
    KVPoint_<float> anchorDisplacement;
    bool pinnedToLid{};                // the "lid-anchored" flag
    float stripTemplateValues[5]{};    // left, centre, right, above, below
    KVRect_<int> glareBox;             // relative to the iris centre
    int glareMean{};
    bool accurateDone{};

    IrisData() = default;
    IrisData(const IrisData&) = default;
    IrisData& operator=(const IrisData&) = default;
    IrisData(IrisData&& o) noexcept { moveFrom(o); }
    IrisData& operator=(IrisData&& o) noexcept {
        if (this != &o) moveFrom(o);
        return *this;
    }
    ~IrisData() = default;

private:
    // Takes o's edge points (o's vector is left empty) and copies the rest.
    void moveFrom(IrisData& o) noexcept {
        EdgePointList points;
        points.swap(o.edgePoints);
        copyScalars(o);
        edgePoints.clear();
        edgePoints.swap(points);
    }
    // Copies every member except edgePoints (o's vector is empty here, so the
    // copy assignment allocates nothing).
    void copyScalars(const IrisData& o) noexcept { *this = o; }
};

// The eye pair: two IrisData with the corner anchors, reference sizes and the
// blink block. Moves move both eyes' edge points.
struct EyesData {
    IrisData left;
    IrisData right;
    KVPoint_<float> referencePointLeft;   // inner-corner anchors in the frame
    KVPoint_<float> referencePointRight;
    KVPoint_<float> eyeOffsetLeft;        // eye point from its anchor, in iris diameters
    KVPoint_<float> eyeOffsetRight;
    KVPoint_<float> innerCornerLeft;      // relative to the strip; x = -1 = corner not found
    KVPoint_<float> innerCornerRight;
    KVRect_<float> stripFactorsLeft;      // eye boxes in iris diameters around the anchors
    KVRect_<float> stripFactorsRight;
    unsigned char darkLevelLeft{};
    unsigned char brightLevelLeft{};
    unsigned char darkLevelRight{};
    unsigned char brightLevelRight{};
    float referenceIrisDiameter{};        // pixels
    float eyeDistance{};                  // between the iris centres, pixels
    float eyeLineAngle{};                 // degrees
    EyeOpening opening;                   // copy of the reference eye's opening
    bool pairJump{};                      // the pair jumped with no eye to blame (the "something-wrong" flag)
    int chosenSide{};                     // reference diameter from 1 left, 2 right
    bool auxFlag{};
    bool pairFitted{};
    bool longFailure{};
    KVPoint_<float> validatorPoint;
    bool blinkActive{};
    bool blinkPending{};
    int blinkState{};                     // 0 none, 1 started, 2 in progress, 3 ended, 4 closed > 60 frames
    int blinkSaved{};
    int blinkFrames{};
    int blinkCounter{};
    float noseRate{};                     // |nose - left iris| / |nose - right iris|
    bool templatesUnchanged{};
    int badEyeState{};
};

// The nose-bridge point.
struct Nose {
    KVPoint_<float> position;          // in the frame
    KVPoint_<float> relativePosition;  // relative to the strip between the eyes
};

// The head-sticker circle marks: upper, left, right.
struct CirclesData {
    KVEllipse circles[3];
    float value{};  // the working mark diameter in pixels
};

// The detection result handed to the tracker. On a failed detection only
// leftStrip.x = -1 and found = false are meaningful.
struct StripsData {
    KVRect_<int> leftStrip;
    KVRect_<int> rightStrip;
    EyesData eyes;
    float spareValue{};
    Nose nose;
    KVRect_<int> face;
    KVRect_<int> eyeRegion;
    CirclesData circles;
    bool found{};
};

// A point with an integer score: a corner candidate (score = normalised Harris
// response 0..255) or a strip-tracking feature point (score = gradient sum).
struct PointWithVal {
    KVPoint_<float> point;
    int value{};
};

// Per-eye status of an eye record: 0 when eyeClosed; else -1 when eyeLost;
// else 1, raised to 2 when fitAccepted and to 3 when also positionFound.
KVELTA_EXPORT int irisStatusOf(const IrisData& eye);

// ---------------------------------------------------------------------------
// Parts of the result record
// ---------------------------------------------------------------------------

// The blink block carried by TLUpdate, ILUpdate and the result. From the eye
// search it is the eye pair's blink block; from the interpreter's blink check
// it is that check's verdict.
struct BlinkRecord {
    int blinkState{};      // eye search: pair blink state 0..4; blink check: 1 blink detected, 0 none
    float blinkMeasure{};  // blink check: its measure; eye search: the bits of blinkSaved, unread
    int blinkFrames{};     // eye search: blinkFrames; blink check: mean of the detectors' first counters
    int blinkCounter{};    // eye search: blinkCounter; blink check: mean of their second counters
};

// Smooth-pursuit block of the eye-movement type.
struct SmoothInfo {
    bool detected{};           // the smooth-pursuit test passed
    KVPoint_<float> movement;  // the movement that passed it (mean, cm per frame)
    int frames{};              // consecutive smooth frames
};

// What a drift guard has done since it was built (QPEXInit builds it).
struct DriftGuardCounts {
    long checks{};     // checks completed (a face search without a face, or both halves)
    long agreed{};     // the track agreed with the fresh detection
    long undecided{};  // no face or no plausible iris pair: the track went on
    long ended{};      // tracks the guard ended
};

}  // namespace kvelta
