// Accelerometer filters: low-pass and high-pass filters of 3-axis samples
// that a host may use to smooth or detrend accelerometer readings. Nothing
// in the framework creates them.
//
// WHAT THIS MODULE REPRESENTS
//   KVAccelerometerFilter keeps the last output (x, y, z) and passes samples
//   through unfiltered. KVLowpassFilter and KVHighpassFilter are first-order
//   RC filters with constant dt/(dt+RC) (low-pass) or RC/(dt+RC)
//   (high-pass); adaptive ones weaken (low-pass) or strengthen (high-pass)
//   the filtering while the sample's magnitude changes little.
//
// THREAD SAFETY
//   None: each filter object is for one thread.
#pragma once

#include "KveltaExport.h"

#include <string>

// One accelerometer sample (g).
struct KVAcceleration {
    double x{};
    double y{};
    double z{};
};

namespace kvelta {
// sqrt(x^2 + y^2 + z^2).
KVELTA_EXPORT double Norm(double x, double y, double z);
// max when v > max, else min when v < min, else v.
KVELTA_EXPORT double Clamp(double v, double min, double max);
}  // namespace kvelta

class KVELTA_EXPORT KVAccelerometerFilter {
public:
    virtual ~KVAccelerometerFilter() = default;

    // Stores the sample as the output (rounded to float).
    virtual void addAcceleration(const KVAcceleration& sample);
    virtual std::string name() const;

    bool isAdaptive() const { return adaptive_; }
    void setAdaptive(bool adaptive) { adaptive_ = adaptive; }
    float x() const { return x_; }
    float y() const { return y_; }
    float z() const { return z_; }
    void setX(float v) { x_ = v; }
    void setY(float v) { y_ = v; }
    void setZ(float v) { z_ = v; }

protected:
    bool adaptive_{};
    float x_{};
    float y_{};
    float z_{};
};

class KVELTA_EXPORT KVLowpassFilter : public KVAccelerometerFilter {
public:
    // Requires: rate > 0 and cutoff > 0, both finite (Hz); otherwise throws
    // std::invalid_argument.
    KVLowpassFilter(double sampleRate, double cutoffFrequency);

    void addAcceleration(const KVAcceleration& sample) override;
    void addAcceleration(float x, float y, float z);
    std::string name() const override;
    double filterConstant() const { return filterConstant_; }

private:
    double filterConstant_{};
};

class KVELTA_EXPORT KVHighpassFilter : public KVAccelerometerFilter {
public:
    // Requires: rate > 0 and cutoff > 0, both finite (Hz); otherwise throws
    // std::invalid_argument.
    KVHighpassFilter(double sampleRate, double cutoffFrequency);

    void addAcceleration(const KVAcceleration& sample) override;
    std::string name() const override;
    double filterConstant() const { return filterConstant_; }

private:
    double filterConstant_{};
    double lastX_{};
    double lastY_{};
    double lastZ_{};
};
