// MovieWriter: the OpenCV movie writer with its read-back check.
#include "MovieWriter.h"

#include <opencv2/videoio.hpp>

namespace kvelta::platform {

struct OpenCvMovieWriter::Impl {
    cv::VideoWriter writer;
    std::string path;
    cv::Size size;
};

OpenCvMovieWriter::OpenCvMovieWriter() : impl_(std::make_unique<Impl>()) {}
OpenCvMovieWriter::~OpenCvMovieWriter() = default;

bool OpenCvMovieWriter::open(const std::string& path, double fps, cv::Size size, std::string& error) {
    impl_->path = path;
    impl_->size = size;
    try {
        impl_->writer.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size, true);
    } catch (const cv::Exception&) {
        // reported below as not opened
    }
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
    const long readable = indexedFrames(impl_->path);
    if (readable < 0) {
        error = "the finished movie does not open (was the disk full?)";
        return false;
    }
    if (readable != frames) {
        error = "the finished movie holds " + std::to_string(readable) + " of the " + std::to_string(frames) +
                " frames written (was the disk full?)";
        return false;
    }
    return true;
}

long OpenCvMovieWriter::indexedFrames(const std::string& path) {
    try {
        cv::VideoCapture capture(path, cv::CAP_FFMPEG);
        if (!capture.isOpened()) return -1;
        // The container's sample table counts the frames. It is written
        // last, after every frame's data, so a movie cut short (a full disk)
        // has none and does not open; the first frame must decode as well.
        // (Seeking to the last frame would cost about as much as reading the
        // whole movie through.)
        const double counted = capture.get(cv::CAP_PROP_FRAME_COUNT);
        if (!(counted >= 1) || counted > 1e9) return 0;
        cv::Mat first;
        if (!capture.read(first) || first.empty()) return 0;
        return static_cast<long>(counted);
    } catch (const cv::Exception&) {
        return -1;
    }
}

}  // namespace kvelta::platform
