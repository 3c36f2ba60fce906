// EyesSearchStep: the two-eye search step, run once per tracked frame and at
// the end of every detection, with the three measurements it chains of its own:
// the eye-opening measurement (EyeOpening.h), the brightness blink detector
// (BlinkBands.h) and the eye-pair validation (EyesValidator.h); the geometry
// they share is in EyeSearchGeometry.h.
//
// WHAT THIS MODULE REPRESENTS
//   - BuildSearchValidateEyes: given the two eye strips of this frame and the
//     eye pair of the previous frame, finds both irises again and returns the
//     new pair. In order: frame coordinates and eye boxes, the out-of-strip
//     rule, the blink bands, the fast box search, the extreme-movement test,
//     the strip-template stability test, the circular template search, the
//     eyelid measurement, the accurate iris position, the validation (or a
//     darkness comparison at detection), the per-eye bookkeeping, the
//     inter-eye geometry, the eye-line tilt rule and the diameter window.
//   - CalcBothEyeOpening / CalcEyeOpening: the upper and lower eyelid of each
//     eye in a small grey patch around its iris, a nine-frame opening history,
//     and the pinning of a narrowed eye's iris height to its upper lid.
//   - The brightness blink detector: the mean brightness of a band above and a
//     band below each eye decides when a blink starts, follows it and suspects
//     its end; the validation confirms or rejects that end.
//   - EyesValidator: judges a freshly searched pair against the previous one
//     while tracking (pair jumps, blink confirmation, the diameter calibration
//     after a detection, smoothing of the openings).
//
// STATE
//   None of its own except detectNoseRate (below): everything the step
//   remembers between frames is the eye-search state of EyesSearchAids.h
//   (reliable pair, pair at detection, failure counters, blink detector,
//   diameter window and calibration). The records travel by value.
//
// THREAD SAFETY
//   Frame thread only (inside QPEXProcess): detection and the tracker call the
//   step one frame at a time; nothing here is locked or re-entrant.
//
// FAILURES
//   As values in the returned pair: eyeLost / eyeClosed per eye, validationCode
//   -1 for an eye restored from the previous frame, pairJump, and the failure
//   counters. An eye whose patch holds no contrast (regionHoldsContrast: a
//   covered camera, a black or flat frame) is lost and keeps its previous
//   centre. Patches, bands and search windows that reach outside the frame
//   read the frame store's outside value, never memory outside the image; row,
//   column and table indices are clamped to their buffers; an eye line of two
//   equal points gives no new angle; a tilt of the eye line of more than 12
//   degrees from its angle at detection ends the track through the forced-loss
//   request (ForcedLoss.h), which the driver acts on in the same frame.
#pragma once

#include "EyeSearchGeometry.h"
#include "global.h"

class Serializer;

// The nose rate |nose - left iris| / |nose - right iris| at the last
// detection; written by the detection in given eye strips, read by the step's
// out-of-strip test and diameter window (0 before any detection).
extern float detectNoseRate;

// ===========================================================================
// Two-eye search step
// ===========================================================================

// Searches, measures and validates both eyes in the current frame.
//   store: the frame store holding the current frame.
//   leftStrip, rightStrip: the eye strips of this frame (oriented-frame
//       pixels); the strip-relative positions of `eyes` are relative to their
//       origins.
//   eyes: the pair of the previous frame (at detection, the pair detection built).
//   usePreviousRegions: the searches may restrict themselves to small regions
//       around the previous irises.
//   detect: called by detection (stores the pair at detection, re-seeds the
//       blink detector, a darkness comparison replaces the validator; no
//       timing, extreme-movement test, long-failure fallback or diameter
//       window, and the eye-line tilt ends no track).
//   mode: 0 both eyes as a pair, 1 both without the pair rules, 2 left only,
//       3 right only (the other eye is marked eyeLost).
// Returns the new pair. A null store, or a strip that fails stripIsPlausible,
// returns `eyes` with both eyes eyeLost.
EyesData BuildSearchValidateEyes(Serializer* store, KVRect_<int> leftStrip, KVRect_<int> rightStrip,
                                 EyesData eyes, bool usePreviousRegions, bool detect,
                                 IrisTrackingMode mode);

// False for a strip whose corner or size lies far beyond any camera frame
// (beyond 2^20 pixels, or a negative size); the two-eye step then loses both eyes.
bool stripIsPlausible(const KVRect_<int>& strip);

