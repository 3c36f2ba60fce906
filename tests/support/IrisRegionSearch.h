// IrisRegionSearch: the accurate eye position search on one eye region of a
// still picture or a video frame, as detection runs it, for the real-eye
// accuracy test and the iris benchmark, which drive the stage directly (the
// library's QPEXSearchIris runs the same search for a host).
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
#include "platform/CameraFrame.h"

#include <opencv2/core.hpp>

#include <cstdint>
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
        const cv::Mat even = kvelta::platform::evenSides(bgr);
        // The host hands 4:2:0 frames; the pipeline converts them back to BGR.
        std::vector<uint8_t> nv12;
        if (!kvelta::platform::bgrToNv12(even, nv12)) return false;
        const cv::Mat colour = kvelta::platform::nv12ToBgr(nv12.data(), even.cols, even.rows);
        // The camera frame the store turns back upright: for a landscape
        // picture in orientation 4 (mirrored left to right), for a portrait
        // one in orientation 1 (transposed).
        const int orientation = colour.cols >= colour.rows ? OrientationLandscapeFlipped : OrientationPortrait;
        camera_ = kvelta::platform::cameraFromOriented(colour, orientation);
        orientation_ = static_cast<Orientation>(orientation);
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
