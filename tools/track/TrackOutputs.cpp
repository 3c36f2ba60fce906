#include "TrackOutputs.h"

#include "Annotate.h"
#include "FrameSource.h"
#include "StopSignal.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace kvtrack {

namespace {

std::string lastError() { return std::strerror(errno); }

}  // namespace

// --- JsonOutput -------------------------------------------------------------

JsonOutput::JsonOutput(const std::string& path) : path_(path) {
    if (path.empty()) return;
    if (path == "-") {
        out_ = &std::cout;
        return;
    }
    file_ = std::make_unique<kvtool::OutputFile>(path, "the JSON file");
    // A named pipe is opened once it has a reader, unless a stop comes first
    // (the run then ends before its first frame).
    const kvtool::ReaderWait reader(file_->writePath());
    if (reader.stopped()) return;
    stream_.open(file_->writePath(), std::ios::out | std::ios::trunc);
    if (!stream_) throw std::runtime_error("cannot write the JSON file '" + path + "': " + lastError());
    out_ = &stream_;
}

void JsonOutput::check() {
    if (out_->good()) return;
    // The reader of the lines went away: that is a stop (SIGPIPE), which
    // ends the run at the next frame, not a failed write.
    if (errno == EPIPE && kvtool::stopRequested()) return;
    const std::string target = path_ == "-" ? "standard output" : "'" + path_ + "'";
    throw std::runtime_error("writing the JSON lines to " + target + " failed: " + lastError());
}

void JsonOutput::write(const FrameValues& v, bool alerts, bool flushEachLine) {
    if (out_ == nullptr || finished_) return;
    errno = 0;
    *out_ << frameJson(v, alerts).dump() << '\n';
    if (flushEachLine || !flushed_) {
        out_->flush();
        flushed_ = true;
    }
    check();
}

void JsonOutput::flush() {
    if (out_ == nullptr || finished_) return;
    errno = 0;
    out_->flush();
    check();
}

void JsonOutput::finish() {
    if (out_ == nullptr || finished_) return;
    errno = 0;
    out_->flush();
    check();
    if (stream_.is_open()) {
        stream_.close();
        if (stream_.fail()) throw std::runtime_error("writing the JSON file '" + path_ + "' failed: " + lastError());
    }
    finished_ = true;
}

void JsonOutput::close() {
    if (out_ == nullptr) return;
    finish();
    if (file_) file_->commit();
    out_ = nullptr;
}

// --- VideoOutput ------------------------------------------------------------

VideoOutput::VideoOutput(const std::string& path, double fps, cv::Size size)
    : path_(path), size_(size), periodMs_(1000.0 / fps) {
    if (path.empty()) return;
    // The writer picks the container by the name's ending.
    if (!isVideoName(path))
        throw std::runtime_error("cannot write the video '" + path + "': its name does not end in " +
                                 std::string(kVideoNames) + ", the formats it can be written in");
    file_ = std::make_unique<kvtool::OutputFile>(path, "the video");
    const kvtool::ReaderWait reader(file_->writePath());
    if (reader.stopped()) return;
    writer_ = std::make_unique<kvelta::platform::OpenCvMovieWriter>();
    std::string error;
    bool opened = false;
    {
        QuietStderr quiet;
        opened = writer_->open(file_->writePath(), fps, size, error);
    }
    if (!opened) throw std::runtime_error("cannot write the video '" + path + "': " + error);
    on_ = true;
}

VideoOutput::~VideoOutput() {
    if (!on_ || finished_) return;
    // A run that failed or was stopped: the writer lets go of the file before
    // the OutputFile removes it.
    QuietStderr quiet;
    std::string ignored;
    writer_->close(0, ignored);
}

void VideoOutput::writeUpTo(long slot, const cv::Mat& picture) {
    for (; nextSlot_ < slot; ++nextSlot_) {
        std::string error;
        bool written = false;
        {
            QuietStderr quiet;
            written = writer_->write(picture, error);
        }
        if (!written) throw std::runtime_error("writing the video '" + path_ + "' failed: " + error);
        ++frames_;
    }
}

void VideoOutput::write(cv::Mat& frame, const FrameValues& v) {
    if (!on_ || finished_) return;
    // The output frame nearest the frame's time. The frame held before it
    // fills the output frames up to there; where none is left between them,
    // this frame takes the held one's place.
    // A gap in the input's times longer than kMostHeldMs is shortened to
    // it: the output frames after it move back by the rest, so that a file
    // whose times jump by hours (crafted, or a recording paused that long)
    // costs output frames in proportion to its own frames, not its times.
    if (!started_) firstMs_ = v.timeMs;
    const double at = std::max(0.0, (v.timeMs - firstMs_) / periodMs_);
    const double most = static_cast<double>(nextSlot_) + std::ceil(kMostHeldMs / periodMs_);
    if (started_ && at > most) firstMs_ += (at - most) * periodMs_;
    const long slot = started_ && at > most ? static_cast<long>(most) : std::lround(at);
    if (started_) writeUpTo(slot, held_);
    started_ = true;
    annotateFrame(frame, v);
    if (frame.size() != size_) {
        // As the engine's recording scales a frame of another size.
        const bool shrinking = frame.cols > size_.width || frame.rows > size_.height;
        cv::resize(frame, held_, size_, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    } else {
        // Held without a copy: the caller gets the image held before, which
        // is written out by now, to read its next frame into.
        cv::swap(held_, frame);
    }
}

void VideoOutput::finish() {
    if (!on_ || finished_) return;
    // The last frame, for one output frame.
    if (started_) writeUpTo(nextSlot_ + 1, held_);
    finished_ = true;
    std::string error;
    bool whole = false;
    {
        QuietStderr quiet;
        // A target that is no regular file (a device, a pipe) cannot be read
        // back: only a temporary file is checked.
        whole = writer_->close(file_->temporary() ? frames_ : 0, error);
    }
    if (whole) return;
    // The writer reports no failed write; what a write to the file meets now
    // is the likely reason.
    const std::string failure = file_->writeFailure();
    throw std::runtime_error("the video '" + path_ + "' was not written whole: " + error +
                             (failure.empty() ? "" : "; writing to it fails: " + failure));
}

void VideoOutput::close() {
    if (!on_) return;
    finish();
    file_->commit();
    on_ = false;
}

}  // namespace kvtrack
