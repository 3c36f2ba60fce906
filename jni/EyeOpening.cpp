// EyeOpening: the eye-opening measurement. See EyeOpening.h.
#include "EyeOpening.h"

#include "EyeSearchGeometry.h"
#include "EyesSearchAids.h"
#include "IrisTables.h"
#include "Settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

using eyesearch::bothUsable;
using eyesearch::distance;
using eyesearch::truncInt;
using eyesearch::usable;

namespace {

// PowArrayEO read with its index clamped to the table.
float rootOf(int v) { return PowArrayEO[std::clamp(v, 0, 255)]; }

}  // namespace

// Integer division then an odd step: d = 30 gives 5, which stays 5; d = 36 gives 6, then 5; d = 12
// gives 2, then 1, and the floor lifts it to 3.
int eyeOpeningMedianAperture(int d) {
    int aperture = d / 6;
    if (aperture % 2 == 0) aperture -= 1;
    return std::max(aperture, 3);
}

void eyeOpeningMedianFilter(unsigned char* image, int width, int height, int stride, int aperture) {
    // Rejected arguments return with the image untouched, so callers can pass any aperture from
    // eyeOpeningMedianAperture without checking it.
    if (image == nullptr || width <= 0 || height <= 0 || stride < width || aperture < 3 || aperture % 2 == 0) return;
    // The image with r edge pixels repeated on every side, read while the
    // filtered pixels go to `image`.
    const int r = aperture / 2;
    const int paddedWidth = width + 2 * r;
    std::vector<unsigned char> padded(static_cast<size_t>(paddedWidth) * static_cast<size_t>(height + 2 * r));
    for (int y = 0; y < height + 2 * r; ++y) {
        // Rows beyond the top or bottom are copies of row 0 or row height - 1, so every
        // neighbourhood holds exactly aperture × aperture real pixel values.
        const unsigned char* from = image + static_cast<size_t>(std::clamp(y - r, 0, height - 1)) * stride;
        unsigned char* to = padded.data() + static_cast<size_t>(y) * paddedWidth;
        std::fill(to, to + r, from[0]);
        std::copy(from, from + width, to + r);
        std::fill(to + r + width, to + paddedWidth, from[width - 1]);
    }
    // For aperture 3 the rank is 9 / 2 = 4, the fifth of nine sorted values, which is the middle
    // one.
    const int rank = aperture * aperture / 2;  // the median's index among the sorted neighbours
    // Along each row a histogram of the neighbourhood slides one column at a
    // time, and the median moves from the previous one: `below` counts the
    // neighbours darker than `median`.
    for (int y = 0; y < height; ++y) {
        // The histogram is rebuilt from scratch for each output row. Only the column slide within
        // a row is incremental.
        std::array<int, 256> histogram{};
        // The median starts at 0 with below = 0, which is consistent because no value is darker
        // than 0. The two while loops then walk the median to its place.
        int median = 0;
        int below = 0;
        const unsigned char* top = padded.data() + static_cast<size_t>(y) * paddedWidth;
        // Adds (change 1) or removes (change -1) padded column c of the neighbourhood.
        auto column = [&](int c, int change) {
            const unsigned char* p = top + c;
            for (int k = 0; k < aperture; ++k, p += paddedWidth) {
                histogram[*p] += change;
                // `below` must follow every change to the histogram, or the median walk below
                // would start from a wrong count.
                if (*p < median) below += change;
            }
        };
        // Padded columns 0 .. aperture - 1 are centred on image column 0, because the padding is r
        // = aperture / 2 wide.
        for (int c = 0; c < aperture; ++c) column(c, 1);
        unsigned char* out = image + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            if (x > 0) {
                // One step right drops the leftmost padded column of the old window and adds the
                // column just past its right edge.
                column(x - 1, -1);
                column(x + aperture - 1, 1);
            }
            while (below > rank) below -= histogram[static_cast<size_t>(--median)];
            // This loop raises the median while all counts up to and including the current value
            // still fit within the rank.
            while (below + histogram[static_cast<size_t>(median)] <= rank)
                below += histogram[static_cast<size_t>(median++)];
            out[x] = static_cast<unsigned char>(median);
        }
    }
}

