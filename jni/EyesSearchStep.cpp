// EyesSearchStep: the two-eye search step. See EyesSearchStep.h.
#include "EyesSearchStep.h"

#include "BlinkBands.h"
#include "Clock.h"
#include "EyeOpening.h"
#include "EyeSearchGeometry.h"
#include "EyesSearchAids.h"
#include "EyesValidator.h"
#include "FastIrisSearch.h"
#include "ForcedLoss.h"
#include "IrisSearch.h"
#include "Serializer.h"
#include "Settings.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

// A nose rate that each result's noseRate is compared against. A gap above 0.15 lets settleEye
// flag an eye as out of strip, and a gap below 0.15 lets updateDiameterWindow rescale the
// diameters.
float detectNoseRate = 0.0f;

using eyesearch::bothUsable;
using eyesearch::distance;
using eyesearch::truncInt;
using eyesearch::usable;

namespace {

// Turns previous.eyeLineAngle, kept in degrees, into radians for std::cos and std::sin when
// building the expected vector from the left to the right iris.
constexpr double kRadiansPerDegree = 0.017453292519944444;

// The elapsed ticks since `start`, added to a slot of TimeArray.
void addTime(int slot, double start) { TimeArray[slot] += now_ms() - start; }

// The blink block of a pair, kept across the fast box search.
struct BlinkBlock {
    // The six fields mirror EyesData's blink fields one to one. blinkBlockOf and restoreBlinkBlock
    // copy them in the same order, so a new blink field added to EyesData must be added here too
    // or it will be lost across the fast search.
    bool active{};
    bool pending{};
    int state{};
    int saved{};
    int frames{};
    int counter{};
};
// Taken just before FastEyesSearchYcbcr replaces the whole working pair, so that the blink state
// set in step 5 survives that call.
BlinkBlock blinkBlockOf(const EyesData& e) {
    return {e.blinkActive, e.blinkPending, e.blinkState, e.blinkSaved, e.blinkFrames, e.blinkCounter};
}
void restoreBlinkBlock(EyesData& e, const BlinkBlock& b) {
    e.blinkActive = b.active;
    e.blinkPending = b.pending;
    e.blinkState = b.state;
    e.blinkSaved = b.saved;
    e.blinkFrames = b.frames;
    e.blinkCounter = b.counter;
}

}  // namespace

// ===========================================================================
// Steps of the two-eye search
// ===========================================================================

void eyesToFrameCoordinates(EyesData& eyes, KVRect_<int> leftStrip, KVRect_<int> rightStrip) {
    // Converts an eye from strip-local to frame coordinates. The centre falls back to
    // previousCentre, and points are only moved when the eye point is present (a negative x marks
    // it missing). Adding the strip shifts a point by the strip's corner, which settleEye undoes
    // by subtracting it.
    auto toFrame = [](IrisData& eye, KVRect_<int> strip) {
        eye.irisCentre = eye.previousCentre;
        if (eye.eyePoint.x >= 0.0f) {
            eye.eyePoint = eye.eyePointInStrip + strip;
            if (eye.irisCentre.x >= 0.0f) eye.irisCentre = eye.irisCentreInStrip + strip;
        }
        EyeOpening& o = eye.opening;
        // The lid gap is read before lowerLidY is overwritten, so the opening keeps its height.
        // Example: lids at 100 and 112 give a gap of 12; with lowerLidYInStrip 20 and strip.y 80
        // the lower lid becomes 100 and the upper lid 88.
        const float gap = o.lowerLidY - o.upperLidY;
        o.lowerLidY = o.lowerLidYInStrip + static_cast<float>(strip.y);
        o.upperLidY = o.lowerLidY - gap;
    };
    toFrame(eyes.left, leftStrip);
    toFrame(eyes.right, rightStrip);
}

