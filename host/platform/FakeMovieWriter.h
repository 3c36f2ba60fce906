// FakeMovieWriter: writes no file and fails where its plan says (opening, a
// chosen write, closing), for tests of what a failed movie leaves behind.
// Not installed, not exported.
#pragma once

#include "MovieWriter.h"

namespace kvelta::platform {

class FakeMovieWriter : public MovieWriter {
public:
    struct Plan {
        bool openFails{};
        long failingWrite = -1;  // index of the write that fails (-1: none)
        bool closeFails{};
    };
    explicit FakeMovieWriter(Plan plan) : plan_(plan) {}

    bool open(const std::string& path, double fps, cv::Size size, std::string& error) override;
    bool write(const cv::Mat& bgr, std::string& error) override;
    bool close(long frames, std::string& error) override;

private:
    Plan plan_;
    cv::Size size_;
    long writes_ = 0;
};

}  // namespace kvelta::platform
