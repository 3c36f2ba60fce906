// MovieWriter: the OpenCV movie writer with its read-back check.
#include "MovieWriter.h"

#include "MovieFileCheck.h"
#include "VideoFilePackets.h"
#include "VideoFileReader.h"

extern "C" {
#include <libavutil/log.h>
}

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace kvelta::platform {

struct OpenCvMovieWriter::Impl {
    cv::VideoWriter writer;
    std::string path;
    cv::Size size;
};

// FFmpeg's muxers take a name's ending in any case too.
bool OpenCvMovieWriter::takesName(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* known : {".mp4", ".m4v", ".mov", ".avi", ".mkv"})
        if (extension == known) return true;
    return false;
}

OpenCvMovieWriter::OpenCvMovieWriter() : impl_(std::make_unique<Impl>()) {}
OpenCvMovieWriter::~OpenCvMovieWriter() = default;

bool OpenCvMovieWriter::open(const std::string& path, double fps, cv::Size size, std::string& error) {
    // A movie of another container could not be checked when it is
    // finished: refused before anything is written.
    if (!takesName(path)) {
        error = "the movie's name does not end in .mp4, .m4v, .mov, .avi or .mkv, the containers it is written in";
        return false;
    }
    impl_->path = path;
    impl_->size = size;
    // OpenCV's FFmpeg back end sets FFmpeg's log level when it opens a
    // writer; the level is the host's, and is put back as it was.
    const int level = av_log_get_level();
    try {
        impl_->writer.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size, true);
    } catch (const cv::Exception&) {
        // reported below as not opened
    }
    if (av_log_get_level() != level) av_log_set_level(level);
    if (impl_->writer.isOpened()) return true;
    error = "the movie file could not be opened for writing";
    return false;
}

bool OpenCvMovieWriter::write(const cv::Mat& bgr, std::string& error) {
    if (!impl_->writer.isOpened() || bgr.type() != CV_8UC3 || bgr.size() != impl_->size) {
        error = "a frame does not fit the movie";
        return false;
    }
    try {
        impl_->writer.write(bgr);
    } catch (const cv::Exception&) {
        error = "a frame could not be written";
        return false;
    }
    return true;
}

bool OpenCvMovieWriter::close(long frames, std::string& error) {
    try {
        impl_->writer.release();
    } catch (const cv::Exception&) {
        error = "the movie file could not be finished";
        return false;
    }
    if (frames == 0) return true;  // nothing to find in it
    return finishedWhole(impl_->path, frames, error);
}

bool OpenCvMovieWriter::finishedWhole(const std::string& path, long frames, std::string& error) {
    const long held = heldFrames(path);
    if (held < 0) {
        error = "the finished movie does not open (was the disk full?)";
        return false;
    }
    if (held != frames) {
        error = "the finished movie holds " + std::to_string(held) + " of the " + std::to_string(frames) +
                " frames written (was the disk full?)";
        return false;
    }
    // Every frame is in the file; its end (the index, the sizes and counts
    // rewritten in place at the end) must be too.
    const std::string fault = movieContainerFault(path, frames);
    if (!fault.empty()) {
        error = "the finished movie is not whole: " + fault + " (was the disk full?)";
        return false;
    }
    return true;
}

long OpenCvMovieWriter::heldFrames(const std::string& path) {
    // The file must open as the video file reader opens a video and its
    // first frame decode; then what it holds is counted packet by packet, as
    // the header's count (rewritten in place at the end by some muxers) may
    // state frames the disk never took.
    {
        VideoFileReader reader;
        std::string error;
        if (!reader.open(path, error)) return -1;
    }
    if (!firstFrameDecodes(path)) return 0;
    return std::max(wholeVideoPackets(path), 0L);
}

}  // namespace kvelta::platform
