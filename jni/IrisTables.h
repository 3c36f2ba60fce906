// IrisTables: the look-up tables every iris and eyelid search shares.
//
// WHAT THIS MODULE REPRESENTS
//   Two compressive tone curves (CustomFadingArray for the searches,
//   CustomFadingArrayDetect for face detection), the contrast curve
//   SquareTable, the root table PowArrayEO, and the two constant cut-disc
//   tables ZerosInRow / ElementsInRow that describe, row by row, a filled disc
//   of every template width 3..159 with its top and bottom cut off.
//   A leaf of the iris searches: the template search (IrisSearch), the
//   accurate iris position (EyesSearchAids), the fast box search and face
//   detection read these tables; it depends on none of them.
//
// STATE
//   The computed tables are file-level globals holding zeros until the first
//   buildIrisTables (run by InitIrisSearch, IrisSearch.h); every later call
//   rebuilds them with the same values. The disc tables are constants built
//   at compile time.
//
// THREAD SAFETY
//   Built on the thread that builds the pipeline or starts from given eye
//   strips, read on the frame thread. Nothing is locked.
#pragma once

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

// Rebuilds the computed tables, in this order: SquareTable, PowArrayEO,
// CustomFadingArray, CustomFadingArrayDetect. InitIrisSearch calls it.
void buildIrisTables();
