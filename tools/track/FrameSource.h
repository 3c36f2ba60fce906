// Where kvelta-track's frames come from: a video file, one picture, a folder
// of pictures (in a person's order of their names) or a camera (/dev/videoN or its index N).
// kvelta-detect and kvelta-iris read their picture or video file through the
// same source (openFileFrameSource), so that every tool checks a picture's
// size before decoding it and reports a bad or cut input alike.
//
// Opening checks the input and reads its first frame, so that a bad input is
// reported before anything is processed, as one line without the decoders'
// own messages: the video decoder's log is switched off for every thread it
// runs (before the first capture is opened), and standard error is kept on
// /dev/null while a decoder runs. A picture's size is checked from its file
// header (platform/PictureHeader.h) before anything is decoded: a picture
// larger than the core can take (platform/CameraFrame.h, kMaxPictureSide) is
// refused without the memory and time of decoding it, and a picture whose
// size its header does not give (a DICOM file, a header not understood) is
// refused undecoded. A file named as a picture that is none is said to be
// none, rather than handed to the video decoder. A folder's picture headers
// are all checked when it opens, so that a folder with a picture too large
// is refused before any frame is handed out; its pictures are then read as
// the engine's folder camera reads them (platform/PictureFolder.h): in a
// person's order of their names, a picture that cannot be read or is of
// another size than the first left out (keeping its number; an entry named
// as a picture that is no file, such as a named pipe, is never opened), one
// decoded from damaged data handed out, both said at the end.
#pragma once

#include <kvelta/platform/PictureHeader.h>

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kvtrack {

class FrameSource {
public:
    virtual ~FrameSource() = default;

    // The next frame (8-bit BGR: pictures and a camera's frames all of the
    // first frame's size, a video's each of its own size, which may change
    // part way). False at the end of the input, with `error` set when the
    // input turned out to be bad (pictures of a folder left out or decoded
    // from damaged data, a video FFmpeg finds damaged or whose data ends before
    // what its container states: cut short, a video with frames over the size
    // limit, left out as frames that cannot be tracked).
    // A video's source takes the image `frame` held before (the frame it
    // returned last) back to decode a later frame into, unless another
    // cv::Mat still shares it: a caller that keeps a frame keeps a copy or
    // another cv::Mat of it, not only the one it passes here.
    virtual bool next(cv::Mat& frame, std::string& error) = 0;
    // The time stamp of the frame `next` returned last, in milliseconds:
    // the frame's own time in a video file (its presentation time less the
    // first frame's), a picture's place at 30 a second, a monotonic clock
    // for a camera. Never decreases.
    virtual double timeStampMs() const = 0;
    // The number of the frame `next` returned last, 0-based: a video's own
    // as FFmpeg counts its frames, also after damage
    // (platform/VideoFileReader.h), else the frames' count.
    virtual long frameNumber() const = 0;
    // One line on the damage found in a video (or the pictures left out or
    // decoded from damaged data) before frame `number`, for a run that reads
    // no further; empty when none was found. (A run that reads to the end is
    // told by `next`'s error.)
    virtual std::string lostText(long /*number*/) const { return {}; }
    // True once `next` has ended at a video's data ending before its
    // container's index (cut short), not at the video's last frame.
    virtual bool cutShort() const { return false; }

    cv::Size frameSize() const { return size_; }  // the first frame's
    double fps() const { return fps_; }
    // The frames the input gives, where known before reading: a folder's
    // pictures, a picture, a video whose container's index lists every frame
    // (VideoFileReader::knownFrameCount); -1 otherwise (a camera, most video
    // containers).
    long frameCount() const { return count_; }
    bool live() const { return live_; }
    const std::string& kind() const { return kind_; }  // "video", "picture", "pictures", "camera"
    // The files the frames are read from (the video, every picture, the
    // camera's device file): outputs must not be any of them.
    const std::vector<std::string>& files() const { return files_; }

protected:
    cv::Size size_;
    double fps_ = 30.0;
    long count_ = -1;
    bool live_ = false;
    std::string kind_;
    std::vector<std::string> files_;
};

// Opens `input`. On failure returns null with one line in `error`.
std::unique_ptr<FrameSource> openFrameSource(const std::string& input, std::string& error);

// Opens `input` as kvelta-detect and kvelta-iris take it: one picture or
// video file (no folder, no camera), read as openFrameSource reads it. On
// failure returns null with one line in `error`.
std::unique_ptr<FrameSource> openFileFrameSource(const std::string& input, std::string& error);

// What a video read to its end gives, for a line about a frame past its
// last: "has 120 frames" where it was found whole; where damage was found
// (`damaged`), the frames it gives, "gives 110 frames", and of the count
// its index lists where that is more, "gives 84 of the 240 frames its index
// lists" (the damage line says what was lost).
std::string videoFramesText(long given, long listed, bool damaged);

// The file names of a folder that kvelta-track reads as pictures (by their
// extension, case-insensitive), as the engine's folder camera reads them.
using kvelta::platform::isPictureName;

// Keeps the process's standard error (file descriptor 2) on /dev/null while
// alive, so that decoders and encoders that print there directly stay quiet.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace kvtrack
