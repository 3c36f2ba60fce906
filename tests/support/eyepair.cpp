/*
 * Builds the inputs the two-eye search step is tested with: process-wide camera Settings, strips
 * around two iris positions, and eye pairs whose fields are either fixed (eyeAt, pairAt) or
 * measured in a grey frame (pairFromIrises). pairFromIrises starts from pairAt, overwrites levels,
 * contrasts, lids and corners, and calls anchorToStrips last, because that step reads the
 * frame-space centres and lower lids just set.
 */
#include "eyepair.h"

#include "EyesSearchStep.h"
#include "IrisSearch.h"
#include "Serializer.h"
#include "Settings.h"

#include <opencv2/imgproc.hpp>

namespace kvtest {

// Settings are statics, so these values stay in force for every later test until changed; only the
// frame size comes from `size`.
void useCamera(cv::Size size) {
    KVDimensions dims;
    dims.device = KVSize_<int>(375, 667);
    dims.frame = KVSize_<int>(size.width, size.height);
    dims.display = KVSize_<int>(375, 667);
    Settings::setInitialSettings(dims, KVPoint_<float>(0.5f, -0.8f), KVPoint_<float>(1.0f, 0.75f));
    Settings::irisDiameterCm = 1.25f;
    Settings::eyeBallRadiusCm = 1.27f;
    Settings::distanceBetweenEyesCm = 6.5f;
}

KVPoint_<float> toPoint(cv::Point2d p) { return KVPoint_<float>(static_cast<float>(p.x), static_cast<float>(p.y)); }

// The left strip spans left.x - 2s to left.x + 3s and the right one right.x - 3s to right.x + 2s,
// each centred vertically on its iris; s = 20 and a left iris at (100, 200) give the rect (60,
// 170, 100, 60).
Strips stripsAround(KVPoint_<float> left, KVPoint_<float> right, int s) {
    const int w = 5 * s;
    const int h = 3 * s;
    Strips st;
    st.left = KVRect_<int>(static_cast<int>(left.x) - 2 * s, static_cast<int>(left.y) - h / 2, w, h);
    st.right = KVRect_<int>(static_cast<int>(right.x) - 3 * s, static_cast<int>(right.y) - h / 2, w, h);
    return st;
}

void anchorToStrips(EyesData& eyes, const Strips& strips) {
    // Positions use the point-minus-rect operator, the lower lid only strip.y; previousCentre
    // stays in frame coordinates.
    auto anchor = [](IrisData& eye, KVRect_<int> strip) {
        eye.eyePointInStrip = eye.eyePoint - strip;
        eye.irisCentreInStrip = eye.irisCentre - strip;
        eye.previousCentre = eye.irisCentre;
        eye.opening.lowerLidYInStrip = eye.opening.lowerLidY - static_cast<float>(strip.y);
    };
    anchor(eyes.left, strips.left);
    anchor(eyes.right, strips.right);
}

IrisData eyeAt(KVPoint_<float> centre, float d, bool left) {
    IrisData eye;
    eye.isLeftEye = left;
    eye.eyePoint = eye.irisCentre = eye.previousCentre = centre;
    eye.irisDiameter = eye.measuredDiameter = d;
    eye.fitAccepted = eye.positionFound = eye.fitFound = true;
    eye.darkLevel = 30;
    eye.brightLevel = 130;
    eye.meanDarkness = 60.0f;
    eye.extremeMoveDirection = -1;
    eye.validationCode = 1;
    eye.opening.opening = 0.7f * d;
    return eye;
}

EyesData pairAt(KVPoint_<float> left, KVPoint_<float> right, float d) {
    EyesData e;
    e.left = eyeAt(left, d, true);
    e.right = eyeAt(right, d, false);
    e.referenceIrisDiameter = d;
    e.eyeDistance = (left - right).magnitude();
    e.eyeLineAngle = eyeLineAngleDegrees(left, right, 0.0f);
    e.pairFitted = true;
    e.opening.opening = 0.7f * d;
    return e;
}

EyesData pairFromIrises(Serializer* store, const cv::Mat& grey, KVPoint_<float> left, KVPoint_<float> right, float d,
                        Strips& strips) {
    // Rounds d to the nearest pixel: 12.4 gives 12, 12.5 gives 13.
    const int s = static_cast<int>(d + 0.5f);
    strips = stripsAround(left, right, s);
    EyesData e = pairAt(left, right, d);
    for (IrisData* eye : {&e.left, &e.right}) {
        const int half = static_cast<int>(d / 2);
        const KVRect_<int> window(static_cast<int>(eye->irisCentre.x) - half, static_cast<int>(eye->irisCentre.y) - half,
                                  static_cast<int>(d), static_cast<int>(d));
        // Levels come from a d x d square centred on the iris; the edge contrasts are a quarter of
        // their range, so 30 and 130 give 25.
        const auto levels = CalcValuesRange(grey, window);
        eye->darkLevel = levels.first;
        eye->brightLevel = levels.second;
        eye->edgeContrast = eye->edgeContrastLeft = eye->edgeContrastRight =
            static_cast<float>(eye->brightLevel - eye->darkLevel) / 4.0f;
        eye->ellipse.centre = eye->irisCentre;
        eye->ellipse.axes = KVPoint_<float>(d / 2.0f, d / 2.0f);
        // A 0.6 d opening, lids 0.3 d either side of the centre, replaces eyeAt's 0.7 d.
        eye->opening.opening = 0.6f * d;
        eye->opening.upperLidY = eye->irisCentre.y - 0.3f * d;
        eye->opening.lowerLidY = eye->irisCentre.y + 0.3f * d;
        UpdateMeanDarkest(store, *eye, d, static_cast<int>(eye->opening.opening), true);
        SetIrisStripValuesTemplate(store, eye->irisCentre, *eye, static_cast<int>(d));
    }
    const KVPoint_<float> cornerShift(1.22f * static_cast<float>(s), 0.0f);
    e.innerCornerLeft = (left + cornerShift) - strips.left;
    e.innerCornerRight = (right - cornerShift) - strips.right;
    // The left corner is then measured from its strip's right edge: s = 20, iris x = 100, strip at
    // x = 60 and 100 wide give 100 + 24.4 - 60 - 100 = -35.6.
    e.innerCornerLeft.x -= static_cast<float>(strips.left.width);
    e.stripFactorsLeft = KVRect_<float>(2.6f, 0.8f, 2.6f, 1.8f);
    e.stripFactorsRight = KVRect_<float>(2.6f, 0.8f, 2.6f, 1.8f);
    e.eyeOffsetLeft = KVPoint_<float>(1.22f * s / d, 0.0f);
    e.eyeOffsetRight = KVPoint_<float>(-1.22f * s / d, 0.0f);
    e.opening = e.left.opening;
    // Sets the shared DetectedDiameter to this pair's diameter.
    DetectedDiameter = d;
    anchorToStrips(e, strips);
    return e;
}

KVRect_<int> followStrip(const cv::Mat& before, const cv::Mat& now, KVRect_<int> strip) {
    const int reach = 8;
    const cv::Rect frame(0, 0, now.cols, now.rows);
    const cv::Rect content = cv::Rect(strip.x, strip.y, strip.width, strip.height) & frame;
    const cv::Rect area =
        cv::Rect(content.x - reach, content.y - reach, content.width + 2 * reach, content.height + 2 * reach) & frame;
    // Returns the strip unmoved when its visible part is under 4 pixels on a side or the search
    // area cannot hold it.
    if (content.width < 4 || content.height < 4 || area.width < content.width || area.height < content.height)
        return strip;
    cv::Mat score;
    // With squared differences the best match is the minimum, at the content's new top-left in the
    // area: content at x = 50, area at x = 42 and best.x = 11 move the strip by 3.
    cv::matchTemplate(now(area), before(content), score, cv::TM_SQDIFF);
    cv::Point best;
    cv::minMaxLoc(score, nullptr, nullptr, &best, nullptr);
    strip.x += area.x + best.x - content.x;
    strip.y += area.y + best.y - content.y;
    return strip;
}

std::vector<IrisReference> referencesOf(const std::string& source) {
    std::vector<IrisReference> out;
    for (const auto& r : loadIrisReferences())
        if (r.source == source && r.usable()) out.push_back(r);
    return out;
}

}  // namespace kvtest
