// Frame stores holding grey pictures as their upright (virtual) images, for
// tests of the searches and trackers on drawn eyes: the host's orientation 1
// (portrait), so the camera frame handed to the store is the picture
// transposed.
#pragma once

#include "Serializer.h"
#include "Settings.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>

namespace kvtest {

class GreyStore {
public:
    explicit GreyStore(const cv::Mat& virtualGrey) {
        Settings::setFrameSize(virtualGrey.rows, virtualGrey.cols);
        cv::Mat bgr;
        cv::cvtColor(virtualGrey, bgr, cv::COLOR_GRAY2BGR);
        camera_ = bgr.t();
        store_ = std::make_unique<Serializer>();
        ok_ = store_->InsertFrame(camera_, OrientationPortrait);
    }
    Serializer* get() { return store_.get(); }
    bool ok() const { return ok_; }

private:
    cv::Mat camera_;  // the store reads this frame by pointer: kept alive here
    std::unique_ptr<Serializer> store_;
    bool ok_ = false;
};

// A frame store that shows a sequence of grey pictures (taller than wide,
// all of the size given at construction) upright in portrait, as the
// pipeline's store takes every camera frame.
class DrawnFrames {
public:
    explicit DrawnFrames(cv::Size upright) {
        Settings::setFrameSize(upright.height, upright.width);
        store_ = std::make_unique<Serializer>();
    }
    bool show(const cv::Mat& grey) {
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        camera_ = bgr.t();
        return store_->InsertFrame(camera_, OrientationPortrait);
    }
    Serializer* get() { return store_.get(); }

private:
    cv::Mat camera_;  // the store reads the frame by pointer: kept alive here
    std::unique_ptr<Serializer> store_;
};

}  // namespace kvtest
