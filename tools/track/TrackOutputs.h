// kvelta-track's outputs: the JSON lines and the annotated video.
//
// A file output is written under a temporary name beside its target and
// renamed onto the target by close() when the run ends, so that a run that
// is killed or fails leaves no half-written file under the final name (a file
// already there stays as it was until the rename). A target that is not a
// regular file (a terminal, a pipe, /dev/null, /dev/full) is written directly.
// Write errors are reported at once: the first JSON line is flushed and
// checked, so an unwritable target fails before any more frames are worked on.
//
// Every error is a std::runtime_error with one line of text; nothing here
// exits the process. Main thread only.
#pragma once

#include "TrackRecord.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace kvtrack {

// Refuses outputs that would destroy the input or each other: an output that
// is one of `inputs` by identity (the same file through any name or link),
// or JSON and video targets that are one file. "-" and "" name no file.
void checkOutputTargets(const std::vector<std::string>& inputs, const std::string& jsonPath,
                        const std::string& videoPath);

// A file written under a temporary name and renamed onto its target by
// commit(); the temporary file is removed when it was not committed.
class OutputFile {
public:
    // `what` names the output in messages ("the JSON file"). Throws when no
    // temporary file can be made beside the target.
    OutputFile(const std::string& target, const std::string& what);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where to write: the temporary file, or the target itself when it is
    // not a regular file.
    const std::string& writePath() const { return writePath_; }
    // Puts the written file in place (throws when the rename fails).
    void commit();

private:
    std::string target_;
    std::string what_;
    std::string writePath_;
    bool temporary_ = false;
    bool committed_ = false;
};

// Where the JSON lines go: standard output ("-"), a file, or nowhere ("").
class JsonOutput {
public:
    explicit JsonOutput(const std::string& path);
    // Writes one line; the first line, and every line when `flushEachLine`,
    // is flushed at once. Throws when the write fails.
    void write(const FrameValues& v, bool alerts, bool flushEachLine);
    bool good() const { return out_ == nullptr || out_->good(); }
    // Flushes and puts the file in place. Throws when that fails.
    void close();

private:
    void check();

    std::string path_;
    std::unique_ptr<OutputFile> file_;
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
    std::unique_ptr<OutputFile> file_;
    cv::VideoWriter writer_;
    bool on_ = false;
};

}  // namespace kvtrack