EyeBoxes placeAnchorsAndBoxes(EyesData& eyes, KVRect_<int> leftStrip, KVRect_<int> rightStrip) {
    // Scales the stored inner corners by the reference diameter over the detected one, staying at
    // 1 when DetectedDiameter is not positive or the quotient is not finite. Example: 20 / 16
    // gives 1.25.
    float ratio = 1.0f;
    if (DetectedDiameter > 0.0f) {
        const float r = eyes.referenceIrisDiameter / DetectedDiameter;
        if (std::isfinite(r)) ratio = r;
    }
    // Each inner corner is measured from the strip edge that faces the other eye: the right edge
    // (x + width) of the left strip and the left edge of the right strip.
    eyes.referencePointLeft = eyes.innerCornerLeft * ratio +
                              KVPoint_<float>(static_cast<float>(leftStrip.x + leftStrip.width),
                                              static_cast<float>(leftStrip.y));
    eyes.referencePointRight = eyes.innerCornerRight * ratio +
                               KVPoint_<float>(static_cast<float>(rightStrip.x), static_cast<float>(rightStrip.y));

    const KVPoint_<float> a = eyes.referencePointLeft;
    const KVPoint_<float> b = eyes.referencePointRight;
    const KVRect_<float>& f = eyes.stripFactorsLeft;
    const KVRect_<float>& g = eyes.stripFactorsRight;
    const float dL = eyes.left.irisDiameter;
    const float dR = eyes.right.irisDiameter;
    EyeBoxes boxes;
    // The left box reaches outward and upward from its anchor by factors times the iris diameter.
    // Example: a.x 200, f.x 3 and dL 20 give x 140, and width is f.width times 20.
    boxes.left = KVRect_<int>(truncInt(a.x - f.x * dL), truncInt(a.y - f.y * dL), truncInt(f.width * dL),
                              truncInt(f.height * dL));
    // The right box starts exactly at its anchor's x and reaches outward. Unlike the left box, no
    // x factor shifts it.
    boxes.right = KVRect_<int>(truncInt(b.x), truncInt(b.y - g.y * dR), truncInt(g.width * dR),
                               truncInt(g.height * dR));
    return boxes;
}

IrisTrackingMode applyOutOfStripRule(EyesData& eyes, const EyeBoxes& boxes, IrisTrackingMode mode) {
    // A margin of a tenth of the reference diameter, so small jitter of the partner does not clear
    // the flag.
    const float tenth = 0.1f * eyes.referenceIrisDiameter;
    if (eyes.left.outOfStrip) {
        // outOfStripOffset holds the partner's distance from its own inner box edge, recorded by
        // settleEye when the flag was set. The flag clears once the usable partner has moved back
        // towards that edge by more than the margin. Example: stored 30, margin 2, partner now at
        // 25; since 28 > 25 the flag clears. Otherwise only the partner is tracked.
        const float partnerOffset = eyes.right.irisCentre.x - static_cast<float>(boxes.right.x);
        if (usable(eyes.right) && eyes.left.outOfStripOffset.x - tenth > partnerOffset)
            eyes.left.outOfStrip = false;
        else
            mode = TrackingRightOnly;
    }
    // Runs after the left check. If both eyes stay flagged, this later assignment is the mode
    // returned.
    if (eyes.right.outOfStrip) {
        const float partnerOffset =
            static_cast<float>(boxes.left.x + boxes.left.width) - eyes.left.irisCentre.x;
        if (usable(eyes.left) && eyes.right.outOfStripOffset.x - tenth > partnerOffset)
            eyes.right.outOfStrip = false;
        else
            mode = TrackingLeftOnly;
    }
    return mode;
}

void markExtremeMovements(EyesData& current, const EyesData& previous, bool markExtremes) {
    // Both directions are reset on every call, so a mark from an earlier frame never carries over
    // when marking is off.
    current.left.extremeMoveDirection = -1;
    current.right.extremeMoveDirection = -1;
    if (!markExtremes) return;

    const int frameWidth = Settings::frameDimensions.width;
    const bool landscape = Settings::currentOrientation == OrientationLandscape ||
                           Settings::currentOrientation == OrientationLandscapeFlipped;
    auto test = [&](IrisData& eye, KVPoint_<float> anchor, KVPoint_<float> offset, float d, bool left) {
        // Displacement of the eye point from where the anchor and offset (scaled by the previous
        // diameter) expect it. It is stored whether or not it counts as extreme.
        const KVPoint_<float> displacement = anchor - eye.eyePoint - offset * d;
        eye.anchorDisplacement = displacement;
        const float dx = std::fabs(displacement.x);
        // The outer third uses integer division of the frame width. The left eye counts when it
        // lies in the left third, the right eye when it lies in the right third.
        const bool outerThird = left ? eye.eyePoint.x < static_cast<float>(frameWidth / 3)
                                     : eye.eyePoint.x > static_cast<float>(2 * frameWidth / 3);
        // Extreme beyond half a diameter, or in landscape beyond a third when the eye is in its
        // outer third. Example with d = 20: dx 11 is extreme everywhere; dx 7 is extreme only in
        // landscape near the edge. Zeroing irisOffset makes predictIrisCentre use the eye point
        // alone; direction 1 means positive displacement.
        if (dx > d / 2.0f || (landscape && dx > d / 3.0f && outerThird)) {
            eye.irisOffset = KVPoint_<float>();
            eye.extremeMoveDirection = displacement.x > 0.0f ? 1 : 2;
        }
    };
    test(current.left, current.referencePointLeft, current.eyeOffsetLeft, previous.left.irisDiameter, true);
    test(current.right, current.referencePointRight, current.eyeOffsetRight, previous.right.irisDiameter, false);
}