namespace {

// The lid rows an opening alone places around row cy: the upper part is
// opening / (1 + f) above, the lower part opening / (1 + 1/f) below.
void placeLidsFromOpening(EyeOpening& o, float opening, float cy, float f) {
    // The two parts always add up to the opening, and the lower part is f times the upper. With f
    // = 0.75 and opening 20, the upper lid sits 11.43 above cy and the lower lid 8.57 below.
    o.upperLidY = cy - opening / (1.0f + f);
    o.lowerLidY = cy + opening / (1.0f + 1.0f / f);
}

// One patch column's lid search (step 3 of the measurement).
struct ColumnScan {
    // Step index of the best lower lid so far. Row offsets are measured from the patch's centre
    // row.
    int lowerRow{};
    int lowerContrast{};
    int upperRow{};
    int upperContrast{};
    // Per step i: the row and contrast found so far, this step's score and contrast.
    std::vector<int> lowerRowSoFar, lowerContrastSoFar, lowerScore, lowerStepContrast;
    std::vector<int> upperRowSoFar, upperContrastSoFar, upperScore, upperStepContrast;
};

// The limits of one measurement (step 2).
struct OpeningLimits {
    // With d = 50, hh = 30 and a previous lower offset of 12, o = 4 gives Ll = min(16, 30) = 16
    // and Ls = 16 − 8 = 8.
    int lowerLength{};  // Ll: lower-lid steps searched
    int lowerStart{};   // Ls: first step whose score counts
    int maxOpening{};   // Lmax
    int minOpening{};   // Lmin
};

OpeningLimits openingLimits(int d, int hh, const EyeOpening& previous, bool usableEye, bool consistent,
                            KVPoint_<float> deviation, KVPoint_<float> movement) {
    const float o = 0.08f * static_cast<float>(d);
    OpeningLimits lim;
    lim.lowerLength = hh;
    lim.lowerStart = 0;
    if (usableEye && previous.lidsFound && previous.lowerLidOffset > 0.1f * d) {
        lim.lowerLength = truncInt(std::min(previous.lowerLidOffset + o, static_cast<float>(hh)));
        lim.lowerStart = truncInt(std::max(0.0f, static_cast<float>(lim.lowerLength) - 2.0f * o));
    }
    // With d = 50 the default is 60. A previous positive lid strength lowers it to max(55, 25) =
    // 55.
    lim.maxOpening = truncInt(1.2 * d);
    if (previous.lidStrength > 0)
        lim.maxOpening = std::max(std::min(truncInt(1.1 * d), truncInt(1.2 * d)), d / 2);
    // The minimum opening comes from one of three cases. If the eye moved up as a consistent pair
    // with a good previous measurement, it is the previous opening less o. If the pair is
    // consistent and not far below its anchor, it is min(previous − deviation, 0.4 d, d); for
    // example, 30 and 2 with d = 50 give min(28, 20, 50) = 20. Otherwise it is d / 3.
    if (movement.y > 0.0f && consistent && previous.lidStrength > 0)
        lim.minOpening = truncInt(previous.opening - o);
    else if (deviation.y > static_cast<float>(-(d / 4)) && consistent)
        lim.minOpening = std::min({truncInt(previous.opening - deviation.y), truncInt(0.4 * d), d});
    else
        lim.minOpening = d / 3;
    return lim;
}

// Samples one column: R(k) is the luma of row cy + k, clamped to the patch.
class PatchColumn {
public:
    PatchColumn(const unsigned char* patch, KVSize_<int> size, int x)
        : patch_(patch), width_(size.width), height_(size.height), x_(x), cy_(size.height / 2) {}
    int operator()(int k) const {
        // Offsets beyond the patch read its top or bottom row, so the ±(i + 3 + gi) samples never
        // leave the buffer.
        const int row = std::clamp(cy_ + k, 0, height_ - 1);
        return patch_[static_cast<size_t>(row) * width_ + x_];
    }

private:
    const unsigned char* patch_;
    int width_, height_, x_, cy_;
};

// Scans one column into `c` (whose buffers the columns of a measurement share).
void scanColumn(const PatchColumn& R, int hh, int patchHeight, int g0, const OpeningLimits& lim, int& darkest,
                int& brightest, ColumnScan& c) {
    // The buffers are reused across columns, so every field is reset here. Each per-step vector
    // gets exactly hh entries.
    c.lowerRow = c.lowerContrast = c.upperRow = c.upperContrast = 0;
    const size_t steps = static_cast<size_t>(std::max(hh, 0));
    for (auto* v : {&c.lowerRowSoFar, &c.lowerContrastSoFar, &c.lowerScore, &c.lowerStepContrast,
                    &c.upperRowSoFar, &c.upperContrastSoFar, &c.upperScore, &c.upperStepContrast})
        v->assign(steps, 0);
    int bestLower = -1000;
    int bestUpper = -1000;
    for (int i = 0; i < hh; ++i) {
        if (i < lim.lowerLength) {
            // The third bright sample lies gi further out. gi is at most g0 = 0.08 d and shrinks
            // near the patch edge.
            const int gi = std::min(patchHeight / 2 - i - 4, g0);
            const int a = (R(i + 1) + R(i + 2) + R(i + 3 + gi)) / 3;
            const int b = (R(i - 1) + R(i - 2) + R(i - 3)) / 3;
            // A step scores high when the rows beyond it are bright and the rows nearer the centre
            // are dark. The 1.5 weight on the dark side favours a dark inside.
            const int s = truncInt(a - 1.5 * b);
            const int contrast = a - b;
            if (s > bestLower && contrast > 1) {
                // Before Ls the best score stays at −1000, so every step with contrast > 1 takes
                // the row. A qualifying step from Ls on replaces it and raises the bar. An early
                // row therefore survives only if no step from Ls on qualifies.
                if (i >= lim.lowerStart) bestLower = s;
                c.lowerRow = i;
                c.lowerContrast = contrast;
            }
            c.lowerRowSoFar[i] = c.lowerRow;
            c.lowerContrastSoFar[i] = c.lowerContrast;
            c.lowerScore[i] = s;
            c.lowerStepContrast[i] = contrast;
            // darkest and brightest accumulate over every step of every column in the measurement.
            // The caller starts them at the int extremes.
            darkest = std::min(darkest, b);
            brightest = std::max(brightest, a);
        }
        const int gi = std::min(patchHeight / 2 - i - 3, g0);
        const int a = (R(-(i + 1)) + R(-(i + 2)) + R(-(i + 3 + gi))) / 2;
        const int b = (R(-(i - 1)) + R(-(i - 2)) + R(-(i - 3)) + R(-(i - 4))) / 4;
        const int s = truncInt(a - 1.5 * b);
        const int contrast = a - b;
        if (s > bestUpper && contrast > 1) {
            bestUpper = s;
            c.upperRow = i;
            c.upperContrast = contrast;
        }
        c.upperRowSoFar[i] = c.upperRow;
        c.upperContrastSoFar[i] = c.upperContrast;
        c.upperScore[i] = s;
        c.upperStepContrast[i] = contrast;
        darkest = std::min(darkest, b);
        brightest = std::max(brightest, a);
    }
}

// The partner row for a kept lid (step 4): with the kept row at or beyond the
// minimum opening, the partner found so far up to where the maximum opening
// allows; otherwise the strongest step from the minimum opening on, starting
// from the end of the search. Returns (row, contrast); (0, 0) without steps.
std::pair<int, int> partnerRow(int kept, int length, const OpeningLimits& lim, const std::vector<int>& rowSoFar,
                               const std::vector<int>& contrastSoFar, const std::vector<int>& score,
                               const std::vector<int>& stepContrast) {
    const int steps = std::min(length, static_cast<int>(rowSoFar.size()));
    if (steps <= 0) return {0, 0};
    // Example with maxOpening 60 and steps 30: a kept row of 45 reads the partner found up to step
    // 15. A kept row of 20 would allow step 40, so the last step, 29, is read instead.
    if (kept >= lim.minOpening) {
        int k = lim.maxOpening - kept < steps ? lim.maxOpening - kept : steps - 1;
        k = std::clamp(k, 0, steps - 1);
        return {rowSoFar[static_cast<size_t>(k)], contrastSoFar[static_cast<size_t>(k)]};
    }
    // If no step from minOpening − kept onward scores above the last step, the result is `length`
    // with the last step's contrast.
    int row = length;
    int best = score[static_cast<size_t>(steps - 1)];
    int contrast = stepContrast[static_cast<size_t>(steps - 1)];
    for (int k = std::max(lim.minOpening - kept, 0); k < steps; ++k) {
        if (score[static_cast<size_t>(k)] > best) {
            best = score[static_cast<size_t>(k)];
            row = k;
            contrast = stepContrast[static_cast<size_t>(k)];
        }
    }
    return {row, contrast};
}

// One surviving column (step 4): upper position (<= 0), lower position, opening, weight.
struct ColumnLids {
    int upper{};
    int lower{};
    int opening{};
    int weight{};
};

// Chooses between keeping the upper or the lower lid of a column; false when
// the column is dropped.
bool resolveColumn(const ColumnScan& c, int hh, int d, const OpeningLimits& lim, ColumnLids& out) {
    // Option A keeps the column's upper lid and searches its lower partner. Option B keeps the
    // lower lid and searches its upper partner.
    const auto [lowerA, contrastA] = partnerRow(c.upperRow, lim.lowerLength, lim, c.lowerRowSoFar,
                                                c.lowerContrastSoFar, c.lowerScore, c.lowerStepContrast);
    const auto [upperB, contrastB] = partnerRow(c.lowerRow, hh, lim, c.upperRowSoFar, c.upperContrastSoFar,
                                                c.upperScore, c.upperStepContrast);
    // Each weight is the product of the PowArrayEO entries of the two lid contrasts, which rootOf
    // clamps to 0..255.
    const int weightA = truncInt(rootOf(contrastA) * rootOf(c.upperContrast));
    const int weightB = truncInt(rootOf(c.lowerContrast) * rootOf(contrastB));
    int lowerContrast = c.lowerContrast;
    int upperContrast = c.upperContrast;
    // Ties go to option B, the kept lower lid.
    if (weightA > weightB) {
        // The upper position is stored negative because it lies above the centre row. The opening
        // is the sum of both distances.
        out = {-c.upperRow, lowerA, lowerA + c.upperRow, weightA};
        lowerContrast = contrastA;
    } else {
        out = {-upperB, c.lowerRow, upperB + c.lowerRow, weightB};
        upperContrast = contrastB;
    }
    // The column is dropped when the opening is under 0.2 d or either chosen lid has contrast
    // under 2. Otherwise the opening is clamped; with d = 50 the range is 15..maxOpening.
    if (static_cast<float>(out.opening) < 0.2f * d || lowerContrast < 2 || upperContrast < 2) return false;
    out.opening = std::min(std::max(out.opening, truncInt(0.3 * d + 0.5)), lim.maxOpening);
    return true;
}

// Mean and mean absolute deviation of the values strictly within `band` of
// `centre`, and their count.
struct InlierStats {
    float mean{};
    float deviation{};
    int count{};
};
// Values exactly `band` away from the centre are excluded. With no inliers, the mean, deviation
// and count are all zero.
InlierStats inliers(const std::vector<int>& values, float centre, float band) {
    InlierStats s;
    float sum = 0.0f;
    for (int v : values)
        if (std::fabs(static_cast<float>(v) - centre) < band) {
            sum += static_cast<float>(v);
            ++s.count;
        }
    if (s.count == 0) return s;
    s.mean = sum / static_cast<float>(s.count);
    float dev = 0.0f;
    for (int v : values)
        if (std::fabs(static_cast<float>(v) - centre) < band) dev += std::fabs(static_cast<float>(v) - s.mean);
    s.deviation = dev / static_cast<float>(s.count);
    return s;
}

float meanAbsoluteDeviation(const std::vector<int>& values) {
    if (values.empty()) return 0.0f;
    float mean = 0.0f;
    for (int v : values) mean += static_cast<float>(v);
    mean /= static_cast<float>(values.size());
    float dev = 0.0f;
    for (int v : values) dev += std::fabs(static_cast<float>(v) - mean);
    return dev / static_cast<float>(values.size());
}

// The failure of a measurement: previous opening, lids placed from it.
EyeOpening failedOpening(EyeOpening o, float cy, float f) {
    // The record keeps its opening and history, but the lid offsets are overwritten with the split
    // of that opening. The next call's limits read those overwritten offsets.
    o.lidsFound = false;
    o.lidStrength = -1;
    o.upperLidOffset = -o.opening / (1.0f + f);
    o.lowerLidOffset = o.opening / (1.0f + 1.0f / f);
    o.upperLidY = cy + o.upperLidOffset;
    o.lowerLidY = cy + o.lowerLidOffset;
    o.currentOpening = -1.0f;
    return o;
}

}  // namespace

