// A reference frame with eye records placed beside its reference irises, as
// the searches that move eye points onto irises receive them: shared by the
// box-search and template-search tests on real eyes.
#pragma once

#include "Serializer.h"
#include "global.h"
#include "testdata.h"

#include <opencv2/core.hpp>

namespace kvtest {

// The frame `bgr` of reference `ref` as a landscape virtual frame (host
// orientation 4, so the camera frame is its mirror image), with an eye pair
// whose records start 0.3 D right of and 0.2 D above the reference irises
// (D = 0.19 interocular distances, about 0.07 interocular distances off),
// opening 0.6 D, and eye boxes of 2.8 x 2 D around the references. Sets the
// frame size in Settings.
class OffsetEyes {
public:
    OffsetEyes(const IrisReference& ref, const cv::Mat& bgr);
    OffsetEyes(const OffsetEyes&) = delete;
    OffsetEyes& operator=(const OffsetEyes&) = delete;

    bool ok() const { return ok_; }
    Serializer* store() { return &store_; }

    float D = 0.0f;            // the iris diameter the records carry
    EyesData pair;             // left, right records (isLeftEye, eyePoint = irisCentre, diameter, opening)
    KVRect_<int> boxes[2];     // left, right eye boxes
    cv::Point2d truths[2];     // left, right reference irises

private:
    cv::Mat camera_;  // the store reads this frame by pointer: kept alive here
    Serializer store_;
    bool ok_ = false;
};

}  // namespace kvtest
