#include "TrackOutputs.h"

#include "Annotate.h"
#include "FrameSource.h"
#include "StopSignal.h"

#include <cerrno>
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
    if (out_ == nullptr) return;
    errno = 0;
    *out_ << frameJson(v, alerts).dump() << '\n';
    if (flushEachLine || !flushed_) {
        out_->flush();
        flushed_ = true;
    }
    check();
}

void JsonOutput::flush() {
    if (out_ == nullptr) return;
    errno = 0;
    out_->flush();
    check();
}

void JsonOutput::close() {
    if (out_ == nullptr) return;
    errno = 0;
    out_->flush();
    check();
    if (stream_.is_open()) {
        stream_.close();
        if (stream_.fail()) throw std::runtime_error("writing the JSON file '" + path_ + "' failed: " + lastError());
    }
    if (file_) file_->commit();
    out_ = nullptr;
}

// --- VideoOutput ------------------------------------------------------------

VideoOutput::VideoOutput(const std::string& path, double fps, cv::Size size) {
    if (path.empty()) return;
    file_ = std::make_unique<kvtool::OutputFile>(path, "the video");
    {
        QuietStderr quiet;
        writer_.open(file_->writePath(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
    }
    if (!writer_.isOpened()) throw std::runtime_error("cannot write the video '" + path + "'");
    on_ = true;
}

void VideoOutput::write(cv::Mat& frame, const FrameValues& v) {
    if (!on_) return;
    annotateFrame(frame, v);
    QuietStderr quiet;
    writer_.write(frame);
}

void VideoOutput::close() {
    if (!on_) return;
    {
        QuietStderr quiet;
        writer_.release();
    }
    file_->commit();
    on_ = false;
}

}  // namespace kvtrack
