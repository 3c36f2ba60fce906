#include "FakeFrameSource.h"

#include "CallbackScope.h"

namespace kvelta::platform {

bool FakeFrameSource::open(std::string& error) {
    if (!openError_.empty()) {
        error = openError_;
        return false;
    }
    return true;
}

void FakeFrameSource::start(FrameCallback onFrame) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (running_.load()) return;
    onFrame_ = std::move(onFrame);
    running_.store(true);
}

void FakeFrameSource::stop() {
    std::unique_lock<std::mutex> lock(callbackMutex_);
    running_.store(false);
    onFrame_ = nullptr;
    // A callback running is waited for from outside every callback only.
    if (insideCallback()) return;
    callbackReturned_.wait(lock, [this] { return calling_ == 0; });
}

// The copies of the callbacks are made first, so they go last: the frame
// callback may hold the camera's owner, which can be destroyed from inside
// the call (a callback that destroys the engine), taking this camera with
// it. Nothing of the camera is touched once they have gone, and the waiting
// stop() is told while the lock is held, before it can return and free it.
bool FakeFrameSource::deliver(const FrameView& frame) {
    FrameCallback callback;
    // deliver() on several threads: one frame at a time, never held by stop().
    std::unique_lock<std::mutex> one(deliverMutex_);
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        if (!running_.load() || !onFrame_) return false;
        callback = onFrame_;
        ++calling_;
    }
    {
        const CallbackScope scope;
        callback(frame);
    }
    delivered_.fetch_add(1);
    one.unlock();
    returned();
    return true;
}

void FakeFrameSource::setEndHandler(std::function<void()> onEnd) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onEnd_ = std::move(onEnd);
}

bool FakeFrameSource::end() {
    // The frame callback too: while it is held, its owner (and this camera)
    // cannot go inside the end handler.
    FrameCallback held;
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        if (!running_.load()) return false;
        held = onFrame_;
        handler = onEnd_;
        ++calling_;
    }
    if (handler) {
        const CallbackScope scope;
        handler();
    }
    returned();
    return true;
}

void FakeFrameSource::returned() {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    --calling_;
    callbackReturned_.notify_all();
}

bool FakeFrameSource::setFrameRate(int fps) {
    std::lock_guard<std::mutex> lock(requestMutex_);
    fpsRequests_.push_back(fps);
    return takesFrameRate_;
}

bool FakeFrameSource::setResolution(int width, int height) {
    std::lock_guard<std::mutex> lock(requestMutex_);
    sizeRequests_.emplace_back(width, height);
    return true;
}

std::vector<int> FakeFrameSource::frameRateRequests() const {
    std::lock_guard<std::mutex> lock(requestMutex_);
    return fpsRequests_;
}

std::vector<std::pair<int, int>> FakeFrameSource::resolutionRequests() const {
    std::lock_guard<std::mutex> lock(requestMutex_);
    return sizeRequests_;
}

}  // namespace kvelta::platform
