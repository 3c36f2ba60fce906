// IrisRegionSearch: the accurate eye position search on one eye region of a
// still picture or a video frame, as detection runs it, for the kvelta-iris
// tool, the real-eye accuracy test and the iris benchmark.
//
// WHAT THIS REPRESENTS
//   UprightFrame puts a BGR picture into a frame store so that the store's
//   oriented frame is the picture as it stands (x to the right, y down, pixel
//   centres at integers): the picture passes through the NV12 colour path of
//   the pipeline and is laid out as the camera frame that, in the matching
//   orientation, the store turns back upright. searchIrisInRegion then runs
//   getAccurateEyePos on one region with a fresh eye record, as the
//   detection-time iris search starts it.
//
// STATE
//   UprightFrame keeps the camera buffer the store points at; it must outlive
//   every search on that frame. Settings (frame size, orientation) are
//   process-wide and set by store().
//
// THREAD SAFETY
//   One thread at a time (the frame store and the search tables are process-wide).
#pragma once

#include "Blinker.h"
#include "IrisSearch.h"
#include "IrisSearchAccurate.h"
#include "Serializer.h"
#include "Settings.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace kviris {

// The allowed relative variation of the iris diameter that face detection
// hands to the accurate search.
constexpr float kDetectionDiameterVariance = 0.3f;

// Builds the iris-search tables (once per process is enough).
inline void prepareIrisSearch() { InitIrisSearch(); }

class UprightFrame {
public:
    // Stores `bgr` (8-bit, 3 channels) in `store`. An odd last row or column is
    // dropped (the colour path works on 2 x 2 blocks). False for an unusable
    // picture (empty, wrong type, smaller than 2 x 2).
    bool store(Serializer& store, const cv::Mat& bgr) {
        if (bgr.empty() || bgr.type() != CV_8UC3 || bgr.cols < 2 || bgr.rows < 2) return false;
        const cv::Mat even = bgr(cv::Rect(0, 0, bgr.cols & ~1, bgr.rows & ~1));
        // The host hands 4:2:0 frames; the pipeline converts them back to BGR.
        cv::Mat yuv, colour;
        cv::cvtColor(even, yuv, cv::COLOR_BGR2YUV_I420);
        cv::cvtColor(yuv, colour, cv::COLOR_YUV2BGR_I420);
        // Landscape pictures: the store mirrors the camera frame left to right
        // in orientation 2; portrait ones: it transposes it in orientation 3.
        Orientation sampling;
        if (colour.cols >= colour.rows) {
            cv::flip(colour, camera_, 1);
            sampling = OrientationLandscape;
        } else {
            camera_ = colour.t();
            sampling = OrientationPortraitFlipped;
        }
        camera_ = camera_.clone();  // continuous
        orientation_ = Serializer::flipOrientation(sampling);
        width_ = colour.cols;
        height_ = colour.rows;
        return insert(store);
    }
    // Stores the frame prepared by the last store() again (after another
    // frame was stored in between). False when none was prepared.
    bool insert(Serializer& store) const {
        if (camera_.empty()) return false;
        Settings::setFrameSize(camera_.cols, camera_.rows);
        return store.InsertFrame(camera_, orientation_);
    }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    cv::Mat camera_;
    Orientation orientation_ = OrientationNone;
    int width_ = 0;
    int height_ = 0;
};

struct IrisSearchOutcome {
    int result = -1;                 // getAccurateEyePos: 1 found, -1 not found
    bool found = false;
    KVPoint_<float> centre{-1, -1};  // iris centre, frame pixels
    float diameter = 0;              // iris diameter, pixels
    float fit = -1;                  // band residual of the edge-point fit (-1: failed or not run)
    KVRect_<int> region;             // the region as the search widened it
    IrisData iris;                   // the eye's record after the search
    std::vector<cv::Point_<float>> edgePoints;  // the fit's kept points, frame pixels
};

// Runs the accurate eye position search on `region` (frame pixels) of the
// frame stored in `store`, expected iris diameter `diameter` pixels.
inline IrisSearchOutcome searchIrisInRegion(Serializer& store, Blinker* blinker, KVRect_<int> region,
                                            int diameter, bool isLeftEye) {
    IrisSearchOutcome out;
    // A fresh record as detection starts each eye.
    IrisData iris{};
    iris.isLeftEye = isLeftEye;
    iris.opening.opening = static_cast<float>(diameter) * 0.5f;
    iris.irisDiameter = static_cast<float>(diameter);
    out.result = getAccurateEyePos(&store, region, diameter, iris, out.fit, kDetectionDiameterVariance,
                                   AccurateIris, blinker, &out.edgePoints);
    out.found = out.result == 1;
    out.region = region;
    if (out.found) {
        out.centre = iris.irisCentre;
        out.diameter = iris.irisDiameter;
    }
    out.iris = iris;
    return out;
}

}  // namespace kviris
