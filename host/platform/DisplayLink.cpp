#include "DisplayLink.h"

#include "CallbackGate.h"
#include "EventLoop.h"

#include <chrono>

namespace kvelta::platform {

// The callback runs with no lock held (it may destroy the link); the gate
// counts the ticks running and closes when the link goes.
struct KVELTA_LOCAL DisplayLink::Shared {
    CallbackGate ticking;
    std::function<void()> tick;
    std::atomic<bool> paused{true};
    std::atomic<bool> queued{false};
    std::atomic<long> ticks{0};
};

DisplayLink::DisplayLink(EventLoop& loop, std::function<void()> tick, double periodMs)
    : DisplayLinkBase(nullptr),
      loop_(loop),
      periodMs_(periodMs > 0 ? periodMs : 1000.0 / 60.0),
      shared_(std::make_shared<Shared>()) {
    shared_->tick = std::move(tick);
    thread_ = std::thread(&DisplayLink::timerMain, this);
}

DisplayLink::~DisplayLink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // No tick starts from now on; one running on another thread ends first
    // (one on this thread is the tick this link is destroyed from).
    shared_->ticking.close();
    shared_->ticking.waitForOthers();
}

long DisplayLink::ticks() const { return shared_->ticks.load(); }

void DisplayLink::setPaused(bool paused) {
    DisplayLinkBase::setPaused(paused);
    {
        // Under the timer's mutex, so that a timer about to sleep sees it.
        std::lock_guard<std::mutex> lock(mutex_);
        shared_->paused.store(paused);
    }
    wake_.notify_all();
}

void DisplayLink::timerMain() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(periodMs_));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // Paused: nothing to time, so the timer sleeps until it is resumed
        // or stopped (no wake-up a period while the link waits for a face).
        wake_.wait(lock, [this] { return stopping_ || !shared_->paused.load(); });
        if (stopping_) return;
        runTicks(lock, period);
    }
}

// Ticks every period until the link is paused or stopped.
void DisplayLink::runTicks(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::duration period) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period;
    while (!wake_.wait_until(lock, next, [this] { return stopping_ || shared_->paused.load(); })) {
        rounds_.fetch_add(1);
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now + period;  // fell behind: skip ticks, do not burst
        // One tick waits on the loop at a time.
        if (shared_->queued.exchange(true)) continue;
        std::shared_ptr<Shared> shared = shared_;
        loop_.post([shared] {
            shared->queued.store(false);
            const CallbackGate::Pass pass = shared->ticking.enter();
            if (!pass || shared->paused.load() || !shared->tick) return;
            shared->ticks.fetch_add(1);
            shared->tick();
        });
    }
}

}  // namespace kvelta::platform
