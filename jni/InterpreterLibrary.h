// InterpreterLibrary: the interpretation stage's interface (the IL
// functions: set-up, requests, the per-frame ILgetUpdate and the getters),
// the angle, distance and statistics functions that the interpretation
// stage, the 3-D eye model and the searches share, the head pose from the
// head-sticker marks (HeadPose.h, included here), and the core's tick clock
// `now_ms` (Clock.h). The IL functions are defined in InterpreterLibrary.cpp
// and forward to the process-wide Interpreter.
//
// STATE
//   The point density (cm per screen point) that the interpretation stage is
//   initialised with, read by the cm <-> point conversions (0 until set); the
//   clock now_ms reads (a monotonic clock unless a test injects one); the
//   head-pose state (HeadPose.h). The interpreter's own state lives in
//   Interpreter.h.
//
// THREAD SAFETY
//   The angle, distance and statistics functions are pure apart from the
//   point density and the clock. The point density may be set from another
//   thread than the one that reads it, so it is kept in an atomic; the clock
//   is swapped atomically. The IL functions: see their section below. The
//   head pose runs on the frame thread only (inside QPEXProcess).
#pragma once

#include "Clock.h"  // now_ms and its injectable clock, declared there
#include "HeadPose.h"  // the IL head-pose functions, declared with the head pose
#include "KveltaExport.h"
#include "global.h"

#include <vector>

class Filter;

// --- Angles and distances --------------------------------------------------

// The angles (radians) at which the camera sees virtual-frame pixel p, from
// Settings::frameDimensions (half sides in integer division) and
// Settings::fieldOfView, in single precision.
KVPoint_<double> calculateAngleOfPointInFrame(KVPoint_<float> p);
// The offset in cm from the camera of the screen point at fraction q of the
// screen (Settings::deviceDimensions, Settings::cameraLocationOnDevice).
KVPoint_<double> calculateVectorFromPercentageOnScreen(KVPoint_<double> q);
// Law of cosines: the side opposite `angle` between sides side1 and side2.
float calculateEdgeInFrontOfAngle(float angle, float side1, float side2);
// Law of sines: the angle opposite `side`, asin(side sin(angle) / edge); a
// non-number when no such triangle exists.
float calculateAngleInFrontOfEdge(float side, float edge, float angle);
// Per axis: the angle opposite the given side in the triangle with the given
// angle and the vector's projection onto the x-z (y-z) plane.
KVPoint_<double> calculateAnglesInFrontOfEdge(KVPoint_<double> sides, KVPoint_<double> angles, Vertex3D v);
// For a >= 0: pi - a when a < pi/2, else a; for a < 0: -pi - a when a > -pi/2,
// else a.
double getObtuseAngle(double a);
// (slope, intercept) of the line through a and b; a vertical line gives
// infinities.
KVPoint_<float> lineFromTwoPoints(KVPoint_<float> a, KVPoint_<float> b);
// 1 for v > 0, -1 for v < 0, otherwise 0 (also -0 and a non-number).
int sign(float v);
// Centimetres to screen points with the interpretation stage's point density.
float cmOnDeviceToPointsOnDevice(float cm);
// Screen points to centimetres, each component in double.
KVPoint_<double> pointOnDeviceToCmOnDevice(KVPoint_<double> p);
// sqrt(x^2 + y^2) in double, returned as float.
float vectorMagnitude(KVPoint_<float> p);

// The interpretation stage's point density, cm per screen point.
void ILsetPointDensity(float cmPerPoint);
float ILgetPointDensity();

// --- Interpretation: the IL functions ----------------------------------------
// The interpreter turns each analysed frame's tracker updates into the
// interpretation update ILUpdate. One interpreter per process (its state and
// steps: Interpreter.h). Set-up, requests and getters may be called from the
// host's thread; ILgetUpdate, ILsetTrackingStatus and the frame-thread steps
// run on the frame thread. Requests are flags the next ILgetUpdate acts on.

// Output smoothing type of ILinitFilter.
enum TypeOfFilter : int {
    FilterHighPass = 1,
    FilterLowPass = 2,
};
// Gesture type of ILinitGestures; only look gestures are known.
enum TypeOfGestures : int {
    GesturesLook = 0,
};
// Calibration events of ILEvent.
enum Event : int {
    EventCalibrateLeft = 0,
    EventCalibrateRight = 1,
    EventNextCalibrationPoint = 2,
};

// Interpretation bits (ILsetTypeOfInterpretation, ILinitWithParameters,
// ILinitFilter): InterpretationBit in global.h.

