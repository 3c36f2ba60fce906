#include "DisplayLink.h"

#include "EventLoop.h"

#include <chrono>

namespace kvelta::platform {

DisplayLink::DisplayLink(EventLoop& loop, std::function<void()> tick, double periodMs)
    : DisplayLinkBase(nullptr), loop_(loop), periodMs_(periodMs > 0 ? periodMs : 1000.0 / 60.0) {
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
    std::lock_guard<std::recursive_mutex> lock(shared_->mutex);
    shared_->alive = false;
}

void DisplayLink::setPaused(bool paused) {
    DisplayLinkBase::setPaused(paused);
    shared_->paused.store(paused);
}

void DisplayLink::timerMain() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(periodMs_));
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now + period;  // fell behind: skip ticks, do not burst
        // One tick waits on the loop at a time.
        if (shared_->paused.load() || shared_->queued.exchange(true)) continue;
        std::shared_ptr<Shared> shared = shared_;
        loop_.post([shared] {
            shared->queued.store(false);
            std::lock_guard<std::recursive_mutex> tickLock(shared->mutex);
            if (!shared->alive || shared->paused.load() || !shared->tick) return;
            shared->ticks.fetch_add(1);
            shared->tick();
        });
    }
}

}  // namespace kvelta::platform
