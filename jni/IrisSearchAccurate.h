// IrisSearchAccurate: one iris located in an eye region without any earlier
// position to start from.
//
// WHAT THIS MODULE REPRESENTS
//   - irisSearchByBlinkerFilter: a first iris point from the eyelid and
//     binarisation filters of Blinker. The region is scaled so that an eye
//     spans about 50 pixels, bright pixels (skin, sclera, lids) are masked
//     white, and the darkest horizontal band of 0.6 iris diameters crossed
//     with the darkest vertical band of 0.8 diameters is the iris. A contrast
//     score says how much darker the iris box is than the border the
//     binarisation met.
//   - getAccurateEyePos: the accurate eye position in a region, in four
//     stages: a first iris point (the eyelid filters when their score reaches
//     40, else the fast box search on a reduced YCbCr patch), the two eyelids
//     above and below it, the iris diameter and brightness range from the iris
//     template, and the sub-pixel centre and ellipse from the edge-point fit,
//     accepted against three quality limits and merged into the eye's record.
//   The named step functions below are the stages of the search, exposed so
//   that each can be checked with plain numbers.
//
// STATE
//   None between calls. It reads the iris-search tables (InitIrisSearch must
//   have run), Settings::nonStrictMode, and writes the side's template edge
//   list (ISLeftEdgePoints / ISRightEdgePoints) when the caller gives no list.
//
// THREAD SAFETY
//   Frame thread only, during a processing call: it samples the frame store's
//   current frame and uses the single Blinker, whose members change.
//
// FAILURES
//   As values: getAccurateEyePos returns -1 (eyePoint.x = -1 when no first
//   point was found); irisSearchByBlinkerFilter returns (0, 0) with score 0.
//   A null frame store, a non-positive diameter or one larger than the
//   frame, an empty region, one wider or taller than the frame or one wholly
//   outside the frame is "not found". Every pixel read stays inside
//   its image; the frame store answers samples outside the frame itself.
#pragma once

#include "global.h"

#include <opencv2/core.hpp>

#include <vector>

class Blinker;
class Serializer;

// Score from which the eyelid-filter point is trusted and the fast box search
// is skipped.
constexpr float kBlinkerScoreLimit = 40.0f;

// ---------------------------------------------------------------------------
// Iris search by eyelid filter
// ---------------------------------------------------------------------------

// First iris point in `region` (frame pixels) for the eye `side`, d the
// expected iris diameter in pixels (0 when unknown). Returns the point in
// frame pixels and its contrast score in `score`, or (0, 0) with score 0 when
// the region holds no dark band larger than a quarter iris (also for a null
// store or filter, an empty region or a negative d). When the iris box has no
// unmasked pixel the point is returned with score 0.
KVPoint_<float> irisSearchByBlinkerFilter(Serializer* store, Blinker* blinker, KVRect_<int> region,
                                          WhichEye side, float& score, int d);

// The width the region is treated as having: its own, or 2.72 d when d is
// given and the width is more than 0.05 d away from 2.72 d (an eye region is
// expected to be 2.72 iris diameters wide).
float blinkerReferenceWidth(int regionWidth, int d);
// The factor by which the region is shrunk: reference width / SMALLWIDTH.
float blinkerWorkingScale(int regionWidth, int d);
// A side of `length` pixels after the shrink: floor(length x SMALLWIDTH /
// reference width), formed with the exact ratio so that a region scaled by its
// own width becomes exactly SMALLWIDTH wide.
int blinkerSmallSize(int length, int regionWidth, int d);

// Start of the band of `length` consecutive entries of `sums` with the
// smallest total (strictly smaller replaces, so the first of equal bands wins;
// a band ending on the last entry is not tried). maxEntry bounds one entry
// (255 x the cross size), so no band total can reach the start value
// length x maxEntry + 1. `total` receives the winning total, or that start
// value when no band was tried, and the result is then -1.
int darkestBand(const std::vector<long long>& sums, int length, long long maxEntry, long long& total);

// ---------------------------------------------------------------------------
// Accurate eye position in a region
// ---------------------------------------------------------------------------

