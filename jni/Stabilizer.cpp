// Stabilizer: integration of the gyro rates, the attitude variant and the two
// bias calibrations.
#include "Stabilizer.h"

#include "Notification.h"
#include "Settings.h"

#include <algorithm>
#include <cmath>

namespace {

// Length of the rate history; _gyroSamplesDelay picks which stored rate integrate uses, so it must
// stay below this.
constexpr int kRateCount = 10;
// Only the two newest stamps are read, to form the integration step dt.
constexpr int kStampCount = 3;
// The factor k = eyeDistance / 7.08 for an eye distance of 250 pixels, which
// the attitude variant assumes.
constexpr double kAttitudeCameraFactor = 35.31073446327684;
// Largest change in the x and y rates between consecutive STcalibrate calls that still counts as
// steady.
constexpr double kSteadyCalibrationStep = 0.1;
constexpr int kSteadyCalibrationSamples = 200;
// Auto-calibration ignores this many calls before counting steady samples; compared against the
// int calibrateCount.
constexpr float kSamplesToDiscard = 10.0f;

// Gyro bias subtracted from each rate before integration; calibration writes only x and y, so z
// keeps the value from STinit.
KVVector3DDouble drift;
KVVector3DDouble initialDrift;
KVVector3DDouble rotationRateArray[kRateCount];
double timeStampArray[kStampCount];
int _gyroSamplesDelay = 0;
// x and y accumulate until STreset; z is also cleared by restartAccumulation, so the roll covers
// one sampling period.
double totalAngle[3];
// Displacement since the last sampling, handed out and then restarted by the next STsetData;
// totalChangeOfPosition keeps summing until STreset.
KVPoint_<float> changeOfPosition;
KVPoint_<float> totalChangeOfPosition;
double accelerationTemp[3];
int accelerationCount = 0;
// Acceleration offset from the last finished calibration, subtracted from every integrated
// acceleration.
double accelerationDriftTemp[3];
// Samples since the last reset; integration needs a previous stamp, so sample 0 only stores.
int countS = 0;
// Set by STsampleNow and STreset and consumed by the next STsetData (restarting the accumulation)
// or STsetAttitudeData (taking a new reference attitude).
int resetPosionChange = 0;
int didCalibrate = 0;
// Once set by STautoCalibrate, STsampleNow returns stale results until the first auto pass sets
// didCalibrate.
int autoCalibrationEnabled = 0;
int calibrateCount = 0;
int calibrateAbsoluteCount = 0;
float calibrationAmountSamples = 100.0f;
float calibrationAccuracy = 0.1f;
float calibrationDriftAccuracy = 1.0f;
float goodCalibrationSum = 0.0f;
// Sums of the rates of earlier STautoCalibrate calls; divided by calibrateAbsoluteCount to give
// totalRotationAverage.
double totalRotationSum[2];
double totalRotationAverage[2];
// The last sampling handed out; returned unchanged while the auto first pass is still running.
STUpdate stupdate;

// The attitude variant's angles at the last restart.
KVPoint3D_<float> attitudeInitial;

// Working values of STcalibrate.
struct CalibrationSums {
    // The previous call's rate, the reference for the steadiness test; clearSums leaves it
    // untouched.
    KVVector3DDouble previousRate;
    double driftSum[2]{};
    double accelerationSum[3]{};
    void clearSums() {
        driftSum[0] = driftSum[1] = 0.0;
        accelerationSum[0] = accelerationSum[1] = accelerationSum[2] = 0.0;
    }
    void add(const KVVector3DDouble& rate, const KVVector3DDouble& acceleration) {
        driftSum[0] += rate.x;
        driftSum[1] += rate.y;
        accelerationSum[0] += acceleration.x;
        accelerationSum[1] += acceleration.y;
        accelerationSum[2] += acceleration.z;
    }
};
CalibrationSums steadySums;  // STcalibrate
// Separate instances keep manual and automatic calibration sums from mixing.
CalibrationSums autoSums;    // STautoCalibrate

bool finite(const KVVector3DDouble& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The x and y rates each changed by less than `step` since `previous`.
bool steady(const KVVector3DDouble& rate, const KVVector3DDouble& previous, double step) {
    // The z rate is not compared; the change must be strictly below step.
    return std::fabs(rate.x - previous.x) < step && std::fabs(rate.y - previous.y) < step;
}

// Moves the stored rates and time stamps back one place and puts the sample in front.
void storeSample(const KVVector3DDouble& rate, double timeStamp) {
    // Shifts from the back so nothing is overwritten before it is copied; the oldest entry is
    // dropped.
    for (int i = kStampCount - 1; i > 0; --i) timeStampArray[i] = timeStampArray[i - 1];
    timeStampArray[0] = timeStamp;
    for (int i = kRateCount - 1; i > 0; --i) rotationRateArray[i] = rotationRateArray[i - 1];
    rotationRateArray[0] = rate;
}

void restartAccumulation() {
    accelerationCount = 0;
    accelerationTemp[0] = accelerationTemp[1] = accelerationTemp[2] = 0.0;
    changeOfPosition = KVPoint_<float>();
    // Only the roll angle is cleared here; x and y angles keep integrating across samplings.
    totalAngle[2] = 0.0;
    resetPosionChange = 0;
}

// The image displacement of one integration step: rotation about y moves the
// image along x, rotation about x along y; the roll turns the camera's offset
// on the device.
void integrate(const KVVector3DDouble& acceleration, float eyeDistance) {
    // Uses the rate stored delay samples ago, so the integration can lag the time stamps by that
    // many samples.
    const KVVector3DDouble& r = rotationRateArray[std::clamp(_gyroSamplesDelay, 0, kRateCount - 1)];
    // Step between the newest two stamps; STsetData stores the new sample before this runs.
    const double dt = timeStampArray[0] - timeStampArray[1];
    const float ax = static_cast<float>((r.x - drift.x) * dt);
    const float ay = static_cast<float>((r.y - drift.y) * dt);
    const float az = static_cast<float>((r.z - drift.z) * dt);
    totalAngle[0] += ax;
    totalAngle[1] += ay;
    totalAngle[2] += az;
    const double tx = totalAngle[0];
    const double ty = totalAngle[1];

    const KVPoint_<float> cam = Settings::cameraLocationOnDevice;
    // Scale from camera offset to pixels; an eye distance of 250 gives 35.31, the constant the
    // attitude variant uses.
    const float k = eyeDistance / 7.08f;
    // Negative pixels per radian of field of view: image motion has the opposite sign of the
    // rotation.
    const float fx = -(static_cast<float>(Settings::frameDimensions.width) / Settings::fieldOfView.x);
    const float fy = -(static_cast<float>(Settings::frameDimensions.height) / Settings::fieldOfView.y);

    // Uses the change of tan of the total angle across this step, not tan of the step alone, so
    // steps far from the axis move the image more. Example: width 640, fov 1.0 rad, ty going 0 to
    // 0.01 gives about -640 * 0.01 = -6.4 pixels plus a tiny cos term.
    changeOfPosition.x = static_cast<float>(changeOfPosition.x + fx * (std::tan(ty) - std::tan(ty - ay)) +
                                            (std::cos(ty - ay) - std::cos(ty)) * cam.x * k);
    changeOfPosition.y = static_cast<float>(changeOfPosition.y + fy * (std::tan(tx) - std::tan(tx - ax)) +
                                            (std::cos(tx - ax) - std::cos(tx)) * cam.y * k);
    // Roll rotates the camera offset by az; the shift is rotated minus original offset, scaled by
    // k.
    changeOfPosition.x += (cam.x * (std::cos(az) - 1.0f) - std::sin(az) * cam.y) * k;
    changeOfPosition.y += (cam.y * (std::cos(az) - 1.0f) + std::sin(az) * cam.x) * k;

    totalChangeOfPosition += changeOfPosition;
    accelerationCount += 1;
    // Acceleration is summed with the calibrated offset removed; STsampleNow divides by
    // accelerationCount.
    accelerationTemp[0] += acceleration.x - accelerationDriftTemp[0];
    accelerationTemp[1] += acceleration.y - accelerationDriftTemp[1];
    accelerationTemp[2] += acceleration.z - accelerationDriftTemp[2];
}

// First pass of the automatic calibration: 10 discarded samples, then 100
// steady ones.
void autoCalibrateFirstPass(const KVVector3DDouble& rate, const KVVector3DDouble& acceleration,
                            STCalibrationResult& result) {
    // Runs after a call has incremented calibrateCount past the discard phase; an unsteady sample
    // sets the count back to 10, and the caller's increment makes it 11, so counting restarts with
    // that sample as reference.
    if (static_cast<float>(calibrateCount) > kSamplesToDiscard) {
        if (steady(rate, autoSums.previousRate, calibrationAccuracy)) {
            autoSums.add(rate, acceleration);
        } else {
            calibrateCount = static_cast<int>(kSamplesToDiscard);
            autoSums.clearSums();
        }
    }
    // Counts 11 to 110 each add one sample, so the pass ends with exactly calibrationAmountSamples
    // steady samples.
    if (static_cast<float>(calibrateCount) == calibrationAmountSamples + kSamplesToDiscard) {
        const double n = calibrationAmountSamples;
        initialDrift.x = autoSums.driftSum[0] / n;
        initialDrift.y = autoSums.driftSum[1] / n;
        for (int i = 0; i < 3; ++i) accelerationDriftTemp[i] = autoSums.accelerationSum[i] / n;
        drift = initialDrift;
        didCalibrate = 1;
        result.driftEstimate = drift;
        result.done = 1;
        calibrateCount = 0;
        autoSums.clearSums();
        // STreset zeroes calibrateCount and flags a restart, so the bias-corrected integration
        // begins fresh.
        STreset();
    }
}

// Running refinement of the drift from steady samples near the mean rate.
void autoCalibrateRefine(const KVVector3DDouble& rate, const KVVector3DDouble& acceleration) {
    auto nearAverage = [](double value, double average) {
        // Relative distance from the running mean; with a mean of 0 the division yields infinity
        // or NaN and the test fails.
        return std::fabs((value - average) / average) < calibrationDriftAccuracy;
    };
    const bool isSteady = steady(rate, autoSums.previousRate, calibrationAccuracy) &&
                          nearAverage(rate.x, totalRotationAverage[0]) &&
                          nearAverage(rate.y, totalRotationAverage[1]);
    // Any unsteady sample drops the current batch and rebases initialDrift on the current drift.
    if (!isSteady) {
        goodCalibrationSum = 0.0f;
        autoSums.driftSum[0] = autoSums.driftSum[1] = 0.0;
        initialDrift = drift;
        return;
    }
    autoSums.add(rate, acceleration);
    goodCalibrationSum += 1.0f;
    // A drift update every 20 good samples with the default 100.
    const int every = static_cast<int>(calibrationAmountSamples / 5.0f);
    if (every > 0 && static_cast<int>(goodCalibrationSum) % every == 0) {
        // Each update tightens the steadiness limit by a factor 1.1.
        calibrationAccuracy /= 1.1f;
        // The old drift counts as 10 samples: 20 good samples with sum S give drift (10 *
        // initialDrift + S) / 30.
        const double weight = calibrationAmountSamples / 10.0f;
        drift.x = (initialDrift.x * weight + autoSums.driftSum[0]) / (weight + goodCalibrationSum);
        drift.y = (initialDrift.y * weight + autoSums.driftSum[1]) / (weight + goodCalibrationSum);
        initialDrift = drift;
        goodCalibrationSum = 0.0f;
        autoSums.driftSum[0] = autoSums.driftSum[1] = 0.0;
    }
}

}  // namespace

// Does not reset calibrationDriftAccuracy, calibrateCount or the stored rates.
void STinit(KVVector3DDouble gyroFix) {
    drift = gyroFix;
    initialDrift = gyroFix;
    accelerationCount = 0;
    accelerationTemp[0] = accelerationTemp[1] = accelerationTemp[2] = 0.0;
    countS = 0;
    stupdate.imageShift = KVPoint_<float>();
    didCalibrate = 0;
    changeOfPosition = KVPoint_<float>();
    totalRotationSum[0] = totalRotationSum[1] = 0.0;
    totalRotationAverage[0] = totalRotationAverage[1] = 0.0;
    goodCalibrationSum = 0.0f;
    calibrateAbsoluteCount = 0;
    calibrationAmountSamples = 100.0f;
    calibrationAccuracy = 0.1f;
}

bool STsetData(KVVector3DDouble rotationRate, KVVector3DDouble acceleration, double timeStamp, float eyeDistance) {
    // All values are checked before any state changes, so a refused sample leaves everything
    // untouched.
    if (!finite(rotationRate) || !finite(acceleration) || !std::isfinite(timeStamp) || !std::isfinite(eyeDistance))
        return false;
    if (ActivateNotification) NotificationGyroStability(rotationRate.x, rotationRate.y);
    // The restart is consumed before the sample is stored so the new period begins with this
    // sample.
    if (resetPosionChange == 1) restartAccumulation();
    storeSample(rotationRate, timeStamp);
    // countS is 0 after STreset, so the first sample only stores its stamp and the next one has a
    // valid dt.
    if (countS > 0) integrate(acceleration, eyeDistance);
    countS += 1;
    return true;
}

// Leaves the roll angle; the flag makes the next STsetData clear it through restartAccumulation.
void STreset() {
    changeOfPosition = KVPoint_<float>();
    totalChangeOfPosition = KVPoint_<float>();
    totalAngle[0] = totalAngle[1] = 0.0;
    countS = 0;
    calibrateCount = 0;
    accelerationCount = 0;
    accelerationTemp[0] = accelerationTemp[1] = accelerationTemp[2] = 0.0;
    resetPosionChange = 1;
}

STUpdate STsampleNow(int delay) {
    if (autoCalibrationEnabled != 0 && didCalibrate == 0) return stupdate;
    stupdate.imageShift = changeOfPosition;
    // No sample since the previous sampling: no mean (zero) rather than 0 / 0.
    const double n = accelerationCount > 0 ? accelerationCount : 1.0;
    stupdate.meanAcceleration = KVVector3DDouble{accelerationTemp[0] / n, accelerationTemp[1] / n,
                                                 accelerationTemp[2] / n};
    stupdate.rollAngle = static_cast<float>(totalAngle[2]);
    // Clamped before storage, so integrate's own clamp never changes it.
    _gyroSamplesDelay = std::clamp(delay, 0, kRateCount - 1);
    // The next sample restarts changeOfPosition, the roll and the acceleration sums.
    resetPosionChange = 1;
    return stupdate;
}

void STsetAttitudeData(KVPoint3D_<float> attitude, double, float) {
    // The first call after a restart only takes the reference attitude, so that call's
    // displacement is zero.
    if (resetPosionChange == 1) {
        attitudeInitial = attitude;
        resetPosionChange = 0;
    }
    if (countS > 0) {
        const KVPoint3D_<float> rel = attitude - attitudeInitial;
        const KVPoint_<float> cam = Settings::cameraLocationOnDevice;
        // Focal length in pixels, w / (2 tan(fov/2)): width 640 at fov 1.0 rad gives 640 / 1.093 ≈
        // 586.
        const double gx = Settings::frameDimensions.width / (2.0 * std::tan(Settings::fieldOfView.x / 2.0));
        const double gy = Settings::frameDimensions.height / (2.0 * std::tan(Settings::fieldOfView.y / 2.0));
        // Uses sin of the whole relative angle and overwrites rather than accumulates.
        changeOfPosition.x = static_cast<float>(-gx * std::sin(rel.x) +
                                                cam.x * kAttitudeCameraFactor * (1.0 - std::cos(rel.x)));
        changeOfPosition.y = static_cast<float>(-gy * std::sin(rel.y) +
                                                cam.y * kAttitudeCameraFactor * (1.0 - std::cos(rel.y)));
    }
    countS += 1;
}

STCalibrationResult STcalibrate(KVVector3DDouble rotationRate, KVVector3DDouble acceleration, double) {
    STCalibrationResult result;
    // Count 0 only records the reference rate; an unsteady sample resets to 0, and the increment
    // at the end makes the next call compare against it.
    if (calibrateCount > 0) {
        if (steady(rotationRate, steadySums.previousRate, kSteadyCalibrationStep)) {
            steadySums.add(rotationRate, acceleration);
        } else {
            calibrateCount = 0;
            steadySums.clearSums();
        }
    }
    // Counts 1 to 200 each add one sample, so the mean is over exactly 200 steady samples.
    if (calibrateCount == kSteadyCalibrationSamples) {
        drift.x = steadySums.driftSum[0] / kSteadyCalibrationSamples;
        drift.y = steadySums.driftSum[1] / kSteadyCalibrationSamples;
        for (int i = 0; i < 3; ++i) accelerationDriftTemp[i] = steadySums.accelerationSum[i] / kSteadyCalibrationSamples;
        result.driftEstimate = drift;
        result.done = 1;
        calibrateCount = 0;
        steadySums.clearSums();
        // Resets calibrateCount to 0; the increment below leaves it at 1, so the next calibration
        // starts comparing at once.
        STreset();
    }
    steadySums.previousRate = rotationRate;
    calibrateCount += 1;
    return result;
}

STCalibrationResult STautoCalibrate(KVVector3DDouble rotationRate, KVVector3DDouble acceleration, double) {
    STCalibrationResult result;
    autoCalibrationEnabled = 1;
    // Adds the previous call's rate, so the first call adds the reference left by the last call
    // (zero after load or STclearAll).
    totalRotationSum[0] += autoSums.previousRate.x;
    totalRotationSum[1] += autoSums.previousRate.y;
    // Before the first counted call there is no mean yet.
    if (calibrateAbsoluteCount > 0) {
        totalRotationAverage[0] = totalRotationSum[0] / calibrateAbsoluteCount;
        totalRotationAverage[1] = totalRotationSum[1] / calibrateAbsoluteCount;
    }
    if (didCalibrate == 0)
        autoCalibrateFirstPass(rotationRate, acceleration, result);
    else
        autoCalibrateRefine(rotationRate, acceleration);
    autoSums.previousRate = rotationRate;
    calibrateCount += 1;
    calibrateAbsoluteCount += 1;
    return result;
}

// Not every static is copied: calibrationDriftAccuracy, totalRotationSum, attitudeInitial and both
// sum sets are left out.
STState STgetState() {
    STState s;
    s.drift = drift;
    s.initialDrift = initialDrift;
    std::copy(rotationRateArray, rotationRateArray + kRateCount, s.rotationRates);
    std::copy(timeStampArray, timeStampArray + kStampCount, s.timeStamps);
    s.gyroSamplesDelay = _gyroSamplesDelay;
    std::copy(totalAngle, totalAngle + 3, s.totalAngle);
    s.changeOfPosition = changeOfPosition;
    s.totalChangeOfPosition = totalChangeOfPosition;
    std::copy(accelerationTemp, accelerationTemp + 3, s.accelerationTemp);
    s.accelerationCount = accelerationCount;
    std::copy(accelerationDriftTemp, accelerationDriftTemp + 3, s.accelerationDriftTemp);
    s.countS = countS;
    s.resetPosionChange = resetPosionChange;
    s.didCalibrate = didCalibrate;
    s.autoCalibrationEnabled = autoCalibrationEnabled;
    s.calibrateCount = calibrateCount;
    s.calibrateAbsoluteCount = calibrateAbsoluteCount;
    s.calibrationAmountSamples = calibrationAmountSamples;
    s.calibrationAccuracy = calibrationAccuracy;
    s.goodCalibrationSum = goodCalibrationSum;
    s.totalRotationAverage[0] = totalRotationAverage[0];
    s.totalRotationAverage[1] = totalRotationAverage[1];
    return s;
}

// Also clears the calibration sums and the attitude reference, which STinit and STreset keep.
void STclearAll() {
    drift = initialDrift = KVVector3DDouble{};
    std::fill(rotationRateArray, rotationRateArray + kRateCount, KVVector3DDouble{});
    std::fill(timeStampArray, timeStampArray + kStampCount, 0.0);
    _gyroSamplesDelay = 0;
    std::fill(totalAngle, totalAngle + 3, 0.0);
    changeOfPosition = totalChangeOfPosition = KVPoint_<float>();
    std::fill(accelerationTemp, accelerationTemp + 3, 0.0);
    std::fill(accelerationDriftTemp, accelerationDriftTemp + 3, 0.0);
    accelerationCount = countS = resetPosionChange = 0;
    didCalibrate = autoCalibrationEnabled = calibrateCount = calibrateAbsoluteCount = 0;
    calibrationAmountSamples = 100.0f;
    calibrationAccuracy = 0.1f;
    calibrationDriftAccuracy = 1.0f;
    goodCalibrationSum = 0.0f;
    totalRotationSum[0] = totalRotationSum[1] = 0.0;
    totalRotationAverage[0] = totalRotationAverage[1] = 0.0;
    stupdate = STUpdate();
    attitudeInitial = KVPoint3D_<float>();
    steadySums = CalibrationSums();
    autoSums = CalibrationSums();
}
