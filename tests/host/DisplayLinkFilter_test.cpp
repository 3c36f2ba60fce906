// The display-link filter driven tick by tick: the worked figures of the
// joystick filter, the directions rule, the absolute position, polling and
// pause.
#include "DisplayLinkFilter.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// Keeps only the calls of one kind, in the order the tick returned them, so a test can count or
// read one output's callbacks apart from the others.
std::vector<DelegateCall> callsOf(const std::vector<DelegateCall>& calls, DelegateCall::Kind kind) {
    std::vector<DelegateCall> out;
    for (const DelegateCall& c : calls) {
        if (c.kind == kind) out.push_back(c);
    }
    return out;
}

// A default state with only the given output switched on, so any other kind of call in a tick's
// result comes from outputs the test did not enable.
EngineState withOutput(EngineOutput output) {
    EngineState s;
    s.typeEnabled[output] = true;
    return s;
}

// The gain is twenty steps: 20 × 0.016666 = 0.33332; the step is compared exactly, as the
// single-precision value nearest 0.016666.
TEST(DisplayLinkFilter, GainIsTwentyTimesTheFrameStepInSinglePrecision) {
    EXPECT_FLOAT_EQ(kDisplayLinkGain, 0.33332f);
    EXPECT_EQ(kDisplayLinkStep, 0.016666000708937645f);
}

// A constant joystick x of 10 from 0: the filtered values and the callbacks
// only where the whole number changes.
TEST(DisplayLinkFilter, JoystickFollowsAConstantInputWithCallbacksOnWholeNumberChanges) {
    EngineState s = withOutput(OutputJoystick);
    s.current.result.hostJoystick = KVPoint_<float>(10.0f, 0.0f);
    const DisplayLinkFilter filter;
    // Each tick adds gain × (input − filtered): 0 + 0.33332 × 10 = 3.3332, then 3.3332 + 0.33332 ×
    // 6.6668 = 5.555378, then 7.03686, then 8.024533.
    const float expected[] = {3.3332f, 5.555378f, 7.03686f, 8.024533f};
    std::vector<int> sentX;
    for (int t = 0; t < 6; ++t) {
        const std::vector<DelegateCall> calls = filter.tick(s);
        if (t < 4) {
            EXPECT_FLOAT_EQ(s.filtered.result.hostJoystick.x, expected[t]) << "tick " << t;
        }
        for (const DelegateCall& c : callsOf(calls, DelegateCall::Joystick)) {
            sentX.push_back(c.i[0]);
            EXPECT_EQ(c.i[1], 0);
        }
        // The getter value is the filtered x truncated toward zero, on every tick, whether or not
        // a callback went out.
        EXPECT_EQ(s.joystickX, static_cast<int>(s.filtered.result.hostJoystick.x));
    }
    // Six ticks give five callbacks: tick 4 filters to about 8.683, still 8, so nothing is sent;
    // tick 5 reaches about 9.12, which sends 9.
    EXPECT_EQ(sentX, (std::vector<int>{3, 5, 7, 8, 9}));
}

TEST(DisplayLinkFilter, CursorIsFilteredTheSameWayAndKeptUntruncated) {
    EngineState s = withOutput(OutputCursor);
    s.current.result.hostCursor = KVPoint_<float>(10.0f, 10.0f);
    const std::vector<DelegateCall> calls = DisplayLinkFilter().tick(s);
    ASSERT_EQ(callsOf(calls, DelegateCall::Cursor).size(), 1u);
    // The callback carries the whole number, 3, while the getter value below keeps the unrounded
    // 3.3332.
    EXPECT_EQ(callsOf(calls, DelegateCall::Cursor)[0].f[0], 3.0f);
    EXPECT_FLOAT_EQ(s.cursorX, 3.3332f);
}

// Directions: (input, filtered sequence, a callback on every tick?).
TEST(DisplayLinkFilter, DirectionsTruncateEachStepAndAreSentWhileTheyDifferFromTheInput) {
    struct Case {
        int input;
        std::vector<int> filtered;
        bool sentEveryTick;
        const char* why;
    };
    // Each step is truncated before it is added: for 5, trunc(1.6666) = 1, then 1 + trunc(1.333) =
    // 2, then 2 + trunc(0.99996) = 2, so the filter sticks below the input.
    const Case cases[] = {
        {1, {0, 0, 0, 0}, true, "0.33332 truncates to 0: stuck at 0, which differs from 1"},
        {5, {1, 2, 2, 2}, true, "never reaches 5: sent on every tick"},
        {0, {0, 0, 0, 0}, false, "input and filter 0: nothing sent"},
        {-5, {-1, -2, -2, -2}, true, "negative inputs truncate toward zero"},
    };
    for (const Case& c : cases) {
        EngineState s = withOutput(OutputDirections);
        s.current.result.directions[0] = c.input;
        for (std::size_t t = 0; t < c.filtered.size(); ++t) {
            const std::vector<DelegateCall> calls = DisplayLinkFilter().tick(s);
            EXPECT_EQ(s.filtered.result.directions[0], c.filtered[t]) << c.why << ", tick " << t;
            EXPECT_EQ(s.directionsX, c.filtered[t]);
            const std::vector<DelegateCall> sent = callsOf(calls, DelegateCall::Directions);
            // A directions callback goes out on each tick where the filtered value differs from
            // the input, not only when it changes.
            EXPECT_EQ(sent.size(), c.sentEveryTick ? 1u : 0u) << c.why;
            if (!sent.empty()) {
                EXPECT_EQ(sent[0].i[0], c.filtered[t]);
            }
        }
    }
}