EyeOpening CalcEyeOpening(unsigned char* patch, KVSize_<int> size, int d, EyeOpening previous, bool usableEye,
                          bool consistent, KVPoint_<float> deviation, KVPoint_<float> movement, float splitRatio) {
    const int width = size.width;
    const int height = size.height;
    // A non-positive split ratio falls back to 1, an even split.
    const float f = splitRatio > 0.0f ? splitRatio : 1.0f;
    const int cy = height / 2;
    const float cyf = static_cast<float>(cy);
    if (patch == nullptr || width <= 0 || height <= 0 || d <= 0) return failedOpening(previous, cyf, f);

    // 1. Median-filter the centre band.
    const int hh = (height - 6) / 2;
    const int cx = width / 2;
    const int x0 = std::max(0, truncInt(cx - 0.2 * d));
    const int x1 = std::min(width - 1, truncInt(cx + 0.2 * d));
    const int bandTop = std::max(cy - hh, 0);
    const int bandBottom = std::min(cy + hh, height);
    if (x1 > x0 && bandBottom > bandTop) {
        // Only the centre band is filtered, in place, with the patch width as stride. The column
        // scans below read the filtered pixels.
        eyeOpeningMedianFilter(patch + static_cast<size_t>(bandTop) * width + x0, x1 - x0, bandBottom - bandTop, width,
                               eyeOpeningMedianAperture(d));
    }

    // 2-4. Limits, lid scan per column, choice per column.
    const int g0 = truncInt(0.08 * d);
    const OpeningLimits lim = openingLimits(d, hh, previous, usableEye, consistent, deviation, movement);
    int darkest = std::numeric_limits<int>::max();
    int brightest = std::numeric_limits<int>::min();
    std::vector<int> uppers, lowers;
    long long weightSum = 0;
    long long weightedOpeningSum = 0;
    ColumnScan scan;
    for (int x = x0; x < x1; ++x) {
        scanColumn(PatchColumn(patch, size, x), hh, height, g0, lim, darkest, brightest, scan);
        ColumnLids lids;
        if (!resolveColumn(scan, hh, d, lim, lids)) continue;
        uppers.push_back(lids.upper);
        lowers.push_back(lids.lower);
        weightSum += lids.weight;
        weightedOpeningSum += static_cast<long long>(lids.opening) * lids.weight;
    }

    // 5. Too few columns: failure.
    const int n = static_cast<int>(uppers.size());
    // More than a third of the scanned columns must survive. With 20 columns that means at least
    // 7.
    if (n <= (x1 - x0) / 3 || n == 0) return failedOpening(previous, cyf, f);

    // 6. Medians, inliers, weighted opening and quality.
    EyeOpening result = previous;
    std::sort(uppers.begin(), uppers.end());
    std::sort(lowers.begin(), lowers.end());
    const float band = 0.1f * d;
    // The upper median of the sorted values, at index n / 2, is the centre of the inlier band of
    // 0.1 d.
    const InlierStats up = inliers(uppers, static_cast<float>(uppers[static_cast<size_t>(n / 2)]), band);
    const InlierStats low = inliers(lowers, static_cast<float>(lowers[static_cast<size_t>(n / 2)]), band);
    const float lowerAllDeviation = meanAbsoluteDeviation(lowers);
    int weightedOpening = weightSum > 0 ? static_cast<int>(weightedOpeningSum / weightSum) : 0;
    // Quality is the mean column weight. Only a positive quality lets the new opening and history
    // through in step 8.
    int quality = static_cast<int>(weightSum / n);
    const float u = std::max(std::min(up.mean, 0.0f), static_cast<float>(-(d / 2)));
    float l = std::min(std::max(low.mean, 0.0f), static_cast<float>(d / 2));
    // The lower distance is raised to at least the upper one. For example, u = −12 and a lower
    // mean of 8 give l = 12 and O = 24.
    l = std::max(l, -u);
    const float O = l - u;
    result.lidsFound = false;

    // 7. Consistency of the two lids.
    const bool lidsConsistent = std::fabs(O - static_cast<float>(weightedOpening)) < 0.2f * d &&
                                up.deviation < 0.05f * d && low.deviation < 0.05f * d &&
                                static_cast<float>(up.count) > n / 2.5f && static_cast<float>(low.count) > n / 2.5f;
    if (lidsConsistent) {
        // r1 is 0 when the lids split in the ratio f. r2 compares the upper/lower ratio with the
        // previous offsets and is left at 0 when any of those values is zero.
        const float r1 = -u - f * l;
        float r2 = 0.0f;
        if (previous.upperLidOffset != 0.0f && previous.lowerLidOffset != 0.0f && l != 0.0f)
            r2 = u / l - previous.upperLidOffset / previous.lowerLidOffset;
        // A lopsided but wide result is not believed. Quality −1 keeps the old opening, and only
        // the tighter lid is placed, with the other at the previous opening from it. In the
        // upper-lid branch lidsFound stays false.
        if ((std::fabs(r1) > 0.15f * d || std::fabs(r2) > 0.2f) && O > 0.7f * d) {
            result.currentOpening = -1.0f;
            quality = -1;
            if (low.deviation < 0.025f * d && r1 < 0.0f) {
                result.lidsFound = true;
                result.lowerLidY = cyf + l;
                result.upperLidY = result.lowerLidY - result.opening;
            } else if (up.deviation < 0.025f * d && r1 > 0.0f) {
                result.upperLidY = cyf + u;
                result.lowerLidY = result.upperLidY + result.opening;
            }
        } else {
            result.lidsFound = true;
            weightedOpening = truncInt(O);
            result.upperLidY = cyf + u;
            result.lowerLidY = cyf + l;
            result.currentOpening = static_cast<float>(weightedOpening);
            // The offsets, which openingLimits and r2 read on the next call, are stored only when
            // over 80 % of the columns are inliers on both lids.
            if (up.count > 0.8f * n && low.count > 0.8f * n) {
                result.upperLidOffset = u;
                result.lowerLidOffset = l;
            }
        }
    } else {
        quality = -1;
        // When the lids disagree, only the lower lid is trusted, and only if every column's lower
        // position lies within 0.01 d of the mean.
        if (lowerAllDeviation < 0.01f * d) {
            result.lowerLidY = cyf + l;
            result.upperLidY = result.lowerLidY - result.opening;
            result.lidsFound = true;
        } else {
            placeLidsFromOpening(result, result.opening, cyf, f);
            result.currentOpening = -1.0f;
        }
    }

    // 8. History, trend hold and the final lids.
    if (quality > 0) result.opening = static_cast<float>(weightedOpening);
    // Only the low byte of each value is kept.
    result.darkestRowMean = static_cast<unsigned char>(darkest & 255);
    result.brightestRowMean = static_cast<unsigned char>(brightest & 255);
    const float M = result.opening;
    if (quality > 0) {
        // The history holds nine openings, with the newest at index 8. The median of the nine
        // becomes the reported opening.
        std::copy(result.history + 1, result.history + 9, result.history);
        result.history[8] = truncInt(M);
        int sorted[9];
        std::copy(result.history, result.history + 9, sorted);
        std::sort(sorted, sorted + 9);
        // A zero median, as while the history still holds zeros, falls back to the raw value M.
        result.opening = sorted[4] != 0 ? static_cast<float>(sorted[4]) : M;
        const float a = static_cast<float>(result.history[6]);
        const float b = static_cast<float>(result.history[7]);
        // A steady rise or fall across history[6], history[7] and M starts a hold. During the hold
        // the raw value is reported instead of the median. The fifth counted frame clears both the
        // hold and its count.
        if (((a < b && b < M) || (a > b && b > M)) && previous.lidStrength > 0) result.jumpHold = true;
        if (result.jumpHold) {
            ++result.jumpHoldCount;
            result.opening = M;
            if (result.jumpHoldCount > 4) {
                result.jumpHold = false;
                result.jumpHoldCount = 0;
            }
        }
        // If the reported opening differs from M by more than 0.12 d, the lids are re-placed so
        // that they span the reported opening.
        if (std::fabs(result.opening - M) > 0.12f * d) {
            if (result.lidsFound) {
                result.lowerLidY = cyf + l;
                result.upperLidY = result.lowerLidY - result.opening;
            } else {
                placeLidsFromOpening(result, result.opening, cyf, f);
                result.currentOpening = -1.0f;
            }
        }
    }

    // 9. Floor of the opening and the measurement's quality.
    if (result.opening == 0.0f) result.opening = M;
    // With d = 50 the opening never reports below 15.5. A lid strength of −1 marks a measurement
    // that was not believed.
    result.opening = std::max(result.opening, 0.3f * d + 0.5f);
    result.lidStrength = quality;
    return result;
}

