// Blinker: image filters for a small grey patch around one eye.
//
// WHAT THIS OBJECT REPRESENTS
//   Three filters that the iris search by eyelid filter runs, in this order,
//   on each eye it searches:
//     - eyeLidFiter: smooths the patch with a tall median window and paints
//       its margin a fixed grey (200) that the binarisation steps over;
//     - getThresh: a brightness threshold taken from the patch's darkest pixels;
//     - binarizeFilter: whitens everything reachable from the patch border
//       without crossing a darkening edge, and everything brighter than the
//       threshold, so that only the dark iris and pupil keep their grey values.
//   It also carries a blink-scoring routine (getEyeBlinkScore and its helper
//   operations) that the pipeline does not call.
//
// STATE
//   Per-eye values recorded by the first eyelid filter of each eye (mean and
//   minimum inside the margin), per-eye thresholds and band indices of the
//   blink scoring, and the working histogram and threshold of the last call.
//   The pipeline makes one Blinker the first time it is set up and keeps it.
//
// THREAD SAFETY
//   Frame thread only. Not reentrant: the histogram, the thresholds and the
//   active eye are members.
//
// All patches are single-channel 8-bit images; a patch of another type, or an
// empty one, is refused (see each function for the value it then returns).
#pragma once

#include "global.h"

#include <opencv2/core.hpp>

#include <vector>

class Blinker {
public:
    // The patch width the blink scoring scales to; the iris search by eyelid
    // filter scales its eye regions to it as well.
    static constexpr float SMALLWIDTH = 50.0f;
    // The grey level the eyelid filter paints its margin with. A drop that
    // starts on a pixel of this value never stops a border scan.
    static constexpr int MARGIN_VALUE = 200;
    // Rows summed by the band scoring of the blink scoring.
    static constexpr int SCORED_ROWS = 38;

    Blinker() = default;

    // The eye the per-eye members refer to from now on.
    void setActiveEye(WhichEye eye) { activeEye = eye; }

    // Median filter with a window of windowRows x windowCols, then the margin
    // (windowRows/2 - 1 rows and windowCols/2 - 1 columns at the top / left,
    // the rest of the window at the bottom / right) set to MARGIN_VALUE.
    // Records the mean and minimum inside the margin for the active eye once,
    // until reset(). Returns an empty Mat for an empty or non-8UC1 patch or a
    // window below 1 x 1.
    cv::Mat eyeLidFiter(const cv::Mat& patch, int windowRows, int windowCols);

    // Dark-pixel threshold: the grey level at which the histogram's running
    // count from black first reaches darkCount, plus 2; 2 when the patch has
    // fewer pixels than that (or is refused).
    int getThresh(const cv::Mat& patch);

    // Binarisation: 255 where the border scans reached (no drop of at least
    // stepThreshold crossed) or the value exceeds the threshold; the patch's
    // own value elsewhere. `threshold` 0 takes the active eye's stored
    // threshold. `mean` receives the integer mean grey level of the pixels
    // the horizontal border scans stepped onto (0 when they stepped onto none).
    // Returns an empty Mat (mean 0) for an empty or non-8UC1 patch.
    cv::Mat binarizeFilter(const cv::Mat& patch, int threshold, int& mean);

    // Forgets the recorded means and minima of both eyes (the argument is not used).
    void reset(WhichEye eye);

    // --- Blink scoring (no caller in the pipeline) ---------------------------

    // Score 0..10 (higher: the eye looks as open as its reference) of one eye
    // patch. Returns 0 for an empty or non-8UC1 patch.
    int getEyeBlinkScore(WhichEye eye, const cv::Mat& patch);
    // Score of a dark area against the eye's running reference, at most 10.
    int eyeScore(int area, float reference);
    // Start row of the darkest band of bandHeight rows among the first
    // SCORED_ROWS rows; 0 when no band holds a dark dot. Rows past the end of
    // rowCounts count as empty.
    int firstBestDotsAreaIndex(const std::vector<int>& rowCounts) const;
    // Start row of the darkest band near the last one (within indexMargin
    // above and bandHeight + indexMargin below); `last` when no band holds a dot.
    int bestDotsAreaIndex(const std::vector<int>& rowCounts, int last) const;
    // Dark dots in the first SCORED_ROWS rows (the index is not used).
    int areaScore(const std::vector<int>& rowCounts, int index) const;
    // Sum of all values of m.
    int simpleAreaCount(const cv::Mat& m) const;
    // Dark dots (values below 255) per row, the active eye's band index
    // updated, and areaScore of the row counts.
    int areaCount(const cv::Mat& m);

    // Members, in their documented order and with their initial values.
    float filterMean0 = 0;   // mean inside the margin, recorded by eye 0's first eyeLidFiter
    float filterMean1 = 0;
    int filterMin0 = -1;     // minimum inside the margin, recorded with the mean
    int filterMin1 = -1;
    WhichEye activeEye = WhichEyeLeft;
    int bestIndex1 = -1;     // start row of eye 1's best dark band (blink scoring)
    int bestIndex0 = -1;
    int indexMargin = 5;     // how far the band search may move up from the last band
    int bandHeight = 10;     // rows in a dark band
    int auxValue = 0;        // read by no operation
    int histogram[256] = {}; // grey-level histogram of the last getThresh
    int threshold = 0;       // threshold of the last binarizeFilter
    int threshold1 = 0;      // per-eye thresholds used when binarizeFilter is given 0
    int threshold0 = 0;
    bool firstScore1 = true; // the eye has not been scored yet (blink scoring)
    bool firstScore0 = true;
    int stepThreshold = 4;   // smallest brightness drop that stops a border scan
    float areaReference1 = 0;  // running reference dark area (blink scoring)
    float areaReference0 = 0;
    int scoreCount1 = 0;     // blink-score calls for eye 1
    int darkCount = 90;      // pixel count getThresh accumulates to
    int areaFloor1 = 90;     // smallest 0.9 x reference seen, per eye (blink scoring)
    int areaFloor0 = 90;
    bool auxFlag = true;     // read by no operation
};
