/*
 * Gives the process-wide interpreter a flat function interface: each set-up, request and frame
 * call either forwards to the matching Interpreter method or writes configuration fields through
 * configure, which holds the set-up lock while the lambda runs. Requests only raise flags, so they
 * take effect at the next ILgetUpdate on the frame thread. Each getter takes its own copy of the
 * values the last getUpdate published, so two separate getter calls may read different frames. A
 * debug ILUpdate slot sits behind its own mutex, and the after-fork hook remakes that lock
 * together with the interpreter's locks.
 */
#include "InterpreterLibrary.h"

#include "AfterFork.h"
#include "Interpreter.h"
#include "Settings.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

// =============================================================================
// The IL functions: the process-wide interpreter (Interpreter.h) behind a flat
// interface
// =============================================================================

namespace {
// Used only to turn radians into degrees for the saccadic and eyeball angles.
constexpr double kPi = 3.14159265359;
// Every IL function looks up the shared instance here rather than keeping a pointer of its own.
Interpreter& il() { return processInterpreter(); }
}  // namespace

void ILinitWithParameters(float pointDensity, int modes) { il().initWithParameters(pointDensity, modes); }
void ILsetTypeOfInterpretation(int modes) { il().setTypeOfInterpretation(modes); }
int ILgetTypeEnabled(int entry) { return il().typeEnabled(entry); }
int ILgetFilterEnabled(int entry) { return il().filterEnabled(entry); }
void ILreset() { il().requestReset(); }
void ILrestartFrameTime() { il().requestFrameTimeRestart(); }
void ILstartSession() { il().requestSessionStart(); }
void ILresetHeadMovement() { il().requestHeadMovementReset(); }
void ILresetAngle() { il().requestAngleReset(); }
void ILEvent(Event event) { il().event(event); }
void ILresetGazeMovementOnScreen() { il().requestGazeMovementOnScreenReset(); }
void ILsetTrackingStatus(IrisTrackingMode mode) { il().setTrackingStatus(mode); }
void ILsetUpdateFilter(Filter* filter) { il().setUpdateFilter(filter); }
void ILsetCursorPosition(KVPoint_<float> cursor) { il().setCursorPosition(cursor); }
void ILsetNoseEnabled(int enabled) { il().setNoseEnabled(enabled); }
void ILsetDidCalibrate(int flag) { il().setDidCalibrate(flag); }
int ILgetDidCalibrate() { return il().didCalibrate(); }
void ILterminate() { il().terminate(); }
void ILEnd() {}
void ILinitZoomMode() {}
void ILinitEyeDistance() {}

