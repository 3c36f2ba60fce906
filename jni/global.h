// global: the core's shared value types and records.
//
// WHAT THIS MODULE REPRESENTS
//   The small geometry value types that every stage passes by value (2-D and
//   3-D points, rectangles, sizes, quaternions, the iris ellipse, the eye
//   strip, the device dimensions, the pixel / summed-area cell), the enums
//   used across the core, the eye records that carry one detection or one
//   tracked frame of the eyes between the stages (IrisData, EyeOpening,
//   EyesData, StripsData, Nose, CirclesData, SpecialEyesData, StripMovement),
//   the per-frame updates of the tracker (TLUpdate) and of the interpreter
//   (ILUpdate), and the small movement detector KVMovementDetector.
//   The finalizer's update FNupdate and its member types live in Finalizer.h,
//   which includes this header.
//
// STATE
//   None: plain structures with public fields, copied member by member. Every
//   field of every record is value-initialised (zero, false, empty), so a
//   default record carries zero in every field its producer does not write.
//   A missing position is marked by x = -1, which a stage sets itself: a
//   default point is (0, 0).
//
// THREAD SAFETY
//   Values only; a record is owned by whoever holds it. The frame thread
//   builds and passes them; nothing here is shared.
//
// CONVENTIONS
//   Positions are pixels of the oriented ("virtual") frame unless a comment
//   says otherwise. Conversions from float to int truncate toward zero, never
//   round: the searches depend on that exact rounding when they move
//   rectangles by float offsets.
#pragma once

#include "KveltaExport.h"

#include <opencv2/core/types.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Enums shared across the core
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

