// FedFrameSource: the engine's camera, fed by kvelta-track.
//
// kvelta-track reads its input (file, picture folder or camera) itself and
// hands each frame to the engine through this source, on its own thread, one
// at a time: every frame reaches the engine (none dropped) with the input's
// own time stamp. Requests for a frame rate or a resolution are accepted and
// change nothing (the input has its own).
#pragma once

#include <kvelta/platform/FrameSource.h>

#include <atomic>
#include <mutex>

namespace kvtrack {

class FedFrameSource : public kvelta::platform::FrameSource {
public:
    bool open(std::string& error) override;
    void start(FrameCallback onFrame) override;
    void stop() override;
    bool running() const override { return running_.load(); }
    bool setFrameRate(int) override { return true; }
    bool setResolution(int, int) override { return true; }
    void setFormat(kvelta::platform::PixelFormat) override {}
    void setLive(bool live) { live_ = live; }
    bool live() const override { return live_; }

    // Runs the engine's frame callback on this thread; false (nothing
    // delivered) while the source is not started.
    bool feed(const kvelta::platform::FrameView& frame);

private:
    std::mutex mutex_;
    FrameCallback onFrame_;
    std::atomic<bool> running_{false};
    bool live_ = false;
};

}  // namespace kvtrack
