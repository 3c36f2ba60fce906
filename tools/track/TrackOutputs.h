// kvelta-track's outputs: the JSON lines and the annotated video.
//
// A file output is written through an OutputFile (OutputTargets.h): under a
// temporary name beside its target, put in place by close() when the run has
// finished; an output destroyed without close() (a run that fails or is
// stopped) leaves the target as it was.
// Write errors are reported at once: the first JSON line is flushed and
// checked, so an unwritable target fails before any more frames are worked on.
//
// Every error is a std::runtime_error with one line of text; nothing here
// exits the process. Main thread only.
#pragma once

#include "OutputTargets.h"
#include "TrackRecord.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>

namespace kvtrack {

// Where the JSON lines go: standard output ("-"), a file, or nowhere ("").
class JsonOutput {
public:
    explicit JsonOutput(const std::string& path);
    // Writes one line; the first line, and every line when `flushEachLine`,
    // is flushed at once. Throws when the write fails, unless because the
    // reader of the lines went away: that stops the run (StopSignal.h).
    void write(const FrameValues& v, bool alerts, bool flushEachLine);
    // Writes out what is buffered (throws as write() does).
    void flush();
    bool good() const { return out_ == nullptr || out_->good(); }
    // Flushes and puts the file in place. Throws when that fails.
    void close();

private:
    void check();

    std::string path_;
    std::unique_ptr<kvtool::OutputFile> file_;
    std::ofstream stream_;
    std::ostream* out_ = nullptr;
    bool flushed_ = false;
};

// The annotated copy of the input, written as an MP4 video.
class VideoOutput {
public:
    VideoOutput(const std::string& path, double fps, cv::Size size);
    void write(cv::Mat& frame, const FrameValues& v);
    // Finishes the video and puts it in place. Throws when that fails.
    void close();

private:
    std::unique_ptr<kvtool::OutputFile> file_;
    cv::VideoWriter writer_;
    bool on_ = false;
};

}  // namespace kvtrack