void CalcBothEyeOpening(unsigned char* leftPatch, unsigned char* rightPatch, EyesData& working,
                        const EyesData& previous, IrisTrackingMode mode, const EyesData& reliable,
                        KVPoint_<float> pairError) {
    // 1-3. Deviations, pair consistency and the patch geometry.
    auto deviationOf = [&](const IrisData& eye, KVPoint_<float> reference, KVPoint_<float> offset) {
        // Deviation is the reference point minus the iris centre, less the stored eye offset
        // scaled by the current diameter.
        return (reference - eye.irisCentre) - offset * eye.irisDiameter;
    };
    const KVPoint_<float> devL = deviationOf(working.left, previous.referencePointLeft, previous.eyeOffsetLeft);
    const KVPoint_<float> devR = deviationOf(working.right, previous.referencePointRight, previous.eyeOffsetRight);
    const KVPoint_<float> moveL = previous.left.irisCentre - working.left.irisCentre;
    const KVPoint_<float> moveR = previous.right.irisCentre - working.right.irisCentre;
    // The pair counts as consistent when its error is below max(1, referenceIrisDiameter / 7.5). A
    // reference diameter of 30 gives a limit of 4.
    const bool consistent =
        pairError.magnitude() < std::max(1.0f, previous.referenceIrisDiameter / 7.5f);

    // Both eyes share one patch size and one whole-pixel d, taken from the larger diameter.
    const float D = std::max(working.left.irisDiameter, working.right.irisDiameter);
    const KVSize_<int> size = eyePatchSize(D);
    const int d = truncInt(D);
    const float H = static_cast<float>(Settings::frameDimensions.height);
    // f runs from 1 for an iris at the frame's top row to 0.75 at its bottom, using the previous
    // left iris height.
    const float f = H > 0.0f ? 0.75f + (H - previous.left.irisCentre.y) / (4.0f * H) : 1.0f;
    const KVPoint_<float> half(static_cast<float>(size.width / 2), static_cast<float>(size.height / 2));

    // 4. Each eye.
    auto measure = [&](IrisData& eye, const IrisData& before, const IrisData& trusted, unsigned char* patch,
                       KVPoint_<float> deviation, KVPoint_<float> movement, bool excluded) {
        const bool usableBefore = usable(before);
        // CalcEyeOpening works in patch rows. The lid rows are shifted into the patch and back by
        // the same corner, so a skipped eye ends unchanged.
        const float cornerY = eye.irisCentre.y - half.y;
        EyeOpening& o = eye.opening;
        o.upperLidY -= cornerY;
        o.lowerLidY -= cornerY;
        // A skipped eye keeps its previous record unchanged.
        const bool skip = excluded || patch == nullptr || (working.templatesUnchanged && eye.extremeMoveDirection > 0);
        if (!skip) o = CalcEyeOpening(patch, size, d, o, usableBefore, consistent, deviation, movement, f);
        o.upperLidY += cornerY;
        o.lowerLidY += cornerY;
        // pinnedToLid is cleared on every call and set again only by the pin below.
        eye.pinnedToLid = false;

        // Pin a narrowed eye's iris height to its upper lid.
        if (o.lidStrength > trusted.opening.lidStrength / 1.8f && o.opening <= 0.65f * eye.irisDiameter &&
            eye.extremeMoveDirection < 0) {
            const float lid = o.upperLidY;
            // An eye pinned in the previous frame keeps its stored offset below the lid. Otherwise
            // the offset comes from this frame's iris, from the previous iris and its measured
            // lid, or from the previous iris against this lid.
            if (before.pinnedToLid) {
                // keep the offset below the lid
            } else if (!usableBefore) {
                o.irisOffsetBelowLid = eye.irisCentre.y - lid;
            } else if (before.opening.lidsFound) {
                o.irisOffsetBelowLid = before.irisCentre.y - before.opening.upperLidY;
            } else {
                o.irisOffsetBelowLid = before.irisCentre.y - lid;
            }
            eye.irisCentre.y = lid + o.irisOffsetBelowLid;
            eye.pinnedToLid = true;
        }
    };
    // In right-only tracking the left eye is excluded, and in left-only tracking the right eye is
    // excluded.
    measure(working.left, previous.left, reliable.left, leftPatch, devL, moveL, mode == TrackingRightOnly);
    measure(working.right, previous.right, reliable.right, rightPatch, devR, moveR, mode == TrackingLeftOnly);
}
