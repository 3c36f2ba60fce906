/*
 * Filters a small grey eye patch in three stages and scores how open the eye looks from the
 * result. eyeLidFiter median-smooths the patch and paints its margin grey 200; getThresh picks a
 * dark level from the patch histogram; binarizeFilter whitens pixels reachable from the border
 * without crossing a brightness drop, and pixels above the threshold. getEyeBlinkScore chains the
 * three on a patch resized to 50 columns, counts unwhitened pixels in the first 38 rows and
 * compares that count with a per-eye running reference. Per-eye members are chosen by activeEye,
 * so setActiveEye or getEyeBlinkScore selects the eye before the other calls.
 */
#include "Blinker.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

bool isGreyPatch(const cv::Mat& patch) { return !patch.empty() && patch.type() == CV_8UC1; }

// Median of every complete window whose top-left corner lies in
// [0, rows - h) x [0, cols - w), written at the window's centre cell.
// For an even count the upper of the two middle values is taken, for an odd
// count the one just above the middle (clamped to the last value for 1 x 1).
void medianWindows(const cv::Mat& patch, int h, int w, cv::Mat& result) {
    const int n = h * w;
    // For the 11 x 2 window, n = 22 and pick = 11; r0 = 5 and c0 = 0, so the median lands on the
    // window's sixth row, first column.
    const int pick = std::min(n / 2 + n % 2, n - 1);
    const int r0 = h / 2 + h % 2 - 1;
    const int c0 = w / 2 + w % 2 - 1;
    // One buffer serves every window. nth_element only partly orders it, which is enough to place
    // the picked value.
    std::vector<uchar> window(static_cast<size_t>(n));
    for (int i = 0; i < patch.rows - h; ++i) {
        for (int j = 0; j < patch.cols - w; ++j) {
            size_t k = 0;
            for (int r = 0; r < h; ++r) {
                const uchar* row = patch.ptr<uchar>(i + r) + j;
                for (int c = 0; c < w; ++c) window[k++] = row[c];
            }
            std::nth_element(window.begin(), window.begin() + pick, window.end());
            result.at<uchar>(i + r0, j + c0) = window[static_cast<size_t>(pick)];
        }
    }
}

// One border scan: from `start` step by `delta` (in pixels of the row or
// column, `count` pixels in all) until a drop of at least `step` that does not
// start on a margin pixel. Every pixel stepped onto is whitened unless the
// scan stops there; `visit` sees every pixel stepped onto, the stopping one
// included.
template <typename Visit>
void borderScan(const uchar* patchLine, uchar* resultLine, int count, int delta, int step,
                Visit visit) {
    if (count < 2) return;
    // The scan's own starting pixel is never whitened by this scan; only the opposite scan can
    // reach it.
    int p = delta > 0 ? 0 : count - 1;
    for (int k = 1; k < count; ++k) {
        const int q = p + delta;
        const int vp = patchLine[p];
        const int vq = patchLine[q];
        visit(vq);
        // Example with step 4: a drop from 120 to 115 stops the scan and leaves 115 as it was,
        // while 120 to 117 whitens 117 and goes on. A drop out of a 200 margin pixel never stops
        // it, so the margin never blocks entry to the inside.
        if (vp - vq >= step && vp != Blinker::MARGIN_VALUE) return;
        resultLine[q] = 255;
        p = q;
    }
}

}  // namespace

cv::Mat Blinker::eyeLidFiter(const cv::Mat& patch, int windowRows, int windowCols) {
    if (!isGreyPatch(patch) || windowRows < 1 || windowCols < 1) return cv::Mat();
    // Working on a clone keeps the original values wherever no median is written.
    cv::Mat result = patch.clone();
    medianWindows(patch, windowRows, windowCols, result);

    // For the 11 x 2 window: top 4, bottom rows - 7, left 0, right cols - 3; every pixel outside
    // those rows and columns becomes margin.
    const int top = windowRows / 2 - 1;
    const int bottom = patch.rows - windowRows / 2 - 2;
    const int left = windowCols / 2 - 1;
    const int right = patch.cols - windowCols / 2 - 2;
    long long sum = 0;
    long long count = 0;
    int minimum = 255;
    for (int i = 0; i < patch.rows; ++i) {
        const uchar* src = patch.ptr<uchar>(i);
        uchar* dst = result.ptr<uchar>(i);
        for (int j = 0; j < patch.cols; ++j) {
            if (i < top || i > bottom || j < left || j > right) {
                dst[j] = static_cast<uchar>(MARGIN_VALUE);
            } else {
                // The mean and minimum are taken from the unfiltered patch, not from the median
                // result.
                sum += src[j];
                ++count;
                minimum = std::min(minimum, static_cast<int>(src[j]));
            }
        }
    }
    // A patch too small to have an inside records nothing.
    if (count > 0) {
        const float mean = static_cast<float>(sum) / static_cast<float>(count);
        // A slot counts as empty while its mean is 0, so an inside whose mean is exactly 0 would
        // be recorded again on the next call.
        if (activeEye == WhichEyeLeft && filterMean0 == 0) {
            filterMean0 = mean;
            filterMin0 = minimum;
        } else if (activeEye == WhichEyeRight && filterMean1 == 0) {
            filterMean1 = mean;
            filterMin1 = minimum;
        }
    }
    return result;
}

