// MovieWriter: what the movie recorder writes a movie file with.
//
// WHAT THIS MODULE REPRESENTS
//   One movie file written frame by frame: opened for a frame size and rate,
//   BGR frames written one after the other, closed. Every step says whether
//   it worked, and closing says whether the finished file holds every frame
//   written, so a movie is either whole or reported as failed.
//
//   OpenCvMovieWriter writes MPEG-4 part 2 video (cv::VideoWriter over
//   FFmpeg) in the container the file's name ends in: MP4 (.mp4, .m4v),
//   QuickTime (.mov), AVI (.avi) or Matroska (.mkv), in any case; a name of
//   another ending is refused by open, writing nothing (the finished movie
//   could not be checked). The engine's recording writes MP4. Frames of an
//   odd width or height are written less their last column or row (the
//   writer writes even sizes only).
//   cv::VideoWriter reports no failed write of its own, so closing reads the
//   finished file back: it must open as the video file reader opens a video,
//   its first frame must decode, it must hold every frame written, whole,
//   and its container's end must be whole too. What it holds is counted, not
//   what its header says: on a full disk an MP4 or QuickTime file is left
//   without its index (it does not open), while the AVI and Matroska muxers
//   rewrite the count in their header in place, where the room is already
//   taken, and so state every frame they were given. A disk that fills after
//   the last frame, while the muxer writes the end of the file, leaves every
//   frame in it but not that end: an AVI file without its index or with a
//   RIFF size past the end, a Matroska file whose Segment size was never
//   written or whose Cues are cut, an MP4 or QuickTime file whose index box
//   is cut. Such a movie is not whole either (MovieFileCheck.h says what is
//   checked).
//
// THREAD SAFETY
//   A writer is used by one thread at a time (the recorder's writer thread).
#pragma once

#include "../KveltaExport.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kvelta::platform {

class KVELTA_EXPORT MovieWriter {
public:
    virtual ~MovieWriter() = default;

    // Creates or truncates the movie at `path` for frames of `size`
    // (width x height) at `fps` frames a second; false with the reason in
    // `error`.
    virtual bool open(const std::string& path, double fps, cv::Size size, std::string& error) = 0;
    // Appends one 8-bit BGR frame of the size given to open; false with the
    // reason in `error` (the movie is then unusable).
    virtual bool write(const cv::Mat& bgr, std::string& error) = 0;
    // Finishes the file; true when it is complete and holds the `frames`
    // frames written, false with the reason in `error`.
    virtual bool close(long frames, std::string& error) = 0;
};

using MovieWriterFactory = std::function<std::unique_ptr<MovieWriter>()>;

class KVELTA_EXPORT OpenCvMovieWriter : public MovieWriter {
public:
    OpenCvMovieWriter();
    ~OpenCvMovieWriter() override;

    bool open(const std::string& path, double fps, cv::Size size, std::string& error) override;
    bool write(const cv::Mat& bgr, std::string& error) override;
    bool close(long frames, std::string& error) override;

    // True when `path` ends in the name of a container this writer writes
    // and checks (.mp4, .m4v, .mov, .avi or .mkv, in any case); open
    // refuses any other name.
    static bool takesName(const std::string& path);
    // The frames the finished movie at `path` holds whole (its video
    // packets, read back without decoding, as the video file reader opens
    // a file), once its first frame decodes (0 when it does not),
    // or -1 when the file does not open. It costs a read of the file and
    // one decoded frame (no frame after it is decoded).
    static long heldFrames(const std::string& path);
    // What close checks: true when the finished movie at `path` holds the
    // `frames` frames written, whole (heldFrames), and its container's end
    // is whole (its index and the sizes and counts of its header); false
    // with the reason in `error`. It costs a read of the file, one decoded
    // frame, and a read of the headers and index.
    static bool finishedWhole(const std::string& path, long frames, std::string& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvelta::platform
