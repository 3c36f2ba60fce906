#include "InterpreterLibrary.h"

#include "3Dfunctions.h"
#include "Interpreter.h"
#include "Settings.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace {

// The interpretation stage's point density, cm per screen point: set from the
// host's thread (ILinitWithParameters), read on the frame thread.
std::atomic<float> interpreterPointDensity{0.0f};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kPi = 3.14159265359;

}  // namespace

// --- Angles and distances ----------------------------------------------------------

KVPoint_<double> calculateAngleOfPointInFrame(KVPoint_<float> p) {
    const int hw = Settings::frameDimensions.width / 2;
    const int hh = Settings::frameDimensions.height / 2;
    const float fx = Settings::fieldOfView.x;
    const float fy = Settings::fieldOfView.y;
    const float ax = std::atan((p.x - static_cast<float>(hw)) * std::tan(fx / 2.0f) / static_cast<float>(hw));
    const float ay = std::atan((p.y - static_cast<float>(hh)) * std::tan(fy / 2.0f) / static_cast<float>(hh));
    return KVPoint_<double>(ax, ay);
}

KVPoint_<double> calculateVectorFromPercentageOnScreen(KVPoint_<double> q) {
    const KVSize_<int>& D = Settings::deviceDimensions;
    const KVPoint_<double> pointCm =
        pointOnDeviceToCmOnDevice(KVPoint_<double>(q.x * D.width, q.y * D.height));
    const KVPoint_<double> centreCm = pointOnDeviceToCmOnDevice(KVPoint_<double>(D.width / 2, D.height / 2));
    const KVPoint_<float>& camera = Settings::cameraLocationOnDevice;
    return KVPoint_<double>(pointCm.x - (centreCm.x + camera.x), pointCm.y - (centreCm.y + camera.y));
}

float calculateEdgeInFrontOfAngle(float angle, float side1, float side2) {
    const float product = 2.0f * side1 * side2 * std::cos(angle);
    const double s1 = side1;
    const double s2 = side2;
    return static_cast<float>(std::sqrt(s1 * s1 + s2 * s2 - static_cast<double>(product)));
}

float calculateAngleInFrontOfEdge(float side, float edge, float angle) {
    return std::asin(side * std::sin(angle) / edge);
}

KVPoint_<double> calculateAnglesInFrontOfEdge(KVPoint_<double> sides, KVPoint_<double> angles, Vertex3D v) {
    const float xzLength = static_cast<float>(Vector3DMagnitude(Vertex3DMake(v.x, 0.0, v.z)));
    const float yzLength = static_cast<float>(Vector3DMagnitude(Vertex3DMake(0.0, v.y, v.z)));
    const float ex = calculateEdgeInFrontOfAngle(static_cast<float>(angles.x), static_cast<float>(sides.x), xzLength);
    const float ey = calculateEdgeInFrontOfAngle(static_cast<float>(angles.y), static_cast<float>(sides.y), yzLength);
    return KVPoint_<double>(calculateAngleInFrontOfEdge(static_cast<float>(sides.x), ex, static_cast<float>(angles.x)),
                            calculateAngleInFrontOfEdge(static_cast<float>(sides.y), ey, static_cast<float>(angles.y)));
}

double getObtuseAngle(double a) {
    const double pi = 3.14159265359;
    const double halfPi = 1.570796326795;
    if (a >= 0.0) return a < halfPi ? pi - a : a;
    return a > -halfPi ? -pi - a : a;
}

KVPoint_<float> lineFromTwoPoints(KVPoint_<float> a, KVPoint_<float> b) {
    const float dx = a.x - b.x;
    return KVPoint_<float>((a.y - b.y) / dx, (b.y * a.x - a.y * b.x) / dx);
}

int sign(float v) {
    if (v > 0.0f) return 1;
    if (v < 0.0f) return -1;
    return 0;
}

float cmOnDeviceToPointsOnDevice(float cm) { return cm / interpreterPointDensity.load(std::memory_order_relaxed); }

KVPoint_<double> pointOnDeviceToCmOnDevice(KVPoint_<double> p) {
    const double density = interpreterPointDensity.load(std::memory_order_relaxed);
    return KVPoint_<double>(p.x * density, p.y * density);
}

float vectorMagnitude(KVPoint_<float> p) {
    const double x = p.x;
    const double y = p.y;
    return static_cast<float>(std::sqrt(x * x + y * y));
}

void ILsetPointDensity(float cmPerPoint) { interpreterPointDensity.store(cmPerPoint, std::memory_order_relaxed); }
float ILgetPointDensity() { return interpreterPointDensity.load(std::memory_order_relaxed); }

// --- Statistics ------------------------------------------------------------------------

float findAverageInArray(const float* a, int n) {
    if (a == nullptr || n < 1) return kNaN;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += a[i];
    return sum / static_cast<float>(n);
}

float findStandardDeviationInArray(const float* a, int n, float mean) {
    if (a == nullptr || n < 1) return kNaN;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float d = a[i] - mean;
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<float>(n));
}

