// FakeFrameSource: a frame source whose frames a test pushes (the project's
// own tests and benchmarks; not installed, not exported).
#pragma once

#include "FrameSource.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvelta::platform {

// A source whose frames a test pushes. deliver() runs the callback on the
// calling thread (the "capture thread" of the test), one frame at a time.
// stop() follows the library's rule of waiting (CallbackScope.h): from a
// thread outside every callback it returns once no deliver() or end() is
// calling back; from inside a callback it waits for nothing.
class FakeFrameSource : public FrameSource {
public:
    FakeFrameSource() = default;

    bool open(std::string& error) override;
    void start(FrameCallback onFrame) override;
    void stop() override;
    bool running() const override { return running_.load(); }
    bool setFrameRate(int fps) override;
    bool setResolution(int width, int height) override;
    void setFormat(PixelFormat format) override { format_.store(format); }
    bool live() const override { return live_; }

    // Hands `frame` to the callback; false (nothing delivered) when stopped.
    bool deliver(const FrameView& frame);
    void setEndHandler(std::function<void()> onEnd) override;
    // Ends the stream as a file does after its last frame: calls the end
    // handler on the calling thread; false (nothing called) when stopped.
    bool end();

    // Test knobs and what the source was asked.
    void setOpenError(std::string error) { openError_ = std::move(error); }
    void setLive(bool live) { live_ = live; }
    void setTakesFrameRate(bool takes) { takesFrameRate_ = takes; }
    PixelFormat format() const { return format_.load(); }
    std::vector<int> frameRateRequests() const;
    std::vector<std::pair<int, int>> resolutionRequests() const;
    long delivered() const { return delivered_.load(); }

private:
    // A deliver() or end() has returned from its callback.
    void returned();

    // The callbacks, and the calls of them running (never held while one
    // runs, so that a callback may stop or start the source).
    mutable std::mutex callbackMutex_;
    std::condition_variable callbackReturned_;
    int calling_ = 0;  // deliver() and end() calls inside a callback
    // One frame at a time, in the order deliver() is called.
    std::mutex deliverMutex_;
    mutable std::mutex requestMutex_;  // the request lists (asked from inside a delivery too)
    FrameCallback onFrame_;
    std::function<void()> onEnd_;
    std::atomic<bool> running_{false};
    std::atomic<PixelFormat> format_{PixelFormat::NV12};
    std::atomic<long> delivered_{0};
    std::string openError_;
    bool live_ = true;
    bool takesFrameRate_ = true;
    std::vector<int> fpsRequests_;
    std::vector<std::pair<int, int>> sizeRequests_;
};

}  // namespace kvelta::platform