int Blinker::getThresh(const cv::Mat& patch) {
    // The histogram is cleared before the refusal test, so a refused patch leaves it all zero.
    std::fill(std::begin(histogram), std::end(histogram), 0);
    if (!isGreyPatch(patch)) return 2;
    for (int i = 0; i < patch.rows; ++i) {
        const uchar* row = patch.ptr<uchar>(i);
        for (int j = 0; j < patch.cols; ++j) ++histogram[row[j]];
    }
    int running = 0;
    for (int v = 0; v < 256; ++v) {
        running += histogram[v];
        // With darkCount 90: if levels 0 to 30 hold 85 pixels and level 31 brings the total to 95,
        // the threshold is 33.
        if (running >= darkCount) return v + 2;
    }
    return 2;
}

cv::Mat Blinker::binarizeFilter(const cv::Mat& patch, int t, int& mean) {
    mean = 0;
    // The threshold member changes even when the patch is then refused.
    threshold = t;
    if (t == 0) threshold = activeEye == WhichEyeRight ? threshold1 : threshold0;
    if (!isGreyPatch(patch)) return cv::Mat();

    cv::Mat result = patch.clone();
    long long sum = 0;
    long long count = 0;
    auto addToMean = [&](int v) { sum += v; ++count; };
    auto ignore = [](int) {};

    for (int i = 0; i < patch.rows; ++i) {
        const uchar* src = patch.ptr<uchar>(i);
        uchar* dst = result.ptr<uchar>(i);
        // Forward and backward scans both feed the mean, so a pixel reached from both sides counts
        // twice.
        borderScan(src, dst, patch.cols, +1, stepThreshold, addToMean);
        borderScan(src, dst, patch.cols, -1, stepThreshold, addToMean);
    }
    // Columns: walk a transposed copy so that both scans share the row code.
    const cv::Mat patchT = patch.t();
    // The result is transposed too, so the column scans build on what the row scans whitened.
    cv::Mat resultT = result.t();
    for (int j = 0; j < patchT.rows; ++j) {
        const uchar* src = patchT.ptr<uchar>(j);
        uchar* dst = resultT.ptr<uchar>(j);
        borderScan(src, dst, patchT.cols, +1, stepThreshold, ignore);
        borderScan(src, dst, patchT.cols, -1, stepThreshold, ignore);
    }
    result = resultT.t();

    for (int i = 0; i < patch.rows; ++i) {
        const uchar* src = patch.ptr<uchar>(i);
        uchar* dst = result.ptr<uchar>(i);
        for (int j = 0; j < patch.cols; ++j) {
            // The test uses the unfiltered input and is strict: with threshold 33, a 34 is
            // whitened and a 33 stays.
            if (src[j] > threshold) dst[j] = 255;
        }
    }
    mean = count > 0 ? static_cast<int>(sum / count) : 0;
    return result;
}

void Blinker::reset(WhichEye) {
    // Means return to 0, so the next eyeLidFiter of each eye records again.
    filterMean0 = 0;
    filterMean1 = 0;
    filterMin0 = -1;
    filterMin1 = -1;
}

// --- Blink scoring -----------------------------------------------------------

namespace {

int rowCountAt(const std::vector<int>& rowCounts, int i) {
    // Rows outside rowCounts count as 0, so a band may hang over either end.
    return (i >= 0 && i < static_cast<int>(rowCounts.size())) ? rowCounts[static_cast<size_t>(i)] : 0;
}

int bandSum(const std::vector<int>& rowCounts, int start, int height) {
    int sum = 0;
    for (int r = start; r < start + height; ++r) sum += rowCountAt(rowCounts, r);
    return sum;
}

}  // namespace

int Blinker::simpleAreaCount(const cv::Mat& m) const {
    if (m.empty()) return 0;
    return static_cast<int>(cv::sum(m)[0]);
}

int Blinker::firstBestDotsAreaIndex(const std::vector<int>& rowCounts) const {
    int best = 0;
    int bestStart = 0;
    // With the defaults, starts 0 to 28 are tried; strict > keeps the earliest of equal sums.
    for (int start = 0; start <= SCORED_ROWS - bandHeight; ++start) {
        const int sum = bandSum(rowCounts, start, bandHeight);
        if (sum > best) {
            best = sum;
            bestStart = start;
        }
    }
    return bestStart;
}