void ILinitCursorMode(KVPoint_<float> eyeRangeCm, KVPoint_<float> startFraction) {
    il().initCursorMode(eyeRangeCm, startFraction);
}
void ILinitGazeMode(KVPoint_<float> calibrationPointFraction) { il().initGazeMode(calibrationPointFraction); }
void ILinitMultipleGazeCalibration(const KVPoint_<float>* points, int n) { il().initMultipleGazeCalibration(points, n); }
void ILinitFilter(TypeOfFilter type, int modes, float sensitivity, AxisEnum axis) {
    il().initFilter(type, modes, sensitivity, axis);
}
void ILinitJoystickMode(float nonActiveRangeCm, float maxRange, float scrollSensitivity) {
    il().configure([&](Interpreter::Config& c) {
        c.joystickNonActiveRange = nonActiveRangeCm;
        c.joystickMaxRange = maxRange;
        c.joystickScroll = scrollSensitivity;
    });
}
void ILinitStabilizer(int enabled, AxisEnum mirror, int rotate) {
    il().configure([&](Interpreter::Config& c) {
        c.stabilizerEnabled = enabled;
        c.gyroMirror = mirror;
        c.gyroRotate = rotate;
    });
}
void ILsetStabilizerEnabled(int enabled) {
    il().configure([&](Interpreter::Config& c) { c.stabilizerEnabled = enabled; });
}
void ILinitCursorXMode(float ignoredShare) {
    il().configure([&](Interpreter::Config& c) { c.cursorXIgnored = ignoredShare; });
}
void ILinitCursorYMode(float ignoredShare) {
    il().configure([&](Interpreter::Config& c) { c.cursorYIgnored = ignoredShare; });
}
void ILinitGestures(TypeOfGestures type) {
    // Only GesturesLook changes anything; any other gesture type leaves the configuration as it
    // was.
    if (type == GesturesLook) il().configure([](Interpreter::Config& c) { c.lookGestures = 1; });
}
void ILinitLookGestures(KVPoint_<float> rangeCm, int frames, float percentage, int sideDependent) {
    il().configure([&](Interpreter::Config& c) {
        c.lookRangeCm = rangeCm;
        c.lookFrames = frames;
        c.lookPercentage = percentage;
        c.sideDependentGestures = sideDependent;
    });
}
void ILinitFriction(int modes, float sensitivity, float speedSensitivity, AxisEnum axis) {
    il().initFriction(modes, sensitivity, speedSensitivity, axis);
}
void ILinitAntiShakeMode(int modes, int framePixels, float movement, int frames) {
    il().initAntiShakeMode(modes, framePixels, movement, frames);
}
void ILinitMultipleFrameMode(int modes, float movement, int frames) {
    il().initMultipleFrameMode(modes, movement, frames);
}
void ILsetShouldRotateOrientation(int flag) {
    il().configure([&](Interpreter::Config& c) { c.rotateOrientation = flag; });
}
void ILcalibrateIris() {
    il().configure([](Interpreter::Config& c) { c.calibrateIris = 1; });
}
void ILignoreEyeMovement() {
    il().configure([](Interpreter::Config& c) { c.ignoreEyeMovement = 1; });
}
void ILresetJoystickX() {
    il().configure([](Interpreter::Config& c) { c.resetJoystickX = 1; });
}
void ILresetJoystickY() {
    il().configure([](Interpreter::Config& c) { c.resetJoystickY = 1; });
}
// The count is incremented and read inside the lock, so calls on different threads each get a
// different number. Every call also sets eyeDistanceLock back to 1.
int ILsaveDataForEyeDistance() {
    int count = 0;
    il().configure([&](Interpreter::Config& c) {
        count = ++c.eyeDistanceSamples;
        c.eyeDistanceLock = 1;
    });
    return count;
}

// getUpdate takes the current update by value, so it is moved in; the filtered update goes on by
// const reference.
ILUpdate ILgetUpdate(TLUpdate current, TLUpdate filtered) { return il().getUpdate(std::move(current), filtered); }

float ILgetIrisSize() { return il().published().irisSize; }
float ILgetLeftIrisSize() { return il().published().leftIrisSize; }
float ILgetRightIrisSize() { return il().published().rightIrisSize; }
float ILgetInterest() { return il().published().interestRatio; }
KVPoint_<float> ILgetLeftEye() { return il().published().leftEye; }
KVPoint_<float> ILgetRightEye() { return il().published().rightEye; }
KVPoint_<float> ILgetLeftMovement() { return il().published().leftMovement; }
KVPoint_<float> ILgetRightMovement() { return il().published().rightMovement; }
float ILgetLeftMovementMagnitude() { return il().published().leftMagnitude; }
float ILgetRightMovementMagnitude() { return il().published().rightMagnitude; }
float ILgetSaccadicAngleLeft() {
    // Degrees from the published radians; for example 0.5 rad gives 180 * 0.5 / 3.14159 ≈ 28.65
    // degrees.
    return static_cast<float>(180.0 * il().published().leftSaccadicAngle / kPi);
}
float ILgetSaccadicAngleRight() {
    return static_cast<float>(180.0 * il().published().rightSaccadicAngle / kPi);
}