float stripTemplateDifference(const IrisData& now, const IrisData& before) {
    const float* a = now.stripTemplateValues;
    const float* b = before.stripTemplateValues;
    const float weights[5] = {1.5f, 1.0f, 1.5f, 1.0f, 1.0f};
    float sum = 0.0f;
    // Weighted squared differences of the five template values, with the first and third weighted
    // 1.5. The sum is divided by 6 before the root. Example: every difference 1 gives a sum of 6
    // and a result of 1.
    for (int i = 0; i < 5; ++i) sum += weights[i] * (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / 6.0f);
}

float stripTemplateLimit(const IrisData& before) {
    // The limit is the previous eye's contrast over 30, subtracted as int. Example: bright 150 and
    // dark 60 give 3. It is halved to 1.5 when the eye was narrowed below 65% of its diameter with
    // a positive lid strength.
    float limit = static_cast<float>(static_cast<int>(before.brightLevel) - static_cast<int>(before.darkLevel)) / 30.0f;
    if (before.opening.opening < 0.65f * before.irisDiameter && before.opening.lidStrength > 0) limit /= 2.0f;
    return limit;
}

KVPoint_<float> predictIrisCentre(const IrisData& now, const IrisData& before, bool templatesUnchanged) {
    // A stable template keeps the previous centre outright. A missing eye point yields a centre
    // whose x of -1 marks it missing.
    if (templatesUnchanged) return before.irisCentre;
    KVPoint_<float> centre = now.irisCentre;
    if (now.eyePoint.x < 0.0f) {
        centre.x = -1.0f;
        return centre;
    }
    const float d = before.irisDiameter;
    const KVPoint_<float> moved = before.eyePoint - now.eyePoint;
    // When the eye point moved less than 15% of the diameter, the full iris offset is applied.
    // Otherwise the offset fades per axis, reaching zero at half a diameter. Example with d = 20:
    // a move of 5 in x keeps half the offset, and a move of 12 in y keeps none. A zero diameter
    // gives no offset at all.
    if (moved.magnitude() < 0.15 * d) return now.eyePoint + now.irisOffset;
    auto fade = [d](float m) { return d > 0.0f ? std::max(0.0f, 1.0f - 2.0f * std::fabs(m) / d) : 0.0f; };
    return now.eyePoint + now.irisOffset * KVPoint_<float>(fade(moved.x), fade(moved.y));
}

EyeBoxes templateSearchRegions(const EyeBoxes& boxes, KVRect_<int> leftSearch, KVRect_<int> rightSearch,
                               float dL, float dR) {
    EyeBoxes regions;
    // Each region is widened by a fifth of a diameter towards the nose. The left box grows to the
    // right, and the right box is moved left and grown by the same amount.
    regions.left = KVRect_<int>(boxes.left.x, boxes.left.y, truncInt(boxes.left.width + 0.2f * dL),
                                boxes.left.height);
    regions.right = KVRect_<int>(truncInt(boxes.right.x - 0.2f * dR), boxes.right.y,
                                 truncInt(boxes.right.width + 0.2f * dR), boxes.right.height);
    auto narrow = [](KVRect_<int>& region, KVRect_<int> search, float d) {
        // An x of -1 marks no search region. Otherwise the region is clipped to the search region
        // grown by a tenth of a diameter on every side.
        if (search.x != -1) {
            const KVRect_<int> widened(truncInt(search.x - 0.1f * d), truncInt(search.y - 0.1f * d),
                                       truncInt(search.width + 0.2f * d), truncInt(search.height + 0.2f * d));
            region.intersect(widened);
        }
        // Done after the clip, so the region always reaches a fifth of a diameter below it, even
        // when the search region was shorter. Example with d = 20: 4 extra rows.
        region.height = truncInt(region.height + 0.2f * d);
    };
    narrow(regions.left, leftSearch, dL);
    narrow(regions.right, rightSearch, dR);
    return regions;
}

