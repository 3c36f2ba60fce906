#include "FrameSource.h"


namespace kvelta::platform {

FrameView nv12View(const uint8_t* data, int width, int height, int64_t timeMs) {
    FrameView v;
    v.format = PixelFormat::NV12;
    v.width = width;
    v.height = height;
    v.plane[0] = data;
    v.plane[1] = data == nullptr || width <= 0 || height <= 0
                     ? nullptr
                     : data + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    v.stride[0] = width;
    v.stride[1] = width;
    v.timeMs = timeMs;
    return v;
}

FrameView bgraView(const uint8_t* data, int width, int height, int64_t timeMs) {
    FrameView v;
    v.format = PixelFormat::BGRA;
    v.width = width;
    v.height = height;
    v.plane[0] = data;
    v.stride[0] = width > 0 && width <= (1 << 28) ? width * 4 : 0;
    v.timeMs = timeMs;
    return v;
}

// --- FakeFrameSource -------------------------------------------------------------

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