namespace {
// Degrees the eyeball turned for an iris movement of `magnitude` pixels; the
// last such angle when there is no iris size to scale by.
float eyeBallRotation(float magnitude, float irisSize, float& last) {
    // irisSize pixels span irisDiameterCm, so magnitude * irisDiameterCm / irisSize is the
    // movement in cm. Dividing that by the eyeball radius gives the sine of the turn; a magnitude
    // equal to irisSize gives sin = irisDiameterCm / eyeBallRadiusCm. With no iris size (zero or
    // negative) the previous angle is kept.
    if (irisSize > 0.0f) {
        last = static_cast<float>(std::asin(magnitude * Settings::irisDiameterCm /
                                            (Settings::eyeBallRadiusCm * irisSize)) * 180.0 / kPi);
    }
    return last;
}
// The same, keeping the last angle in `lastAngle` for the next call.
float eyeBallRotation(float magnitude, float irisSize, std::atomic<float>& lastAngle) {
    // The load, the computation and the store are separate steps; the stored value is whatever
    // angle this call returns.
    float last = lastAngle.load();
    const float angle = eyeBallRotation(magnitude, irisSize, last);
    lastAngle.store(last);
    return angle;
}
// One last angle per eye, starting at 0, so an eye returns 0 until a frame with an iris size has
// been seen.
std::atomic<float> lastLeftRotation{0.0f}, lastRightRotation{0.0f};
}  // namespace

float ILgetLeftEyeBallAngleRotation() {
    // A single copy, so the magnitude and the iris size come from the same frame.
    const Interpreter::Published p = il().published();
    return eyeBallRotation(p.leftMagnitude, p.lastIrisSize, lastLeftRotation);
}
float ILgetRightEyeBallAngleRotation() {
    const Interpreter::Published p = il().published();
    return eyeBallRotation(p.rightMagnitude, p.lastIrisSize, lastRightRotation);
}
KVPoint_<float> ILgetCombinedMovement() {
    // Both movements come from one copy; the result is their mean, e.g. (2, 0) and (0, 2) give (1,
    // 1).
    const Interpreter::Published p = il().published();
    return (p.leftMovement + p.rightMovement) / 2.0f;
}
// The length of the mean movement, not the mean of the two lengths: opposite movements cancel to
// 0.
float ILgetCombinedMagnitude() { return ILgetCombinedMovement().magnitude(); }
KVPoint_<float> ILgetStripMovement() { return il().published().stripMovement; }
Nose ILgetNosePoint() { return il().published().nose; }
CirclesData ILgetCircles() { return il().published().circles; }
KVPoint_<float> ILgetCurrentCalibrationPoint() {
    // The interpreter keeps the point as fractions of the screen, and these are scaled to device
    // pixels; (0.5, 0.25) on a 1080 x 1920 device gives (540, 480).
    const KVPoint_<float> f = il().currentCalibrationPoint();
    return KVPoint_<float>(f.x * static_cast<float>(Settings::deviceDimensions.width),
                           f.y * static_cast<float>(Settings::deviceDimensions.height));
}
TLUpdate ILGetTLUpdate() { return il().published().received; }

namespace {
std::mutex debugUpdateMutex;
// A function-local static, built on first use. It is written only by ILstoreDebugUpdate and is
// kept apart from the interpreter's published values.
ILUpdate& debugUpdate() {
    static ILUpdate update;
    return update;
}
}  // namespace

// A thread of the parent may have held either lock at fork time, so both are made anew before the
// child uses them.
void kvelta::afterfork::interpreter() {
    remakeLock(debugUpdateMutex);
    il().remakeLocksAfterFork();
}

// Returns a copy taken under the lock, so a concurrent store cannot tear it.
ILUpdate ILGetILUpdate() {
    std::lock_guard<std::mutex> lock(debugUpdateMutex);
    return debugUpdate();
}
void ILstoreDebugUpdate(const ILUpdate& il) {
    std::lock_guard<std::mutex> lock(debugUpdateMutex);
    debugUpdate() = il;
}
float* ILgetDataArray() { return il().dataArray(); }
KVPoint_<float>* ILGetDeltaLeftEyeArray() { return il().deltaLeftEyeArray(); }
// Always a default-constructed point.
KVPoint_<float> ILGetGyroCancelations() { return KVPoint_<float>(); }
int ILcheckGuideDirection(KVPoint_<float> point, float margin, int orientation) {
    return il().guideDirection(point, margin, orientation);
}
void ILmoveLeftCorner(float delta) { il().moveLeftCorner(delta); }
void ILmoveLeftIris(float delta) { il().moveLeftIris(delta); }
// A null update gives 0 and leaves the interpreter's last valid head angle untouched; otherwise
// headAngle also updates that angle.
float ILgetHeadAngle(TLUpdate* u) { return u != nullptr ? il().headAngle(*u) : 0.0f; }
