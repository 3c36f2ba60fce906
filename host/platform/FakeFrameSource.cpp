#include "FakeFrameSource.h"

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
    // Waits for a deliver() in progress: it holds the mutex while it calls.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    running_.store(false);
    onFrame_ = nullptr;
}

bool FakeFrameSource::deliver(const FrameView& frame) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (!running_.load() || !onFrame_) return false;
    onFrame_(frame);
    delivered_.fetch_add(1);
    return true;
}

void FakeFrameSource::setEndHandler(std::function<void()> onEnd) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onEnd_ = std::move(onEnd);
}

bool FakeFrameSource::end() {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (!running_.load()) return false;
    if (onEnd_) onEnd_();
    return true;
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
