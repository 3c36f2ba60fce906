// The accelerometer filters: their constants (60 Hz, 5 Hz cut-off), the
// adaptive thirds, the steps, and refused rates.
#include "AccelerometerFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

// The library's names without the namespace.
using namespace kvelta;

namespace {

TEST(AccelerometerFilter, ConstantsAt60HzWith5HzCutoff) {
    const KVLowpassFilter low(60.0, 5.0);
    const KVHighpassFilter high(60.0, 5.0);
    EXPECT_NEAR(low.filterConstant(), 0.0769230769, 1e-10);
    EXPECT_NEAR(high.filterConstant(), 0.923076923, 1e-9);
    EXPECT_DOUBLE_EQ(low.filterConstant() + high.filterConstant(), 1.0);
}

TEST(AccelerometerFilter, NamesAndThePassThroughBase) {
    KVAccelerometerFilter base;
    EXPECT_EQ(base.name(), "You should not see this");
    base.addAcceleration({0.1, -0.2, 1.0});
    EXPECT_FLOAT_EQ(base.x(), 0.1f);
    EXPECT_FLOAT_EQ(base.y(), -0.2f);
    EXPECT_FLOAT_EQ(base.z(), 1.0f);

    KVLowpassFilter low(60, 5);
    KVHighpassFilter high(60, 5);
    EXPECT_EQ(low.name(), "Lowpass Filter");
    EXPECT_EQ(high.name(), "Highpass Filter");
    low.setAdaptive(true);
    high.setAdaptive(true);
    EXPECT_EQ(low.name(), "Adaptive Lowpass Filter");
    EXPECT_EQ(high.name(), "Adaptive Highpass Filter");
}

// One step from a known output: which share of the constant the step used.
struct AdaptiveCase {
    double magnitudeChange;  // |input| - |output|
    double lowShare;         // of filterConstant, low-pass
    double highShare;        // high-pass
};

TEST(AccelerometerFilter, AdaptiveStepsUseAThirdOrTheWholeConstant) {
    const AdaptiveCase cases[] = {
        {0.0, 1.0 / 3.0, 1.0},    // no change: a third (low), the whole (high)
        {0.02, 1.0 / 3.0, 1.0},   // the minimum step itself still counts as none
        {0.04, 1.0, 1.0 / 3.0},   // twice the step: the other way round
        {0.5, 1.0, 1.0 / 3.0},
    };
    for (const AdaptiveCase& c : cases) {
        KVLowpassFilter low(60, 5);
        low.setAdaptive(true);
        low.setZ(1.0f);  // output (0, 0, 1)
        low.addAcceleration(0.0f, 0.0f, static_cast<float>(1.0 + c.magnitudeChange));
        // z' = az * a + z (1 - a)  =>  a = (z' - z) / (az - z); the output is a
        // float, so the share is known to about 1e-5.
        const float az = static_cast<float>(1.0 + c.magnitudeChange);
        if (c.magnitudeChange > 0) {
            const double alpha = (low.z() - 1.0) / (static_cast<double>(az) - 1.0);
            EXPECT_NEAR(alpha, c.lowShare * low.filterConstant(), 1e-5) << c.magnitudeChange;
        } else {
            EXPECT_FLOAT_EQ(low.z(), 1.0f);
        }

        KVHighpassFilter high(60, 5);
        high.setAdaptive(true);
        high.setZ(1.0f);
        // From a previous input of 0: z' = a (z + az - 0)
        high.addAcceleration({0.0, 0.0, az});
        const double alpha = high.z() / (1.0 + static_cast<double>(az));
        EXPECT_NEAR(alpha, c.highShare * high.filterConstant(), 1e-5) << c.magnitudeChange;
    }
}

TEST(AccelerometerFilter, LowpassConvergesAndHighpassRemovesASteadyInput) {
    KVLowpassFilter low(60, 5);
    KVHighpassFilter high(60, 5);
    for (int i = 0; i < 600; ++i) {
        low.addAcceleration(0.0f, 0.0f, 1.0f);
        high.addAcceleration({0.0, 0.0, 1.0});
    }
    EXPECT_NEAR(low.z(), 1.0f, 1e-4);
    EXPECT_NEAR(high.z(), 0.0f, 1e-4);
    // The first high-pass step passes the jump scaled by the constant.
    KVHighpassFilter fresh(60, 5);
    fresh.addAcceleration({0.5, 0.0, 0.0});
    EXPECT_FLOAT_EQ(fresh.x(), static_cast<float>(0.5 * fresh.filterConstant()));
}

TEST(AccelerometerFilter, RatesAndCutoffsMustBePositive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double bad[][2] = {{0, 5}, {60, 0}, {-60, 5}, {60, -5}, {nan, 5}, {60, nan}, {inf, 5}};
    for (const auto& b : bad) {
        EXPECT_THROW(KVLowpassFilter(b[0], b[1]), std::invalid_argument) << b[0] << " " << b[1];
        EXPECT_THROW(KVHighpassFilter(b[0], b[1]), std::invalid_argument) << b[0] << " " << b[1];
    }
}

TEST(AccelerometerFilter, NormAndClamp) {
    EXPECT_DOUBLE_EQ(Norm(3, 4, 12), 13.0);
    EXPECT_DOUBLE_EQ(Clamp(2, 0, 1), 1.0);
    EXPECT_DOUBLE_EQ(Clamp(-2, 0, 1), 0.0);
    EXPECT_DOUBLE_EQ(Clamp(0.5, 0, 1), 0.5);
}

}  // namespace