// --- Steps of the search, in the order the step runs them -------------------

// The eye boxes that bound the searches of one call.
struct EyeBoxes {
    KVRect_<int> left;
    KVRect_<int> right;
};

// Moves the strip-relative positions of both eyes to frame coordinates:
// irisCentre = previousCentre; when eyePoint.x >= 0, eyePoint = eyePointInStrip
// + origin and then, when irisCentre.x >= 0, irisCentre = irisCentreInStrip +
// origin; the eyelid rows follow the strip (lowerLidY = lowerLidYInStrip +
// strip y, the lid gap kept).
void eyesToFrameCoordinates(EyesData& eyes, KVRect_<int> leftStrip, KVRect_<int> rightStrip);

// Recomputes both inner-corner anchors from the strips (scaled by
// referenceIrisDiameter / DetectedDiameter, 1 when no diameter was detected)
// and returns the eye boxes built from them with the strip factors and each
// eye's diameter. The left box ends at its anchor, the right one starts there.
EyeBoxes placeAnchorsAndBoxes(EyesData& eyes, KVRect_<int> leftStrip, KVRect_<int> rightStrip);

// The out-of-strip rule: clears an eye's outOfStrip flag once its partner has
// moved back by more than a tenth of the reference diameter, otherwise limits
// the call to the partner (mode 3 for a left eye out of its strip, 2 for a
// right one). Returns the mode of this call.
IrisTrackingMode applyOutOfStripRule(EyesData& eyes, const EyeBoxes& boxes, IrisTrackingMode mode);

// Marks each eye of `current` whose eye point moved to an extreme of its box
// (more than half a diameter from where its anchor expects it, or a third in
// landscape with the eye in the outer third of the frame): irisOffset (0, 0),
// extremeMoveDirection 1 (moved right) or 2 (moved left); every other eye -1.
// Only `markExtremes` set runs the test.
void markExtremeMovements(EyesData& current, const EyesData& previous, bool markExtremes);

// The strip-template difference of one eye: the weighted RMS difference of
// its five strip-template values, and the limit under which it counts as
// unchanged ((bright - dark) / 30, halved for a narrowed eye with measured
// lids).
float stripTemplateDifference(const IrisData& now, const IrisData& before);
float stripTemplateLimit(const IrisData& before);

// The expected iris centre of one eye after the fast box search: x = -1 when
// the box search found nothing; eyePoint + irisOffset, with the offset faded
// per axis when the eye point moved by 0.15 d or more; the previous centre
// when both strip templates are unchanged.
KVPoint_<float> predictIrisCentre(const IrisData& now, const IrisData& before, bool templatesUnchanged);

// The template-search regions: the eye boxes widened by 0.2 d towards the
// nose, intersected with the small search regions (x = -1: none) widened by
// 0.1 d on every side, then 0.2 d taller.
EyeBoxes templateSearchRegions(const EyeBoxes& boxes, KVRect_<int> leftSearch, KVRect_<int> rightSearch,
                               float dL, float dR);

// The inter-eye geometry of the result: counts a frame without an accepted
// geometry (UnSyncTrackNumber) and, when the pair is credible, searched as a
// pair and found well enough, accepts the new eye distance and angle if the
// inter-eye vector changed by at most max(1, previous reference diameter / 8),
// or both irises are positionFound, or at detection. Six accepted frames in a
// row with both irises positionFound make the result ReliableEyesData.
void updatePairGeometry(EyesData& result, const EyesData& previous, bool detect, bool credible);

// The eye-line tilt rule, for a result with both eyes usable: a tilt of more
// than 4 degrees from the angle at detection with an iris near the top or the
// bottom of its box moves that box's strip factor by at most 0.2 diameters;
// more than 12 degrees also ends the track (requestForcedLoss). Returns true
// when it ended the track. At detection (`tracking` false) no track has
// started yet: the strip factors move, but nothing is ended, so that a
// detection attempt cannot leave a loss pending for the next track's first
// frame.
bool applyEyeLineTiltRule(EyesData& result, const EyesData& previous, const EyeBoxes& boxes,
                          bool tracking = true);

// The four-frame window of iris diameters estimated from the eye distance;
// with more than two estimates and the head turned as at detection, diameters
// that differ from the window's means by more than 0.4 pixel take the means.
void updateDiameterWindow(EyesData& result, bool credible);

