// IrisSearch: the iris searches that work on brightness, and their set-up.
//
// WHAT THIS MODULE REPRESENTS
//   - The set-up of the iris searches (InitIrisSearch): (re)builds the shared
//     look-up tables (IrisTables.h) and resets the eye-search counters
//     (EyesSearchAids.h).
//   - The eye-distance / iris-diameter ratios and the iris diameter found at
//     detection, shared with the two-eye search step and the pair validation.
//   - The circular template search (TemplateSearch, AccurateTemplateSearch):
//     slides a cut-disc edge template of the iris width over a region around
//     the expected centre and takes the strongest dark-inside / bright-outside
//     step across the disc's left and right boundaries.
//   - The iris template values: the brightness of the iris square and its four
//     neighbours (SetIrisStripValuesTemplate), the iris diameter, centre and
//     8 % / 92 % brightness levels from a template search over a size range
//     (calcTemplateForIris), and the levels of any matrix rectangle
//     (CalcValuesRange).
//
// The shared tables (IrisTables.h) and the darkest-mean window (DarkestMean.h)
// are leaves that this module and the accurate iris position (EyesSearchAids)
// both use; they are included here for every caller of the iris searches.
// Dependencies run one way: IrisSearch -> EyesSearchAids -> the two leaves.
//
// STATE
//   The ratios and the two edge-point lists below are file-level globals.
//   The edge lists are refilled by every template search. Nothing else is kept
//   between calls; every table or cell array a function builds is released
//   before it returns.
//
// THREAD SAFETY
//   Frame thread only (inside QPEXProcess), except InitIrisSearch, which runs
//   on the thread that builds the pipeline or starts from given eye strips.
//   Nothing is locked.
//
// FAILURES
//   Reported as values: x = -1 in a returned point or an eye's irisCentre,
//   false from calcTemplateForIris, an unchanged output for an empty window.
//   Every pixel, cell and disc-table read is kept inside its buffer; an iris
//   width without disc-table rows (outside 3..159) skips that eye.
#pragma once

#include "DarkestMean.h"
#include "IrisTables.h"
#include "global.h"

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

class Serializer;

// ---------------------------------------------------------------------------
// State and set-up
// ---------------------------------------------------------------------------

// Boundary points of the last template search of each eye, frame pixels,
// row by row from the top (left point, then right point, per template row).
extern std::vector<cv::Point_<float>> ISLeftEdgePoints;
extern std::vector<cv::Point_<float>> ISRightEdgePoints;

// Eye distance over the reference, the left and the right iris diameter;
// 5.18 after InitIrisSearch.
extern float EyeDistanceDiameterR;
extern float EyeDistanceLeftDiameterR;
extern float EyeDistanceRightDiameterR;
// The iris diameter found at detection, pixels (0 until a detection sets it).
extern float DetectedDiameter;

// Rebuilds the computed tables, sets the three ratios to 5.18, switches the
// separate eye search off and zeroes the eye search's timing accumulators and
// diameter window. Called when the pipeline is built and at every start from
// given eye strips.
void InitIrisSearch();

// ---------------------------------------------------------------------------
// Circular template search
// ---------------------------------------------------------------------------

// Template geometry of width n with its rows lowered by the eye opening.
struct TemplateRows {
    int rows = 0;   // template rows
    int upper = 0;  // u: rows above the centre row
    int lower = 0;  // l: rows from the centre row down
    int skip = 0;   // first disc-table row used
};
// Rows for width n: floor(7n/10), lowered when opening / n < 0.7 (by
// max(trunc(0.4 n), trunc(ratio n)), ratio raised by 0.1 up to 0.7 when
// lidStrength < 0), then split into u, l and skip by the parity of n.
TemplateRows templateRowsFor(int n, const EyeOpening& opening);
// The split of `rows` into u, l and skip for template width n (odd or even rule).
TemplateRows splitTemplateRows(int n, int rows);
// Half-width of template row r (0-based) for width n and first disc row skip:
// n / 2 - ZerosInRow[n - 3][r + skip], the disc row clamped to the table.
int templateHalfWidth(int n, int skip, int r);