namespace {

// --- Step helpers local to the driver ------------------------------------------

// Step 8: samples both eyes' strip templates at their previous centres and
// decides whether each eye still looks as it did.
void testStripTemplates(Serializer* store, EyesData& working, const EyesData& previous) {
    auto unchanged = [&](IrisData& now, const IrisData& before) {
        // A previous eye that is not usable counts as changed. Otherwise the current frame is
        // sampled at the previous centre and diameter, writing into the current eye's template
        // values, and the result is compared with the previous values.
        if (!usable(before)) return false;
        SetIrisStripValuesTemplate(store, before.irisCentre, now, truncInt(before.irisDiameter));
        return stripTemplateDifference(now, before) < stripTemplateLimit(before);
    };
    const bool leftUnchanged = unchanged(working.left, previous.left);
    const bool rightUnchanged = unchanged(working.right, previous.right);
    const bool both = leftUnchanged && rightUnchanged;
    // Only when both eyes are unchanged are the pair flag and both accurateDone flags set. One
    // changed eye clears all three.
    working.templatesUnchanged = both;
    working.left.accurateDone = both;
    working.right.accurateDone = both;
}

// The luma of `rect` at step 1, rows packed into a rect.width x rect.height buffer.
std::vector<unsigned char> copyPatch(const Serializer& store, KVRect_<int> rect) {
    std::vector<unsigned char> patch;
    // An empty patch becomes a null pointer in measureEyelidsAndIrises.
    if (rect.width <= 0 || rect.height <= 0) return patch;
    // Prefilled with 255, so that when the store returns a Mat of another size or type the caller
    // still gets a full-size, uniform buffer.
    patch.assign(static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height), 255);
    // The store's luma image is laid out row by row as the patch is.
    const cv::Mat luma = store.SerializeMat(rect, false);
    if (luma.rows != rect.height || luma.cols != rect.width || luma.type() != CV_8UC1) return patch;
    // Copied row by row through ptr, because a Mat's rows may be padded beyond width bytes, while
    // the patch is packed tightly.
    for (int y = 0; y < rect.height; ++y)
        std::copy(luma.ptr<unsigned char>(y), luma.ptr<unsigned char>(y) + rect.width,
                  patch.begin() + static_cast<std::ptrdiff_t>(y) * rect.width);
    return patch;
}

KVRect_<int> patchRect(KVPoint_<float> centre, KVSize_<int> size) {
    // Half sizes use integer division before truncation. Example: centre (100.7, 50.2) and size
    // 21x15 give the corner (90, 43).
    return KVRect_<int>(truncInt(centre.x - static_cast<float>(size.width / 2)),
                        truncInt(centre.y - static_cast<float>(size.height / 2)), size.width, size.height);
}

// Step 12: eyelids and the accurate iris position of both eyes.
void measureEyelidsAndIrises(Serializer* store, EyesData& working, const EyesData& previous, bool detect,
                             IrisTrackingMode mode) {
    // All per-frame result flags are cleared first. The eye excluded by the mode is preset as lost
    // and is never measured below.
    working.left.fitFound = working.left.positionFound = working.left.fitAccepted = false;
    working.right.fitFound = working.right.positionFound = working.right.fitAccepted = false;
    working.left.eyeClosed = working.right.eyeClosed = false;
    working.left.eyeLost = mode == TrackingRightOnly;
    working.right.eyeLost = mode == TrackingLeftOnly;
    working.pairJump = false;

    // The patch size follows the working pair's diameters, as the eyelid
    // measurement does, so that the buffers always match what it reads.
    const KVSize_<int> size =
        eyePatchSize(std::max(working.left.irisDiameter, working.right.irisDiameter));
    const KVRect_<int> leftRect = patchRect(working.left.irisCentre, size);
    const KVRect_<int> rightRect = patchRect(working.right.irisCentre, size);
    std::vector<unsigned char> leftPatch = copyPatch(*store, leftRect);
    std::vector<unsigned char> rightPatch = copyPatch(*store, rightRect);
    unsigned char* left = leftPatch.empty() ? nullptr : leftPatch.data();
    unsigned char* right = rightPatch.empty() ? nullptr : rightPatch.data();

    KVPoint_<float> pairError;
    // Only a paired tracking search gets a pair error; otherwise the default-constructed value is
    // passed. Example: previous distance 100 at 0 degrees expects (100, 0); centres 110 apart
    // horizontally give an error of (10, 0).
    if (!_separateEyesSearch && !detect) {
        const double angle = previous.eyeLineAngle * kRadiansPerDegree;
        const KVPoint_<float> expected(static_cast<float>(previous.eyeDistance * std::cos(angle)),
                                       static_cast<float>(previous.eyeDistance * std::sin(angle)));
        pairError = (working.right.irisCentre - working.left.irisCentre) - expected;
    }
    CalcBothEyeOpening(left, right, working, previous, mode, ReliableEyesData, pairError);

    auto accurate = [&](IrisData& eye, const IrisData& before, IrisData& reliable, unsigned char* patch,
                        KVRect_<int> rect) {
        // A patch without contrast holds no iris edge: whatever the searches
        // placed there was placed on nothing (the edge fit would close a
        // circle on its expected boundary). The eye is not found and keeps
        // the previous frame's centre, as a failed eye does during a blink.
        if (!regionHoldsContrast(store, rect)) {
            // Keeping the previous centre here means the template search's placement is discarded
            // for this eye.
            eye.eyeLost = true;
            eye.irisCentre = before.irisCentre;
            return;
        }
        CalcAccuratePosition(store, patch, rect, before, eye, reliable, detect);
        // With both templates unchanged, an eye that was neither found nor closed inherits the
        // previous frame's found flags instead of failing.
        if (working.templatesUnchanged && !eye.positionFound && !eye.eyeClosed) {
            eye.fitAccepted = before.fitAccepted;
            eye.positionFound = before.positionFound;
        }
        // fitFound is derived after any inheritance above, so it reflects the inherited flags too.
        eye.fitFound = eye.positionFound || eye.fitAccepted;
    };
    if (mode != TrackingRightOnly) accurate(working.left, previous.left, ReliableEyesData.left, left, leftRect);
    if (mode != TrackingLeftOnly) accurate(working.right, previous.right, ReliableEyesData.right, right, rightRect);
}

