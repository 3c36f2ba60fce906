// Helpers of the host-layer tests: a delegate that keeps what it receives,
// a controller over a fake camera and a run-by-hand event loop, and frames
// laid out in buffers of exactly their size (so the address sanitizer sees
// any read past a row or a plane).
#pragma once

#include "KveltaLog.h"
#include "Reciever.h"
#include "platform/CameraFrame.h"
#include "platform/FakeFrameSource.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace hosttest {

class CollectingDelegate : public TrackingDelegate {
public:
    void qpexUpdateWith(const QPEXUpdate& update) override {
        std::lock_guard<std::mutex> lock(mutex_);
        updates_.push_back(update);
    }
    std::vector<QPEXUpdate> updates() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return updates_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return updates_.size();
    }
    // Each end of stream heard, as the number of results received before it.
    void qpexStreamEnded() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ends_.push_back(updates_.size());
    }
    std::vector<std::size_t> ends() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ends_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<QPEXUpdate> updates_;
    std::vector<std::size_t> ends_;
};

// Keeps the library's log messages while it lives (and none after).
class LogCapture {
public:
    LogCapture() {
        KVSetLogHandler(
            [](KVLogLevel level, const char* message, void* self) {
                auto* capture = static_cast<LogCapture*>(self);
                std::lock_guard<std::mutex> lock(capture->mutex_);
                capture->messages_.emplace_back(level, message);
            },
            this);
    }
    ~LogCapture() { KVSetLogHandler(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::pair<KVLogLevel, std::string>> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The messages of `level` that contain `text`.
    std::size_t count(KVLogLevel level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& m : messages_) n += m.first == level && m.second.find(text) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<KVLogLevel, std::string>> messages_;
};

// A controller in camera mode over a FakeFrameSource, posting to a loop that
// the test runs with runPending().
struct FakeCamera {
    std::shared_ptr<kvelta::platform::EventLoop> loop = std::make_shared<kvelta::platform::EventLoop>();
    kvelta::platform::FakeFrameSource* source = nullptr;  // owned by the controller
    CollectingDelegate delegate;
    std::unique_ptr<Reciever> reciever;

    explicit FakeCamera(bool bgra = false, std::unique_ptr<kvelta::platform::MotionSource> motion = nullptr) {
        auto fake = std::make_unique<kvelta::platform::FakeFrameSource>();
        source = fake.get();
        RecieverOptions options;
        options.bgraFormat = bgra;
        options.loop = loop;
        options.source = std::move(fake);
        options.motion = std::move(motion);
        reciever = std::make_unique<Reciever>(std::move(options));
        reciever->setDelegate(&delegate);
    }
};

// A test picture: smooth colour gradients with a grid of detail, so that a
// row or plane taken from the wrong place shows.
inline cv::Mat testPicture(int width, int height, int seed = 0) {
    cv::Mat bgr(height, width, CV_8UC3);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            bgr.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uint8_t>((c * 7 + seed) & 0xff),
                                                static_cast<uint8_t>((r * 5 + c / 3 + seed) & 0xff),
                                                static_cast<uint8_t>(((r ^ c) * 3 + seed) & 0xff));
    return bgr;
}

// The packed NV12 buffer of a BGR picture with even sides, as a host makes it.
inline std::vector<uint8_t> packedNv12(const cv::Mat& bgr) {
    std::vector<uint8_t> out;
    kvelta::platform::bgrToNv12(bgr, out);
    return out;
}

// A frame in planes of exactly stride x rows bytes each (padding bytes 0xEE).
struct LaidOutFrame {
    std::vector<uint8_t> plane0;
    std::vector<uint8_t> plane1;
    kvelta::platform::FrameView view;
};

inline LaidOutFrame layOutNv12(const std::vector<uint8_t>& packed, int width, int height, int lumaStride,
                               int chromaStride, int64_t timeMs = 0) {
    LaidOutFrame f;
    f.plane0.assign(static_cast<std::size_t>(lumaStride) * height, 0xEE);
    f.plane1.assign(static_cast<std::size_t>(chromaStride) * (height / 2), 0xEE);
    const std::size_t w = static_cast<std::size_t>(width);
    for (int r = 0; r < height; ++r)
        std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(r * w), w,
                    f.plane0.begin() + static_cast<std::ptrdiff_t>(r) * lumaStride);
    const std::size_t luma = w * static_cast<std::size_t>(height);
    for (int r = 0; r < height / 2; ++r)
        std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(luma + r * w), w,
                    f.plane1.begin() + static_cast<std::ptrdiff_t>(r) * chromaStride);
    f.view.format = kvelta::platform::PixelFormat::NV12;
    f.view.width = width;
    f.view.height = height;
    f.view.plane[0] = f.plane0.data();
    f.view.plane[1] = f.plane1.data();
    f.view.stride[0] = lumaStride;
    f.view.stride[1] = chromaStride;
    f.view.timeMs = timeMs;
    return f;
}

inline LaidOutFrame layOutBgra(const cv::Mat& bgr, int stride, int64_t timeMs = 0) {
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    LaidOutFrame f;
    f.plane0.assign(static_cast<std::size_t>(stride) * bgr.rows, 0xEE);
    for (int r = 0; r < bgr.rows; ++r)
        std::copy_n(bgra.ptr<uint8_t>(r), bgr.cols * 4, f.plane0.begin() + static_cast<std::ptrdiff_t>(r) * stride);
    f.view.format = kvelta::platform::PixelFormat::BGRA;
    f.view.width = bgr.cols;
    f.view.height = bgr.rows;
    f.view.plane[0] = f.plane0.data();
    f.view.stride[0] = stride;
    f.view.timeMs = timeMs;
    return f;
}

// What the core must see for a BGRA picture: grey (B + G + R) / 3 luma and
// neutral chroma.
inline std::vector<uint8_t> greyNv12(const cv::Mat& bgr) {
    const std::size_t luma = static_cast<std::size_t>(bgr.cols) * bgr.rows;
    std::vector<uint8_t> out(luma * 3 / 2, 128);
    cv::Mat wide, sum;
    bgr.convertTo(wide, CV_32F);
    cv::transform(wide, sum, cv::Matx13f(1.0f, 1.0f, 1.0f));  // exact: integers below 766
    sum.convertTo(sum, CV_32S);
    for (int r = 0; r < bgr.rows; ++r)
        for (int c = 0; c < bgr.cols; ++c)
            out[static_cast<std::size_t>(r) * bgr.cols + c] = static_cast<uint8_t>(sum.at<int>(r, c) / 3);
    return out;
}

}  // namespace hosttest
