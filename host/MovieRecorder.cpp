// MovieRecorder: frame copies through a bounded queue to a MovieWriter on
// the writer thread. See the header for the threads.
#include "MovieRecorder.h"
#include "SerialLoops.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <exception>

using kvelta::platform::FrameView;
using kvelta::platform::MovieWriter;
using kvelta::platform::PixelFormat;

namespace {

// Frames with a longer side are not copied (a frame of any size may arrive
// once it is scaled to the track).
constexpr int kMaxFrameSide = 8192;
// The movie's time base counts in units of 1/fps; MPEG-4 part 2 takes at most
// 65535 of them a second. Cameras deliver far fewer frames than this bound.
constexpr double kMaxFps = 1000.0;

// Packs the planes of `frame` row by row (the strides may carry padding)
// into `bytes`, reusing its storage.
void packFrame(const FrameView& frame, std::vector<uint8_t>& bytes) {
    // Copies each row without its stride padding. BGRA takes w*4 bytes a row; NV12 takes a luma
    // plane of w*h bytes, then h/2 rows of w interleaved chroma bytes. For 640x480 that is 1228800
    // bytes in BGRA and 460800 in NV12. canRecord must have passed, so every stride covers a row.
    const std::size_t w = static_cast<std::size_t>(frame.width);
    const std::size_t h = static_cast<std::size_t>(frame.height);
    if (frame.format == PixelFormat::BGRA) {
        bytes.resize(w * h * 4);
        for (std::size_t y = 0; y < h; ++y) {
            std::memcpy(bytes.data() + y * w * 4, frame.plane[0] + y * static_cast<std::size_t>(frame.stride[0]), w * 4);
        }
        return;
    }
    // resize keeps the reused buffer's capacity, so a frame of the same size as the last one
    // allocates nothing.
    bytes.resize(w * h * 3 / 2);
    for (std::size_t y = 0; y < h; ++y) {
        std::memcpy(bytes.data() + y * w, frame.plane[0] + y * static_cast<std::size_t>(frame.stride[0]), w);
    }
    uint8_t* chroma = bytes.data() + w * h;
    for (std::size_t y = 0; y < h / 2; ++y) {
        std::memcpy(chroma + y * w, frame.plane[1] + y * static_cast<std::size_t>(frame.stride[1]), w);
    }
}

// The frame as 8-bit BGR at its own size, into `bgr`.
void toBgr(kvelta::platform::PixelFormat format, int width, int height, std::vector<uint8_t>& bytes, cv::Mat& bgr) {
    // The Mats only wrap the packed bytes. NV12 is viewed as one single-channel image of
    // height*3/2 rows, luma above chroma, which is the layout COLOR_YUV2BGR_NV12 reads.
    if (format == PixelFormat::BGRA) {
        const cv::Mat image(height, width, CV_8UC4, bytes.data());
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    } else {
        const cv::Mat image(height * 3 / 2, width, CV_8UC1, bytes.data());
        cv::cvtColor(image, bgr, cv::COLOR_YUV2BGR_NV12);
    }
}

}  // namespace

MovieRecorder::MovieRecorder(std::string path, MovieRecorderDelegate delegate,
                             std::shared_ptr<kvelta::platform::EventLoop> callbackLoop,
                             kvelta::platform::MovieWriterFactory writerFactory)
    : path_(std::move(path)),
      delegate_(std::move(delegate)),
      callbackLoop_(std::move(callbackLoop)),
      writerFactory_(std::move(writerFactory)) {}

// Checks only the view, with no lock and no recorder state. NV12 also needs its chroma plane, even
// sides and strides of at least width bytes. The BGRA stride must cover width*4 bytes, which is
// multiplied in 64 bits.
bool MovieRecorder::canRecord(const FrameView& frame) {
    if (frame.plane[0] == nullptr || frame.width <= 0 || frame.height <= 0) return false;
    if (frame.width > kMaxFrameSide || frame.height > kMaxFrameSide) return false;
    if (frame.format == PixelFormat::NV12) {
        return frame.plane[1] != nullptr && frame.width % 2 == 0 && frame.height % 2 == 0 &&
               frame.stride[0] >= frame.width && frame.stride[1] >= frame.width;
    }
    return static_cast<int64_t>(frame.stride[0]) >= static_cast<int64_t>(frame.width) * 4;
}