float findMovementInArray(const float* a, int n) {
    if (a == nullptr || n < 1) return 0.0f;
    const float mean = findAverageInArray(a, n);
    const float deviation = findStandardDeviationInArray(a, n, mean);
    float max = a[0];
    float min = a[0];
    int maxIndex = 0;
    int minIndex = 0;
    for (int i = 0; i < n; ++i) {
        // Values more than 1.5 deviations above the mean are outliers.
        const bool takesPart = 1.5 * static_cast<double>(deviation) > static_cast<double>(a[i] - mean);
        if (!takesPart) continue;
        if (a[i] > max) {
            max = a[i];
            maxIndex = i;
        } else if (a[i] < min) {
            min = a[i];
            minIndex = i;
        }
    }
    return maxIndex < minIndex ? min - max : max - min;
}

KVPoint_<float> findAverageInVector(const std::vector<KVPoint_<float>>& v) {
    if (v.empty()) return KVPoint_<float>(kNaN, kNaN);
    KVPoint_<float> sum;
    for (const KVPoint_<float>& p : v) sum += p;
    const float n = static_cast<float>(v.size());
    return KVPoint_<float>(sum.x / n, sum.y / n);
}

KVPoint_<float> findStandardDeviationInVector(const std::vector<KVPoint_<float>>& v, KVPoint_<float> mean) {
    if (v.empty()) return KVPoint_<float>(kNaN, kNaN);
    float sx = 0.0f;
    float sy = 0.0f;
    for (const KVPoint_<float>& p : v) {
        sx += (p.x - mean.x) * (p.x - mean.x);
        sy += (p.y - mean.y) * (p.y - mean.y);
    }
    const float n = static_cast<float>(v.size());
    return KVPoint_<float>(std::sqrt(sx / n), std::sqrt(sy / n));
}

// =============================================================================
// The IL functions: the process-wide interpreter (Interpreter.h) behind a flat
// interface
// =============================================================================

namespace {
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
int ILsaveDataForEyeDistance() {
    int count = 0;
    il().configure([&](Interpreter::Config& c) {
        count = ++c.eyeDistanceSamples;
        c.eyeDistanceLock = 1;
    });
    return count;
}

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
    return static_cast<float>(180.0 * il().published().leftSaccadicAngle / kPi);
}
float ILgetSaccadicAngleRight() {
    return static_cast<float>(180.0 * il().published().rightSaccadicAngle / kPi);
}

namespace {
// Degrees the eyeball turned for an iris movement of `magnitude` pixels; the
// last such angle when there is no iris size to scale by.
float eyeBallRotation(float magnitude, float irisSize, float& last) {
    if (irisSize > 0.0f) {
        last = static_cast<float>(std::asin(magnitude * Settings::irisDiameterCm /
                                            (Settings::eyeBallRadiusCm * irisSize)) * 180.0 / kPi);
    }
    return last;
}
// The same, keeping the last angle in `lastAngle` for the next call.
float eyeBallRotation(float magnitude, float irisSize, std::atomic<float>& lastAngle) {
    float last = lastAngle.load();
    const float angle = eyeBallRotation(magnitude, irisSize, last);
    lastAngle.store(last);
    return angle;
}
std::atomic<float> lastLeftRotation{0.0f}, lastRightRotation{0.0f};
}  // namespace

float ILgetLeftEyeBallAngleRotation() {
    const Interpreter::Published p = il().published();
    return eyeBallRotation(p.leftMagnitude, p.lastIrisSize, lastLeftRotation);
}
float ILgetRightEyeBallAngleRotation() {
    const Interpreter::Published p = il().published();
    return eyeBallRotation(p.rightMagnitude, p.lastIrisSize, lastRightRotation);
}
KVPoint_<float> ILgetCombinedMovement() {
    const Interpreter::Published p = il().published();
    return (p.leftMovement + p.rightMovement) / 2.0f;
}
float ILgetCombinedMagnitude() { return ILgetCombinedMovement().magnitude(); }
KVPoint_<float> ILgetStripMovement() { return il().published().stripMovement; }
Nose ILgetNosePoint() { return il().published().nose; }
CirclesData ILgetCircles() { return il().published().circles; }
KVPoint_<float> ILgetCurrentCalibrationPoint() {
    const KVPoint_<float> f = il().currentCalibrationPoint();
    return KVPoint_<float>(f.x * static_cast<float>(Settings::deviceDimensions.width),
                           f.y * static_cast<float>(Settings::deviceDimensions.height));
}
TLUpdate ILGetTLUpdate() { return il().published().received; }

namespace {
std::mutex debugUpdateMutex;
ILUpdate& debugUpdate() {
    static ILUpdate update;
    return update;
}
}  // namespace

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
KVPoint_<float> ILGetGyroCancelations() { return KVPoint_<float>(); }
int ILcheckGuideDirection(KVPoint_<float> point, float margin, int orientation) {
    return il().guideDirection(point, margin, orientation);
}
void ILmoveLeftCorner(float delta) { il().moveLeftCorner(delta); }
void ILmoveLeftIris(float delta) { il().moveLeftIris(delta); }
float ILgetHeadAngle(TLUpdate* u) { return u != nullptr ? il().headAngle(*u) : 0.0f; }