// The nose seeker's mode.
enum ProcessState : int {
    ProcessStateDetection = 1,  // a search during detection
    ProcessStateTracking = 2,   // a frame during tracking: starts from the last location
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

// Squint model of the 3-D eye model; the pipeline passes only StrabismusNone.
enum StrabismusType : int {
    StrabismusNone = 0,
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

// Output smoothing type of the interpreter (ILinitFilter).
enum TypeOfFilter : int {
    FilterHighPass = 1,
    FilterLowPass = 2,
};
// Gesture type of the interpreter (ILinitGestures); only look gestures are known.
enum TypeOfGestures : int {
    GesturesLook = 0,
};
// Calibration events of the interpreter (ILEvent).
enum Event : int {
    EventCalibrateLeft = 0,
    EventCalibrateRight = 1,
    EventNextCalibrationPoint = 2,
};

// What the accurate edge-point measurement looks for.
enum AccurateType : int {
    AccurateIris = 0,        // an iris
    AccurateCircleMark = 1,  // a head-sticker circle mark (adds a vertical edge pass)
};

// Direction of the edge scan lines.
enum EdgeDirection : int {
    EdgeHorizontal = 0,
    EdgeVertical = 1,
};

enum WhichEye : int {
    WhichEyeLeft = 0,
    WhichEyeRight = 1,
};

// ---------------------------------------------------------------------------
// Geometry value types
// ---------------------------------------------------------------------------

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

// A frame size in pixels.
struct FSize {
    int width{};
    int height{};
};

// One pixel (unsigned char: luma, blue- and red-difference chroma; in a grey
// image only Y is used) or one summed-area cell (int; readers use Y alone).
template <typename T> struct yCbCr_ {
    T Y{};
    T Cb{};
    T Cr{};

    // Luma only: the chroma of the result is zero.
    yCbCr_ operator+(const yCbCr_& b) const { yCbCr_ r; r.Y = static_cast<T>(Y + b.Y); return r; }
    yCbCr_ operator-(const yCbCr_& b) const { yCbCr_ r; r.Y = static_cast<T>(Y - b.Y); return r; }
};

// A 3-D vector of doubles, used by the vector functions of 3Dfunctions.h.
struct Vertex3D {
    double x{};
    double y{};
    double z{};
};

// A motion-sensor sample.
struct KVVector3DDouble {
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

// The two eyes' ellipses with their weighted edge points: the 3-D eye model's input.
struct SpecialEyesData {
    KVEllipse leftEllipse;
    KVEllipse rightEllipse;
    EdgePointList leftEdgePoints;
    EdgePointList rightEdgePoints;
};

// A strip displacement found by the tracker.
struct StripMovement {
    // left strip, right strip, left eye, right eye and two accumulated displacements
    KVPoint_<float> points[6];
    bool moved{};
    KVPoint_<float> sparePoint;
    CirclesData circles;
};

// A point with an integer score: a corner candidate (score = normalised Harris
// response 0..255) or a strip-tracking feature point (score = gradient sum).
struct PointWithVal {
    KVPoint_<float> point;
    int value{};
};

// ---------------------------------------------------------------------------
// Per-frame update records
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

// The blink detector's result record shares BlinkRecord's layout. Its fields
// map as: detected = blinkState, correlation = blinkMeasure,
// length = blinkFrames, countBeyondAverage = blinkCounter.
using BlinkStatistics = BlinkRecord;

// The tracker's update of one frame.
struct TLUpdate {
    KVPoint_<float> leftEye;                 // iris centres, frame pixels; x = -1 when lost
    KVPoint_<float> rightEye;
    int spareWord[2]{};
    KVPoint_<float> leftEyeMovement;         // filled only in the filter's / finalizer's copies
    KVPoint_<float> rightEyeMovement;
    KVPoint_<float> leftStripMovement;
    KVPoint_<float> rightStripMovement;
    KVPoint_<float> leftReferenceMovement;   // inner-corner (reference point) movement
    KVPoint_<float> rightReferenceMovement;
    KVPoint_<float> noseMovement;
    KVPoint_<float> leftUpperLid;            // (eye x, upper lid y)
    KVPoint_<float> rightUpperLid;
    KVPoint_<float> leftLowerLid;
    KVPoint_<float> rightLowerLid;
    BlinkRecord blink;
    float leftAperture{};                    // this frame's opening in pixels; -1 not accepted
    float rightAperture{};
    bool leftPinnedToLid{};                  // the "lid-anchored" flags
    bool rightPinnedToLid{};
    bool templatesUnchanged{};
    int leftIrisStatus{};                    // -1 lost, 0 closed, 1 found, 2 fit accepted, 3 confirmed
    int rightIrisStatus{};
    int leftValidationCode{};                // the eyes' "iris search state"; -1 search failed
    int rightValidationCode{};
    int leftIrisBrightness{};
    int rightIrisBrightness{};
    KVPoint_<float> leftStrip;               // new strip top-left corners
    KVPoint_<float> rightStrip;              // x exactly -1 in a lost update makes the driver hold
    KVPoint_<float> leftStripEstimate;       // the "corrected strip positions"
    KVPoint_<float> rightStripEstimate;
    KVSize_<int> leftStripSize;
    KVSize_<int> rightStripSize;
    KVPoint_<float> leftReferencePoint;      // inner-corner anchors
    KVPoint_<float> rightReferencePoint;
    float eyeDistance{};                     // pixels
    float irisSize{};                        // the iris size every reader uses, pixels
    float leftIrisSize{};
    float rightIrisSize{};
    KVDimensions dimensions;
    Nose nose;
    CirclesData circles;
    bool pairJump{};                         // the "something-wrong" flag
    bool lost{};
    double frameTime{};                      // milliseconds
    KVPoint_<float> leftStripBest;
    KVPoint_<float> rightStripBest;
};

// Per-eye status of an eye record: 0 when eyeClosed; else -1 when eyeLost;
// else 1, raised to 2 when fitAccepted and to 3 when also positionFound.
KVELTA_EXPORT int irisStatusOf(const IrisData& eye);

// The interpreter's update of one frame. The interpretation bit that produces
// a field is noted where there is one.
struct ILUpdate {
    KVPoint_<float> cursor;                  // display points (0x40)
    KVPoint3D_<float> joystick;              // (0x2)
    KVPoint3D_<float> auxVector;             // x zeroed at an interpreter reset
    KVPoint_<float> leftIris;                // iris positions on the display (0x20); (-99, -99) for a lost eye
    KVPoint_<float> rightIris;
    KVPoint_<float> leftIrisPosition;        // iris-movement model; (-99, -99) for a lost eye
    KVPoint_<float> rightIrisPosition;
    KVStrip bothStripsOnDisplay;             // (0x200)
    KVStrip leftStripOnDisplay;
    KVStrip rightStripOnDisplay;
    KVPoint_<float> leftPointOfGaze;         // (0x4)
    KVPoint_<float> rightPointOfGaze;
    KVPoint_<float> pointOfGaze;
    KVPoint_<float> leftIrisMovementCm;      // after the filter (0x800)
    KVPoint_<float> rightIrisMovementCm;
    KVPoint_<float> leftIrisMovementChange;  // filled by the filter
    KVPoint_<float> rightIrisMovementChange;
    KVPoint_<float> leftIrisMovementRawCm;   // before the filter
    KVPoint_<float> rightIrisMovementRawCm;
    KVPoint_<float> leftIrisRawChange;
    KVPoint_<float> rightIrisRawChange;
    KVPoint_<float> leftSparePoint;
    KVPoint_<float> rightSparePoint;
    KVPoint_<float> leftGazeMovement;        // on-screen movement per eye
    KVPoint_<float> rightGazeMovement;
    // The filter's block: held movement of right x, right y, left x, left y.
    float filterValues[4]{};
    // Blocked-frame counts of left x, right x, left y, right y, then direction
    // states of left x, left y, right x, right y.
    int filterCounts[8]{};
    KVPoint_<float> leftReferenceOnDisplay;
    KVPoint_<float> rightReferenceOnDisplay;
    int interpreterCodes[4]{};
    float smoothedValue{};
    KVPoint_<float> smoothedPoint;
    KVPoint_<float> auxPoint;
    KVPoint_<float> auxPoint2;
    Vertex3D headAngles;                     // x head angle, z eye-line angle (radians, sign inverted)
    float interest{};                        // (0x1000)
    float eyeDistanceCm{};                   // (0x2000)
    KVPoint_<float> headCentre;              // (0x20000)
    KVPoint_<float> headMovement;            // cm (0x10000)
    KVPoint_<float> leftUpperLidOnDisplay;
    KVPoint_<float> rightUpperLidOnDisplay;
    KVPoint_<float> leftLowerLidOnDisplay;
    KVPoint_<float> rightLowerLidOnDisplay;
    CirclesData circlesOnDisplay;
    KVPoint_<float> irisMovementOnScreen;
    int fastBlink{};
    BlinkRecord blink;
    int saccadeWindowComplete{};             // (0x4000)
    float saccadicSum{};
    float fixationCount{};
    int saccadeGoodFrames{};
    double saccadeTime{};
    float saccadicMark{};
    float currentMark{};
    int leftIrisStatus{};
    int rightIrisStatus{};
    KVPoint_<float> leftTrackingLevel;       // the "steady status": status held over a blink, x = y
    KVPoint_<float> rightTrackingLevel;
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