// Step 13 at detection: a large darkness mismatch between the irises loses
// the eyes without a reliable position.
void compareDarkness(EyesData& result) {
    const float a = result.left.meanDarkness;
    const float b = result.right.meanDarkness;
    // The difference is taken relative to the darker mean. Example: 40 and 65 give 25 / 40 = 0.625
    // > 0.5, so any eye without a found position is lost. A zero smaller mean with any difference
    // counts as infinite; two zeros count as no mismatch.
    const float smaller = std::min(a, b);
    const float diff = std::fabs(a - b);
    float q = 0.0f;
    if (smaller > 0.0f)
        q = diff / smaller;
    else if (diff > 0.0f)
        q = std::numeric_limits<float>::infinity();
    if (q > 0.5f) {
        if (!result.left.positionFound) result.left.eyeLost = true;
        if (!result.right.positionFound) result.right.eyeLost = true;
    }
}

// Step 14 for one eye of `result`: success or failure bookkeeping. `before`
// is the eye in the previous pair, `measured` the eye after its eyelid and
// accurate-position stage.
void settleEye(Serializer* store, EyesData& result, bool left, const IrisData& before, const IrisData& measured,
               KVRect_<int> strip, const EyeBoxes& boxes, bool detect) {
    IrisData& eye = left ? result.left : result.right;
    const IrisData& partner = left ? result.right : result.left;
    // The failure counters are global per side. They persist across calls and feed
    // CalcSearchRegion on the next call.
    int& failures = left ? SearchFailureCountLeft : SearchFailureCountRight;
    if (usable(eye)) {
        failures = 0;
        // Strip-local copies are what eyesToFrameCoordinates reads back on the next call.
        eye.eyePointInStrip = eye.eyePoint - strip;
        eye.irisCentreInStrip = eye.irisCentre - strip;
        // The stored template is resampled at the new centre but with the previous diameter,
        // matching how testStripTemplates samples it next frame.
        SetIrisStripValuesTemplate(store, eye.irisCentre, eye, truncInt(before.irisDiameter));
        // Distance of the iris from its box's edge towards the nose.
        const float innerGap = left ? static_cast<float>(boxes.left.x + boxes.left.width) - eye.irisCentre.x
                                    : eye.irisCentre.x - static_cast<float>(boxes.right.x);
        // An iris within the reference diameter over 2.5 of its inner edge (8 pixels for a
        // diameter of 20) is flagged and lost, but only while the nose rate differs from
        // detectNoseRate by more than 0.15. The partner's inner-edge offset is recorded for
        // applyOutOfStripRule.
        if (!eye.outOfStrip && innerGap < result.referenceIrisDiameter / 2.5f &&
            std::fabs(detectNoseRate - result.noseRate) > 0.15f) {
            eye.outOfStrip = true;
            eye.eyeLost = true;
            eye.outOfStripOffset.x = left ? partner.irisCentre.x - static_cast<float>(boxes.right.x)
                                          : static_cast<float>(boxes.left.x + boxes.left.width) - partner.irisCentre.x;
        }
    } else {
        ++failures;
        // A failed eye reverts to the previous eye but keeps this frame's lid positions, opening
        // and state flags. During a blink (blinkState > 0) it keeps the previous centre, and
        // otherwise the current one.
        IrisData restored = before;
        restored.opening.currentOpening = eye.opening.currentOpening;
        restored.opening.upperLidY = eye.opening.upperLidY;
        restored.opening.lowerLidY = eye.opening.lowerLidY;
        restored.eyeClosed = eye.eyeClosed;
        restored.eyeLost = eye.eyeLost;
        restored.fitFound = eye.fitFound;
        restored.irisCentre = result.blinkState > 0 ? before.irisCentre : eye.irisCentre;
        restored.validationCode = -1;
        restored.positionFound = false;
        restored.fitAccepted = false;
        eye = std::move(restored);
        // After more than six consecutive failures while tracking, the reference diameter comes
        // from ReliableEyesData. Opening and lid strength come from the measured eye, taking the
        // stronger of its two detection lid strengths.
        if (!detect && failures > 6) {
            result.referenceIrisDiameter = ReliableEyesData.referenceIrisDiameter;
            eye.opening.opening = measured.opening.opening;
            eye.opening.lidStrength =
                std::max(measured.opening.detectLidStrength, measured.opening.detectLidStrengthAux);
        }
    }
    // Runs on both paths, so the next call's conversion finds a strip-local lower lid matching
    // this result.
    eye.opening.lowerLidYInStrip = eye.opening.lowerLidY - static_cast<float>(strip.y);
}

}  // namespace

