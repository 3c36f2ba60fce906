/*
 * Writes no file: open() keeps the frame size, each write() is counted and checked against it, and
 * the plan picks the call that fails.
 */
#include "FakeMovieWriter.h"

namespace kvelta::platform {

bool FakeMovieWriter::open(const std::string&, double, cv::Size size, std::string& error) {
    size_ = size;
    if (!plan_.openFails) return true;
    error = "the planned open failure";
    return false;
}

bool FakeMovieWriter::write(const cv::Mat& bgr, std::string& error) {
    // Counted before the size check, so a frame that does not fit still takes an index.
    const long index = writes_++;
    if (bgr.size() != size_) {
        error = "a frame does not fit the movie";
        return false;
    }
    if (index != plan_.failingWrite) return true;
    error = "the planned write failure";
    return false;
}

bool FakeMovieWriter::close(long, std::string& error) {
    if (!plan_.closeFails) return true;
    error = "the planned close failure";
    return false;
}

}  // namespace kvelta::platform
