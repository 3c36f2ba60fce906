// A frame store holding a grey picture as its upright (virtual) image, for
// tests of the searches on drawn eyes: the host's orientation 1 (portrait),
// so the camera frame handed to the store is the picture transposed.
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

}  // namespace kvtest
