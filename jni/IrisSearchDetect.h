// IrisSearchDetect: the iris search that runs once per detection attempt,
// inside the two eye rectangles that detection has placed.
//
// WHAT THIS MODULE REPRESENTS
//   DetailedIrisesSearch locates both irises with the accurate eye position
//   search, reconciles the two diameters into one reference diameter, measures
//   the eye distance and the eye-line angle, and judges the pair: the ratio of
//   eye distance to iris diameter must match the body measures in Settings,
//   the eye line must be nearly level and, when a fit is poor, the irises must
//   sit symmetrically about the gap between the rectangles. A failed pair with
//   a known diameter gets one more chance: the two-eye search step runs once
//   in detect mode on a pair built from the better eye, and the outcome is
//   judged again. The named steps below are the stages of that search, each
//   testable with plain numbers.
//
// STATE
//   None of its own. It writes the iris search's process-wide ratios
//   (EyeDistanceDiameterR through the `ratio` argument, EyeDistanceLeftDiameterR,
//   EyeDistanceRightDiameterR), DetectedDiameter on the fallback path, the
//   diameter-calibration request (reportNeedUpdate), the two template edge
//   lists through the accurate searches, and the eye-search state that the
//   two-eye step updates on the fallback path.
//
// THREAD SAFETY
//   Frame thread only, inside a processing call (detection). Not re-entrant.
//
// UNITS AND FAILURES
//   Frame pixels of the oriented frame; angles in degrees. Failure is the
//   found flag false with the partial pair; an eye whose search failed has
//   eyePoint.x = -1. Nothing throws; no non-number is stored.
#pragma once

#include "global.h"

class Blinker;
class Serializer;

// Locates and judges both irises of one detection attempt.
//   store: the frame store holding the current frame.
//   leftRect, rightRect: the eye rectangles (frame pixels); x = -1 marks an
//       eye that is not searched (the one a one-eye tracking mode leaves out).
//   D0: the expected iris diameter in pixels (> 0).
//   ratio: receives eye distance / reference diameter (the caller passes
//       EyeDistanceDiameterR); kept when the distance is not measured, and
//       read by the verdict.
//   found: receives whether the pair was accepted.
//   variance: allowed relative variation of the diameter (0.3 at detection).
//   blinker: the eyelid filters handed to the accurate searches (may be null).
// Returns the pair. A null store or a non-positive D0 gives found false and
// both eyes eyeLost with eyePoint.x = -1, without a search.
EyesData DetailedIrisesSearch(Serializer* store, KVRect_<int> leftRect, KVRect_<int> rightRect, int D0,
                              float& ratio, bool& found, float variance, Blinker* blinker);

// --- Steps, in the order the search runs them ---------------------------------

// The start record: every field zero, the sides marked, both eyes' opening at
// D0 / 2 and diameter D0, strip factors (0, 0, 1, 1), pairFitted set.
EyesData detectionStartRecord(int D0);

// The outcome of the two accurate searches: res 1 found, -1 not found or
// dropped; fit the edge-point fit value (lower is better; -1 when no fit ran).
struct EyeSearchOutcome {
    int resL = -1;
    int resR = -1;
    float fitL = -1.0f;
    float fitR = -1.0f;
};

// Reconciles the two diameters: chooses the reference eye, may drop the other
// one (its res -1, eyePoint.x -1), gives both eyes the chosen diameter and
// sets chosenSide (1 left, 2 right), referenceIrisDiameter and the pair's
// opening copy. With no eye found these stay zero.
void reconcileDiameters(EyesData& eyes, EyeSearchOutcome& outcome, int D0);

// Eye distance between the two iris centres, the three ratios (each only when
// its diameter is positive) and the eye-line angle (no new angle for two
// equal points). `ratio` receives eye distance / reference diameter.
void measurePairGeometry(EyesData& eyes, float& ratio);

// The point M of the gap between the two rectangles, moved onto the eye line
// through the two iris centres, and the slope k of that line (0 when both
// centres share an x: the line gives no usable slope).
struct GapPoint {
    KVPoint_<float> M;
    float k = 0.0f;
};
GapPoint gapPointOnEyeLine(KVRect_<int> leftRect, KVRect_<int> rightRect, KVPoint_<float> leftCentre,
                           KVPoint_<float> rightCentre);
// The same M (its x) and slope k moved onto the line through a new left centre.
KVPoint_<float> moveOntoEyeLine(KVPoint_<float> M, float k, KVPoint_<float> leftCentre);
// | |M - left| - |right - M| |, the gap's asymmetry in pixels (not truncated).
float pairAsymmetry(KVPoint_<float> M, KVPoint_<float> leftCentre, KVPoint_<float> rightCentre);
// floor(asymmetry) > limit / 3 (integer division).
bool asymmetryExceeds(float asymmetry, int limit);

// R0 = distanceBetweenEyesCm / irisDiameterCm from Settings; a ratio within
// R0 +- 1.5 is plausible.
bool eyeRatioPlausible(float ratio);
// The eye line is level enough unless 11 < |angle| < 350 degrees.
bool eyeLineLevel(float angleDegrees);

// The eye pair the fallback hands to the two-eye step: the better eye (left
// when its eyePoint.x > 0) as both records, diameter D, opening references
// from D, lost and unfitted, strip factors from the two rectangles.
EyesData fallbackSeedPair(const EyesData& eyes, int D, KVRect_<int> leftRect, KVRect_<int> rightRect);
// The step's mode for the fallback: 0 both eyes; 3 when the left eye is not
// searched; 2 when the right one is not (2 wins when neither is).
IrisTrackingMode fallbackMode(bool useLeft, bool useRight);