// cancel joins the writer and waits for appends still copying, so no member is used after
// destruction.
MovieRecorder::~MovieRecorder() { cancel(); }

bool MovieRecorder::addVideoTrack(const MovieTrack& track) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one track is taken, and only while Idle.
    if (hasTrack_ || state_ != State::Idle) return false;
    if (track.width <= 0 || track.height <= 0 || track.width % 2 != 0 || track.height % 2 != 0 ||
        track.width > kMaxFrameSide || track.height > kMaxFrameSide) {
        trackError_ = "the movie cannot take frames of " + std::to_string(track.width) + " x " +
                      std::to_string(track.height) + " (even sides up to " + std::to_string(kMaxFrameSide) + ")";
        return false;
    }
    // NaN and infinite rates pass this check; the next steps replace them, and rates of zero or
    // less, by 25.
    if (std::isfinite(track.fps) && track.fps > kMaxFps) {
        trackError_ = "the movie cannot take " + std::to_string(track.fps) + " frames a second (at most " +
                      std::to_string(static_cast<int>(kMaxFps)) + ")";
        return false;
    }
    track_ = track;
    if (!(track_.fps > 0.0) || !std::isfinite(track_.fps)) track_.fps = 25.0;
    hasTrack_ = true;
    return true;
}

void MovieRecorder::prepareToRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Idle) return;
    // prepareToRecord fails at once here, reporting addVideoTrack's refusal or "no video track".
    if (!hasTrack_) {
        state_ = State::Failed;
        post([d = delegate_.failed, why = trackError_.empty() ? std::string("no video track") : trackError_] {
            if (d) d(why);
        });
        return;
    }
    state_ = State::Preparing;
    writer_ = std::thread([this] { writerMain(); });
}

bool MovieRecorder::append(const FrameView& frame) {
    if (!canRecord(frame)) return false;
    Frame copy{frame.format, frame.width, frame.height, {}};
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ != State::Recording) return false;
        // Copies in flight count toward the 64-frame bound, so copying outside the lock cannot
        // overfill the queue. The wait also ends when the state leaves Recording.
        changed_.wait(lock, [&] { return state_ != State::Recording || queue_.size() + copying_ < kQueueFrames; });
        if (state_ != State::Recording) return false;
        // copying_ makes cancel wait for this append, and keeps the writer from ending a finish
        // while this frame is still to come.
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
    // Wakes cancel and the writer, which both wait for copying_ to reach zero.
    changed_.notify_all();
    // A frame finished after the recording left Recording is dropped, together with its storage.
    if (state_ != State::Recording) return false;
    queue_.push_back(std::move(copy));
    return true;
}

void MovieRecorder::finishRecording() {
    std::lock_guard<std::mutex> lock(mutex_);
    // From Preparing the writer still opens the file but never posts ready. writeQueued then
    // returns at once and the file is closed with no frames.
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
        // Done and Failed stay as they are; every other state, Idle included, becomes Cancelled,
        // after which writerMain posts nothing more.
        if (state_ != State::Done && state_ != State::Failed) state_ = State::Cancelled;
        queue_.clear();
        changed_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    // An append copying outside the lock comes back to it once more.
    std::unique_lock<std::mutex> lock(mutex_);
    // Appends that were copying notify on their way back; only then is no member in use.
    changed_.wait(lock, [&] { return copying_ == 0; });
}

long MovieRecorder::framesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

// Without a loop the task runs at once on the calling thread, which may be the writer thread.
void MovieRecorder::post(std::function<void()> task) {
    if (callbackLoop_) {
        callbackLoop_->post(std::move(task));
    } else {
        task();
    }
}

// The caller holds mutex_. A failure while Finishing also posts finished(false) after failed, so
// the caller of finishRecording still hears the end.
void MovieRecorder::failLocked(const std::string& error) {
    const bool finishing = state_ == State::Finishing;
    state_ = State::Failed;
    queue_.clear();
    changed_.notify_all();
    post([d = delegate_.failed, error] {
        if (d) d(error);
    });
    if (finishing) {
        post([d = delegate_.finished] {
            if (d) d(false);
        });
    }
}