// Set-up: clears the lower modes and smoothing entries, switches the modes of
// `modes` on, restarts the placement, keeps the point density and starts a
// new session (ILstartSession).
void ILinitWithParameters(float pointDensity, int modes);
// Switches on the mode of every bit present; clears nothing.
void ILsetTypeOfInterpretation(int modes);
// Whether entry `entry` (0..19) of the mode table / smoothing table is on.
int ILgetTypeEnabled(int entry);
int ILgetFilterEnabled(int entry);
// Requests handled by the next ILgetUpdate.
KVELTA_EXPORT void ILreset();
void ILresetHeadMovement();
void ILresetAngle();
void ILEvent(Event event);
void ILresetGazeMovementOnScreen();
// The frame clock starts again (QPEXInit): the saccade windows start again
// from the next update's frame time, without the counts of earlier frames.
void ILrestartFrameTime();
// A new pipeline session (QPEXInit): from the next update every value earlier
// frames built starts as at load; modes, smoothing and set-up values stay.
void ILstartSession();
// Frame thread, before every ILgetUpdate.
void ILsetTrackingStatus(IrisTrackingMode mode);
// The update filter whose iris-movement gating the iris step applies
// (Filter::filterILUpdate), borrowed: the pipeline hands its own when it
// builds or replaces it, and null when it deletes it. Without one (null, the
// value at load) the iris positions pass ungated. Call it where frames cannot
// run at the same time (the pipeline holds its lock).
void ILsetUpdateFilter(Filter* filter);
// The cursor of the update, display points (taken by the next ILgetUpdate,
// before its smoothing).
void ILsetCursorPosition(KVPoint_<float> cursor);
void ILsetNoseEnabled(int enabled);
void ILsetDidCalibrate(int flag);
int ILgetDidCalibrate();
// Releases nothing and changes nothing: the data arrays stay valid for the
// life of the process and keep what the steps last wrote.
void ILterminate();
void ILEnd();
void ILinitZoomMode();
void ILinitEyeDistance();

// Mode set-up.
void ILinitCursorMode(KVPoint_<float> eyeRangeCm, KVPoint_<float> startFraction);
void ILinitGazeMode(KVPoint_<float> calibrationPointFraction);
void ILinitMultipleGazeCalibration(const KVPoint_<float>* points, int n);
void ILinitFilter(TypeOfFilter type, int modes, float sensitivity, AxisEnum axis);
void ILinitJoystickMode(float nonActiveRangeCm, float maxRange, float scrollSensitivity);
void ILinitStabilizer(int enabled, AxisEnum mirror, int rotate);
void ILsetStabilizerEnabled(int enabled);
void ILinitCursorXMode(float ignoredShare);
void ILinitCursorYMode(float ignoredShare);
void ILinitGestures(TypeOfGestures type);
void ILinitLookGestures(KVPoint_<float> rangeCm, int frames, float percentage, int sideDependent);
void ILinitFriction(int modes, float sensitivity, float speedSensitivity, AxisEnum axis);
void ILinitAntiShakeMode(int modes, int framePixels, float movement, int frames);
void ILinitMultipleFrameMode(int modes, float movement, int frames);
void ILsetShouldRotateOrientation(int flag);
void ILcalibrateIris();
void ILignoreEyeMovement();
void ILresetJoystickX();
void ILresetJoystickY();
int ILsaveDataForEyeDistance();

// The per-frame entry: the tracker's raw update and the update filter's
// output; returns a copy of the interpretation update.
ILUpdate ILgetUpdate(TLUpdate current, TLUpdate filtered);

// Getters: values of the last ILgetUpdate.
float ILgetIrisSize();
KVELTA_EXPORT float ILgetLeftIrisSize();
KVELTA_EXPORT float ILgetRightIrisSize();
float ILgetInterest();
KVPoint_<float> ILgetLeftEye();
KVPoint_<float> ILgetRightEye();
KVPoint_<float> ILgetLeftMovement();
KVPoint_<float> ILgetRightMovement();
float ILgetLeftMovementMagnitude();
float ILgetRightMovementMagnitude();
float ILgetSaccadicAngleLeft();   // degrees
float ILgetSaccadicAngleRight();  // degrees
float ILgetLeftEyeBallAngleRotation();   // degrees
float ILgetRightEyeBallAngleRotation();  // degrees
KVPoint_<float> ILgetCombinedMovement();
float ILgetCombinedMagnitude();
KVPoint_<float> ILgetStripMovement();
Nose ILgetNosePoint();
CirclesData ILgetCircles();
KVPoint_<float> ILgetCurrentCalibrationPoint();  // display points
TLUpdate ILGetTLUpdate();
// The interpretation update the head-pose step last stored with
// ILstoreDebugUpdate; a default update before that.
ILUpdate ILGetILUpdate();
void ILstoreDebugUpdate(const ILUpdate& il);
// 50 floats / 10 points, valid for the life of the process.
float* ILgetDataArray();
KVPoint_<float>* ILGetDeltaLeftEyeArray();
KVPoint_<float> ILGetGyroCancelations();
// The region of the frame that `point` lies in (codes 0..10).
int ILcheckGuideDirection(KVPoint_<float> point, float margin, int orientation);
void ILmoveLeftCorner(float delta);
void ILmoveLeftIris(float delta);
// The head angle of update u against the head-angle reference (radians,
// within +-0.348); the last valid angle when u gives none. Frame thread.
float ILgetHeadAngle(TLUpdate* u);

// --- Statistics over arrays (single precision) ------------------------------
// An empty input (n < 1, or a null array) has no mean: the averages and
// deviations are then non-numbers, the movement is 0.

float findAverageInArray(const float* a, int n);
// Population deviation about the given mean.
float findStandardDeviationInArray(const float* a, int n, float mean);
// The signed span of the values that are not more than 1.5 deviations above
// the mean: max - min, negative when the maximum comes before the minimum.
float findMovementInArray(const float* a, int n);
KVPoint_<float> findAverageInVector(const std::vector<KVPoint_<float>>& v);
KVPoint_<float> findStandardDeviationInVector(const std::vector<KVPoint_<float>>& v, KVPoint_<float> mean);
