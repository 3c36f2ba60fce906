// DriftGuard: the face search and the iris search of a check, and the verdict.
#include "DriftGuard.h"

#include "EyesSearchStep.h"
#include "IrisSearchAccurate.h"
#include "IrisSearchDetect.h"
#include "Serializer.h"
#include "Settings.h"

#include <cmath>

namespace {

bool usesLeft(IrisTrackingMode mode) { return mode != TrackingRightOnly; }
bool usesRight(IrisTrackingMode mode) { return mode != TrackingLeftOnly; }

float distance(KVPoint_<float> a, KVPoint_<float> b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

bool finitePoint(KVPoint_<float> p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

DriftGuard::DriftGuard(Serializer* store, FaceDetection* detection) : store_(store), detection_(detection) {}

void DriftGuard::startTrack() {
    framesSinceCheck_ = 0;
    leftNotSeen_ = 0;
    rightNotSeen_ = 0;
    pending_ = false;
}

bool DriftGuard::agrees(const Detection& d, KVPoint_<float> trackedLeft, KVPoint_<float> trackedRight,
                        IrisTrackingMode mode) {
    if (!d.found || !(d.eyeDistance > 0.0f)) return true;
    const float limit = kMaxOffsetShare * d.eyeDistance;
    auto close = [limit](KVPoint_<float> tracked, KVPoint_<float> detected) {
        return tracked.x >= 0.0f && finitePoint(tracked) && distance(tracked, detected) <= limit;
    };
    if (usesLeft(mode) && d.leftFound && !close(trackedLeft, d.left)) return false;
    if (usesRight(mode) && d.rightFound && !close(trackedRight, d.right)) return false;
    return true;
}

// Counts the frames since the last check and the unexplained closed-eye runs.
bool DriftGuard::due(const TLUpdate& tl, IrisTrackingMode mode) {
    ++framesSinceCheck_;
    const bool noBlink = tl.blink.blinkState == 0;
    leftNotSeen_ = usesLeft(mode) && noBlink && eyeNotSeen(tl.leftIrisStatus) ? leftNotSeen_ + 1 : 0;
    rightNotSeen_ = usesRight(mode) && noBlink && eyeNotSeen(tl.rightIrisStatus) ? rightNotSeen_ + 1 : 0;
    if (framesSinceCheck_ >= kCheckIntervalFrames) return true;
    const bool longClosure = leftNotSeen_ > kLongestBlinkFrames || rightNotSeen_ > kLongestBlinkFrames;
    return longClosure && framesSinceCheck_ > kLongestBlinkFrames;
}

// The first half: the detection's face search on the whole current frame.
bool DriftGuard::findFace() {
    if (store_ == nullptr || detection_ == nullptr) return false;
    const DetectionSize size = detectionSize(Settings::realFrameWidth, Settings::realFrameHeight);
    if (size.scale <= 0) return false;
    cv::Mat grey = store_->Serialize(true, cv::Size(size.width, size.height));
    candidate_ = findFaceCandidate(detection_->faceCascade, detection_->eyePairCascade, detection_->eyePairFallback,
                                   grey, size.scale, store_->getVirtualFrameWidth(),
                                   store_->getVirtualFrameHeight());
    if (candidate_.kind == DetectionNothing) return false;
    return stripsFitFrame(candidate_.strips.left, candidate_.strips.right, store_->getVirtualFrameWidth(),
                          store_->getVirtualFrameHeight(), candidate_.expectedDiameter);
}

// The second half: the detection-time accurate iris search in each strip of
// the face found, with the guard's own filters and edge lists. Two irises
// must pass the pair checks detection applies (diameters reconciled, eye
// distance and diameter in a human ratio, eye line level); a pair that fails
// them is no evidence. One iris found alone is evidence for its own eye,
// measured against the eye distance the face's strips were laid out for.
DriftGuard::Detection DriftGuard::findIrises(IrisTrackingMode mode) {
    const int D0 = static_cast<int>(candidate_.expectedDiameter);
    if (store_ == nullptr || D0 <= 0) return Detection();
    EyesData E = detectionStartRecord(D0);
    EyeSearchOutcome out;
    KVRect_<int> left = candidate_.strips.left;
    KVRect_<int> right = candidate_.strips.right;
    auto search = [this, D0](KVRect_<int>& region, IrisData& eye, float& fit, std::vector<cv::Point_<float>>& edges) {
        return getAccurateEyePos(store_, region, D0, eye, fit, kFaceDetectionDiameterVariance, AccurateIris,
                                 &blinker_, &edges) == 1
                   ? 1
                   : -1;
    };
    if (usesLeft(mode)) out.resL = search(left, E.left, out.fitL, leftEdges_);
    if (usesRight(mode)) out.resR = search(right, E.right, out.fitR, rightEdges_);
    if (usesLeft(mode) && usesRight(mode) && out.resL == 1 && out.resR == 1) {
        reconcileDiameters(E, out, D0);  // may drop the eye whose diameter does not fit
        if (out.resL == 1 && out.resR == 1) {
            const float pairDistance = distance(E.left.irisCentre, E.right.irisCentre);
            const bool plausible = E.referenceIrisDiameter > 0.0f &&
                                   eyeRatioPlausible(pairDistance / E.referenceIrisDiameter) &&
                                   eyeLineLevel(eyeLineAngleDegrees(E.left.irisCentre, E.right.irisCentre, 0.0f));
            if (!plausible) return Detection();
            Detection d;
            d.leftFound = d.rightFound = true;
            d.left = E.left.irisCentre;
            d.right = E.right.irisCentre;
            d.eyeDistance = pairDistance;
            d.found = finitePoint(d.left) && finitePoint(d.right) && pairDistance > 0.0f;
            return d.found ? d : Detection();
        }
    }
    Detection d;
    d.leftFound = usesLeft(mode) && out.resL == 1 && finitePoint(E.left.irisCentre);
    d.rightFound = usesRight(mode) && out.resR == 1 && finitePoint(E.right.irisCentre);
    if (d.leftFound) d.left = E.left.irisCentre;
    if (d.rightFound) d.right = E.right.irisCentre;
    d.eyeDistance = candidate_.expectedDiameter * Settings::distanceBetweenEyesCm / Settings::irisDiameterCm;
    d.found = (d.leftFound || d.rightFound) && std::isfinite(d.eyeDistance) && d.eyeDistance > 0.0f;
    return d.found ? d : Detection();
}

DriftGuard::Verdict DriftGuard::review(const TLUpdate& tl, IrisTrackingMode mode) {
    if (pending_) {
        pending_ = false;
        framesSinceCheck_ = 0;
        ++counts_.checks;
        last_ = findIrises(mode);
        if (!last_.found) {
            noEvidence();
            return Verdict::Keep;
        }
        if (agrees(last_, tl.leftEye, tl.rightEye, mode)) {
            ++counts_.agreed;
            // One iris found alone says nothing about the other eye: that one
            // is checked again a blink later.
            const bool partial = (usesLeft(mode) && !last_.leftFound) || (usesRight(mode) && !last_.rightFound);
            if (partial) framesSinceCheck_ = kCheckIntervalFrames - kLongestBlinkFrames;
            return Verdict::Keep;
        }
        ++counts_.ended;
        return Verdict::End;
    }
    if (!due(tl, mode)) return Verdict::Keep;
    if (findFace()) {
        pending_ = true;
        return Verdict::Keep;
    }
    // No face: the check is over, and the track goes on.
    framesSinceCheck_ = 0;
    ++counts_.checks;
    last_ = Detection();
    noEvidence();
    return Verdict::Keep;
}

// A check that found nothing to compare leaves the track unchecked: the next
// one comes a blink's length later instead of a whole interval (a blink, a
// brief turn of the head or a poor frame is over by then).
void DriftGuard::noEvidence() {
    ++counts_.undecided;
    framesSinceCheck_ = kCheckIntervalFrames - kLongestBlinkFrames;
}