// Directions far beyond the int range of 20 x current: the step saturates
// instead of wrapping round to the other sign.
TEST(DisplayLinkFilter, LargeDirectionsSaturateInsteadOfWrapping) {
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    struct Case {
        int filtered, current;
        int expected;
        const char* why;
    };
    // 20 × 1.1e8 = 2.2e9 is above the int maximum of about 2.147e9; the expected step 36665200 is
    // 2.2e9 × 0.016666, as if the product were taken without int overflow.
    const Case cases[] = {
        {0, 110000000, 36665200, "20 x 1.1e8 does not fit an int: 2.2e9 x 0.016666"},
        {0, -110000000, -36665200, "the same below zero"},
        {kMax, kMax, kMax, "a filter at the top stays there"},
        {kMin, kMin, kMin, "and at the bottom"},
        {0, 5, 1, "small values as before"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayLinkFilter::smoothDirection(c.filtered, c.current), c.expected) << c.why;
    }
    // Ticks on a huge input climb monotonically and never change sign.
    EngineState s = withOutput(OutputDirections);
    s.current.result.directions[0] = kMax;
    int previous = 0;
    // Eighty ticks toward the int maximum: any wrap would show as a drop below the previous value.
    for (int t = 0; t < 80; ++t) {
        DisplayLinkFilter().tick(s);
        EXPECT_GE(s.directionsX, previous) << "tick " << t;
        previous = s.directionsX;
    }
    // 2147483520 is the largest float below 2^31, so it is as near the top as single precision
    // reaches.
    EXPECT_GE(previous, 2147483520) << "the top of the range, to single precision";
}

TEST(DisplayLinkFilter, AbsolutePositionIsSentUnfilteredOnEveryTick) {
    EngineState s = withOutput(OutputAbsolutePosition);
    s.current.result.absolutePosition = KVPoint_<float>(1.5f, -2.25f);
    // The position goes out unchanged on every tick, even when it repeats the last one.
    for (int t = 0; t < 3; ++t) {
        const std::vector<DelegateCall> sent = callsOf(DisplayLinkFilter().tick(s), DelegateCall::AbsolutePosition);
        ASSERT_EQ(sent.size(), 1u) << "tick " << t;
        EXPECT_EQ(sent[0].f[0], 1.5f);
        EXPECT_EQ(sent[0].f[1], -2.25f);
    }
    EXPECT_EQ(s.absolutePositionX, 1.5f);
}

TEST(DisplayLinkFilter, PollingSendsNothingButKeepsTheGetterValues) {
    EngineState s;
    for (EngineOutput o : {OutputJoystick, OutputCursor, OutputDirections, OutputAbsolutePosition}) {
        s.typeEnabled[o] = true;
    }
    // Polling mode sends no callbacks, yet the getters still get the filtered, truncated values: 3
    // and −3 from ±3.3332, and 1 from trunc(0.33332 × 5).
    s.pullingMethod = true;
    s.current.result.hostJoystick = KVPoint_<float>(10.0f, -10.0f);
    s.current.result.directions[1] = 5;
    s.current.result.absolutePosition = KVPoint_<float>(2.0f, 3.0f);
    EXPECT_TRUE(DisplayLinkFilter().tick(s).empty());
    EXPECT_EQ(s.joystickX, 3);
    EXPECT_EQ(s.joystickY, -3);
    EXPECT_EQ(s.directionsY, 1);
    EXPECT_EQ(s.absolutePositionY, 3.0f);
}

TEST(DisplayLinkFilter, PauseFreezesTheFilterButTakesTheCopies) {
    EngineState s = withOutput(OutputJoystick);
    s.typeEnabled[OutputAbsolutePosition] = true;
    s.current.result.hostJoystick = KVPoint_<float>(10.0f, 0.0f);
    const DisplayLinkFilter filter;
    filter.tick(s);
    // While paused, the filter does not advance and no output is sent, yet the previous state
    // still copies the current one.
    s.paused = true;
    s.current.result.absolutePosition = KVPoint_<float>(4.0f, 4.0f);
    for (int t = 0; t < 3; ++t) EXPECT_TRUE(filter.tick(s).empty());
    EXPECT_FLOAT_EQ(s.filtered.result.hostJoystick.x, 3.3332f);
    EXPECT_EQ(s.previous.result.absolutePosition, s.current.result.absolutePosition);
    EXPECT_EQ(s.absolutePositionX, 0.0f) << "no output while paused";
    s.paused = false;
    filter.tick(s);
    // The next step starts from the 3.3332 kept over the pause: 3.3332 + 0.33332 × 6.6668 =
    // 5.555378.
    EXPECT_FLOAT_EQ(s.filtered.result.hostJoystick.x, 5.555378f) << "the filter goes on where it stopped";
}

}  // namespace
