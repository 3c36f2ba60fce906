// MovieRecorder: frame copies through a bounded queue to cv::VideoWriter on
// the writer thread. See the header for the threads.
#include "MovieRecorder.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstring>
#include <filesystem>

using kvelta::platform::FrameView;
using kvelta::platform::PixelFormat;

namespace {

// Packs the planes of `frame` row by row (the strides may carry padding)
// into `bytes`, reusing its storage.
void packFrame(const FrameView& frame, std::vector<uint8_t>& bytes) {
    const std::size_t w = static_cast<std::size_t>(frame.width);
    const std::size_t h = static_cast<std::size_t>(frame.height);
    if (frame.format == PixelFormat::BGRA) {
        bytes.resize(w * h * 4);
        for (std::size_t y = 0; y < h; ++y) {
            std::memcpy(bytes.data() + y * w * 4, frame.plane[0] + y * static_cast<std::size_t>(frame.stride[0]), w * 4);
        }
        return;
    }
    bytes.resize(w * h * 3 / 2);
    for (std::size_t y = 0; y < h; ++y) {
        std::memcpy(bytes.data() + y * w, frame.plane[0] + y * static_cast<std::size_t>(frame.stride[0]), w);
    }
    uint8_t* chroma = bytes.data() + w * h;
    for (std::size_t y = 0; y < h / 2; ++y) {
        std::memcpy(chroma + y * w, frame.plane[1] + y * static_cast<std::size_t>(frame.stride[1]), w);
    }
}

bool frameFits(const FrameView& frame, const MovieTrack& track) {
    if (frame.width != track.width || frame.height != track.height) return false;
    if (frame.plane[0] == nullptr) return false;
    if (frame.format == PixelFormat::NV12) {
        return frame.plane[1] != nullptr && frame.stride[0] >= frame.width && frame.stride[1] >= frame.width;
    }
    return frame.stride[0] >= frame.width * 4;
}

}  // namespace

MovieRecorder::MovieRecorder(std::string path, MovieRecorderDelegate delegate,
                             std::shared_ptr<kvelta::platform::EventLoop> callbackLoop)
    : path_(std::move(path)), delegate_(std::move(delegate)), callbackLoop_(std::move(callbackLoop)) {}

MovieRecorder::~MovieRecorder() { cancel(); }

bool MovieRecorder::addVideoTrack(const MovieTrack& track) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hasTrack_ || state_ != State::Idle) return false;
    if (track.width <= 0 || track.height <= 0 || track.width % 2 != 0 || track.height % 2 != 0) return false;
    track_ = track;
    if (!(track_.fps > 0.0)) track_.fps = 25.0;
    hasTrack_ = true;
    return true;
}

void MovieRecorder::prepareToRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Idle) return;
    if (!hasTrack_) {
        state_ = State::Failed;
        post([d = delegate_.failed] {
            if (d) d("no video track");
        });
        return;
    }
    state_ = State::Preparing;
    writer_ = std::thread([this] { writerMain(); });
}

bool MovieRecorder::append(const FrameView& frame) {
    Frame copy{frame.format, {}};
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ != State::Recording || !frameFits(frame, track_)) return false;
        changed_.wait(lock, [&] { return state_ != State::Recording || queue_.size() + copying_ < kQueueFrames; });
        if (state_ != State::Recording) return false;
        ++copying_;
        if (!spare_.empty()) {
            copy.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // The copy runs outside the lock, into storage the writer handed back.
    packFrame(frame, copy.bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    --copying_;
    changed_.notify_all();
    if (state_ != State::Recording) return false;
    queue_.push_back(std::move(copy));
    return true;
}

void MovieRecorder::finishRecording() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Recording || state_ == State::Preparing) {
        state_ = State::Finishing;
        changed_.notify_all();
    } else if (state_ == State::Idle) {
        // Never prepared: nothing to write.
        state_ = State::Done;
        post([d = delegate_.finished] {
            if (d) d(false);
        });
    }
}

void MovieRecorder::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Done && state_ != State::Failed) state_ = State::Cancelled;
        queue_.clear();
        changed_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    // An append copying outside the lock comes back to it once more.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return copying_ == 0; });
}

long MovieRecorder::framesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void MovieRecorder::post(std::function<void()> task) {
    if (callbackLoop_) {
        callbackLoop_->post(std::move(task));
    } else {
        task();
    }
}

void MovieRecorder::writerMain() {
    MovieTrack track;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        track = track_;
    }
    const cv::Size movieSize = track.rotateQuarterTurn ? cv::Size(track.height, track.width)
                                                       : cv::Size(track.width, track.height);
    cv::VideoWriter writer;
    try {
        writer.open(path_, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), track.fps, movieSize, true);
    } catch (const cv::Exception&) {
        // reported below as not opened
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!writer.isOpened()) {
            const bool wanted = state_ != State::Cancelled;
            state_ = State::Failed;
            queue_.clear();
            changed_.notify_all();
            if (wanted) {
                post([d = delegate_.failed] {
                    if (d) d("the movie file could not be opened");
                });
            }
            return;
        }
        if (state_ == State::Preparing) {
            state_ = State::Recording;
            post([d = delegate_.ready] {
                if (d) d();
            });
        }
    }

    cv::Mat bgr;
    cv::Mat turned;
    bool ok = true;
    while (true) {
        Frame frame;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] {
                return !queue_.empty() || state_ == State::Cancelled || (state_ != State::Recording && copying_ == 0);
            });
            if (state_ == State::Cancelled) break;
            if (queue_.empty()) break;  // finishing, all written
            frame = std::move(queue_.front());
            queue_.pop_front();
            changed_.notify_all();
        }
        if (frame.format == PixelFormat::BGRA) {
            const cv::Mat image(track.height, track.width, CV_8UC4, frame.bytes.data());
            cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
        } else {
            const cv::Mat image(track.height * 3 / 2, track.width, CV_8UC1, frame.bytes.data());
            cv::cvtColor(image, bgr, cv::COLOR_YUV2BGR_NV12);
        }
        const cv::Mat* out = &bgr;
        if (track.rotateQuarterTurn) {
            cv::rotate(bgr, turned, cv::ROTATE_90_CLOCKWISE);
            out = &turned;
        }
        try {
            writer.write(*out);
        } catch (const cv::Exception&) {
            ok = false;
        }
        if (!ok) break;
        std::lock_guard<std::mutex> lock(mutex_);
        ++written_;
        if (spare_.size() < kSpareFrames) spare_.push_back(std::move(frame.bytes));
    }
    writer.release();
    // The writer reports no failure of its own: a movie with frames that left
    // no bytes (a full disk) is a failed one.
    std::error_code ec;
    if (ok && written_ > 0 && !(std::filesystem::file_size(path_, ec) > 0 && !ec)) ok = false;

    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Cancelled) return;
    if (!ok) {
        const bool finishing = state_ == State::Finishing;
        state_ = State::Failed;
        queue_.clear();
        changed_.notify_all();
        post([d = delegate_.failed] {
            if (d) d("a frame could not be written");
        });
        if (finishing) {
            post([d = delegate_.finished] {
                if (d) d(false);
            });
        }
        return;
    }
    state_ = State::Done;
    changed_.notify_all();
    post([d = delegate_.finished] {
        if (d) d(true);
    });
}
