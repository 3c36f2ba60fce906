// Stabilizer: the gyro stabilizer.
//
// WHAT THIS MODULE REPRESENTS
//   Integrates the device's rotation rates into the displacement, in frame
//   pixels, that the rotation causes in the camera image, so that a consumer
//   can tell the device's own movement from the movement of the eyes. One
//   motion sample per STsetData call; STsampleNow hands out the displacement,
//   the mean acceleration and the roll angle accumulated since the previous
//   sampling. It can also estimate the gyro's bias from steady samples
//   (STcalibrate, STautoCalibrate) and offers an attitude-based variant of the
//   integration (STsetAttitudeData).
//
//   Within the pipeline only STinit (QPEXInitStabilizer), STsetData
//   (QPEXSetStabilizerData) and STreset (the driver's resets, QPEXReset) are
//   called: the integrated values reach no stage.
//
// STATE
//   File-level statics, zero at load except calibrationAmountSamples (100),
//   calibrationAccuracy (0.1) and calibrationDriftAccuracy (1.0); STgetState
//   returns a copy for inspection.
//
// THREAD SAFETY
//   No lock of its own. STsetData runs on the thread that delivers motion
//   samples and STreset inside frame processing; both change the same
//   statics, so the pipeline calls them under its core lock.
//
// UNITS
//   Rates in radians per second, time stamps in seconds, angles in radians,
//   displacements in pixels of the oriented frame (Settings::frameDimensions).
#pragma once

#include "global.h"

// One sampling of the stabilizer.
struct STUpdate {
    KVPoint_<float> imageShift;         // displacement since the previous sampling, pixels
    KVVector3DDouble meanAcceleration;  // mean of (acceleration - offset) since then
    float rollAngle{};                  // rotation around z since the previous sampling or reset
};

// The outcome of one calibration call.
struct STCalibrationResult {
    KVVector3DDouble driftEstimate;  // the new drift (x, y) when done, else 0
    int done{};                      // 1 when this call finished a calibration
};

// A copy of the stabilizer's state (tests and diagnostics).
struct STState {
    KVVector3DDouble drift;
    KVVector3DDouble initialDrift;
    KVVector3DDouble rotationRates[10];  // newest first
    double timeStamps[3]{};              // newest first
    int gyroSamplesDelay{};
    double totalAngle[3]{};
    KVPoint_<float> changeOfPosition;
    KVPoint_<float> totalChangeOfPosition;
    double accelerationTemp[3]{};
    int accelerationCount{};
    double accelerationDriftTemp[3]{};
    int countS{};
    int resetPosionChange{};
    int didCalibrate{};
    int autoCalibrationEnabled{};
    int calibrateCount{};
    int calibrateAbsoluteCount{};
    float calibrationAmountSamples{};
    float calibrationAccuracy{};
    float goodCalibrationSum{};
    double totalRotationAverage[2]{};
};

// drift = initialDrift = gyroFix and restarts the accumulation and the
// automatic calibration (the stored rates and time stamps, the integrated
// angles, the acceleration offset and the auto-calibration switch stay).
void STinit(KVVector3DDouble gyroFix);
// One motion sample. The first sample after STinit / STreset only records its
// rate and time stamp; later ones integrate. A sample with a non-finite value
// is refused (false) and changes nothing: it would poison every later total.
bool STsetData(KVVector3DDouble rotationRate, KVVector3DDouble acceleration, double timeStamp, float eyeDistance);
// Restarts the accumulation (displacements, x and y angles, counters).
void STreset();
// Hands out the accumulation since the previous sampling and starts a new
// one; `delay` (clamped to 0..9) selects which stored rate later samples
// integrate. During the first pass of an automatic calibration it returns the
// previous sampling unchanged.
STUpdate STsampleNow(int delay);
// The attitude variant: sets (does not add) the displacement from the
// attitude relative to the one at the last restart. The last two arguments
// are not used.
void STsetAttitudeData(KVPoint3D_<float> attitude, double timeStamp, float eyeDistance);
// Calibration from 200 steady samples after a reference sample.
STCalibrationResult STcalibrate(KVVector3DDouble rotationRate, KVVector3DDouble acceleration, double timeStamp);
// Automatic calibration: a first pass of 100 steady samples after 10
// discarded ones, then a running refinement.
STCalibrationResult STautoCalibrate(KVVector3DDouble rotationRate, KVVector3DDouble acceleration, double timeStamp);

// A copy of the current state.
STState STgetState();
// Everything back to its load-time value (tests).
void STclearAll();
