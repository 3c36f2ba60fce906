// The core's tick clock and its injectable replacement.
#include "Clock.h"

#include <gtest/gtest.h>

namespace {
double fixedTicks = 0.0;
// Returns whatever fixedTicks holds at call time, so assigning the variable changes what now_ms
// reports while this clock is injected.
double fakeClock() { return fixedTicks; }
}  // namespace

TEST(Clock, NowMsReadsTheInjectedClockOrAMonotonicOne) {
    setNowMsClock(&fakeClock);
    fixedTicks = 1234.5;
    EXPECT_EQ(now_ms(), 1234.5);
    fixedTicks = 99.0;
    EXPECT_EQ(now_ms(), 99.0);
    // Passing nullptr removes the injected clock, so the following readings come from the built-in
    // one.
    setNowMsClock(nullptr);
    const double first = now_ms();
    const double second = now_ms();
    EXPECT_GE(second, first);
    EXPECT_GT(first, 0.0);
}
