// IrisSearchDetect: the detection-time iris search.
#include "IrisSearchDetect.h"

#include "EyesSearchAids.h"
#include "EyesSearchStep.h"
#include "IrisSearch.h"
#include "IrisSearchAccurate.h"
#include "Settings.h"

#include <cmath>

namespace {

// Largest eye-line tilt, in degrees, that a detected pair may have.
constexpr float kMaxEyeLineAngle = 11.0f;
// Tilts from here on (up to 360) count as level again: the angle is within
// +-90, so this bound never acts; it is part of the rule as stated.
constexpr float kWrappedEyeLineAngle = 350.0f;
// Allowed distance of the eye-distance / diameter ratio from the body ratio.
constexpr float kRatioTolerance = 1.5f;
// A fit value above this makes the asymmetry test count.
constexpr float kPoorFit = 3.0f;

float distance(KVPoint_<float> a, KVPoint_<float> b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Runs the accurate search of one eye and records its outcome in the record.
int searchOneEye(Serializer* store, KVRect_<int>& rect, int D0, IrisData& eye, float& fit, float variance,
                 Blinker* blinker, std::vector<cv::Point_<float>>* edges) {
    const int res = getAccurateEyePos(store, rect, D0, eye, fit, variance, AccurateIris, blinker, edges);
    if (res == 1) {
        eye.fitAccepted = true;
        eye.positionFound = true;
        return 1;
    }
    eye.eyePoint.x = -1.0f;
    eye.eyeLost = true;
    return -1;
}

void dropEye(IrisData& eye, int& res) {
    res = -1;
    eye.eyePoint.x = -1.0f;
}

void chooseEye(EyesData& eyes, bool left) {
    const IrisData& chosen = left ? eyes.left : eyes.right;
    eyes.chosenSide = left ? 1 : 2;
    eyes.referenceIrisDiameter = chosen.irisDiameter;
    eyes.opening = chosen.opening;
}

// Stores a ratio only when its divisor can give a number.
void setRatio(float& target, float eyeDistance, float diameter) {
    if (diameter > 0.0f) target = eyeDistance / diameter;
}

// The final pair verdict shared by the first judgement and the re-test.
bool pairAccepted(const EyesData& eyes, float ratio, bool leftMissing, bool rightMissing, bool asymmetric) {
    return eyeLineLevel(eyes.eyeLineAngle) && eyeRatioPlausible(ratio) && !leftMissing && !rightMissing &&
           !asymmetric;
}

}  // namespace

EyesData detectionStartRecord(int D0) {
    EyesData e{};
    e.left.isLeftEye = true;
    e.right.isLeftEye = false;
    e.left.opening.opening = static_cast<float>(D0 * 0.5);
    e.right.opening.opening = static_cast<float>(D0 * 0.5);
    e.stripFactorsLeft = KVRect_<float>(0.0f, 0.0f, 1.0f, 1.0f);
    e.stripFactorsRight = KVRect_<float>(0.0f, 0.0f, 1.0f, 1.0f);
    e.pairFitted = true;
    e.left.irisDiameter = static_cast<float>(D0);
    e.right.irisDiameter = static_cast<float>(D0);
    return e;
}

void reconcileDiameters(EyesData& eyes, EyeSearchOutcome& outcome, int D0) {
    IrisData& L = eyes.left;
    IrisData& R = eyes.right;
    const float dL = L.irisDiameter;
    const float dR = R.irisDiameter;
    const float d0 = static_cast<float>(D0);
    if (outcome.resL == 1 && outcome.resR == 1) {
        const bool poorFits = outcome.fitL >= 2.0f && outcome.fitR >= 2.0f;
        const bool narrowEye = L.opening.opening / d0 <= 0.5f || R.opening.opening / d0 <= 0.5f;
        bool chooseLeft;
        if (poorFits || narrowEye) {
            // The diameter closer to the expected one wins; a tie goes right.
            chooseLeft = !(std::fabs(dR - d0) <= std::fabs(dL - d0));
            const float chosen = chooseLeft ? dL : dR;
            if (std::fabs(dL - dR) > 0.2f * chosen) {
                if (chooseLeft) dropEye(R, outcome.resR);
                else dropEye(L, outcome.resL);
            }
        } else if (outcome.fitR > outcome.fitL) {
            chooseLeft = true;
            if (outcome.fitR > 2.5f && std::fabs(dL - dR) > 0.1f * dL) dropEye(R, outcome.resR);
        } else {
            chooseLeft = false;
            if (outcome.fitL > 2.5f && std::fabs(dL - dR) > 0.1f * dR) dropEye(L, outcome.resL);
        }
        if (chooseLeft) R.irisDiameter = dL;
        else L.irisDiameter = dR;
        chooseEye(eyes, chooseLeft);
    } else if (outcome.resR == 1) {
        L.irisDiameter = dR;
        chooseEye(eyes, false);
    } else if (outcome.resL == 1) {
        R.irisDiameter = dL;
        chooseEye(eyes, true);
    }
}

void measurePairGeometry(EyesData& eyes, float& ratio) {
    const KVPoint_<float> l = eyes.left.irisCentre;
    const KVPoint_<float> r = eyes.right.irisCentre;
    const float dx = l.x - r.x;
    const float dy = l.y - r.y;
    eyes.eyeDistance = std::sqrt(dx * dx + dy * dy);
    setRatio(ratio, eyes.eyeDistance, eyes.referenceIrisDiameter);
    setRatio(EyeDistanceLeftDiameterR, eyes.eyeDistance, eyes.left.irisDiameter);
    setRatio(EyeDistanceRightDiameterR, eyes.eyeDistance, eyes.right.irisDiameter);
    eyes.eyeLineAngle = eyeLineAngleDegrees(l, r, eyes.eyeLineAngle);
}

GapPoint gapPointOnEyeLine(KVRect_<int> leftRect, KVRect_<int> rightRect, KVPoint_<float> leftCentre,
                           KVPoint_<float> rightCentre) {
    GapPoint g;
    const long long sx = static_cast<long long>(leftRect.x) + leftRect.width + rightRect.x;
    const long long sy = static_cast<long long>(leftRect.y) + rightRect.y;
    g.M = KVPoint_<float>(static_cast<float>(sx / 2.0), static_cast<float>(sy / 2.0));
    const float dx = leftCentre.x - rightCentre.x;
    const float k = (leftCentre.y - rightCentre.y) / dx;
    g.k = (dx != 0.0f && std::isfinite(k)) ? k : 0.0f;
    g.M = moveOntoEyeLine(g.M, g.k, leftCentre);
    return g;
}

KVPoint_<float> moveOntoEyeLine(KVPoint_<float> M, float k, KVPoint_<float> leftCentre) {
    M.y = k * (M.x - leftCentre.x) + leftCentre.y;
    return M;
}

float pairAsymmetry(KVPoint_<float> M, KVPoint_<float> leftCentre, KVPoint_<float> rightCentre) {
    return std::fabs(distance(M, leftCentre) - distance(rightCentre, M));
}

bool asymmetryExceeds(float asymmetry, int limit) {
    // Compared as reals: a huge asymmetry is never converted to an int.
    return std::floor(static_cast<double>(asymmetry)) > static_cast<double>(limit / 3);
}

bool eyeRatioPlausible(float ratio) {
    const float r0 = Settings::distanceBetweenEyesCm / Settings::irisDiameterCm;
    return !(ratio > r0 + kRatioTolerance) && !(ratio < r0 - kRatioTolerance) && !std::isnan(ratio);
}

bool eyeLineLevel(float angleDegrees) {
    const float a = std::fabs(angleDegrees);
    return !(a > kMaxEyeLineAngle && a < kWrappedEyeLineAngle);
}

EyesData fallbackSeedPair(const EyesData& eyes, int D, KVRect_<int> leftRect, KVRect_<int> rightRect) {
    const IrisData& model = eyes.left.eyePoint.x > 0.0f ? eyes.left : eyes.right;
    EyesData t{};
    t.left = model;
    t.right = model;
    t.left.isLeftEye = true;
    t.right.isLeftEye = false;
    for (IrisData* eye : {&t.left, &t.right}) {
        eye->meanDarkness = eye->templateScore;
        eye->irisDiameter = static_cast<float>(D);
        eye->opening.detectOpening = static_cast<int>(std::floor(D * 5.0 / 10.0));
        eye->fitAccepted = false;
        eye->positionFound = false;
        eye->eyeLost = true;
    }
    t.referenceIrisDiameter = static_cast<float>(D);
    t.eyeLineAngle = 0.0f;
    t.pairFitted = true;
    t.darkLevelLeft = model.darkLevel;
    t.brightLevelLeft = model.brightLevel;
    t.darkLevelRight = model.darkLevel;
    t.brightLevelRight = model.brightLevel;
    const float d = static_cast<float>(D);
    t.stripFactorsLeft = KVRect_<float>(leftRect.width / d, 0.0f, leftRect.width / d, leftRect.height / d);
    t.stripFactorsRight = KVRect_<float>(rightRect.width / d, 0.0f, rightRect.width / d, rightRect.height / d);
    return t;
}

IrisTrackingMode fallbackMode(bool useLeft, bool useRight) {
    if (!useRight) return TrackingLeftOnly;
    if (!useLeft) return TrackingRightOnly;
    return TrackingBothPaired;
}

EyesData DetailedIrisesSearch(Serializer* store, KVRect_<int> leftRect, KVRect_<int> rightRect, int D0,
                              float& ratio, bool& found, float variance, Blinker* blinker) {
    found = false;
    EyesData E = detectionStartRecord(D0);
    if (store == nullptr || D0 <= 0) {
        for (IrisData* eye : {&E.left, &E.right}) {
            eye->eyePoint.x = -1.0f;
            eye->eyeLost = true;
        }
        return E;
    }
    const bool useL = leftRect.x != -1;
    const bool useR = rightRect.x != -1;

    // Per-eye search; each rectangle may come back widened.
    EyeSearchOutcome out;
    if (useL) out.resL = searchOneEye(store, leftRect, D0, E.left, out.fitL, variance, blinker, &ISLeftEdgePoints);
    if (useR)
        out.resR = searchOneEye(store, rightRect, D0, E.right, out.fitR, variance, blinker, &ISRightEdgePoints);

    reconcileDiameters(E, out, D0);
    reportNeedUpdate(E.opening.opening / static_cast<float>(D0) < 0.6f);
    if (out.resL != -1 && out.resR != -1) measurePairGeometry(E, ratio);

    // Symmetry about the gap; it needs both eyes searched (a failed eye fails
    // the pair on its own).
    const GapPoint gap = gapPointOnEyeLine(leftRect, rightRect, E.left.irisCentre, E.right.irisCentre);
    const bool poorFit = out.fitL > kPoorFit || out.fitR > kPoorFit;
    const bool asymmetric = useL && useR && poorFit &&
                            asymmetryExceeds(pairAsymmetry(gap.M, E.left.irisCentre, E.right.irisCentre), D0);
    found = pairAccepted(E, ratio, useL && out.resL == -1, useR && out.resR == -1, asymmetric);

    const int D = static_cast<int>(E.referenceIrisDiameter);
    if (found || D == 0) return E;

    // Fallback: one run of the two-eye step in detect mode from the better eye.
    DetectedDiameter = static_cast<float>(D);
    const EyesData seed = fallbackSeedPair(E, D, leftRect, rightRect);
    E = BuildSearchValidateEyes(store, leftRect, rightRect, seed, false, true, fallbackMode(useL, useR));
    for (IrisData* eye : {&E.left, &E.right})
        if (eye->irisCentre.x < 0.0f) eye->irisCentre = eye->eyePoint;
    // A step that measured no eye distance gives no ratio: the pair fails
    // without storing a ratio of 0, which later detections and the tracking
    // diameter window would read (and divide by).
    const bool distanceMeasured = E.eyeDistance > 0.0f && E.referenceIrisDiameter > 0.0f;
    if (distanceMeasured) {
        setRatio(ratio, E.eyeDistance, E.referenceIrisDiameter);
        setRatio(EyeDistanceLeftDiameterR, E.eyeDistance, E.referenceIrisDiameter);
        setRatio(EyeDistanceRightDiameterR, E.eyeDistance, E.referenceIrisDiameter);
    }

    const KVPoint_<float> M = moveOntoEyeLine(gap.M, gap.k, E.left.irisCentre);
    const bool asymmetricAgain =
        useL && useR && asymmetryExceeds(pairAsymmetry(M, E.left.irisCentre, E.right.irisCentre), D);
    found = distanceMeasured &&
            pairAccepted(E, ratio, useL && E.left.eyeLost, useR && E.right.eyeLost, asymmetricAgain);
    if (!found) E.left.eyePoint.x = -1.0f;
    return E;
}
