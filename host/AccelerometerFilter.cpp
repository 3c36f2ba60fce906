/*
 * First-order low-pass and high-pass filters over a 3-axis output kept as floats in the base
 * class. Each constructor turns a sample rate and a cut-off into one filter constant through
 * timeConstants. Each addAcceleration call moves the output toward the new sample. In adaptive
 * mode, magnitudeChange compares the sample's magnitude with the current output's and scales the
 * constant between its whole value and a third of it.
 */
#include "AccelerometerFilter.h"

#include <cmath>
#include <stdexcept>

using kvelta::Clamp;
using kvelta::Norm;

namespace {

constexpr double kAccelerometerMinStep = 0.02;
constexpr double kAccelerometerNoiseAttenuation = 3.0;

// dt and RC of a first-order filter; refuses rates and cut-offs that are not
// positive finite numbers (they give no constant, or a negative one).
void timeConstants(double rate, double cutoff, double& dt, double& rc) {
    if (!(std::isfinite(rate) && rate > 0.0) || !(std::isfinite(cutoff) && cutoff > 0.0))
        throw std::invalid_argument("accelerometer filter: the sample rate and the cut-off frequency must be positive");
    dt = 1.0 / rate;
    rc = 1.0 / cutoff;
}

// How far the sample's magnitude moved from the output's, 0 (within the
// minimum step) .. 1 (twice the step or more).
double magnitudeChange(float x, float y, float z, double ax, double ay, double az) {
    // Example: an output magnitude of 1.00 and a sample of 1.03 give 0.03 / 0.02 - 1 = 0.5; a
    // change of 0.01 gives -0.5, clamped to 0; a change of 0.05 gives 1.5, clamped to 1.
    return Clamp(std::fabs(Norm(x, y, z) - Norm(ax, ay, az)) / kAccelerometerMinStep - 1.0, 0.0, 1.0);
}

}  // namespace

double kvelta::Norm(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

double kvelta::Clamp(double v, double min, double max) {
    if (v > max) return max;
    if (v < min) return min;
    return v;
}

void KVAccelerometerFilter::addAcceleration(const KVAcceleration& sample) {
    x_ = static_cast<float>(sample.x);
    y_ = static_cast<float>(sample.y);
    z_ = static_cast<float>(sample.z);
}

std::string KVAccelerometerFilter::name() const { return "You should not see this"; }

KVLowpassFilter::KVLowpassFilter(double sampleRate, double cutoffFrequency) {
    double dt = 0, rc = 0;
    timeConstants(sampleRate, cutoffFrequency, dt, rc);
    // Example: 60 Hz and 5 Hz give dt 0.01667 and RC 0.2, so the constant is about 0.077, and each
    // sample closes 7.7% of the gap between the output and the sample.
    filterConstant_ = dt / (dt + rc);
}

void KVLowpassFilter::addAcceleration(const KVAcceleration& sample) {
    double alpha = filterConstant_;
    if (adaptive_) {
        const double d = magnitudeChange(x_, y_, z_, sample.x, sample.y, sample.z);
        // A d of 0 gives a third of the constant and a d of 1 the whole constant, so a sample
        // whose magnitude barely moved pulls the output more slowly.
        alpha = (1.0 - d) * filterConstant_ / kAccelerometerNoiseAttenuation + d * filterConstant_;
    }
    x_ = static_cast<float>(sample.x * alpha + x_ * (1.0 - alpha));
    y_ = static_cast<float>(sample.y * alpha + y_ * (1.0 - alpha));
    z_ = static_cast<float>(sample.z * alpha + z_ * (1.0 - alpha));
}

void KVLowpassFilter::addAcceleration(float x, float y, float z) { addAcceleration(KVAcceleration{x, y, z}); }

std::string KVLowpassFilter::name() const { return adaptive_ ? "Adaptive Lowpass Filter" : "Lowpass Filter"; }

KVHighpassFilter::KVHighpassFilter(double sampleRate, double cutoffFrequency) {
    double dt = 0, rc = 0;
    timeConstants(sampleRate, cutoffFrequency, dt, rc);
    filterConstant_ = rc / (dt + rc);
}

void KVHighpassFilter::addAcceleration(const KVAcceleration& sample) {
    double alpha = filterConstant_;
    if (adaptive_) {
        const double d = magnitudeChange(x_, y_, z_, sample.x, sample.y, sample.z);
        // The opposite weighting to the low-pass: a d of 0 keeps the whole constant (about 0.923
        // at 60 Hz and 5 Hz), and a d of 1 cuts it to a third.
        alpha = d * filterConstant_ / kAccelerometerNoiseAttenuation + (1.0 - d) * filterConstant_;
    }
    // Each new output is alpha times the previous output plus the raw change since the last
    // sample; lastX_ starts at 0, so the first call yields alpha times the sample itself.
    x_ = static_cast<float>(alpha * (x_ + sample.x - lastX_));
    y_ = static_cast<float>(alpha * (y_ + sample.y - lastY_));
    z_ = static_cast<float>(alpha * (z_ + sample.z - lastZ_));
    lastX_ = sample.x;
    lastY_ = sample.y;
    lastZ_ = sample.z;
}

std::string KVHighpassFilter::name() const { return adaptive_ ? "Adaptive Highpass Filter" : "Highpass Filter"; }
