// BlinkBands: the brightness blink detector. See BlinkBands.h.
#include "BlinkBands.h"

#include "EyeSearchGeometry.h"
#include "EyesSearchAids.h"
#include "Serializer.h"
#include "Settings.h"

#include <algorithm>
#include <cmath>

using eyesearch::bothUsable;
using eyesearch::distance;
using eyesearch::truncInt;
using eyesearch::usable;

// With k = stripFactorY - 0.7, the upper band spans from (k + 0.4) to k diameters above its anchor
// and the lower band from k down to k - 0.4, so the two bands touch. Left bands extend 2.4 dL
// leftwards from a, right bands 2.4 dR rightwards from b. Example: stripFactorY 1.5 and dL 20 give
// k 0.8, leftUp at y = a.y - 24 and leftDown at y = a.y - 16, each 8 high and 48 wide.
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
    // The sampling step grows with the left iris diameter: dL 40 gives 2.67, truncated to 2, and
    // anything under 30 gives 1. All four bands use the left eye's step.
    const int step = truncInt(std::max(1.0f, dL / 15.0f));
    BlinkBands bands;
    store.CalcFromData(rects.leftUp, bands.leftUp, step);
    store.CalcFromData(rects.leftDown, bands.leftDown, step);
    store.CalcFromData(rects.rightUp, bands.rightUp, step);
    store.CalcFromData(rects.rightDown, bands.rightDown, step);
    return bands;
}

namespace {

// Only the low 8 bits of the truncated mean are kept, so 300 would be stored as 44.
unsigned char toByte(float mean) { return static_cast<unsigned char>(truncInt(mean) & 255); }

// Slot 2 holds the newest frame and slot 0 the oldest of three.
void pushHistory(unsigned char (&history)[3], float mean) {
    history[0] = history[1];
    history[1] = history[2];
    history[2] = toByte(mean);
}

// These are the "before" values the next call compares against.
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
    // The difference is clamped at 0, so a dark level above the bright one gives spread 0 rather
    // than NaN; bright 120 and dark 20 give 10.
    return std::sqrt(static_cast<float>(std::max(0, static_cast<int>(eye.brightLevel) - static_cast<int>(eye.darkLevel))));
}

// A start needs both eyes. An eye passes when it is untracked, when its upper band rose by more
// than its spread, or when its lower band rose by more than 0.7 of the spread while its anchor
// moved less than a fifth of the diameter. Example: spread 10 and dL 20 pass an upper rise of 12;
// a lower rise of 8 passes only if the anchor moved under 4 pixels.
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
    // With no start, nothing but the state changes; the caller still pushes this frame into the
    // histories.
    if (!(startL && startR)) {
        w.blinkState = 0;
        return;
    }
    // A raw lower-band rise beyond the spread on a tracked eye lets followActiveBlink count falls
    // in the lower bands as well as the upper ones.
    lookingDownBlink = (mode != TrackingRightOnly && bands.leftDown - PrevLeftMeanDown > sL) ||
                       (mode != TrackingLeftOnly && bands.rightDown - PrevRightMeanDown > sR);
    ++BlinksCount;
    // A new blink starts at state 1; when one is already pending, it is only reactivated and its
    // state is left as it was.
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
    // The references average the two older history bytes and leave out the most recent stored
    // frame. For example, bytes 101 and 104 give 102 by integer division.
    LastNormalLeftMeanUp = referenceOf(PrevThreeLeftUp);
    LastNormalLeftMeanDown = referenceOf(PrevThreeLeftDown);
    LastNormalRightMeanUp = referenceOf(PrevThreeRightUp);
    LastNormalRightMeanDown = referenceOf(PrevThreeRightDown);
    goodLeftApperture = truncInt(previous.left.opening.opening);
    goodRightApperture = truncInt(previous.right.opening.opening);
}

// Thresholds scale with the references: a reference of 120 makes a fall anything over 3, and
// "normal" anything within about 9.2.
void followActiveBlink(EyesData& w, const BlinkBands& bands, IrisTrackingMode mode) {
    const float NLU = LastNormalLeftMeanUp, NLD = LastNormalLeftMeanDown;
    const float NRU = LastNormalRightMeanUp, NRD = LastNormalRightMeanDown;
    const bool fallL = mode != TrackingRightOnly &&
                       (PrevLeftMeanUp - bands.leftUp > NLU / 40.0f ||
                        (lookingDownBlink && PrevLeftMeanDown - bands.leftDown > NLD / 40.0f));
    const bool fallR = mode != TrackingLeftOnly &&
                       (PrevRightMeanUp - bands.rightUp > NRU / 40.0f ||
                        (lookingDownBlink && PrevRightMeanDown - bands.rightDown > NRD / 40.0f));
    // fallMode latches until lookForBlinkStart clears it, so later frames without a fall still go
    // through the end checks.
    if (!fallL && !fallR && !fallMode) {
        ++BlinksCount;
        w.blinkState = 2;
    } else {
        fallMode = true;
        // NormalState flags latch as well; only a new start clears them.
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
            // Only the first two qualifying frames can end the blink outright, and only with both
            // eyes normal after more than 5 frames; other cases raise the end suspicion for the
            // validator instead.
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
    // This cannot undo a state-3 end from this call, because that end zeroed BlinksCount.
    if (BlinksCount > 3 && PrevLeftMeanUp - bands.leftUp < -NLU / 40.0f &&
        PrevRightMeanUp - bands.rightUp < -NRU / 40.0f) {
        endBlinkSuspicion = true;
        w.blinkState = 2;
    }
    // Frames where both upper bands stay within 1/40 of the previous value add to blinkCounter.
    if (std::fabs(PrevLeftMeanUp - bands.leftUp) < NLU / 40.0f &&
        std::fabs(PrevRightMeanUp - bands.rightUp) < NRU / 40.0f)
        ++w.blinkCounter;
}

}  // namespace

void seedBlinkDetector(EyesData& working, const EyesData& previous, const BlinkBands& bands) {
    working.blinkState = 0;
    working.blinkFrames = 0;
    working.blinkCounter = 0;
    // Filling all three bytes makes referenceOf return the current band until new frames arrive.
    // blinkActive and blinkPending are left as they were.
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
    // Histories and "before" values are updated only after the decision, so both branches compare
    // this frame with the previous one.
    pushHistory(PrevThreeLeftUp, bands.leftUp);
    pushHistory(PrevThreeLeftDown, bands.leftDown);
    pushHistory(PrevThreeRightUp, bands.rightUp);
    pushHistory(PrevThreeRightDown, bands.rightDown);
    rememberBands(bands);
}

void confirmBlinkAfterValidation(EyesData& result, bool suspicionBefore) {
    // A suspicion that was present before validation and cleared by it turns any running blink
    // into an ended one.
    if (suspicionBefore && !endBlinkSuspicion && result.blinkState != 0) result.blinkState = 3;
    // Both eyes are marked lost, even the one whose position was found.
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
        // The 61st consecutive frame above state 0 forces state 4 and clears the blink flags.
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
        // For example, an end on the 12th frame above 0 reports 12.
        result.blinkFrames = BlinksCountUnrestricted;
    }
}