// Step 16: the inter-eye distance and angle of an accepted geometry.
void updatePairGeometry(EyesData& result, const EyesData& previous, bool detect, bool credible) {
    // Counts calls since geometry was last accepted; it is reset only inside the acceptance branch
    // below.
    ++UnSyncTrackNumber;
    if (!credible || _separateEyesSearch) return;
    const bool allFitFound = result.left.fitFound && result.right.fitFound && previous.left.fitFound &&
                             previous.right.fitFound;
    const bool allUsable = bothUsable(result) && bothUsable(previous);
    const bool bothFound = result.left.positionFound && result.right.positionFound;
    // Geometry is only considered when fits or usable centres agree across both frames, when both
    // positions are found now, or at detection with both eyes usable.
    if (!(allFitFound || allUsable || (detect && bothUsable(result)) || bothFound)) return;

    const float d = distance(result.left.irisCentre, result.right.irisCentre);
    const float a = eyeLineAngleDegrees(result.left.irisCentre, result.right.irisCentre, result.eyeLineAngle);
    const float d0 = distance(previous.left.irisCentre, previous.right.irisCentre);
    const float a0 = eyeLineAngleDegrees(previous.left.irisCentre, previous.right.irisCentre, a);
    const float change = interEyeChange(d, d0, a - a0);
    // The allowed change is an eighth of the previous reference diameter, at least 1. Example: 24
    // gives 3.
    const float limit = std::max(1.0f, previous.referenceIrisDiameter / 8.0f);
    if (change <= limit || bothFound || detect) {
        UnSyncTrackNumber = 0;
        result.eyeDistance = d;
        result.eyeLineAngle = a;
        // countPerfect counts consecutive accepted frames with both positions found. From the
        // sixth such frame on, each result becomes ReliableEyesData.
        countPerfect = bothFound ? countPerfect + 1 : 0;
        if (countPerfect > 5) ReliableEyesData = result;
    }
}

// Step 17: nudges the eye boxes after a tilt of the eye line and ends the
// track after a tilt of more than 12 degrees.
bool applyEyeLineTiltRule(EyesData& result, const EyesData& previous, const EyeBoxes& boxes, bool tracking) {
    if (!bothUsable(result)) return false;
    // The tilt is measured against the pair stored at the last detection call.
    const float tilt = result.eyeLineAngle - FromDetectEyesData.eyeLineAngle;
    const float r = result.referenceIrisDiameter;
    const float moveL = std::fabs(result.left.irisCentre.y - previous.left.irisCentre.y);
    const float moveR = std::fabs(result.right.irisCentre.y - previous.right.irisCentre.y);
    const float cl = result.left.irisCentre.y;
    const float cr = result.right.irisCentre.y;
    const float leftTop = static_cast<float>(boxes.left.y);
    const float leftBottom = static_cast<float>(boxes.left.y + boxes.left.height);
    const float rightTop = static_cast<float>(boxes.right.y);
    const float rightBottom = static_cast<float>(boxes.right.y + boxes.right.height);
    // A vertical move scaled by the diameter; no diameter gives the full step.
    auto scaled = [r](float move) { return r > 0.0f ? std::min(1.6f * move / r, 0.2f) : 0.2f; };
    bool ended = false;

    if (tilt > 4.0f) {
        // Raising stripFactorsLeft.y moves the left box up, since its top is the anchor minus that
        // factor times the diameter. Lowering the right factor moves the right box down towards an
        // iris near its bottom.
        const bool leftHigh = cl - leftTop < r / 2.0f;
        const bool rightLow = rightBottom - cr < r / 2.0f;
        if (leftHigh || rightLow) {
            if (leftHigh) result.stripFactorsLeft.y += scaled(moveL);
            if (rightLow) result.stripFactorsRight.y -= scaled(moveR);
            if (tilt > 12.0f) ended = true;
        }
    }
    if (-tilt > 4.0f) {
        const bool leftLow = leftBottom - cl < r / 2.0f;
        const bool rightHigh = cr - rightTop < r / 2.0f;
        if (leftLow || rightHigh) {
            if (leftLow) result.stripFactorsLeft.y -= std::min(1.6f * moveL, 0.2f);
            if (rightHigh) result.stripFactorsRight.y += std::min(1.6f * moveR, 0.2f);
            if (-tilt > 12.0f) ended = true;
        }
    }
    // At detection the factors are still adjusted, but the track is never ended.
    if (!tracking) return false;
    if (ended) requestForcedLoss();
    return ended;
}

