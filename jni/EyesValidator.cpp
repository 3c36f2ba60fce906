// EyesValidator: the eye-pair validation. See EyesValidator.h.
#include "EyesValidator.h"

#include "EyeSearchGeometry.h"
#include "EyesSearchAids.h"
#include "IrisSearch.h"
#include "Settings.h"

#include <algorithm>
#include <cmath>

using eyesearch::bothUsable;
using eyesearch::distance;
using eyesearch::truncInt;
using eyesearch::usable;

namespace {

// Summary of the new pair against the previous one (step 0 of the validation).
struct PairChange {
    // The tolerance is taken from the previous eye: max(6, 1.1·√(bright − dark)). A spread of 100
    // gives 11, while a spread of 25 gives 5.5, which is raised to 6. Step 7 uses it to decide
    // whether a darkness change without an accepted fit voids the eye.
    float toleranceL{};  // darkness tolerance of each eye
    float toleranceR{};
    float moveL{};       // iris moves
    float moveR{};
    float distance{};    // new eye distance D
    float angle{};       // new eye-line angle A, degrees
};

// Tolerances come from the previous pair. Moves run from each previous centre to the new one.
// Distance and angle describe the new pair, and the previous eye-line angle is passed along to the
// angle helper.
PairChange summarisePair(const EyesData& n, const EyesData& p) {
    PairChange c;
    auto tolerance = [](const IrisData& eye) {
        // Clamping at 0 keeps the square root defined when darkLevel exceeds brightLevel.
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
    // Each eye gathers only while its own NeedUpdate flag is set. A frame counts only when the eye
    // is open by more than 0.7 of its diameter, its position was found and it made no extreme move
    // (extremeMoveDirection < 0). The positive-diameter test guards that division. On the fourth
    // counted frame the sum becomes a mean: 10, 11, 10 and 11 give 10.5.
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
    // If the usability check below fails, both per-eye flags stay cleared while NeedUpdate stays
    // set. Each later call therefore skips the gathering and retries this check with the stored
    // means.
    if (NeedUpdateLeft || NeedUpdateRight) return false;
    // A calibration from an unusable eye or a collapsed pair would spread a
    // meaningless diameter and ratio over the rest of the track.
    if (!bothUsable(n) || !(c.distance > 0.0f)) return false;

    r.eyeDistance = c.distance;
    r.eyeLineAngle = c.angle;
    // The calibrated diameter never falls below the new pair's reference diameter. Both eyes get
    // the same value, so the three distance ratios below are equal.
    const float diameter = std::max(n.referenceIrisDiameter, std::max(DiameterMeanLeft, DiameterMeanRight));
    r.referenceIrisDiameter = diameter;
    r.left.irisDiameter = diameter;
    r.right.irisDiameter = diameter;
    ReliableEyesData = r;
    EyeDistanceDiameterR = c.distance / r.referenceIrisDiameter;
    EyeDistanceLeftDiameterR = c.distance / r.left.irisDiameter;
    EyeDistanceRightDiameterR = c.distance / r.right.irisDiameter;
    // Replacing p makes the rest of the validation compare against the calibrated pair. The caller
    // ignores the return value.
    p = r;
    NeedUpdate = false;
    return true;
}

// Steps 4 and 5: the end of a suspected blink and a pending blink.
void judgeBlink(EyesData& r, const EyesData& p, const PairChange& c, float change, bool jump, float lim2) {
    // An eye counts as reopened when its current opening lies less than d/12 below its good
    // aperture, or above it. With d = 24 that is within 2 px.
    const bool reopened =
        static_cast<float>(goodLeftApperture) - r.left.opening.currentOpening < r.left.irisDiameter / 12.0f &&
        static_cast<float>(goodRightApperture) - r.right.opening.currentOpening < r.right.irisDiameter / 12.0f;

    // A reopened pair without a jump ends the suspicion. Otherwise blinkState becomes 2 and
    // BlinksCount grows. Once the count reaches 9, or the pair reopens, the whole blink is dropped
    // and the count reset.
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
    // A lid drop means the opening fell by more than d/12 since the previous frame while lids were
    // measured in both frames.
    auto dropped = [](const IrisData& now, const IrisData& before) {
        return before.opening.currentOpening - now.opening.currentOpening > now.irisDiameter / 12.0f &&
               now.opening.lidStrength > 0 && before.opening.lidStrength != 0;
    };
    const bool lidDrop = dropped(rl, p.left) || dropped(rr, p.right);
    // This requires lids in both frames for both eyes, neither opening growing, and at least one
    // lower lid moving down (a larger y).
    const bool lidsDown = p.left.opening.lidStrength > 0 && p.right.opening.lidStrength > 0 &&
                          rl.opening.lidStrength > 0 && rr.opening.lidStrength > 0 &&
                          p.left.opening.currentOpening >= rl.opening.currentOpening &&
                          p.right.opening.currentOpening >= rr.opening.currentOpening &&
                          (rl.opening.lowerLidY > p.left.opening.lowerLidY ||
                           rr.opening.lowerLidY > p.right.opening.lowerLidY);
    // Both irises moved less than 0.07 d, for example under 1.4 px at d = 20.
    const bool still = c.moveL < 0.07f * dl && c.moveR < 0.07f * dr;
    const bool lookingUp =
        ((r.referencePointLeft.y - rl.irisCentre.y > 0.25f * dl && r.referencePointRight.y - rr.irisCentre.y > 0.25f * dr &&
          (rl.opening.currentOpening >= 0.7f * dl || rr.opening.currentOpening >= 0.7f * dr)) ||
         (p.left.irisCentre.y > rl.irisCentre.y && p.right.irisCentre.y > rr.irisCentre.y)) &&
        !still && reopened;
    const KVPoint_<float> moveL = rl.irisCentre - p.left.irisCentre;
    const KVPoint_<float> moveR = rr.irisCentre - p.right.irisCentre;
    const float m = std::min(std::fabs(moveL.x), std::fabs(moveR.x));
    // The two horizontal moves must differ by less than 0.03·D·m, where m is the smaller move and
    // must exceed 0.1 D. With D = 20 and m = 3 the allowed difference is 1.8 px.
    const bool sync = std::fabs(moveL.x - moveR.x) < 0.03f * r.referenceIrisDiameter * m &&
                      m > 0.1f * r.referenceIrisDiameter && p.left.fitFound && p.right.fitFound && reopened;
    const bool anyFound = rl.positionFound || rr.positionFound;
    const bool explained = (anyFound && still && reopened) || lookingUp || lidsDown || sync;

    // The pending blink is explained by an ordinary movement, so it ends. The state becomes 3
    // after more than three counted blink frames, or when the eyes are still after state 2;
    // otherwise it becomes 0.
    if (explained && !lidDrop && !endBlinkSuspicion && !jump) {
        const int stateBefore = r.blinkState;
        r.blinkPending = false;
        r.blinkActive = false;
        r.blinkState = (BlinksCount > 3 || (still && stateBefore == 2)) ? 3 : 0;
        BlinksCount = 0;
        return;
    }
    const bool bothFound = rl.positionFound && rr.positionFound;
    // Acceptance ends the blink only while its end is suspected. blinkState is reset to 0 only
    // when the eyes look up.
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
    // After more than 30 unrestricted blink frames the blink is abandoned. The eyes are still
    // marked lost for this frame.
    if (BlinksCountUnrestricted > 30) {
        r.blinkPending = false;
        r.blinkActive = false;
        r.blinkState = 0;
    }
    // This is reached for a blink that is neither explained nor accepted. Both eyes are lost for
    // this frame, and the caller restores them from the previous frame.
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
    // Blame is tried in a fixed order: both eyes closed under a wide pair opening, then
    // badEyeState, then the one closed eye, then the one unfound eye. As a last resort, each eye
    // without an accepted fit is blamed, and so is each unfound eye when the change exceeds D/3.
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
    // A pair jump is recorded only when no eye took the blame.
    if (!l.eyeLost && !rt.eyeLost) r.pairJump = true;
}

void judgePairJump(EyesData& r, const EyesData& n, const EyesData& p, float change, float angleChange, float lim) {
    // In separate-eyes search the pair rules are skipped and only closed eyes become lost. The
    // return also skips the eyeClosed reset below.
    if (_separateEyesSearch) {
        if (r.left.eyeClosed) r.left.eyeLost = true;
        if (r.right.eyeClosed) r.right.eyeLost = true;
        return;
    }
    const float unsync = static_cast<float>(UnSyncTrackNumber);
    // The limits grow with the frames spent without accepted geometry: min(D/2, n·D/9) pixels and
    // min(n, 15) degrees. With D = 18 and n = 3 they are 6 px and 3°. With n = 0 any change at all
    // loses eyes without a fit.
    auto extremeTest = [&]() {
        const float limExtreme = std::min(p.referenceIrisDiameter / 2.0f, unsync * p.referenceIrisDiameter / 9.0f);
        if (change > limExtreme || std::fabs(angleChange) > std::min(unsync, 15.0f)) {
            if (!r.left.fitAccepted) r.left.eyeLost = true;
            if (!r.right.fitAccepted) r.right.eyeLost = true;
        }
    };
    // Until the first pair fit, the lenient test applies, and pairFitted is set once both fits are
    // accepted. Fewer than 6 unsynced frames use the strict lim and 2.2° and blame one eye. Longer
    // runs fall back to the lenient test.
    if (!r.pairFitted && ExternSearch) {
        extremeTest();
        if (r.left.fitAccepted && r.right.fitAccepted) r.pairFitted = true;
    } else if (UnSyncTrackNumber < 6) {
        if (change > lim || std::fabs(angleChange) > 2.2f) blameJump(r, change, p);
    } else {
        extremeTest();
    }
    // A new eye distance under half the reliable one means at least one iris sits on the wrong
    // spot, so each unfound eye is lost.
    if (n.eyeDistance < ReliableEyesData.eyeDistance / 2.0f) {
        if (!r.left.positionFound) r.left.eyeLost = true;
        if (!r.right.positionFound) r.right.eyeLost = true;
    }
    // This reset has to follow blameJump, which reads eyeClosed. After a pair jump both eyes are
    // marked closed, with no position and no fit.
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
    // This needs lids in both frames for both eyes. When the two eyes' truncated opening drops
    // differ by less than max(1, 0.05 D), each eye with a nonzero drop takes its current opening.
    // At D = 20 the drops must match within 1 px.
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
    // When both eyes lie within 0.1 d of the previous pair opening, the pair takes their mean.
    // Otherwise it takes the previous opening of the closer eye, or keeps the previous pair
    // opening if that eye differs from it by more than 0.07 D.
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
    // The result is clamped to [0.4 D, 0.9 D], which is 8 to 18 px at D = 20.
    const float low = 0.4f * p.referenceIrisDiameter;
    const float high = 0.9f * p.referenceIrisDiameter;
    pair.opening = std::max(low, std::min(pair.opening, high));
    r.opening = pair;
}

}  // namespace

// The steps run in order: summary, calibration, limits, blink, pair jump, codes, openings,
// offsets. Each step reads flags the earlier ones set on r.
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
    // The pair-jump limit is max(1, D/5). It becomes D/4 when the left eye made an extreme move,
    // and D/6 when either eye is closed, which overrides D/4. At D = 20 these are 4, 5 and 3.3 px.
    float lim = std::max(1.0f, p.referenceIrisDiameter / 5.0f);
    if (ExtremeMovement && n.left.extremeMoveDirection > 0) lim = std::max(1.0f, p.referenceIrisDiameter / 4.0f);
    if (r.left.eyeClosed || r.right.eyeClosed) lim = std::max(1.0f, p.referenceIrisDiameter / 6.0f);
    const float lim2 = std::max(1.0f, p.referenceIrisDiameter / 20.0f);
    // In separate-eyes search a pair can never jump.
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
    // The grade is 1 for a lost eye and 0 otherwise.
    LeftIrisGrade = r.left.eyeLost ? 1.0f : 0.0f;
    RightIrisGrade = r.right.eyeLost ? 1.0f : 0.0f;

    // 8. Openings of a kept pair.
    if (!r.left.eyeLost && !r.right.eyeLost && !r.pairJump) smoothOpenings(r, n, p);

    // 9. Offsets that grew too long.
    if (r.left.irisOffset.magnitude() > 0.4f * p.left.irisDiameter) r.left.irisOffset = KVPoint_<float>();
    if (r.right.irisOffset.magnitude() > 0.4f * p.right.irisDiameter) r.right.irisOffset = KVPoint_<float>();
    return r;
}
