// kvelta-track's outputs: the JSON lines and the annotated video.
//
// A file output is written through an OutputFile (OutputTargets.h): under a
// temporary name beside its target, put in place by close() when the run has
// finished; an output destroyed without close() (a run that fails or is
// stopped) leaves the target as it was.
// Write errors are reported at once: the first JSON line is flushed and
// checked, so an unwritable target fails before any more frames are worked on.
// A named pipe as the target is opened once it has a reader; a stop signal
// that comes first leaves the output off (it writes nothing), and the run
// ends as stopped before its first frame (kvtool::ReaderWait).
// The video is read back when it is finished: it replaces nothing unless it
// holds every frame and its container's end (index, sizes, counts) is whole.
//
// Every error is a std::runtime_error with one line of text; nothing here
// exits the process. Main thread only.
#pragma once

#include "OutputTargets.h"
#include "TrackOptions.h"
#include "TrackRecord.h"

#include <kvelta/platform/MovieWriter.h>

#include <opencv2/core.hpp>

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
    bool good() const { return out_ == nullptr || finished_ || out_->good(); }
    // Writes out and closes the file. Throws when that fails.
    void finish();
    // finish(), then puts the file in place. Throws when either fails.
    void close();

private:
    void check();

    std::string path_;
    std::unique_ptr<kvtool::OutputFile> file_;
    std::ofstream stream_;
    std::ostream* out_ = nullptr;
    bool flushed_ = false;
    bool finished_ = false;
};

// The annotated copy of the input: MPEG-4 video in the container its name
// ends in (kVideoNames). The frames are written to the temporary file;
// finish() closes it and reads it back, counting the frames the file holds
// and checking its container's end (the video writer reports no failed
// write: a full disk leaves an MP4 file without its index, an AVI or
// Matroska file with a header that lists every frame, or, filling after the
// last frame, a file without the index or sizes written at its end;
// kvelta/platform/MovieWriter.h), so a video is known to be whole before it
// replaces anything. The video has the size it is made for (the first frame's): a
// frame of another size (a video that changes size part way, larger or
// smaller) is annotated at its own size, then scaled to it.
// The video has one frame rate (the input's) and plays in the input's time,
// as FFmpeg's constant-rate output makes one of a variable-rate input: each
// frame goes to the output frame nearest its own time (its time from the
// first frame's), repeated until the next frame's comes, and dropped where a
// later frame takes that output frame. So no output frame shows an input
// frame more than half an output frame period from the input frame that
// plays at its time.
class VideoOutput {
public:
    VideoOutput(const std::string& path, double fps, cv::Size size);
    ~VideoOutput();
    VideoOutput(const VideoOutput&) = delete;
    VideoOutput& operator=(const VideoOutput&) = delete;

    // Annotates `frame` and holds it until the next frame's time is known.
    // A frame of the video's size is taken, not copied: `frame` is left
    // holding the image held before (or none), for the caller to read its
    // next frame into.
    void write(cv::Mat& frame, const FrameValues& v);
    // Finishes the file and checks that it holds every frame written. Throws
    // when it does not, saying why.
    void finish();
    // finish(), then puts the video in place. Throws when either fails.
    void close();

private:
    std::string path_;
    std::unique_ptr<kvtool::OutputFile> file_;
    std::unique_ptr<kvelta::platform::MovieWriter> writer_;
    // Writes `picture` as the output frames up to (not including) `slot`.
    void writeUpTo(long slot, const cv::Mat& picture);

    // The longest a frame is held in the output: a longer gap in the input's
    // times is shortened to it.
    static constexpr double kMostHeldMs = 60'000;

    cv::Size size_;
    double periodMs_ = 0;   // one output frame period
    double firstMs_ = 0;    // the first frame's time
    bool started_ = false;  // a frame has come
    cv::Mat held_;          // the last frame come, annotated at the output's size, not yet written
    long nextSlot_ = 0;     // the output frame `held_` goes to: the output frames before it are written
    long frames_ = 0;
    bool on_ = false;
    bool finished_ = false;
};

}  // namespace kvtrack