int Blinker::bestDotsAreaIndex(const std::vector<int>& rowCounts, int last) const {
    // A last index below indexMargin moves the search centre to indexMargin: last 3 searches
    // starts 0 to 20, last 12 searches starts 7 to 27.
    const int b = last - indexMargin < 0 ? indexMargin : last;
    int best = 0;
    int bestStart = last;
    for (int start = b - indexMargin; start <= b + bandHeight + indexMargin; ++start) {
        const int sum = bandSum(rowCounts, start, bandHeight);
        if (sum > best) {
            best = sum;
            bestStart = start;
        }
    }
    return bestStart;
}

int Blinker::areaScore(const std::vector<int>& rowCounts, int) const {
    // Rows 0 to 37 are summed whatever the band index, so the band search only updates bestIndex.
    return bandSum(rowCounts, 0, SCORED_ROWS);
}

int Blinker::areaCount(const cv::Mat& m) {
    std::vector<int> rowCounts;
    if (isGreyPatch(m)) {
        // For a refused mask, rowCounts stays empty; the area is 0, but the band search still
        // runs.
        rowCounts.resize(static_cast<size_t>(m.rows), 0);
        for (int r = 0; r < m.rows; ++r) {
            const uchar* row = m.ptr<uchar>(r);
            for (int c = 0; c < m.cols; ++c) rowCounts[static_cast<size_t>(r)] += row[c] < 255 ? 1 : 0;
        }
    }
    int& index = activeEye == WhichEyeRight ? bestIndex1 : bestIndex0;
    // -1 marks an eye not yet searched, so its first call scans every band start.
    index = index != -1 ? bestDotsAreaIndex(rowCounts, index) : firstBestDotsAreaIndex(rowCounts);
    return areaScore(rowCounts, index);
}

int Blinker::eyeScore(int area, float reference) {
    const float g = 0.9f * reference;
    int& floorValue = activeEye == WhichEyeRight ? areaFloor1 : areaFloor0;
    // The floor only ever moves down, to 0.9 of the reference.
    if (static_cast<float>(floorValue) >= g) floorValue = static_cast<int>(g);
    // Example: reference 100 and floor 90 give g = 90 and e = min(10, area). Area 80 gives (80 -
    // 10) / (90 - 10) * 10 = 8.75, which rounds to 9; any area under 10 gives 0.
    const float e = std::min(reference - static_cast<float>(floorValue), static_cast<float>(area));
    float score = (static_cast<float>(area) - e) / (g - e) * 10.0f;
    // A degenerate reference (g equal to e) gives no meaningful ratio.
    if (std::isnan(score)) return 0;
    score = std::min(score, 10.0f);
    // The lower clamp keeps the int conversion in range when g - e is 0 and the numerator is not.
    score = std::max(score, -1.0e6f);
    return static_cast<int>(score + 0.5f);
}

int Blinker::getEyeBlinkScore(WhichEye eye, const cv::Mat& patch) {
    activeEye = eye;
    // activeEye is switched even when the patch is refused.
    if (!isGreyPatch(patch)) return 0;
    // The patch is scaled to 50 columns, keeping its aspect: a 100 x 60 patch becomes 50 x 30.
    const float k = static_cast<float>(patch.cols) / SMALLWIDTH;
    const int width = std::max(1, static_cast<int>(static_cast<float>(patch.cols) / k));
    const int height = std::max(1, static_cast<int>(static_cast<float>(patch.rows) / k));
    cv::Mat small;
    cv::resize(patch, small, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);

    const cv::Mat lid = eyeLidFiter(small, 11, 2);
    bool& first = eye == WhichEyeRight ? firstScore1 : firstScore0;
    int& eyeThreshold = eye == WhichEyeRight ? threshold1 : threshold0;
    float& reference = eye == WhichEyeRight ? areaReference1 : areaReference0;
    // The first call for each eye takes the threshold from this patch, and binarizeFilter, given
    // 0, then uses it.
    if (first) eyeThreshold = getThresh(lid);
    int borderMean = 0;  // the border scans' mean grey level: the score does not use it
    const cv::Mat mask = binarizeFilter(lid, 0, borderMean);
    // The scored area: the dark dots of the binarised patch in its band rows.
    const int area = areaCount(mask);
    if (first) {
        // The first area becomes the reference, so the first score compares the area with itself.
        reference = static_cast<float>(area);
        first = false;
    }
    if (eye == WhichEyeRight) ++scoreCount1;
    const int score = eyeScore(area, reference);
    // A score of 8 or more refreshes the threshold and moves the reference 10 % toward the area:
    // reference 100 with area 90 gives 99.
    if (score >= 8) {
        eyeThreshold = getThresh(lid);
        reference = 0.9f * reference + 0.1f * static_cast<float>(area);
    }
    return score;
}