// A finish or cancel that arrives while the file is opening leaves the state other than Preparing,
// so ready is never posted.
void MovieRecorder::writerMain() {
    MovieTrack track;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        track = track_;
    }
    // A quarter-turned 640x480 track gives a 480x640 movie.
    const cv::Size movieSize = track.rotateQuarterTurn ? cv::Size(track.height, track.width)
                                                       : cv::Size(track.width, track.height);
    std::unique_ptr<MovieWriter> writer =
        writerFactory_ ? writerFactory_() : std::make_unique<kvelta::platform::OpenCvMovieWriter>();
    std::string error = "no movie writer";
    // The preset error is the reason reported when the factory returns no writer.
    const bool opened = writer != nullptr && writer->open(path_, track.fps, movieSize, error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!opened) {
            // A cancel during open returns quietly; the owner deletes the file.
            if (state_ == State::Cancelled) return;
            failLocked(error);
            return;
        }
        if (state_ == State::Preparing) {
            state_ = State::Recording;
            post([d = delegate_.ready] {
                if (d) d();
            });
        }
    }

    bool ok = false;
    try {
        // An OpenCV exception from conversion or scaling becomes a failure with this text, and ok
        // stays false.
        ok = writeQueued(*writer, error);
    } catch (const std::exception&) {
        error = "a frame could not be converted for the movie";
    }
    long written = 0;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written = written_;
        cancelled = state_ == State::Cancelled;
    }
    // The finished file is checked; a cancelled one is only closed (its owner
    // deletes it), as is one that already failed.
    if (ok && !cancelled) ok = writer->close(written, error);
    writer.reset();

    std::lock_guard<std::mutex> lock(mutex_);
    // A cancel that came during close posts nothing.
    if (state_ == State::Cancelled) return;
    if (!ok) {
        failLocked(error);
        return;
    }
    state_ = State::Done;
    changed_.notify_all();
    post([d = delegate_.finished] {
        if (d) d(true);
    });
}

// Returns true once the queue is drained after a finish, or on cancel. It returns false on the
// first write that fails, and writerMain then reports that failure.
bool MovieRecorder::writeQueued(MovieWriter& writer, std::string& error) {
    MovieTrack track;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        track = track_;
    }
    const cv::Size trackSize(track.width, track.height);
    cv::Mat bgr;
    cv::Mat scaled;
    cv::Mat turned;
    while (true) {
        Frame frame;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] {
                // While not Recording the loop waits until no append is copying, so a frame copied
                // during finishRecording is still written.
                return !queue_.empty() || state_ == State::Cancelled || (state_ != State::Recording && copying_ == 0);
            });
            if (state_ == State::Cancelled) return true;
            if (queue_.empty()) return true;  // finishing, all written
            frame = std::move(queue_.front());
            queue_.pop_front();
            // Wakes appends that are waiting for room in a full queue.
            changed_.notify_all();
        }
        const cv::Mat* out = &bgr;
        // One frame's conversions are too small for OpenCV's thread pool, whose
        // threads would spin from one frame to the next: on this thread.
        kvelta::runWithSerialLoops([&] {
            toBgr(frame.format, frame.width, frame.height, frame.bytes, bgr);
            if (bgr.size() != trackSize) {
                // A frame size change: scaled to the track, never left out.
                const bool shrinking = bgr.cols > trackSize.width || bgr.rows > trackSize.height;
                cv::resize(bgr, scaled, trackSize, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
                out = &scaled;
            }
            if (track.rotateQuarterTurn) {
                // Rotation follows scaling, so frames are scaled to the track's unturned size.
                cv::rotate(*out, turned, cv::ROTATE_90_CLOCKWISE);
                out = &turned;
            }
        });
        if (!writer.write(*out, error)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        ++written_;
        // Up to kSpareFrames (8) buffers are kept for append to reuse; the rest are freed.
        if (spare_.size() < kSpareFrames) spare_.push_back(std::move(frame.bytes));
    }
}
