/*
 * Builds a mirrored landscape frame held in a Serializer and eye records placed off the reference
 * irises, so that searches start from a known displacement.
 */
#include "offseteyes.h"

#include "Settings.h"
#include "frames.h"

namespace kvtest {

OffsetEyes::OffsetEyes(const IrisReference& ref, const cv::Mat& bgr) {
    // An empty picture leaves ok_ false and nothing set up.
    if (bgr.empty()) return;
    Settings::setFrameSize(bgr.cols, bgr.rows);
    camera_ = cameraFrameFromUpright(bgr, OrientationLandscapeFlipped);
    ok_ = store_.InsertFrame(camera_, OrientationLandscapeFlipped);
    D = static_cast<float>(ref.interocular * 0.19);
    pair.referenceIrisDiameter = D;
    truths[0] = ref.left;
    truths[1] = ref.right;
    IrisData* records[2] = {&pair.left, &pair.right};
    for (int i = 0; i < 2; ++i) {
        IrisData& d = *records[i];
        d.isLeftEye = i == 0;
        // With an interocular distance of 60, D is 11.4, so the point starts 3.42 right of and
        // 2.28 above the iris.
        d.eyePoint = KVPoint_<float>(static_cast<float>(truths[i].x + 0.3 * D), static_cast<float>(truths[i].y - 0.2 * D));
        d.irisCentre = d.eyePoint;
        d.irisDiameter = D;
        d.opening.opening = 0.6f * D;
        d.extremeMoveDirection = -1;
        boxes[i] = KVRect_<int>(static_cast<int>(truths[i].x - 1.4 * D), static_cast<int>(truths[i].y - D),
                                static_cast<int>(2.8 * D), static_cast<int>(2 * D));
    }
}

}  // namespace kvtest
