// BlinkBands: the brightness blink detector. The mean brightness of a band
// above and a band below each eye decides when a blink starts, follows it and
// suspects its end; the eye-pair validation confirms or rejects that end.
//
// STATE
//   The detector's references and band histories live in the eye-search state
//   (EyesSearchAids.h); the blink block travels in the EyesData record.
//
// THREAD SAFETY
//   Frame thread only, inside the two-eye search step.
#pragma once

#include "global.h"

class Serializer;

// ===========================================================================
// Brightness blink detector
// ===========================================================================

// Mean brightness of the band above (Up) and below (Down) each eye.
struct BlinkBands {
    float leftUp{};
    float leftDown{};
    float rightUp{};
    float rightDown{};
};

// The four band rectangles: 2.4 diameters wide from each inner-corner anchor
// outwards, 0.4 diameter high, the upper band above the lower one, placed by
// the left eye's strip factor y. Order: left up, left down, right up, right down.
struct BlinkBandRects {
    KVRect_<int> leftUp;
    KVRect_<int> leftDown;
    KVRect_<int> rightUp;
    KVRect_<int> rightDown;
};
BlinkBandRects blinkBandRects(KVPoint_<float> leftAnchor, KVPoint_<float> rightAnchor,
                              float stripFactorY, float dL, float dR);

// Measures the four bands (every max(1, (int)(dL / 15)) pixels).
BlinkBands measureBlinkBands(const Serializer& store, const BlinkBandRects& rects, float dL);

// At detection: the blink state of `working` returns to 0 and the detector's
// references and histories restart from the current bands.
void seedBlinkDetector(EyesData& working, const EyesData& previous, const BlinkBands& bands);

// While tracking: looks for a blink start (when none is active) or follows
// the active blink, updating the blink block of `working` and the detector's
// state. anchorMoveL / anchorMoveR: how far each anchor moved vertically in
// this call (pixels, >= 0).
void followBlinkDetector(EyesData& working, const EyesData& previous, const BlinkBands& bands,
                         const BlinkBands& stillBands, float anchorMoveL, float anchorMoveR, IrisTrackingMode mode);

// After the validation: a suspicion the validator cleared becomes an ended
// blink (state 3), and an ended blink without two perfect fits loses both
// eyes. suspicionBefore: the end suspicion as it stood before the validation.
void confirmBlinkAfterValidation(EyesData& result, bool suspicionBefore);

// After the per-eye outcome: counts the frames of the blink; more than 60
// frames above state 0 report state 4 (closed too long).
void countBlinkFrames(EyesData& result);
