// InterpreterLibrary: the interpretation stage's interface, the IL
// functions: set-up, requests, the per-frame ILgetUpdate and the getters.
// They are defined in InterpreterLibrary.cpp and forward to the process-wide
// Interpreter (Interpreter.h), which holds the state.
//
// THREAD SAFETY
//   See the section below.
#pragma once

#include "global.h"

namespace kvelta {
class Filter;
}  // namespace kvelta

// --- Interpretation: the IL functions ----------------------------------------
// The interpreter turns each analysed frame's tracker updates into the
// interpretation update ILUpdate. One interpreter per process (its state and
// steps: Interpreter.h). Set-up, requests and getters may be called from the
// host's thread; ILgetUpdate, ILsetTrackingStatus and the frame-thread steps
// run on the frame thread. Requests are flags the next ILgetUpdate acts on.

// Output smoothing (TypeOfFilter), gesture (TypeOfGestures) and calibration
// event (Event) types, and the interpretation bits (InterpretationBit) of
// ILsetTypeOfInterpretation, ILinitWithParameters and ILinitFilter: global.h.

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
void ILreset();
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
float ILgetLeftIrisSize();
float ILgetRightIrisSize();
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