// Locates one iris in `region` (frame pixels; may be widened in place, away
// from the frame edge on the eye's outer side) with expected diameter d.
//   iris: the eye's record; isLeftEye selects the side; every result lands in
//         it (eyePoint, opening, irisCentre, irisDiameter, ellipse, flags...).
//   fit: receives the edge-point fit's value (band residual, lower is better,
//        -1 when the fit failed); written only when the fit runs.
//   variance: allowed relative variation of the diameter (template search).
//   type: AccurateIris, or AccurateCircleMark (no eyelid filters).
//   blinker: the eyelid filters, may be null.
//   edgePoints: receives the fit's kept points (frame pixels), may be null:
//        the side's template edge list is then cleared and used.
// Returns 1 when the fit was accepted or the position found, else -1.
int getAccurateEyePos(Serializer* store, KVRect_<int>& region, int d, IrisData& iris, float& fit,
                      float variance, AccurateType type, Blinker* blinker,
                      std::vector<cv::Point_<float>>* edgePoints);

// Widens `region` by d / 4 on each side when d is large for the frame
// (d * 8.5 / frameWidth > 0.6): a left eye's region is kept off the frame's
// left edge, a right eye's off its right edge (frameWidth - 1).
void widenEyeRegion(KVRect_<int>& region, int d, bool isLeftEye, int frameWidth);

// The fast box search on the region reduced so that the iris is 15 to 29
// pixels across. Returns the record the box scorer gave, with eyePoint in
// frame pixels, or x = -1 when no box position fitted.
IrisData boxSearchFirstPoint(Serializer* store, const KVRect_<int>& region, int d, const IrisData& iris);

// The eyelid measurement of one column of a grey patch whose eye-point row is
// `centreRow`: best lid rows (0 = the eye-point row) and their contrasts,
// paired by the stronger of the two pairings. `accepted` is false when the
// column shows no clear opening.
struct LidColumn {
    bool accepted = false;
    int upperRow = 0;    // rows above the eye point
    int lowerRow = 0;    // rows below
    int upperContrast = 0;
    int lowerContrast = 0;
    int strength = 0;    // floor(sqrt(upper contrast) * sqrt(lower contrast))
    int opening = 0;     // upperRow + lowerRow, limited to [floor(0.3 d + 0.5), d]
};
// a, L, lim: the scan parameters floor(0.2 d), floor(0.7 d), floor(1.2 d).
// The patch must hold rows centreRow - L - 2 .. centreRow + L + 2.
LidColumn measureLidColumn(const cv::Mat& grey, int column, int centreRow, int d);

// The lids of the eye from its accepted columns, written into `opening`
// (opening, upperLidY, lowerLidY, lidStrength) around eye point row ey; the
// default lids (lidStrength -1) when there is no accepted column, the columns
// scatter or disagree with their own weighted opening.
void combineLidColumns(const std::vector<LidColumn>& columns, int d, float ey, EyeOpening& opening);
// The default lids: opening floor(0.7 d), 0.418 of it above ey and the rest
// below, lidStrength -1.
void setDefaultLids(int d, float ey, EyeOpening& opening);
// Scans the 2 floor(0.2 d) columns around the eye point and sets the lids.
void scanEyelids(Serializer* store, int d, IrisData& iris);

// The frame square the edge-point fit works on, around the iris centre
// `centre` of expected diameter d: the square of 1.4 d, (floor(cx - 0.7 d),
// floor(cy - 0.7 d), trunc(1.4 d), trunc(1.4 d)), when it holds `reach`
// pixels (edgeScanReach) on every side of the centre's pixel; else the square
// around that pixel widened to hold them, so that the iris edge of a small
// iris lies inside what the fit's scan lines can read.
KVRect_<int> fitSquare(KVPoint_<float> centre, int d, int reach);

// The fit is accepted when keptFraction > 0.6, (nonStrict or
// bandResidual < 3.0) and visibleFraction > 0.32, all in single precision.
bool fitPassesAcceptance(float keptFraction, float bandResidual, float visibleFraction, bool nonStrict);
