// IrisSearch: the iris searches that work on brightness, and the look-up
// tables every iris and eyelid search shares.
//
// WHAT THIS MODULE REPRESENTS
//   - The process-wide iris-search tables: two compressive tone curves
//     (CustomFadingArray for the searches, CustomFadingArrayDetect for face
//     detection), the contrast curve SquareTable, the root table PowArrayEO,
//     and the two constant cut-disc tables ZerosInRow / ElementsInRow that
//     describe, row by row, a filled disc of every template width 3..159 with
//     its top and bottom cut off. InitIrisSearch (re)builds the computed ones.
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
//   - The darkest-mean window (UpdateMeanDarkest): the mean brightness of an
//     iris-sized window, 0.8 iris sizes wide and 0.9 eye openings high, without
//     a glare spot that is brighter than the window.
//
// STATE
//   The tables, ratios and the two edge-point lists below are file-level
//   globals. The tables hold zeros until the first InitIrisSearch and every
//   later call rebuilds them with the same values. The edge lists are refilled
//   by every template search. Nothing else is kept between calls; every table
//   or cell array a function builds is released before it returns.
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

#include "global.h"

#include <opencv2/core.hpp>

#include <utility>
#include <vector>

class Serializer;

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

// Contrast curve: entry 0 is 0, entry i = i^0.3 / 0.7 (1..255).
extern float SquareTable[256];
// Root table: entries 0 and 1 are 0, entry i = sqrt(i) (2..255).
extern float PowArrayEO[256];
// Tone curve of the searches: identity below 80, i^0.3 * (80 / 80^0.3) above.
extern float CustomFadingArray[256];
// Tone curve of face detection: identity below 200, i^0.2 * (200 / 200^0.2) above.
extern float CustomFadingArrayDetect[256];

// The cut-disc tables. Row n - 3 describes the template of width n
// (kDiscMinWidth <= n <= kDiscMaxWidth); it has floor(7n/10) used entries, the
// rest are 0. ZerosInRow[n-3][r] is the number of pixels left (and right) of
// the disc on template row r, ElementsInRow[n-3][r] = n - 2 * ZerosInRow[n-3][r]
// the pixels inside it. The half-width from the template's centre column is
// n / 2 - ZerosInRow[n-3][r].
constexpr int kDiscMinWidth = 3;
constexpr int kDiscMaxWidth = 159;
constexpr int kDiscWidths = kDiscMaxWidth - kDiscMinWidth + 1;  // 157
constexpr int kDiscRows = 111;
extern const int (&ZerosInRow)[kDiscWidths][kDiscRows];
extern const int (&ElementsInRow)[kDiscWidths][kDiscRows];

// Number of disc rows of template width n (floor(7n/10)); 0 outside 3..159.
int discRowCount(int n);
// True when template width n has disc-table rows.
inline bool discWidthInRange(int n) { return n >= kDiscMinWidth && n <= kDiscMaxWidth; }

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

// ---------------------------------------------------------------------------
// Darkest-mean window
// ---------------------------------------------------------------------------
//
// The window is w = trunc(0.8 size' + 0.5) samples across and
// h = round(0.9 opening') samples down (size' = size / step, opening' =
// opening / step), centred on the iris position; every step-th pixel is a
// sample. Samples in the glare box (origin relative to the centre) are left
// out when their mean is brighter than the whole window's. Samples outside the
// source are skipped (cell arrays and matrices) or read as the frame store
// gives them (frame store; a window larger than the frame is not sampled). A
// window without samples leaves every output unchanged. glareMean, where
// written, is the glare mean when the glare was left out and -1 otherwise.

// Frame store, luma, step 1; result in `mean`.
void UpdateMeanDarkest(Serializer* store, KVPoint_<float> centre, float& mean, int size,
                       int opening, KVRect_<int> glare);
// Cells of `cellsSize` (columns x rows), luma, step 1, centre iris.irisCentre,
// opening the argument if > 0 else the record's; writes meanDarkness, glareMean.
void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize, IrisData& iris,
                       float size, int opening);
// Cells, given centre and step, table value (if table) else luma; opening the
// argument if > 0 else the record's; writes meanDarkness, glareMean.
void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize,
                       KVPoint_<float> centre, IrisData& iris, float size, int opening, int step,
                       float* table);
// Frame store, centre iris.irisCentre, step floor(max(size / 15, 1)),
// combined luma / red chroma if mix else luma; writes meanDarkness.
void UpdateMeanDarkest(Serializer* store, IrisData& iris, float size, int opening, bool mix);
// Cells, everything given; table value, else mixed if mix, else luma.
void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize,
                       KVPoint_<float> centre, float& mean, float size, int opening, int step,
                       float* table, KVRect_<int> glare, bool mix);
// 8-bit matrix (1 channel luma, or 3 channels Y, Cb, Cr), everything given;
// table value, else mixed if mix and 3 channels, else luma.
void UpdateMeanDarkest(cv::Mat m, KVPoint_<float> centre, float& mean, float size, int opening,
                       int step, float* table, KVRect_<int> glare, bool mix);
// 8-bit matrix, centre iris.irisCentre, step 1, no glare exclusion; opening the
// argument if > 0 else the record's; writes meanDarkness.
void UpdateMeanDarkest(cv::Mat m, IrisData& iris, float size, int opening, bool mix);