// Moves each searched eye's irisCentre onto the best cut-disc template in its
// region and records the template's boundary in ISLeftEdgePoints /
// ISRightEdgePoints. `current` is the step's working pair after the box search,
// `previous` the pair of the previous frame; leftRegion / rightRegion bound the
// searches (frame pixels). detect widens the search and copies meanDarkness
// into templateScore. mode 2 searches the left eye only, 3 the right eye only.
// An eye that is not searched, or whose template finds no position, gets its
// eyePoint as irisCentre. In mode 0 a pair whose geometry jumped may have one
// eye moved back to its eyePoint.
EyesData TemplateSearch(Serializer* store, EyesData current, EyesData previous,
                        KVRect_<int> leftRegion, KVRect_<int> rightRegion, bool detect,
                        IrisTrackingMode mode);

// Scores the cut-disc template of width n at every position of a cell array of
// `size` (columns x rows) and returns the best centre in cell coordinates,
// appending the winning boundary points to `edges`. f: edge contrast of the
// previous frame (grey levels); side 1 leaves out the left boundary, 2 the
// right one; p: the eye's displacement from its anchor (pixels); wide widens
// the edge margin. Returns (-1, -1) and appends nothing when no position fits
// or n is outside 3..159.
KVPoint_<float> AccurateTemplateSearch(yCbCr_<unsigned char>** cells, KVSize_<int> size, int n,
                                       int f, EyeOpening opening, int side, KVPoint_<float> p,
                                       bool wide, std::vector<cv::Point_<float>>& edges);

// The same template on a grey buffer (one byte per pixel, rows of size.width
// bytes), scored on one boundary (the right one, or the left one when
// mirrored) over the 8 x 8 positions around `centre`. Positions whose samples
// would leave the image are not scored. Returns (-1, -1) when none is scored.
KVPoint_<float> AccurateTemplateSearch(unsigned char* grey, KVSize_<int> size,
                                       KVPoint_<float> centre, int n, bool mirror,
                                       std::vector<cv::Point_<float>>& edges);

// ---------------------------------------------------------------------------
// Iris template values
// ---------------------------------------------------------------------------

// Records in iris.stripTemplateValues the mean luma of the n x n square around
// p (entry 1) and of the squares left (0), right (2), above (3) and below (4)
// of it, the neighbours clipped to the frame. Does nothing unless
// iris.irisCentre.x > 0 or when n is wider and taller than the frame (a corrupt
// diameter); an entry whose square has no pixel in the frame keeps its value.
void SetIrisStripValuesTemplate(Serializer* store, KVPoint_<float> p, IrisData& iris, int n);

// Searches the iris diameter and centre around iris.irisCentre with the
// cut-disc template over sizes from (1 - F) n to (1 + 0.8 F) n. margin: extra
// region (horizontal, vertical) around the template, pixels. measureLevels
// measures darkLevel / brightLevel (else the record's are used); thirtyPixels
// searches on the region scaled so that n becomes 30 pixels. On success writes
// irisCentre, irisDiameter, templateScore (mean luma inside the found disc) and
// returns true. Writes edgeContrast (and the levels) in either case. Returns
// false, with irisCentre and irisDiameter unchanged, when no size fits, the
// arguments leave no region, or n or a margin is wider than the frame.
bool calcTemplateForIris(Serializer* store, KVSize_<int> margin, IrisData& iris, int n, float F,
                         bool measureLevels, bool thirtyPixels);

// The (dark, bright) 8 % / 92 % levels of channel 0 of `m` over rect (clipped
// to the matrix). (0, 0) for an empty rectangle.
std::pair<unsigned char, unsigned char> CalcValuesRange(cv::Mat m, KVRect_<int> rect);