// Step 18: the four-frame window of diameter estimates from the eye distance.
void updateDiameterWindow(EyesData& result, bool credible) {
    // Slot 0 is about to drop out. If it held an estimate, it is taken out of the count and the
    // sums first.
    if (DiameterArrayLeft[0] > 0.0f) {
        --countPerfectEyeDis;
        countPerfectDiaLeft -= DiameterArrayLeft[0];
        countPerfectDiaRight -= DiameterArrayRight[0];
    }
    for (int i = 0; i < 3; ++i) {
        DiameterArrayLeft[i] = DiameterArrayLeft[i + 1];
        DiameterArrayRight[i] = DiameterArrayRight[i + 1];
    }
    DiameterArrayLeft[3] = 0.0f;
    DiameterArrayRight[3] = 0.0f;
    if (bothUsable(result) && credible) {
        // Only positive estimates enter the window: a zero slot is what the
        // drop test above reads as "no estimate", so counting one would leave
        // the count too high for good.
        const float left = result.eyeDistance / EyeDistanceLeftDiameterR;
        const float right = result.eyeDistance / EyeDistanceRightDiameterR;
        if (left > 0.0f && right > 0.0f && std::isfinite(left) && std::isfinite(right)) {
            DiameterArrayLeft[3] = left;
            DiameterArrayRight[3] = right;
            ++countPerfectEyeDis;
            countPerfectDiaLeft += left;
            countPerfectDiaRight += right;
        }
    }
    // Three or four estimates in the window are needed, along with a nose rate within 0.15 of
    // detectNoseRate. Both sides must be off by more than 0.4 pixels before anything is rescaled.
    if (countPerfectEyeDis > 2 && std::fabs(detectNoseRate - result.noseRate) < 0.15f) {
        const float meanL = countPerfectDiaLeft / static_cast<float>(countPerfectEyeDis);
        const float meanR = countPerfectDiaRight / static_cast<float>(countPerfectEyeDis);
        if (std::fabs(meanL - result.left.irisDiameter) > 0.4f &&
            std::fabs(meanR - result.right.irisDiameter) > 0.4f) {
            auto rescale = [](IrisData& eye, float mean) {
                if (eye.irisDiameter > 0.0f) {
                    // The measured diameter and the ellipse axes scale with the diameter. Example:
                    // a mean of 21 over 20 gives 1.05. A non-positive diameter is only replaced.
                    const float scale = mean / eye.irisDiameter;
                    eye.measuredDiameter *= scale;
                    eye.ellipse.axes = eye.ellipse.axes * scale;
                }
                eye.irisDiameter = mean;
            };
            rescale(result.left, meanL);
            rescale(result.right, meanR);
            result.referenceIrisDiameter = (result.left.irisDiameter + result.right.irisDiameter) / 2.0f;
        }
    }
}


// ===========================================================================
// The two-eye search step
// ===========================================================================

// A strip whose corner or size lies far beyond any camera frame (a corrupt
// host-given or tracked strip) would overflow the int arithmetic of the eye
// boxes; such strips lose both eyes instead. Strips that merely reach past the
// frame's edges are searched as usual (the searches clip them).

bool stripIsPlausible(const KVRect_<int>& strip) {
    // Widths and heights of zero pass; negative ones fail.
    constexpr int kLimit = 1 << 20;
    return strip.x > -kLimit && strip.x < kLimit && strip.y > -kLimit && strip.y < kLimit && strip.width >= 0 &&
           strip.width < kLimit && strip.height >= 0 && strip.height < kLimit;
}

