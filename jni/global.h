// global: the core's own shared value types and records.
//
// WHAT THIS MODULE REPRESENTS
//   What the stages pass between them beyond the interface's value types
//   (KveltaTypes.h, included here, with namespace kvelta opened for the
//   core's sources): the core's own enums, the frame size and the pixel /
//   summed-area cell, the 3-D eye model's input, the tracker's strip
//   movement, and the per-frame updates of the tracker (TLUpdate) and of the
//   interpreter (ILUpdate). The finalizer's update FNupdate lives in
//   Finalizer.h, which includes this header. Not installed: a library
//   user sees KveltaTypes.h.
//
// STATE
//   None: plain structures with public fields, copied member by member. Every
//   field of every record is value-initialised (zero, false, empty).
//
// THREAD SAFETY
//   Values only; a record is owned by whoever holds it. The frame thread
//   builds and passes them; nothing here is shared.
//
// CONVENTIONS
//   As in KveltaTypes.h: positions are pixels of the oriented ("virtual")
//   frame unless a comment says otherwise; float to int truncates.
#pragma once

#include "KveltaExport.h"
#include "KveltaTypes.h"

#include <opencv2/core/types.hpp>  // the KVRect_ <-> cv::Rect_ conversions of the stages

#include <utility>
#include <vector>

// The core's sources name the interface's types as the interface's
// description does (Orientation, StripsData...), without the namespace that
// keeps them apart from an application's names.
using namespace kvelta;

// ---------------------------------------------------------------------------
// The core's own enums
// ---------------------------------------------------------------------------

// The nose seeker's mode.
enum ProcessState : int {
    ProcessStateDetection = 1,  // a search during detection
    ProcessStateTracking = 2,   // a frame during tracking: starts from the last location
};

// Squint model of the 3-D eye model; the pipeline passes only StrabismusNone.
enum StrabismusType : int {
    StrabismusNone = 0,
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
// Frame size and pixel cells
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Records between the stages
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Per-frame update records
// ---------------------------------------------------------------------------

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
