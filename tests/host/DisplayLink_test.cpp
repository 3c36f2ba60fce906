// DisplayLink: a paused link's timer sleeps instead of waking every period.
//
// The engine keeps its display link paused while no face is tracked, which
// on a device can be most of the time. A second link, running at the same
// period on the same loop, is the clock: while it ticks, a paused link's
// timer would wake as often (were it polling), and it does not wake at all.
#include "platform/DisplayLink.h"
#include "platform/EventLoop.h"
#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using kvelta::platform::DisplayLink;
using kvelta::platform::EventLoop;

constexpr double kPeriodMs = 1.0;

// Counts a running link's ticks and lets a test wait for a number of them.
class TickCounter {
public:
    void tick() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ticks_;
        changed_.notify_all();
    }
    // Waits for `more` ticks after the ones counted so far; false once no
    // tick has come for the stall limit (the failure case only).
    bool waitForMore(long more) {
        std::unique_lock<std::mutex> lock(mutex_);
        const long target = ticks_ + more;
        long seen = ticks_;
        while (!changed_.wait_for(lock, kvtest::kStallLimit, [&] { return ticks_ >= target; })) {
            if (ticks_ == seen) return false;
            seen = ticks_;
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long ticks_ = 0;
};

TEST(DisplayLink, APausedLinksTimerSleepsUntilItIsResumed) {
    EventLoop loop;
    loop.startThread();
    TickCounter clock;
    TickCounter resumed;
    {
        DisplayLink reference(loop, [&] { clock.tick(); }, kPeriodMs);
        DisplayLink link(loop, [&] { resumed.tick(); }, kPeriodMs);
        reference.setPaused(false);

        // Made paused: 30 periods of the reference, no wake-up.
        ASSERT_TRUE(clock.waitForMore(30));
        EXPECT_EQ(link.timerRounds(), 0) << "the paused timer woke every period";
        EXPECT_EQ(link.ticks(), 0);

        // Resumed, it ticks.
        link.setPaused(false);
        ASSERT_TRUE(resumed.waitForMore(3));

        // Paused again: the timer sees the pause at its next wake-up and sleeps.
        link.setPaused(true);
        const long atPause = link.timerRounds();
        ASSERT_TRUE(clock.waitForMore(30));
        EXPECT_EQ(link.timerRounds(), atPause) << "the paused timer woke every period";
    }
    loop.stopThread();
}

}  // namespace
