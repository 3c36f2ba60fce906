#include "DisplayLink.h"

#include "EventLoop.h"

#include <chrono>

namespace kvelta::platform {

DisplayLink::DisplayLink(EventLoop& loop, std::function<void()> tick, double periodMs)
    : DisplayLinkBase(std::move(tick)), loop_(loop), periodMs_(periodMs > 0 ? periodMs : 1000.0 / 60.0) {
    thread_ = std::thread(&DisplayLink::timerMain, this);
}

DisplayLink::~DisplayLink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    shared_->alive.store(false);
}

void DisplayLink::timerMain() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(periodMs_));
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now + period;  // fell behind: skip, do not burst
        if (paused_.load() || shared_->queued.exchange(true)) continue;
        // The tick runs on the loop; it holds the shared state, not the link,
        // so it is safe after the link is gone (it then does nothing).
        std::shared_ptr<Shared> shared = shared_;
        std::shared_ptr<std::atomic<long>> ticks = ticks_;
        DisplayLinkBase* self = this;
        loop_.post([shared, ticks, self] {
            shared->queued.store(false);
            if (!shared->alive.load()) return;
            // `alive` is cleared by the destructor only after its timer thread
            // is joined; a tick running now on the loop thread races with a
            // destructor on another thread only if the host destroys the link
            // off the loop thread while the loop runs, which it must not.
            if (self->paused()) return;
            ticks->fetch_add(1);
            static_cast<DisplayLink*>(self)->tick_();
        });
    }
}

bool ManualDisplayLink::tick() {
    if (paused() || !tick_) return false;
    tick_();
    return true;
}

}  // namespace kvelta::platform
