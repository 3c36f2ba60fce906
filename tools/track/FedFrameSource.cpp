#include "FedFrameSource.h"

#include <utility>

namespace kvtrack {

bool FedFrameSource::open(std::string&) { return true; }

void FedFrameSource::start(FrameCallback onFrame) {
    std::lock_guard<std::mutex> lock(mutex_);
    onFrame_ = std::move(onFrame);
    running_.store(true);
}

void FedFrameSource::stop() {
    // Waits for a frame being fed: none runs after this returns.
    std::lock_guard<std::mutex> lock(mutex_);
    running_.store(false);
    onFrame_ = nullptr;
}

bool FedFrameSource::feed(const kvelta::platform::FrameView& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_.load() || !onFrame_) return false;
    onFrame_(frame);
    return true;
}

}  // namespace kvtrack