EyesData BuildSearchValidateEyes(Serializer* store, KVRect_<int> leftStrip, KVRect_<int> rightStrip,
                                 EyesData eyes, bool usePreviousRegions, bool detect, IrisTrackingMode mode) {
    // A null store or an implausible strip returns the input with both eyes marked lost.
    if (store == nullptr || !stripIsPlausible(leftStrip) || !stripIsPlausible(rightStrip)) {
        eyes.left.eyeLost = true;
        eyes.right.eyeLost = true;
        return eyes;
    }
    // eyes is taken by value, so converting it below leaves the caller's pair untouched.
    EyesData& previous = eyes;  // E: the step may modify its copy
    const bool tracking = !detect;

    // 1-3. Pair at detection, frame coordinates, anchors and eye boxes.
    if (detect) FromDetectEyesData = previous;
    eyesToFrameCoordinates(previous, leftStrip, rightStrip);
    // The anchors' old y values, packed into a point's x and y, so that followBlinkDetector can
    // get how far each anchor moved when it is replaced below.
    const KVPoint_<float> anchorsBefore(previous.referencePointLeft.y, previous.referencePointRight.y);
    const EyeBoxes boxes = placeAnchorsAndBoxes(previous, leftStrip, rightStrip);
    const float dL = previous.left.irisDiameter;
    const float dR = previous.right.irisDiameter;

    // 4. Out-of-strip rule.
    mode = applyOutOfStripRule(previous, boxes, mode);
    // Global flag set from the mode after the out-of-strip rule. Steps 12, 16 and 18 read it.
    _separateEyesSearch = mode != TrackingBothPaired;

    // 5. Blink bands.
    EyesData working = previous;
    const BlinkBandRects bandRects = blinkBandRects(previous.referencePointLeft, previous.referencePointRight,
                                                    previous.stripFactorsLeft.y, dL, dR);
    const BlinkBands bands = measureBlinkBands(*store, bandRects, dL);
    if (detect) {
        seedBlinkDetector(working, previous, bands);
    } else {
        // The bands where they were on the last call, for the start's in-place comparison.
        BlinkBands stillBands = bands;
        // The last call's band rectangles are remeasured in this frame, so the detector can
        // compare the same places in the old and new image.
        if (LastBandRectsSet) {
            const BlinkBandRects last{LastBandRects[0], LastBandRects[1], LastBandRects[2], LastBandRects[3]};
            stillBands = measureBlinkBands(*store, last, dL);
        }
        followBlinkDetector(working, previous, bands, stillBands,
                            std::fabs(previous.referencePointLeft.y - anchorsBefore.x),
                            std::fabs(previous.referencePointRight.y - anchorsBefore.y), mode);
    }
    // Stored for the next call after the detector has used the old ones.
    LastBandRects[0] = bandRects.leftUp;
    LastBandRects[1] = bandRects.leftDown;
    LastBandRects[2] = bandRects.rightUp;
    LastBandRects[3] = bandRects.rightDown;
    LastBandRectsSet = true;

    // 6. Fast box search; the blink block stays as step 5 left it.
    double start = now_ms();
    const BlinkBlock blink = blinkBlockOf(working);
    working = FastEyesSearchYcbcr(store, boxes.left, boxes.right, previous, usePreviousRegions, detect, mode);
    restoreBlinkBlock(working, blink);
    // Read before settleEye updates the failure counters for this frame.
    const KVRect_<int> leftSearch = CalcSearchRegion(previous.left, SearchFailureCountLeft, usePreviousRegions);
    const KVRect_<int> rightSearch = CalcSearchRegion(previous.right, SearchFailureCountRight, usePreviousRegions);
    // Timing slots 3, 4 and 5 are only filled while tracking.
    if (tracking) addTime(3, start);

    // 7-9. Extreme movements, strip-template stability, predicted centres.
    markExtremeMovements(working, previous, ExternSearch && tracking);
    testStripTemplates(store, working, previous);
    // The predicted centres seed the template search.
    working.left.irisCentre = predictIrisCentre(working.left, previous.left, working.templatesUnchanged);
    working.right.irisCentre = predictIrisCentre(working.right, previous.right, working.templatesUnchanged);

    // 10-11. Circular template search in the narrowed regions.
    const EyeBoxes regions = templateSearchRegions(boxes, leftSearch, rightSearch, dL, dR);
    start = now_ms();
    working = TemplateSearch(store, working, previous, regions.left, regions.right, detect, mode);
    // Keeps the template result before step 12 moves irisCentre.
    working.left.templateCentre = working.left.irisCentre;
    working.right.templateCentre = working.right.irisCentre;
    if (tracking) addTime(4, start);

    // 12. Eyelids and accurate iris positions.
    start = now_ms();
    measureEyelidsAndIrises(store, working, previous, detect, mode);
    if (tracking) addTime(5, start);

    // 13. Validation, or the darkness comparison at detection.
    const bool suspicionBefore = endBlinkSuspicion;
    // At detection there is no previous pair to validate against, so the working pair is taken as
    // it is.
    EyesData result = tracking ? EyesValidator(working, previous) : working;
    if (detect) compareDarkness(result);
    confirmBlinkAfterValidation(result, suspicionBefore);

    // 14. Per-eye outcome.
    settleEye(store, result, true, previous.left, working.left, leftStrip, boxes, detect);
    settleEye(store, result, false, previous.right, working.right, rightStrip, boxes, detect);

    // 15. Blink counters and the glare boxes in frame coordinates.
    countBlinkFrames(result);

    // 16-18. Inter-eye geometry, eye-line tilt, diameter window.
    const bool credible = !((result.badEyeState == 1 && !result.left.positionFound) ||
                            (result.badEyeState == 2 && !result.right.positionFound) || result.badEyeState == 3);
    updatePairGeometry(result, previous, detect, credible);
    applyEyeLineTiltRule(result, previous, boxes, tracking);
    // The diameter window only advances while tracking the eyes as a pair.
    if (tracking && !_separateEyesSearch) updateDiameterWindow(result, credible);
    return result;
}
