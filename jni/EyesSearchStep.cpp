// EyesSearchStep: the two-eye search step with its eye-opening measurement,
// brightness blink detector and eye-pair validation. See EyesSearchStep.h.
#include "EyesSearchStep.h"

#include "Clock.h"
#include "EyesSearchAids.h"
#include "FastIrisSearch.h"
#include "IrisSearch.h"
#include "QPEX.h"
#include "Serializer.h"
#include "Settings.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

float detectNoseRate = 0.0f;

namespace {

constexpr double kDegreesPerRadian = 57.29577951307855;
constexpr double kRadiansPerDegree = 0.017453292519944444;
constexpr double kPi = 3.14159265359;

// Float to int by truncation toward zero, saturated to the int range; a
// non-number gives 0 (corrupt records must not reach undefined conversions).
int truncInt(double v) {
    if (!(v == v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

bool usable(const IrisData& eye) { return !eye.eyeLost && !eye.eyeClosed; }
bool bothUsable(const EyesData& eyes) { return usable(eyes.left) && usable(eyes.right); }

float distance(KVPoint_<float> a, KVPoint_<float> b) { return (a - b).magnitude(); }

// PowArrayEO read with its index clamped to the table.
float rootOf(int v) { return PowArrayEO[std::clamp(v, 0, 255)]; }

// The elapsed ticks since `start`, added to a slot of TimeArray.
void addTime(int slot, double start) { TimeArray[slot] += now_ms() - start; }

// The blink block of a pair, kept across the fast box search.
struct BlinkBlock {
    bool active{};
    bool pending{};
    int state{};
    int saved{};
    int frames{};
    int counter{};
};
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
// Small geometry shared by the steps
// ===========================================================================

KVSize_<int> eyePatchSize(float dmax) {
    // A patch larger than a few thousand pixels can only come from a corrupt
    // record; no frame the core handles has an iris that size.
    if (!(dmax > 0.0f) || !std::isfinite(dmax) || dmax > 4096.0f) return {0, 0};
    const int width = 2 * (truncInt(2.0 * (0.7 * dmax + 0.5)) / 2);
    const int height = 2 * (truncInt(2.0 * (0.6 * dmax + 0.5)) / 2) + 6;
    return {width, height};
}

float eyeLineAngleDegrees(KVPoint_<float> left, KVPoint_<float> right, float fallback) {
    const float dx = left.x - right.x;
    const float dy = left.y - right.y;
    if (dx == 0.0f && dy == 0.0f) return fallback;
    const double angle = std::atan(dy / dx) * kDegreesPerRadian;  // +-90 for a vertical line
    return std::isfinite(angle) ? static_cast<float>(angle) : fallback;
}

float interEyeChange(float distanceNow, float distanceBefore, float angleChangeDegrees) {
    const double squared = static_cast<double>(distanceNow) * distanceNow +
                           static_cast<double>(distanceBefore) * distanceBefore -
                           2.0 * distanceNow * distanceBefore * std::cos(angleChangeDegrees * kPi / 180.0);
    return static_cast<float>(std::sqrt(std::max(0.0, squared)));
}

// ===========================================================================
// Steps of the two-eye search
// ===========================================================================

void eyesToFrameCoordinates(EyesData& eyes, KVRect_<int> leftStrip, KVRect_<int> rightStrip) {
    auto toFrame = [](IrisData& eye, KVRect_<int> strip) {
        eye.irisCentre = eye.previousCentre;
        if (eye.eyePoint.x >= 0.0f) {
            eye.eyePoint = eye.eyePointInStrip + strip;
            if (eye.irisCentre.x >= 0.0f) eye.irisCentre = eye.irisCentreInStrip + strip;
        }
        EyeOpening& o = eye.opening;
        const float gap = o.lowerLidY - o.upperLidY;
        o.lowerLidY = o.lowerLidYInStrip + static_cast<float>(strip.y);
        o.upperLidY = o.lowerLidY - gap;
    };
    toFrame(eyes.left, leftStrip);
    toFrame(eyes.right, rightStrip);
}

EyeBoxes placeAnchorsAndBoxes(EyesData& eyes, KVRect_<int> leftStrip, KVRect_<int> rightStrip) {
    float ratio = 1.0f;
    if (DetectedDiameter > 0.0f) {
        const float r = eyes.referenceIrisDiameter / DetectedDiameter;
        if (std::isfinite(r)) ratio = r;
    }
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
    boxes.left = KVRect_<int>(truncInt(a.x - f.x * dL), truncInt(a.y - f.y * dL), truncInt(f.width * dL),
                              truncInt(f.height * dL));
    boxes.right = KVRect_<int>(truncInt(b.x), truncInt(b.y - g.y * dR), truncInt(g.width * dR),
                               truncInt(g.height * dR));
    return boxes;
}

IrisTrackingMode applyOutOfStripRule(EyesData& eyes, const EyeBoxes& boxes, IrisTrackingMode mode) {
    const float tenth = 0.1f * eyes.referenceIrisDiameter;
    if (eyes.left.outOfStrip) {
        const float partnerOffset = eyes.right.irisCentre.x - static_cast<float>(boxes.right.x);
        if (usable(eyes.right) && eyes.left.outOfStripOffset.x - tenth > partnerOffset)
            eyes.left.outOfStrip = false;
        else
            mode = TrackingRightOnly;
    }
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
    current.left.extremeMoveDirection = -1;
    current.right.extremeMoveDirection = -1;
    if (!markExtremes) return;

    const int frameWidth = Settings::frameDimensions.width;
    const bool landscape = Settings::currentOrientation == OrientationLandscape ||
                           Settings::currentOrientation == OrientationLandscapeFlipped;
    auto test = [&](IrisData& eye, KVPoint_<float> anchor, KVPoint_<float> offset, float d, bool left) {
        const KVPoint_<float> displacement = anchor - eye.eyePoint - offset * d;
        eye.anchorDisplacement = displacement;
        const float dx = std::fabs(displacement.x);
        const bool outerThird = left ? eye.eyePoint.x < static_cast<float>(frameWidth / 3)
                                     : eye.eyePoint.x > static_cast<float>(2 * frameWidth / 3);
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
    for (int i = 0; i < 5; ++i) sum += weights[i] * (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum / 6.0f);
}

float stripTemplateLimit(const IrisData& before) {
    float limit = static_cast<float>(static_cast<int>(before.brightLevel) - static_cast<int>(before.darkLevel)) / 30.0f;
    if (before.opening.opening < 0.65f * before.irisDiameter && before.opening.lidStrength > 0) limit /= 2.0f;
    return limit;
}

KVPoint_<float> predictIrisCentre(const IrisData& now, const IrisData& before, bool templatesUnchanged) {
    if (templatesUnchanged) return before.irisCentre;
    KVPoint_<float> centre = now.irisCentre;
    if (now.eyePoint.x < 0.0f) {
        centre.x = -1.0f;
        return centre;
    }
    const float d = before.irisDiameter;
    const KVPoint_<float> moved = before.eyePoint - now.eyePoint;
    if (moved.magnitude() < 0.15 * d) return now.eyePoint + now.irisOffset;
    auto fade = [d](float m) { return d > 0.0f ? std::max(0.0f, 1.0f - 2.0f * std::fabs(m) / d) : 0.0f; };
    return now.eyePoint + now.irisOffset * KVPoint_<float>(fade(moved.x), fade(moved.y));
}

EyeBoxes templateSearchRegions(const EyeBoxes& boxes, KVRect_<int> leftSearch, KVRect_<int> rightSearch,
                               float dL, float dR) {
    EyeBoxes regions;
    regions.left = KVRect_<int>(boxes.left.x, boxes.left.y, truncInt(boxes.left.width + 0.2f * dL),
                                boxes.left.height);
    regions.right = KVRect_<int>(truncInt(boxes.right.x - 0.2f * dR), boxes.right.y,
                                 truncInt(boxes.right.width + 0.2f * dR), boxes.right.height);
    auto narrow = [](KVRect_<int>& region, KVRect_<int> search, float d) {
        if (search.x != -1) {
            const KVRect_<int> widened(truncInt(search.x - 0.1f * d), truncInt(search.y - 0.1f * d),
                                       truncInt(search.width + 0.2f * d), truncInt(search.height + 0.2f * d));
            region.intersect(widened);
        }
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
        if (!usable(before)) return false;
        SetIrisStripValuesTemplate(store, before.irisCentre, now, truncInt(before.irisDiameter));
        return stripTemplateDifference(now, before) < stripTemplateLimit(before);
    };
    const bool leftUnchanged = unchanged(working.left, previous.left);
    const bool rightUnchanged = unchanged(working.right, previous.right);
    const bool both = leftUnchanged && rightUnchanged;
    working.templatesUnchanged = both;
    working.left.accurateDone = both;
    working.right.accurateDone = both;
}

// The luma of `rect` at step 1, rows packed into a rect.width x rect.height buffer.
std::vector<unsigned char> copyPatch(const Serializer& store, KVRect_<int> rect) {
    std::vector<unsigned char> patch;
    if (rect.width <= 0 || rect.height <= 0) return patch;
    patch.assign(static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height), 255);
    // The store's luma image is laid out row by row as the patch is.
    const cv::Mat luma = store.SerializeMat(rect, false);
    if (luma.rows != rect.height || luma.cols != rect.width || luma.type() != CV_8UC1) return patch;
    for (int y = 0; y < rect.height; ++y)
        std::copy(luma.ptr<unsigned char>(y), luma.ptr<unsigned char>(y) + rect.width,
                  patch.begin() + static_cast<std::ptrdiff_t>(y) * rect.width);
    return patch;
}

KVRect_<int> patchRect(KVPoint_<float> centre, KVSize_<int> size) {
    return KVRect_<int>(truncInt(centre.x - static_cast<float>(size.width / 2)),
                        truncInt(centre.y - static_cast<float>(size.height / 2)), size.width, size.height);
}

// Step 12: eyelids and the accurate iris position of both eyes.
void measureEyelidsAndIrises(Serializer* store, EyesData& working, const EyesData& previous, bool detect,
                             IrisTrackingMode mode) {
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
    if (!_separateEyesSearch && !detect) {
        const double angle = previous.eyeLineAngle * kRadiansPerDegree;
        const KVPoint_<float> expected(static_cast<float>(previous.eyeDistance * std::cos(angle)),
                                       static_cast<float>(previous.eyeDistance * std::sin(angle)));
        pairError = (working.right.irisCentre - working.left.irisCentre) - expected;
    }
    CalcBothEyeOpening(left, right, working, previous, mode, ReliableEyesData, pairError);

    auto accurate = [&](IrisData& eye, const IrisData& before, IrisData& reliable, unsigned char* patch,
                        KVRect_<int> rect) {
        CalcAccuratePosition(store, patch, rect, before, eye, reliable, detect);
        if (working.templatesUnchanged && !eye.positionFound && !eye.eyeClosed) {
            eye.fitAccepted = before.fitAccepted;
            eye.positionFound = before.positionFound;
        }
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
    int& failures = left ? SearchFailureCountLeft : SearchFailureCountRight;
    if (usable(eye)) {
        failures = 0;
        eye.eyePointInStrip = eye.eyePoint - strip;
        eye.irisCentreInStrip = eye.irisCentre - strip;
        SetIrisStripValuesTemplate(store, eye.irisCentre, eye, truncInt(before.irisDiameter));
        // Distance of the iris from its box's edge towards the nose.
        const float innerGap = left ? static_cast<float>(boxes.left.x + boxes.left.width) - eye.irisCentre.x
                                    : eye.irisCentre.x - static_cast<float>(boxes.right.x);
        if (!eye.outOfStrip && innerGap < result.referenceIrisDiameter / 2.5f &&
            std::fabs(detectNoseRate - result.noseRate) > 0.15f) {
            eye.outOfStrip = true;
            eye.eyeLost = true;
            eye.outOfStripOffset.x = left ? partner.irisCentre.x - static_cast<float>(boxes.right.x)
                                          : static_cast<float>(boxes.left.x + boxes.left.width) - partner.irisCentre.x;
        }
    } else {
        ++failures;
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
        if (!detect && failures > 6) {
            result.referenceIrisDiameter = ReliableEyesData.referenceIrisDiameter;
            eye.opening.opening = measured.opening.opening;
            eye.opening.lidStrength =
                std::max(measured.opening.detectLidStrength, measured.opening.detectLidStrengthAux);
        }
    }
    eye.opening.lowerLidYInStrip = eye.opening.lowerLidY - static_cast<float>(strip.y);
}

}  // namespace

// Step 16: the inter-eye distance and angle of an accepted geometry.
void updatePairGeometry(EyesData& result, const EyesData& previous, bool detect, bool credible) {
    ++UnSyncTrackNumber;
    if (!credible || _separateEyesSearch) return;
    const bool allFitFound = result.left.fitFound && result.right.fitFound && previous.left.fitFound &&
                             previous.right.fitFound;
    const bool allUsable = bothUsable(result) && bothUsable(previous);
    const bool bothFound = result.left.positionFound && result.right.positionFound;
    if (!(allFitFound || allUsable || (detect && bothUsable(result)) || bothFound)) return;

    const float d = distance(result.left.irisCentre, result.right.irisCentre);
    const float a = eyeLineAngleDegrees(result.left.irisCentre, result.right.irisCentre, result.eyeLineAngle);
    const float d0 = distance(previous.left.irisCentre, previous.right.irisCentre);
    const float a0 = eyeLineAngleDegrees(previous.left.irisCentre, previous.right.irisCentre, a);
    const float change = interEyeChange(d, d0, a - a0);
    const float limit = std::max(1.0f, previous.referenceIrisDiameter / 8.0f);
    if (change <= limit || bothFound || detect) {
        UnSyncTrackNumber = 0;
        result.eyeDistance = d;
        result.eyeLineAngle = a;
        countPerfect = bothFound ? countPerfect + 1 : 0;
        if (countPerfect > 5) ReliableEyesData = result;
    }
}

// Step 17: nudges the eye boxes after a tilt of the eye line and ends the
// track after a tilt of more than 12 degrees.
bool applyEyeLineTiltRule(EyesData& result, const EyesData& previous, const EyeBoxes& boxes, bool tracking) {
    if (!bothUsable(result)) return false;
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
    if (!tracking) return false;
    if (ended) QPEXforceLoss();
    return ended;
}

// Step 18: the four-frame window of diameter estimates from the eye distance.
void updateDiameterWindow(EyesData& result, bool credible) {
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
    if (countPerfectEyeDis > 2 && std::fabs(detectNoseRate - result.noseRate) < 0.15f) {
        const float meanL = countPerfectDiaLeft / static_cast<float>(countPerfectEyeDis);
        const float meanR = countPerfectDiaRight / static_cast<float>(countPerfectEyeDis);
        if (std::fabs(meanL - result.left.irisDiameter) > 0.4f &&
            std::fabs(meanR - result.right.irisDiameter) > 0.4f) {
            auto rescale = [](IrisData& eye, float mean) {
                if (eye.irisDiameter > 0.0f) {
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
    constexpr int kLimit = 1 << 20;
    return strip.x > -kLimit && strip.x < kLimit && strip.y > -kLimit && strip.y < kLimit && strip.width >= 0 &&
           strip.width < kLimit && strip.height >= 0 && strip.height < kLimit;
}

EyesData BuildSearchValidateEyes(Serializer* store, KVRect_<int> leftStrip, KVRect_<int> rightStrip,
                                 EyesData eyes, bool usePreviousRegions, bool detect, IrisTrackingMode mode) {
    if (store == nullptr || !stripIsPlausible(leftStrip) || !stripIsPlausible(rightStrip)) {
        eyes.left.eyeLost = true;
        eyes.right.eyeLost = true;
        return eyes;
    }
    EyesData& previous = eyes;  // E: the step may modify its copy
    const bool tracking = !detect;

    // 1-3. Pair at detection, frame coordinates, anchors and eye boxes.
    if (detect) FromDetectEyesData = previous;
    eyesToFrameCoordinates(previous, leftStrip, rightStrip);
    const KVPoint_<float> anchorsBefore(previous.referencePointLeft.y, previous.referencePointRight.y);
    const EyeBoxes boxes = placeAnchorsAndBoxes(previous, leftStrip, rightStrip);
    const float dL = previous.left.irisDiameter;
    const float dR = previous.right.irisDiameter;

    // 4. Out-of-strip rule.
    mode = applyOutOfStripRule(previous, boxes, mode);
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
        if (LastBandRectsSet) {
            const BlinkBandRects last{LastBandRects[0], LastBandRects[1], LastBandRects[2], LastBandRects[3]};
            stillBands = measureBlinkBands(*store, last, dL);
        }
        followBlinkDetector(working, previous, bands, stillBands,
                            std::fabs(previous.referencePointLeft.y - anchorsBefore.x),
                            std::fabs(previous.referencePointRight.y - anchorsBefore.y), mode);
    }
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
    const KVRect_<int> leftSearch = CalcSearchRegion(previous.left, SearchFailureCountLeft, usePreviousRegions);
    const KVRect_<int> rightSearch = CalcSearchRegion(previous.right, SearchFailureCountRight, usePreviousRegions);
    if (tracking) addTime(3, start);

    // 7-9. Extreme movements, strip-template stability, predicted centres.
    markExtremeMovements(working, previous, ExternSearch && tracking);
    testStripTemplates(store, working, previous);
    working.left.irisCentre = predictIrisCentre(working.left, previous.left, working.templatesUnchanged);
    working.right.irisCentre = predictIrisCentre(working.right, previous.right, working.templatesUnchanged);

    // 10-11. Circular template search in the narrowed regions.
    const EyeBoxes regions = templateSearchRegions(boxes, leftSearch, rightSearch, dL, dR);
    start = now_ms();
    working = TemplateSearch(store, working, previous, regions.left, regions.right, detect, mode);
    working.left.templateCentre = working.left.irisCentre;
    working.right.templateCentre = working.right.irisCentre;
    if (tracking) addTime(4, start);

    // 12. Eyelids and accurate iris positions.
    start = now_ms();
    measureEyelidsAndIrises(store, working, previous, detect, mode);
    if (tracking) addTime(5, start);

    // 13. Validation, or the darkness comparison at detection.
    const bool suspicionBefore = endBlinkSuspicion;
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
    if (tracking && !_separateEyesSearch) updateDiameterWindow(result, credible);
    return result;
}

// ===========================================================================
// Eye-opening measurement
// ===========================================================================

int eyeOpeningMedianAperture(int d) {
    int aperture = d / 6;
    if (aperture % 2 == 0) aperture -= 1;
    return std::max(aperture, 3);
}

void eyeOpeningMedianFilter(unsigned char* image, int width, int height, int stride, int aperture) {
    if (image == nullptr || width <= 0 || height <= 0 || stride < width || aperture < 3 || aperture % 2 == 0) return;
    // The image with r edge pixels repeated on every side, read while the
    // filtered pixels go to `image`.
    const int r = aperture / 2;
    const int paddedWidth = width + 2 * r;
    std::vector<unsigned char> padded(static_cast<size_t>(paddedWidth) * static_cast<size_t>(height + 2 * r));
    for (int y = 0; y < height + 2 * r; ++y) {
        const unsigned char* from = image + static_cast<size_t>(std::clamp(y - r, 0, height - 1)) * stride;
        unsigned char* to = padded.data() + static_cast<size_t>(y) * paddedWidth;
        std::fill(to, to + r, from[0]);
        std::copy(from, from + width, to + r);
        std::fill(to + r + width, to + paddedWidth, from[width - 1]);
    }
    const int rank = aperture * aperture / 2;  // the median's index among the sorted neighbours
    // Along each row a histogram of the neighbourhood slides one column at a
    // time, and the median moves from the previous one: `below` counts the
    // neighbours darker than `median`.
    for (int y = 0; y < height; ++y) {
        std::array<int, 256> histogram{};
        int median = 0;
        int below = 0;
        const unsigned char* top = padded.data() + static_cast<size_t>(y) * paddedWidth;
        // Adds (change 1) or removes (change -1) padded column c of the neighbourhood.
        auto column = [&](int c, int change) {
            const unsigned char* p = top + c;
            for (int k = 0; k < aperture; ++k, p += paddedWidth) {
                histogram[*p] += change;
                if (*p < median) below += change;
            }
        };
        for (int c = 0; c < aperture; ++c) column(c, 1);
        unsigned char* out = image + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            if (x > 0) {
                column(x - 1, -1);
                column(x + aperture - 1, 1);
            }
            while (below > rank) below -= histogram[static_cast<size_t>(--median)];
            while (below + histogram[static_cast<size_t>(median)] <= rank)
                below += histogram[static_cast<size_t>(median++)];
            out[x] = static_cast<unsigned char>(median);
        }
    }
}

namespace {

// The lid rows an opening alone places around row cy: the upper part is
// opening / (1 + f) above, the lower part opening / (1 + 1/f) below.
void placeLidsFromOpening(EyeOpening& o, float opening, float cy, float f) {
    o.upperLidY = cy - opening / (1.0f + f);
    o.lowerLidY = cy + opening / (1.0f + 1.0f / f);
}

// One patch column's lid search (step 3 of the measurement).
struct ColumnScan {
    int lowerRow{};
    int lowerContrast{};
    int upperRow{};
    int upperContrast{};
    // Per step i: the row and contrast found so far, this step's score and contrast.
    std::vector<int> lowerRowSoFar, lowerContrastSoFar, lowerScore, lowerStepContrast;
    std::vector<int> upperRowSoFar, upperContrastSoFar, upperScore, upperStepContrast;
};

// The limits of one measurement (step 2).
struct OpeningLimits {
    int lowerLength{};  // Ll: lower-lid steps searched
    int lowerStart{};   // Ls: first step whose score counts
    int maxOpening{};   // Lmax
    int minOpening{};   // Lmin
};

OpeningLimits openingLimits(int d, int hh, const EyeOpening& previous, bool usableEye, bool consistent,
                            KVPoint_<float> deviation, KVPoint_<float> movement) {
    const float o = 0.08f * static_cast<float>(d);
    OpeningLimits lim;
    lim.lowerLength = hh;
    lim.lowerStart = 0;
    if (usableEye && previous.lidsFound && previous.lowerLidOffset > 0.1f * d) {
        lim.lowerLength = truncInt(std::min(previous.lowerLidOffset + o, static_cast<float>(hh)));
        lim.lowerStart = truncInt(std::max(0.0f, static_cast<float>(lim.lowerLength) - 2.0f * o));
    }
    lim.maxOpening = truncInt(1.2 * d);
    if (previous.lidStrength > 0)
        lim.maxOpening = std::max(std::min(truncInt(1.1 * d), truncInt(1.2 * d)), d / 2);
    if (movement.y > 0.0f && consistent && previous.lidStrength > 0)
        lim.minOpening = truncInt(previous.opening - o);
    else if (deviation.y > static_cast<float>(-(d / 4)) && consistent)
        lim.minOpening = std::min({truncInt(previous.opening - deviation.y), truncInt(0.4 * d), d});
    else
        lim.minOpening = d / 3;
    return lim;
}

// Samples one column: R(k) is the luma of row cy + k, clamped to the patch.
class PatchColumn {
public:
    PatchColumn(const unsigned char* patch, KVSize_<int> size, int x)
        : patch_(patch), width_(size.width), height_(size.height), x_(x), cy_(size.height / 2) {}
    int operator()(int k) const {
        const int row = std::clamp(cy_ + k, 0, height_ - 1);
        return patch_[static_cast<size_t>(row) * width_ + x_];
    }

private:
    const unsigned char* patch_;
    int width_, height_, x_, cy_;
};

// Scans one column into `c` (whose buffers the columns of a measurement share).
void scanColumn(const PatchColumn& R, int hh, int patchHeight, int g0, const OpeningLimits& lim, int& darkest,
                int& brightest, ColumnScan& c) {
    c.lowerRow = c.lowerContrast = c.upperRow = c.upperContrast = 0;
    const size_t steps = static_cast<size_t>(std::max(hh, 0));
    for (auto* v : {&c.lowerRowSoFar, &c.lowerContrastSoFar, &c.lowerScore, &c.lowerStepContrast,
                    &c.upperRowSoFar, &c.upperContrastSoFar, &c.upperScore, &c.upperStepContrast})
        v->assign(steps, 0);
    int bestLower = -1000;
    int bestUpper = -1000;
    for (int i = 0; i < hh; ++i) {
        if (i < lim.lowerLength) {
            const int gi = std::min(patchHeight / 2 - i - 4, g0);
            const int a = (R(i + 1) + R(i + 2) + R(i + 3 + gi)) / 3;
            const int b = (R(i - 1) + R(i - 2) + R(i - 3)) / 3;
            const int s = truncInt(a - 1.5 * b);
            const int contrast = a - b;
            if (s > bestLower && contrast > 1) {
                if (i >= lim.lowerStart) bestLower = s;
                c.lowerRow = i;
                c.lowerContrast = contrast;
            }
            c.lowerRowSoFar[i] = c.lowerRow;
            c.lowerContrastSoFar[i] = c.lowerContrast;
            c.lowerScore[i] = s;
            c.lowerStepContrast[i] = contrast;
            darkest = std::min(darkest, b);
            brightest = std::max(brightest, a);
        }
        const int gi = std::min(patchHeight / 2 - i - 3, g0);
        const int a = (R(-(i + 1)) + R(-(i + 2)) + R(-(i + 3 + gi))) / 2;
        const int b = (R(-(i - 1)) + R(-(i - 2)) + R(-(i - 3)) + R(-(i - 4))) / 4;
        const int s = truncInt(a - 1.5 * b);
        const int contrast = a - b;
        if (s > bestUpper && contrast > 1) {
            bestUpper = s;
            c.upperRow = i;
            c.upperContrast = contrast;
        }
        c.upperRowSoFar[i] = c.upperRow;
        c.upperContrastSoFar[i] = c.upperContrast;
        c.upperScore[i] = s;
        c.upperStepContrast[i] = contrast;
        darkest = std::min(darkest, b);
        brightest = std::max(brightest, a);
    }
}

// The partner row for a kept lid (step 4): with the kept row at or beyond the
// minimum opening, the partner found so far up to where the maximum opening
// allows; otherwise the strongest step from the minimum opening on, starting
// from the end of the search. Returns (row, contrast); (0, 0) without steps.
std::pair<int, int> partnerRow(int kept, int length, const OpeningLimits& lim, const std::vector<int>& rowSoFar,
                               const std::vector<int>& contrastSoFar, const std::vector<int>& score,
                               const std::vector<int>& stepContrast) {
    const int steps = std::min(length, static_cast<int>(rowSoFar.size()));
    if (steps <= 0) return {0, 0};
    if (kept >= lim.minOpening) {
        int k = lim.maxOpening - kept < steps ? lim.maxOpening - kept : steps - 1;
        k = std::clamp(k, 0, steps - 1);
        return {rowSoFar[static_cast<size_t>(k)], contrastSoFar[static_cast<size_t>(k)]};
    }
    int row = length;
    int best = score[static_cast<size_t>(steps - 1)];
    int contrast = stepContrast[static_cast<size_t>(steps - 1)];
    for (int k = std::max(lim.minOpening - kept, 0); k < steps; ++k) {
        if (score[static_cast<size_t>(k)] > best) {
            best = score[static_cast<size_t>(k)];
            row = k;
            contrast = stepContrast[static_cast<size_t>(k)];
        }
    }
    return {row, contrast};
}

// One surviving column (step 4): upper position (<= 0), lower position, opening, weight.
struct ColumnLids {
    int upper{};
    int lower{};
    int opening{};
    int weight{};
};

// Chooses between keeping the upper or the lower lid of a column; false when
// the column is dropped.
bool resolveColumn(const ColumnScan& c, int hh, int d, const OpeningLimits& lim, ColumnLids& out) {
    const auto [lowerA, contrastA] = partnerRow(c.upperRow, lim.lowerLength, lim, c.lowerRowSoFar,
                                                c.lowerContrastSoFar, c.lowerScore, c.lowerStepContrast);
    const auto [upperB, contrastB] = partnerRow(c.lowerRow, hh, lim, c.upperRowSoFar, c.upperContrastSoFar,
                                                c.upperScore, c.upperStepContrast);
    const int weightA = truncInt(rootOf(contrastA) * rootOf(c.upperContrast));
    const int weightB = truncInt(rootOf(c.lowerContrast) * rootOf(contrastB));
    int lowerContrast = c.lowerContrast;
    int upperContrast = c.upperContrast;
    if (weightA > weightB) {
        out = {-c.upperRow, lowerA, lowerA + c.upperRow, weightA};
        lowerContrast = contrastA;
    } else {
        out = {-upperB, c.lowerRow, upperB + c.lowerRow, weightB};
        upperContrast = contrastB;
    }
    if (static_cast<float>(out.opening) < 0.2f * d || lowerContrast < 2 || upperContrast < 2) return false;
    out.opening = std::min(std::max(out.opening, truncInt(0.3 * d + 0.5)), lim.maxOpening);
    return true;
}

// Mean and mean absolute deviation of the values strictly within `band` of
// `centre`, and their count.
struct InlierStats {
    float mean{};
    float deviation{};
    int count{};
};
InlierStats inliers(const std::vector<int>& values, float centre, float band) {
    InlierStats s;
    float sum = 0.0f;
    for (int v : values)
        if (std::fabs(static_cast<float>(v) - centre) < band) {
            sum += static_cast<float>(v);
            ++s.count;
        }
    if (s.count == 0) return s;
    s.mean = sum / static_cast<float>(s.count);
    float dev = 0.0f;
    for (int v : values)
        if (std::fabs(static_cast<float>(v) - centre) < band) dev += std::fabs(static_cast<float>(v) - s.mean);
    s.deviation = dev / static_cast<float>(s.count);
    return s;
}

float meanAbsoluteDeviation(const std::vector<int>& values) {
    if (values.empty()) return 0.0f;
    float mean = 0.0f;
    for (int v : values) mean += static_cast<float>(v);
    mean /= static_cast<float>(values.size());
    float dev = 0.0f;
    for (int v : values) dev += std::fabs(static_cast<float>(v) - mean);
    return dev / static_cast<float>(values.size());
}

// The failure of a measurement: previous opening, lids placed from it.
EyeOpening failedOpening(EyeOpening o, float cy, float f) {
    o.lidsFound = false;
    o.lidStrength = -1;
    o.upperLidOffset = -o.opening / (1.0f + f);
    o.lowerLidOffset = o.opening / (1.0f + 1.0f / f);
    o.upperLidY = cy + o.upperLidOffset;
    o.lowerLidY = cy + o.lowerLidOffset;
    o.currentOpening = -1.0f;
    return o;
}

}  // namespace

EyeOpening CalcEyeOpening(unsigned char* patch, KVSize_<int> size, int d, EyeOpening previous, bool usableEye,
                          bool consistent, KVPoint_<float> deviation, KVPoint_<float> movement, float splitRatio) {
    const int width = size.width;
    const int height = size.height;
    const float f = splitRatio > 0.0f ? splitRatio : 1.0f;
    const int cy = height / 2;
    const float cyf = static_cast<float>(cy);
    if (patch == nullptr || width <= 0 || height <= 0 || d <= 0) return failedOpening(previous, cyf, f);

    // 1. Median-filter the centre band.
    const int hh = (height - 6) / 2;
    const int cx = width / 2;
    const int x0 = std::max(0, truncInt(cx - 0.2 * d));
    const int x1 = std::min(width - 1, truncInt(cx + 0.2 * d));
    const int bandTop = std::max(cy - hh, 0);
    const int bandBottom = std::min(cy + hh, height);
    if (x1 > x0 && bandBottom > bandTop) {
        eyeOpeningMedianFilter(patch + static_cast<size_t>(bandTop) * width + x0, x1 - x0, bandBottom - bandTop, width,
                               eyeOpeningMedianAperture(d));
    }

    // 2-4. Limits, lid scan per column, choice per column.
    const int g0 = truncInt(0.08 * d);
    const OpeningLimits lim = openingLimits(d, hh, previous, usableEye, consistent, deviation, movement);
    int darkest = std::numeric_limits<int>::max();
    int brightest = std::numeric_limits<int>::min();
    std::vector<int> uppers, lowers;
    long long weightSum = 0;
    long long weightedOpeningSum = 0;
    ColumnScan scan;
    for (int x = x0; x < x1; ++x) {
        scanColumn(PatchColumn(patch, size, x), hh, height, g0, lim, darkest, brightest, scan);
        ColumnLids lids;
        if (!resolveColumn(scan, hh, d, lim, lids)) continue;
        uppers.push_back(lids.upper);
        lowers.push_back(lids.lower);
        weightSum += lids.weight;
        weightedOpeningSum += static_cast<long long>(lids.opening) * lids.weight;
    }

    // 5. Too few columns: failure.
    const int n = static_cast<int>(uppers.size());
    if (n <= (x1 - x0) / 3 || n == 0) return failedOpening(previous, cyf, f);

    // 6. Medians, inliers, weighted opening and quality.
    EyeOpening result = previous;
    std::sort(uppers.begin(), uppers.end());
    std::sort(lowers.begin(), lowers.end());
    const float band = 0.1f * d;
    const InlierStats up = inliers(uppers, static_cast<float>(uppers[static_cast<size_t>(n / 2)]), band);
    const InlierStats low = inliers(lowers, static_cast<float>(lowers[static_cast<size_t>(n / 2)]), band);
    const float lowerAllDeviation = meanAbsoluteDeviation(lowers);
    int weightedOpening = weightSum > 0 ? static_cast<int>(weightedOpeningSum / weightSum) : 0;
    int quality = static_cast<int>(weightSum / n);
    const float u = std::max(std::min(up.mean, 0.0f), static_cast<float>(-(d / 2)));
    float l = std::min(std::max(low.mean, 0.0f), static_cast<float>(d / 2));
    l = std::max(l, -u);
    const float O = l - u;
    result.lidsFound = false;

    // 7. Consistency of the two lids.
    const bool lidsConsistent = std::fabs(O - static_cast<float>(weightedOpening)) < 0.2f * d &&
                                up.deviation < 0.05f * d && low.deviation < 0.05f * d &&
                                static_cast<float>(up.count) > n / 2.5f && static_cast<float>(low.count) > n / 2.5f;
    if (lidsConsistent) {
        const float r1 = -u - f * l;
        float r2 = 0.0f;
        if (previous.upperLidOffset != 0.0f && previous.lowerLidOffset != 0.0f && l != 0.0f)
            r2 = u / l - previous.upperLidOffset / previous.lowerLidOffset;
        if ((std::fabs(r1) > 0.15f * d || std::fabs(r2) > 0.2f) && O > 0.7f * d) {
            result.currentOpening = -1.0f;
            quality = -1;
            if (low.deviation < 0.025f * d && r1 < 0.0f) {
                result.lidsFound = true;
                result.lowerLidY = cyf + l;
                result.upperLidY = result.lowerLidY - result.opening;
            } else if (up.deviation < 0.025f * d && r1 > 0.0f) {
                result.upperLidY = cyf + u;
                result.lowerLidY = result.upperLidY + result.opening;
            }
        } else {
            result.lidsFound = true;
            weightedOpening = truncInt(O);
            result.upperLidY = cyf + u;
            result.lowerLidY = cyf + l;
            result.currentOpening = static_cast<float>(weightedOpening);
            if (up.count > 0.8f * n && low.count > 0.8f * n) {
                result.upperLidOffset = u;
                result.lowerLidOffset = l;
            }
        }
    } else {
        quality = -1;
        if (lowerAllDeviation < 0.01f * d) {
            result.lowerLidY = cyf + l;
            result.upperLidY = result.lowerLidY - result.opening;
            result.lidsFound = true;
        } else {
            placeLidsFromOpening(result, result.opening, cyf, f);
            result.currentOpening = -1.0f;
        }
    }

    // 8. History, trend hold and the final lids.
    if (quality > 0) result.opening = static_cast<float>(weightedOpening);
    result.darkestRowMean = static_cast<unsigned char>(darkest & 255);
    result.brightestRowMean = static_cast<unsigned char>(brightest & 255);
    const float M = result.opening;
    if (quality > 0) {
        std::copy(result.history + 1, result.history + 9, result.history);
        result.history[8] = truncInt(M);
        int sorted[9];
        std::copy(result.history, result.history + 9, sorted);
        std::sort(sorted, sorted + 9);
        result.opening = sorted[4] != 0 ? static_cast<float>(sorted[4]) : M;
        const float a = static_cast<float>(result.history[6]);
        const float b = static_cast<float>(result.history[7]);
        if (((a < b && b < M) || (a > b && b > M)) && previous.lidStrength > 0) result.jumpHold = true;
        if (result.jumpHold) {
            ++result.jumpHoldCount;
            result.opening = M;
            if (result.jumpHoldCount > 4) {
                result.jumpHold = false;
                result.jumpHoldCount = 0;
            }
        }
        if (std::fabs(result.opening - M) > 0.12f * d) {
            if (result.lidsFound) {
                result.lowerLidY = cyf + l;
                result.upperLidY = result.lowerLidY - result.opening;
            } else {
                placeLidsFromOpening(result, result.opening, cyf, f);
                result.currentOpening = -1.0f;
            }
        }
    }

    // 9. Floor of the opening and the measurement's quality.
    if (result.opening == 0.0f) result.opening = M;
    result.opening = std::max(result.opening, 0.3f * d + 0.5f);
    result.lidStrength = quality;
    return result;
}

void CalcBothEyeOpening(unsigned char* leftPatch, unsigned char* rightPatch, EyesData& working,
                        const EyesData& previous, IrisTrackingMode mode, const EyesData& reliable,
                        KVPoint_<float> pairError) {
    // 1-3. Deviations, pair consistency and the patch geometry.
    auto deviationOf = [&](const IrisData& eye, KVPoint_<float> reference, KVPoint_<float> offset) {
        return (reference - eye.irisCentre) - offset * eye.irisDiameter;
    };
    const KVPoint_<float> devL = deviationOf(working.left, previous.referencePointLeft, previous.eyeOffsetLeft);
    const KVPoint_<float> devR = deviationOf(working.right, previous.referencePointRight, previous.eyeOffsetRight);
    const KVPoint_<float> moveL = previous.left.irisCentre - working.left.irisCentre;
    const KVPoint_<float> moveR = previous.right.irisCentre - working.right.irisCentre;
    const bool consistent =
        pairError.magnitude() < std::max(1.0f, previous.referenceIrisDiameter / 7.5f);

    const float D = std::max(working.left.irisDiameter, working.right.irisDiameter);
    const KVSize_<int> size = eyePatchSize(D);
    const int d = truncInt(D);
    const float H = static_cast<float>(Settings::frameDimensions.height);
    const float f = H > 0.0f ? 0.75f + (H - previous.left.irisCentre.y) / (4.0f * H) : 1.0f;
    const KVPoint_<float> half(static_cast<float>(size.width / 2), static_cast<float>(size.height / 2));

    // 4. Each eye.
    auto measure = [&](IrisData& eye, const IrisData& before, const IrisData& trusted, unsigned char* patch,
                       KVPoint_<float> deviation, KVPoint_<float> movement, bool excluded) {
        const bool usableBefore = usable(before);
        const float cornerY = eye.irisCentre.y - half.y;
        EyeOpening& o = eye.opening;
        o.upperLidY -= cornerY;
        o.lowerLidY -= cornerY;
        const bool skip = excluded || patch == nullptr || (working.templatesUnchanged && eye.extremeMoveDirection > 0);
        if (!skip) o = CalcEyeOpening(patch, size, d, o, usableBefore, consistent, deviation, movement, f);
        o.upperLidY += cornerY;
        o.lowerLidY += cornerY;
        eye.pinnedToLid = false;

        // Pin a narrowed eye's iris height to its upper lid.
        if (o.lidStrength > trusted.opening.lidStrength / 1.8f && o.opening <= 0.65f * eye.irisDiameter &&
            eye.extremeMoveDirection < 0) {
            const float lid = o.upperLidY;
            if (before.pinnedToLid) {
                // keep the offset below the lid
            } else if (!usableBefore) {
                o.irisOffsetBelowLid = eye.irisCentre.y - lid;
            } else if (before.opening.lidsFound) {
                o.irisOffsetBelowLid = before.irisCentre.y - before.opening.upperLidY;
            } else {
                o.irisOffsetBelowLid = before.irisCentre.y - lid;
            }
            eye.irisCentre.y = lid + o.irisOffsetBelowLid;
            eye.pinnedToLid = true;
        }
    };
    measure(working.left, previous.left, reliable.left, leftPatch, devL, moveL, mode == TrackingRightOnly);
    measure(working.right, previous.right, reliable.right, rightPatch, devR, moveR, mode == TrackingLeftOnly);
}

// ===========================================================================
// Brightness blink detector
// ===========================================================================

BlinkBandRects blinkBandRects(KVPoint_<float> a, KVPoint_<float> b, float stripFactorY, float dL, float dR) {
    const float k = stripFactorY - 0.7f;
    BlinkBandRects r;
    r.leftUp = KVRect_<int>(truncInt(a.x - 2.4f * dL), truncInt(a.y - (k + 0.4f) * dL), truncInt(2.4f * dL),
                            truncInt(0.4f * dL));
    r.leftDown = KVRect_<int>(truncInt(a.x - 2.4f * dL), truncInt(a.y - k * dL), truncInt(2.4f * dL),
                              truncInt(0.4f * dL));
    r.rightUp = KVRect_<int>(truncInt(b.x), truncInt(b.y - (k + 0.4f) * dR), truncInt(2.4f * dR),
                             truncInt(0.4f * dR));
    r.rightDown = KVRect_<int>(truncInt(b.x), truncInt(b.y - k * dR), truncInt(2.4f * dR), truncInt(0.4f * dR));
    return r;
}

BlinkBands measureBlinkBands(const Serializer& store, const BlinkBandRects& rects, float dL) {
    const int step = truncInt(std::max(1.0f, dL / 15.0f));
    BlinkBands bands;
    store.CalcFromData(rects.leftUp, bands.leftUp, step);
    store.CalcFromData(rects.leftDown, bands.leftDown, step);
    store.CalcFromData(rects.rightUp, bands.rightUp, step);
    store.CalcFromData(rects.rightDown, bands.rightDown, step);
    return bands;
}

namespace {

unsigned char toByte(float mean) { return static_cast<unsigned char>(truncInt(mean) & 255); }

void pushHistory(unsigned char (&history)[3], float mean) {
    history[0] = history[1];
    history[1] = history[2];
    history[2] = toByte(mean);
}

void rememberBands(const BlinkBands& bands) {
    PrevLeftMeanUp = bands.leftUp;
    PrevLeftMeanDown = bands.leftDown;
    PrevRightMeanUp = bands.rightUp;
    PrevRightMeanDown = bands.rightDown;
}

// The open-eye reference of a band: the two older bytes of its history.
float referenceOf(const unsigned char (&history)[3]) { return static_cast<float>((history[0] + history[1]) / 2); }

// The iris brightness spread of an eye, sqrt(bright - dark).
float spreadOf(const IrisData& eye) {
    return std::sqrt(static_cast<float>(std::max(0, static_cast<int>(eye.brightLevel) - static_cast<int>(eye.darkLevel))));
}

void lookForBlinkStart(EyesData& w, const EyesData& previous, const BlinkBands& bands, const BlinkBands& stillBands,
                       float anchorMoveL, float anchorMoveR, IrisTrackingMode mode) {
    const float sL = spreadOf(w.left);
    const float sR = spreadOf(w.right);
    const float dL = previous.left.irisDiameter;
    const float dR = previous.right.irisDiameter;
    // How much a band brightened since the last frame: the smaller of the
    // change where the band is now and the change where it was, so that a
    // band moved across an eyelid or brow edge does not pass for a lid.
    auto rise = [](float now, float still, float before) { return std::min(now - before, still - before); };
    const float riseLU = rise(bands.leftUp, stillBands.leftUp, PrevLeftMeanUp);
    const float riseLD = rise(bands.leftDown, stillBands.leftDown, PrevLeftMeanDown);
    const float riseRU = rise(bands.rightUp, stillBands.rightUp, PrevRightMeanUp);
    const float riseRD = rise(bands.rightDown, stillBands.rightDown, PrevRightMeanDown);
    const bool startL = mode == TrackingRightOnly || riseLU > sL || (riseLD > 0.7f * sL && anchorMoveL < dL / 5.0f);
    const bool startR = mode == TrackingLeftOnly || riseRU > sR || (riseRD > 0.7f * sR && anchorMoveR < dR / 5.0f);
    if (!(startL && startR)) {
        w.blinkState = 0;
        return;
    }
    lookingDownBlink = (mode != TrackingRightOnly && bands.leftDown - PrevLeftMeanDown > sL) ||
                       (mode != TrackingLeftOnly && bands.rightDown - PrevRightMeanDown > sR);
    ++BlinksCount;
    if (!w.blinkPending) {
        w.blinkPending = true;
        w.blinkActive = true;
        w.blinkState = 1;
    } else {
        w.blinkActive = true;
    }
    fallMode = false;
    countFromEndMode = 0;
    endBlinkSuspicion = false;
    NormalStateLeft = false;
    NormalStateRight = false;
    LastNormalLeftMeanUp = referenceOf(PrevThreeLeftUp);
    LastNormalLeftMeanDown = referenceOf(PrevThreeLeftDown);
    LastNormalRightMeanUp = referenceOf(PrevThreeRightUp);
    LastNormalRightMeanDown = referenceOf(PrevThreeRightDown);
    goodLeftApperture = truncInt(previous.left.opening.opening);
    goodRightApperture = truncInt(previous.right.opening.opening);
}

void followActiveBlink(EyesData& w, const BlinkBands& bands, IrisTrackingMode mode) {
    const float NLU = LastNormalLeftMeanUp, NLD = LastNormalLeftMeanDown;
    const float NRU = LastNormalRightMeanUp, NRD = LastNormalRightMeanDown;
    const bool fallL = mode != TrackingRightOnly &&
                       (PrevLeftMeanUp - bands.leftUp > NLU / 40.0f ||
                        (lookingDownBlink && PrevLeftMeanDown - bands.leftDown > NLD / 40.0f));
    const bool fallR = mode != TrackingLeftOnly &&
                       (PrevRightMeanUp - bands.rightUp > NRU / 40.0f ||
                        (lookingDownBlink && PrevRightMeanDown - bands.rightDown > NRD / 40.0f));
    if (!fallL && !fallR && !fallMode) {
        ++BlinksCount;
        w.blinkState = 2;
    } else {
        fallMode = true;
        if (std::fabs(bands.leftUp - NLU) < NLU / 13.0f || std::fabs(bands.leftDown - NLD) < NLD / 13.0f ||
            mode == TrackingRightOnly)
            NormalStateLeft = true;
        if (std::fabs(bands.rightUp - NRU) < NRU / 13.0f || std::fabs(bands.rightDown - NRD) < NRD / 13.0f ||
            mode == TrackingLeftOnly)
            NormalStateRight = true;
        const bool both = NormalStateLeft && NormalStateRight;
        const bool one = NormalStateLeft || NormalStateRight;
        if (both || (one && BlinksCount > 5)) {
            ++countFromEndMode;
            if (both && BlinksCount > 5 && countFromEndMode < 3) {
                w.blinkActive = false;
                w.blinkPending = false;
                endBlinkSuspicion = false;
                BlinksCount = 0;
                w.blinkState = 3;
            } else {
                endBlinkSuspicion = true;
                w.blinkState = 2;
            }
        } else {
            ++BlinksCount;
            w.blinkState = 2;
        }
    }
    if (BlinksCount > 3 && PrevLeftMeanUp - bands.leftUp < -NLU / 40.0f &&
        PrevRightMeanUp - bands.rightUp < -NRU / 40.0f) {
        endBlinkSuspicion = true;
        w.blinkState = 2;
    }
    if (std::fabs(PrevLeftMeanUp - bands.leftUp) < NLU / 40.0f &&
        std::fabs(PrevRightMeanUp - bands.rightUp) < NRU / 40.0f)
        ++w.blinkCounter;
}

}  // namespace

void seedBlinkDetector(EyesData& working, const EyesData& previous, const BlinkBands& bands) {
    working.blinkState = 0;
    working.blinkFrames = 0;
    working.blinkCounter = 0;
    auto fill = [](unsigned char (&history)[3], float mean) { history[0] = history[1] = history[2] = toByte(mean); };
    fill(PrevThreeLeftUp, bands.leftUp);
    fill(PrevThreeLeftDown, bands.leftDown);
    fill(PrevThreeRightUp, bands.rightUp);
    fill(PrevThreeRightDown, bands.rightDown);
    LastNormalLeftMeanUp = bands.leftUp;
    LastNormalLeftMeanDown = bands.leftDown;
    LastNormalRightMeanUp = bands.rightUp;
    LastNormalRightMeanDown = bands.rightDown;
    goodLeftApperture = truncInt(previous.left.opening.opening);
    goodRightApperture = truncInt(previous.right.opening.opening);
    rememberBands(bands);
}

void followBlinkDetector(EyesData& working, const EyesData& previous, const BlinkBands& bands,
                         const BlinkBands& stillBands, float anchorMoveL, float anchorMoveR, IrisTrackingMode mode) {
    if (!working.blinkActive)
        lookForBlinkStart(working, previous, bands, stillBands, anchorMoveL, anchorMoveR, mode);
    else
        followActiveBlink(working, bands, mode);
    pushHistory(PrevThreeLeftUp, bands.leftUp);
    pushHistory(PrevThreeLeftDown, bands.leftDown);
    pushHistory(PrevThreeRightUp, bands.rightUp);
    pushHistory(PrevThreeRightDown, bands.rightDown);
    rememberBands(bands);
}

void confirmBlinkAfterValidation(EyesData& result, bool suspicionBefore) {
    if (suspicionBefore && !endBlinkSuspicion && result.blinkState != 0) result.blinkState = 3;
    if (result.blinkState == 3 && !(result.left.positionFound && result.right.positionFound)) {
        for (IrisData* eye : {&result.left, &result.right}) {
            eye->eyeLost = true;
            eye->positionFound = false;
            eye->fitAccepted = false;
        }
    }
}

void countBlinkFrames(EyesData& result) {
    if (result.blinkState == 0) {
        BlinksCountUnrestricted = 0;
        result.blinkCounter = 0;
    } else {
        ++BlinksCountUnrestricted;
        if (BlinksCountUnrestricted > 60) {
            BlinksCountUnrestricted = 0;
            result.blinkState = 4;
            result.blinkActive = false;
            result.blinkPending = false;
            endBlinkSuspicion = false;
        }
    }
    if (result.blinkState == 3 || result.blinkState == 4) {
        ++result.blinkCounter;
        result.blinkFrames = BlinksCountUnrestricted;
    }
}

// ===========================================================================
// Eye-pair validation
// ===========================================================================

namespace {

// Summary of the new pair against the previous one (step 0 of the validation).
struct PairChange {
    float toleranceL{};  // darkness tolerance of each eye
    float toleranceR{};
    float moveL{};       // iris moves
    float moveR{};
    float distance{};    // new eye distance D
    float angle{};       // new eye-line angle A, degrees
};

PairChange summarisePair(const EyesData& n, const EyesData& p) {
    PairChange c;
    auto tolerance = [](const IrisData& eye) {
        const int spread = std::max(0, static_cast<int>(eye.brightLevel) - static_cast<int>(eye.darkLevel));
        return std::max(6.0f, 1.1f * std::sqrt(static_cast<float>(spread)));
    };
    c.toleranceL = tolerance(p.left);
    c.toleranceR = tolerance(p.right);
    c.moveL = distance(p.left.irisCentre, n.left.irisCentre);
    c.moveR = distance(p.right.irisCentre, n.right.irisCentre);
    c.distance = distance(n.left.irisCentre, n.right.irisCentre);
    c.angle = eyeLineAngleDegrees(n.left.irisCentre, n.right.irisCentre, p.eyeLineAngle);
    return c;
}

// Step 1: gathers each eye's diameter over four good frames after a detection
// and, once both are known, applies them to the pair. Returns true when the
// previous pair was replaced by the calibrated result.
bool calibrateDiameters(const EyesData& n, EyesData& r, EyesData& p, const PairChange& c) {
    if (!NeedUpdate) return false;
    auto gather = [](const IrisData& eye, bool& need, int& count, float& mean) {
        if (!need) return;
        if (eye.irisDiameter > 0.0f && eye.opening.opening / eye.irisDiameter > 0.7f && eye.positionFound &&
            eye.extremeMoveDirection < 0) {
            ++count;
            mean += eye.measuredDiameter;
            if (count > 3) {
                mean /= 4.0f;
                need = false;
            }
        }
    };
    gather(n.left, NeedUpdateLeft, CountPerfectLeft, DiameterMeanLeft);
    gather(n.right, NeedUpdateRight, CountPerfectRight, DiameterMeanRight);
    if (NeedUpdateLeft || NeedUpdateRight) return false;
    // A calibration from an unusable eye or a collapsed pair would spread a
    // meaningless diameter and ratio over the rest of the track.
    if (!bothUsable(n) || !(c.distance > 0.0f)) return false;

    r.eyeDistance = c.distance;
    r.eyeLineAngle = c.angle;
    const float diameter = std::max(n.referenceIrisDiameter, std::max(DiameterMeanLeft, DiameterMeanRight));
    r.referenceIrisDiameter = diameter;
    r.left.irisDiameter = diameter;
    r.right.irisDiameter = diameter;
    ReliableEyesData = r;
    EyeDistanceDiameterR = c.distance / r.referenceIrisDiameter;
    EyeDistanceLeftDiameterR = c.distance / r.left.irisDiameter;
    EyeDistanceRightDiameterR = c.distance / r.right.irisDiameter;
    p = r;
    NeedUpdate = false;
    return true;
}

// Steps 4 and 5: the end of a suspected blink and a pending blink.
void judgeBlink(EyesData& r, const EyesData& p, const PairChange& c, float change, bool jump, float lim2) {
    const bool reopened =
        static_cast<float>(goodLeftApperture) - r.left.opening.currentOpening < r.left.irisDiameter / 12.0f &&
        static_cast<float>(goodRightApperture) - r.right.opening.currentOpening < r.right.irisDiameter / 12.0f;

    if (endBlinkSuspicion) {
        if (reopened && !jump) {
            r.blinkPending = false;
            endBlinkSuspicion = false;
        } else {
            r.blinkState = 2;
        }
        if ((!reopened || jump) && BlinksCount < 9) {
            ++BlinksCount;
        } else {
            r.blinkActive = false;
            r.blinkPending = false;
            endBlinkSuspicion = false;
            BlinksCount = 0;
        }
    }
    if (!r.blinkPending) return;

    const IrisData& rl = r.left;
    const IrisData& rr = r.right;
    const float dl = rl.irisDiameter;
    const float dr = rr.irisDiameter;
    auto dropped = [](const IrisData& now, const IrisData& before) {
        return before.opening.currentOpening - now.opening.currentOpening > now.irisDiameter / 12.0f &&
               now.opening.lidStrength > 0 && before.opening.lidStrength != 0;
    };
    const bool lidDrop = dropped(rl, p.left) || dropped(rr, p.right);
    const bool lidsDown = p.left.opening.lidStrength > 0 && p.right.opening.lidStrength > 0 &&
                          rl.opening.lidStrength > 0 && rr.opening.lidStrength > 0 &&
                          p.left.opening.currentOpening >= rl.opening.currentOpening &&
                          p.right.opening.currentOpening >= rr.opening.currentOpening &&
                          (rl.opening.lowerLidY > p.left.opening.lowerLidY ||
                           rr.opening.lowerLidY > p.right.opening.lowerLidY);
    const bool still = c.moveL < 0.07f * dl && c.moveR < 0.07f * dr;
    const bool lookingUp =
        ((r.referencePointLeft.y - rl.irisCentre.y > 0.25f * dl && r.referencePointRight.y - rr.irisCentre.y > 0.25f * dr &&
          (rl.opening.currentOpening >= 0.7f * dl || rr.opening.currentOpening >= 0.7f * dr)) ||
         (p.left.irisCentre.y > rl.irisCentre.y && p.right.irisCentre.y > rr.irisCentre.y)) &&
        !still && reopened;
    const KVPoint_<float> moveL = rl.irisCentre - p.left.irisCentre;
    const KVPoint_<float> moveR = rr.irisCentre - p.right.irisCentre;
    const float m = std::min(std::fabs(moveL.x), std::fabs(moveR.x));
    const bool sync = std::fabs(moveL.x - moveR.x) < 0.03f * r.referenceIrisDiameter * m &&
                      m > 0.1f * r.referenceIrisDiameter && p.left.fitFound && p.right.fitFound && reopened;
    const bool anyFound = rl.positionFound || rr.positionFound;
    const bool explained = (anyFound && still && reopened) || lookingUp || lidsDown || sync;

    if (explained && !lidDrop && !endBlinkSuspicion && !jump) {
        const int stateBefore = r.blinkState;
        r.blinkPending = false;
        r.blinkActive = false;
        r.blinkState = (BlinksCount > 3 || (still && stateBefore == 2)) ? 3 : 0;
        BlinksCount = 0;
        return;
    }
    const bool bothFound = rl.positionFound && rr.positionFound;
    const bool accept = bothFound || (anyFound && still) ||
                        (!jump && (lookingUp || (change < lim2 && BlinksCountUnrestricted > 5)));
    if (accept && endBlinkSuspicion) {
        if (lookingUp) r.blinkState = 0;
        r.blinkPending = false;
        r.blinkActive = false;
        BlinksCount = 0;
        endBlinkSuspicion = false;
        return;
    }
    if (BlinksCountUnrestricted > 30) {
        r.blinkPending = false;
        r.blinkActive = false;
        r.blinkState = 0;
    }
    for (IrisData* eye : {&r.left, &r.right}) {
        eye->eyeLost = true;
        eye->positionFound = false;
        eye->fitAccepted = false;
    }
}

// Step 6, the pair branch: the eye to blame for a jump of the pair.
void blameJump(EyesData& r, float change, const EyesData& p) {
    IrisData& l = r.left;
    IrisData& rt = r.right;
    if (r.opening.opening > 0.65f * r.referenceIrisDiameter && l.eyeClosed && rt.eyeClosed) {
        l.eyeLost = rt.eyeLost = true;
    } else if (r.badEyeState == 1) {
        l.eyeLost = true;
    } else if (r.badEyeState == 2) {
        rt.eyeLost = true;
    } else if (rt.eyeClosed && !l.eyeClosed) {
        rt.eyeLost = true;
    } else if (l.eyeClosed && !rt.eyeClosed) {
        l.eyeLost = true;
    } else if (l.positionFound && !rt.positionFound) {
        rt.eyeLost = true;
    } else if (rt.positionFound && !l.positionFound) {
        l.eyeLost = true;
    } else {
        for (IrisData* eye : {&l, &rt}) {
            if (!eye->fitAccepted)
                eye->eyeLost = true;
            else if (!eye->positionFound && change > p.referenceIrisDiameter / 3.0f)
                eye->eyeLost = true;
        }
    }
    if (!l.eyeLost && !rt.eyeLost) r.pairJump = true;
}

void judgePairJump(EyesData& r, const EyesData& n, const EyesData& p, float change, float angleChange, float lim) {
    if (_separateEyesSearch) {
        if (r.left.eyeClosed) r.left.eyeLost = true;
        if (r.right.eyeClosed) r.right.eyeLost = true;
        return;
    }
    const float unsync = static_cast<float>(UnSyncTrackNumber);
    auto extremeTest = [&]() {
        const float limExtreme = std::min(p.referenceIrisDiameter / 2.0f, unsync * p.referenceIrisDiameter / 9.0f);
        if (change > limExtreme || std::fabs(angleChange) > std::min(unsync, 15.0f)) {
            if (!r.left.fitAccepted) r.left.eyeLost = true;
            if (!r.right.fitAccepted) r.right.eyeLost = true;
        }
    };
    if (!r.pairFitted && ExternSearch) {
        extremeTest();
        if (r.left.fitAccepted && r.right.fitAccepted) r.pairFitted = true;
    } else if (UnSyncTrackNumber < 6) {
        if (change > lim || std::fabs(angleChange) > 2.2f) blameJump(r, change, p);
    } else {
        extremeTest();
    }
    if (n.eyeDistance < ReliableEyesData.eyeDistance / 2.0f) {
        if (!r.left.positionFound) r.left.eyeLost = true;
        if (!r.right.positionFound) r.right.eyeLost = true;
    }
    r.left.eyeClosed = false;
    r.right.eyeClosed = false;
    if (r.pairJump) {
        for (IrisData* eye : {&r.left, &r.right}) {
            eye->eyeClosed = true;
            eye->positionFound = false;
            eye->fitAccepted = false;
        }
    }
}

// Step 8: follows both eyes' openings when they changed alike, and the pair's
// opening record.
void smoothOpenings(EyesData& r, const EyesData& n, const EyesData& p) {
    if (p.left.opening.lidStrength > 0 && p.right.opening.lidStrength > 0 && n.left.opening.lidStrength > 0 &&
        n.right.opening.lidStrength > 0) {
        const int oL = truncInt(p.left.opening.opening - n.left.opening.currentOpening);
        const int oR = truncInt(p.right.opening.opening - n.right.opening.currentOpening);
        if (static_cast<float>(std::abs(oL - oR)) < std::max(1.0f, 0.05f * p.referenceIrisDiameter)) {
            if (oL != 0 && n.left.opening.currentOpening > 0.0f)
                r.left.opening.opening = n.left.opening.currentOpening;
            if (oR != 0 && n.right.opening.currentOpening > 0.0f)
                r.right.opening.opening = n.right.opening.currentOpening;
        }
    }
    const int eL = truncInt(std::fabs(p.opening.opening - n.left.opening.opening));
    const int eR = truncInt(std::fabs(p.opening.opening - n.right.opening.opening));
    EyeOpening pair = r.opening;
    if (static_cast<float>(eL) < 0.1f * p.left.irisDiameter && static_cast<float>(eR) < 0.1f * p.right.irisDiameter) {
        pair.opening = (n.left.opening.opening + n.right.opening.opening) / 2.0f;
        pair.lidStrength = (n.left.opening.lidStrength + n.right.opening.lidStrength) / 2;
    } else {
        pair = eL < eR ? p.left.opening : p.right.opening;
        if (std::fabs(pair.opening - p.opening.opening) > 0.07f * p.referenceIrisDiameter) pair = p.opening;
    }
    const float low = 0.4f * p.referenceIrisDiameter;
    const float high = 0.9f * p.referenceIrisDiameter;
    pair.opening = std::max(low, std::min(pair.opening, high));
    r.opening = pair;
}

}  // namespace

EyesData EyesValidator(EyesData current, EyesData previous) {
    const EyesData& n = current;
    EyesData& p = previous;
    EyesData r = current;

    // 0-1. Summary of the change; the diameter calibration after a detection.
    const PairChange c = summarisePair(n, p);
    calibrateDiameters(n, r, p, c);

    // 2-3. Geometry change and tolerances.
    const float angleChange = c.angle - p.eyeLineAngle;
    const float change = interEyeChange(c.distance, p.eyeDistance, angleChange);
    float lim = std::max(1.0f, p.referenceIrisDiameter / 5.0f);
    if (ExtremeMovement && n.left.extremeMoveDirection > 0) lim = std::max(1.0f, p.referenceIrisDiameter / 4.0f);
    if (r.left.eyeClosed || r.right.eyeClosed) lim = std::max(1.0f, p.referenceIrisDiameter / 6.0f);
    const float lim2 = std::max(1.0f, p.referenceIrisDiameter / 20.0f);
    const bool jump = !_separateEyesSearch && (change > lim || std::fabs(angleChange) > 2.2f);

    // 4-6. Blink, then jumps of the pair.
    judgeBlink(r, p, c, change, jump, lim2);
    judgePairJump(r, n, p, change, angleChange, lim);

    // 7. Codes.
    auto code = [](const IrisData& eye, const IrisData& before, const IrisData& now, float tolerance) {
        if (eye.eyeLost) return -1;
        if (std::fabs(before.meanDarkness - now.meanDarkness) > tolerance && !eye.fitAccepted) return -1;
        return 1;
    };
    r.left.validationCode = code(r.left, p.left, n.left, c.toleranceL);
    r.right.validationCode = code(r.right, p.right, n.right, c.toleranceR);
    LeftIrisGrade = r.left.eyeLost ? 1.0f : 0.0f;
    RightIrisGrade = r.right.eyeLost ? 1.0f : 0.0f;

    // 8. Openings of a kept pair.
    if (!r.left.eyeLost && !r.right.eyeLost && !r.pairJump) smoothOpenings(r, n, p);

    // 9. Offsets that grew too long.
    if (r.left.irisOffset.magnitude() > 0.4f * p.left.irisDiameter) r.left.irisOffset = KVPoint_<float>();
    if (r.right.irisOffset.magnitude() > 0.4f * p.right.irisDiameter) r.right.irisOffset = KVPoint_<float>();
    return r;
}
