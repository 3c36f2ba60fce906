// DisplayLink: a 60 Hz tick delivered on an EventLoop (the host's display
// refresh timer).
//
// WHAT THIS OBJECT REPRESENTS
//   A periodic callback (DisplayLinkBase: the callback and its pause). The
//   real link (`DisplayLink`) runs a timer thread that posts one tick at a
//   time to the loop; a tick is not posted again while the previous one
//   waits to run, so a busy loop skips ticks rather than piling them up. It
//   starts paused, as the engine creates it; while paused its timer sleeps
//   (no wake-up a period), and a resumed link ticks one period after it was
//   resumed. The link the host ticks itself (the engine's manual link) is
//   ManualDisplayLink.h.
//
// THREAD SAFETY
//   setPaused and paused from any thread. The callback runs on the loop's
//   thread. Destroying a DisplayLink joins its timer thread; a tick posted
//   before and still queued does nothing once the link is gone.
#pragma once

#include "../KveltaExport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kvelta::platform {

class EventLoop;

class KVELTA_EXPORT DisplayLinkBase {
public:
    explicit DisplayLinkBase(std::function<void()> tick) : tick_(std::move(tick)) {}
    virtual ~DisplayLinkBase() = default;
    DisplayLinkBase(const DisplayLinkBase&) = delete;
    DisplayLinkBase& operator=(const DisplayLinkBase&) = delete;

    virtual void setPaused(bool paused) { paused_.store(paused); }
    bool paused() const { return paused_.load(); }

protected:
    std::function<void()> tick_;
    std::atomic<bool> paused_{true};
};

class KVELTA_EXPORT DisplayLink : public DisplayLinkBase {
public:
    // Ticks every `periodMs` milliseconds (60 Hz by default) while not paused.
    DisplayLink(EventLoop& loop, std::function<void()> tick, double periodMs = 1000.0 / 60.0);
    // Joins the timer; a tick running on the loop finishes first, and a tick
    // still queued does nothing.
    ~DisplayLink() override;

    void setPaused(bool paused) override;
    // Ticks delivered so far (for diagnostics and tests).
    long ticks() const;
    // Periods the timer woke for so far (for diagnostics and tests): none
    // while the link is paused, whose timer sleeps until it is resumed.
    long timerRounds() const { return rounds_.load(); }

private:
    void timerMain();
    void runTicks(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration period);

    // What a posted tick needs, shared with it so that it outlives the link
    // (hidden, as is every instantiation of a standard template over it).
    struct KVELTA_LOCAL Shared;

    EventLoop& loop_;
    double periodMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<long> rounds_{0};
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kvelta::platform
