#include "IrisSearchAccurate.h"

#include "Blinker.h"
#include "EyesSearchAids.h"
#include "FastIrisSearch.h"
#include "IrisSearch.h"
#include "Serializer.h"
#include "Settings.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Clips [begin, end) to [0, limit).
void clipRange(int& begin, int& end, int limit) {
    begin = std::max(begin, 0);
    end = std::min(end, limit);
}

// Sums of the mask values of every row (byRows) or every column.
std::vector<long long> maskSums(const cv::Mat& mask, bool byRows) {
    std::vector<long long> sums(static_cast<size_t>(byRows ? mask.rows : mask.cols), 0);
    for (int r = 0; r < mask.rows; ++r) {
        const uchar* row = mask.ptr<uchar>(r);
        for (int c = 0; c < mask.cols; ++c) sums[static_cast<size_t>(byRows ? r : c)] += row[c];
    }
    return sums;
}

// The border level minus the mean grey value of the unmasked pixels of the
// iris box (columns d / (2 scale) either side of the centre, rows 0.2 d / scale
// either side). 0 when every pixel of the box is masked.
float irisBoxContrast(const cv::Mat& small, const cv::Mat& mask, int cx, int cy, int d, float scale, int level) {
    const double halfWidth = d / (2.0 * scale);
    const double halfHeight = 0.2 * d / scale;
    int c0 = static_cast<int>(std::floor(cx - halfWidth));
    int c1 = static_cast<int>(std::floor(cx + halfWidth));
    int r0 = static_cast<int>(cy - halfHeight);
    int r1 = static_cast<int>(cy + halfHeight);
    clipRange(c0, c1, small.cols);
    clipRange(r0, r1, small.rows);
    long long sum = 0;
    long long count = 0;
    for (int r = r0; r < r1; ++r) {
        const uchar* grey = small.ptr<uchar>(r);
        const uchar* masked = mask.ptr<uchar>(r);
        for (int c = c0; c < c1; ++c) {
            if (masked[c] == 255) continue;
            sum += grey[c];
            ++count;
        }
    }
    if (count == 0) return 0.0f;
    return static_cast<float>(level - static_cast<int>(sum / count));
}

// True when the region has pixels and at least one of them lies in the frame.
bool regionTouchesFrame(const KVRect_<int>& r, int frameWidth, int frameHeight) {
    if (r.width < 1 || r.height < 1) return false;
    const long long right = static_cast<long long>(r.x) + r.width;
    const long long bottom = static_cast<long long>(r.y) + r.height;
    return right > 0 && bottom > 0 && r.x < frameWidth && r.y < frameHeight;
}

// Aperture of the median filter for the reduced patch: floor(d' / 7), made
// odd by going down, at least 3.
int medianAperture(int reducedDiameter) {
    int k = reducedDiameter / 7;
    if (k % 2 == 0) k -= 1;
    return std::max(k, 3);
}

// Root of a lid contrast from the table; a negative contrast (outer rows darker
// than the inner ones) counts as no edge.
float contrastRoot(int contrast) {
    return PowArrayEO[std::clamp(contrast, 0, 255)];
}

// Writes the fit's starting shape into the record and picks the edge list.
std::vector<cv::Point_<float>>* prepareFit(IrisData& iris, int d, std::vector<cv::Point_<float>>* edgePoints) {
    iris.ellipse.centre = iris.irisCentre;
    iris.ellipse.axes = KVPoint_<float>(static_cast<float>(d / 2), static_cast<float>(d / 2));
    iris.centreShift = KVPoint_<float>(0.3f * static_cast<float>(d), 0.1f * static_cast<float>(d));
    iris.extremeMoveDirection = -1;
    iris.edgeContrastLeft = iris.edgeContrast;
    iris.edgeContrastRight = iris.edgeContrast;
    iris.accurateDone = true;
    if (edgePoints) return edgePoints;
    std::vector<cv::Point_<float>>* own = iris.isLeftEye ? &ISLeftEdgePoints : &ISRightEdgePoints;
    own->clear();
    return own;
}

}  // namespace

KVRect_<int> fitSquare(KVPoint_<float> centre, int d, int reach) {
    const float side = static_cast<float>(d);
    const KVRect_<int> square(static_cast<int>(std::floor(centre.x - 0.7f * side)),
                              static_cast<int>(std::floor(centre.y - 0.7f * side)),
                              static_cast<int>(1.4f * side), static_cast<int>(1.4f * side));
    // Both sides of the square must hold `reach` pixels beyond the centre's
    // own pixel, or the scan cannot try the positions near the square's edge.
    const int cx = static_cast<int>(std::floor(centre.x));
    const int cy = static_cast<int>(std::floor(centre.y));
    const bool wideEnough = square.x <= cx - reach && square.y <= cy - reach &&
                            square.x + square.width - 1 >= cx + 1 + reach &&
                            square.y + square.height - 1 >= cy + 1 + reach;
    if (wideEnough) return square;
    const int half = std::max(reach, static_cast<int>(0.7f * side));
    return KVRect_<int>(cx - half, cy - half, 2 * half + 2, 2 * half + 2);
}

// ---------------------------------------------------------------------------
// Iris search by eyelid filter
// ---------------------------------------------------------------------------

// Largest side of the eyelid filters' working patch: 16 times the working
// width (a strip is about 2.8 irises wide, so real searches work at about 50).
constexpr int kMaxBlinkerSide = static_cast<int>(16 * Blinker::SMALLWIDTH);

float blinkerReferenceWidth(int regionWidth, int d) {
    if (d != 0 && std::fabs(regionWidth - 2.72 * d) > 0.05 * d) return static_cast<float>(2.72 * d);
    return static_cast<float>(regionWidth);
}

float blinkerWorkingScale(int regionWidth, int d) {
    return blinkerReferenceWidth(regionWidth, d) / Blinker::SMALLWIDTH;
}

int blinkerSmallSize(int length, int regionWidth, int d) {
    const double reference = blinkerReferenceWidth(regionWidth, d);
    if (!(reference > 0)) return 0;
    return static_cast<int>(std::floor(static_cast<double>(length) * Blinker::SMALLWIDTH / reference));
}

int darkestBand(const std::vector<long long>& sums, int length, long long maxEntry, long long& total) {
    total = static_cast<long long>(length) * maxEntry + 1;
    int best = -1;
    const int starts = static_cast<int>(sums.size()) - length;  // the band ending on the last entry is not tried
    if (length < 0) return best;
    for (int start = 0; start < starts; ++start) {
        long long band = 0;
        for (int k = start; k < start + length; ++k) band += sums[static_cast<size_t>(k)];
        if (band < total) {
            total = band;
            best = start;
        }
    }
    return best;
}

KVPoint_<float> irisSearchByBlinkerFilter(Serializer* store, Blinker* blinker, KVRect_<int> region,
                                          WhichEye side, float& score, int d) {
    score = 0;
    const KVPoint_<float> none(0, 0);
    if (!store || !blinker || region.width < 1 || region.height < 1 || d < 0) return none;
    // An eye region larger than the frame is a corrupt argument.
    if (region.width > store->getVirtualFrameWidth() || region.height > store->getVirtualFrameHeight())
        return none;

    blinker->setActiveEye(side);
    const float scale = blinkerWorkingScale(region.width, d);
    if (!(scale > 0)) return none;
    const int cols = blinkerSmallSize(region.width, region.width, d);
    const int rows = blinkerSmallSize(region.height, region.width, d);
    if (cols < 1 || rows < 1) return none;
    // The patch is scaled so that the iris spans a fixed share of the working
    // width; an iris tiny for its region would blow the patch up to hundreds of
    // millions of pixels. Beyond kMaxBlinkerSide the search has no iris to
    // measure and leaves the first point to the box search.
    if (cols > kMaxBlinkerSide || rows > kMaxBlinkerSide) return none;

    const cv::Mat grey = store->SerializeMat(region, false);
    if (grey.empty()) return none;
    cv::Mat small;
    cv::resize(grey, small, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);

    const cv::Mat lid = blinker->eyeLidFiter(small, 11, 2);
    const int threshold = blinker->getThresh(lid);
    int level = 0;
    const cv::Mat mask = blinker->binarizeFilter(lid, threshold, level);
    if (mask.empty()) return none;

    // The darkest row band: enough non-white pixels for a quarter iris?
    const int hb = static_cast<int>(0.6 * d / scale);
    long long rowTotal = 0;
    const int r0 = darkestBand(maskSums(mask, true), hb, 255LL * cols, rowTotal);
    const long long area = static_cast<long long>(0.25 * d * d / (static_cast<double>(scale) * scale));
    const long long dark = static_cast<long long>(hb) * cols - rowTotal / 255;
    if (r0 < 0 || dark <= area) return none;

    // The darkest column band.
    const int wb = static_cast<int>(0.8 * d / scale);
    long long columnTotal = 0;
    const int c0 = darkestBand(maskSums(mask, false), wb, 255LL * rows, columnTotal);
    if (c0 < 0) return none;

    const int cx = c0 + wb / 2;
    const int cy = r0 + hb / 2;
    score = irisBoxContrast(small, mask, cx, cy, d, scale, level);
    return KVPoint_<float>(static_cast<float>(cx) * scale + static_cast<float>(region.x),
                           static_cast<float>(cy) * scale + static_cast<float>(region.y));
}

// ---------------------------------------------------------------------------
// Accurate eye position: steps
// ---------------------------------------------------------------------------

void widenEyeRegion(KVRect_<int>& region, int d, bool isLeftEye, int frameWidth) {
    if (frameWidth <= 0) return;
    const float q = static_cast<float>(d) * 8.5f / static_cast<float>(frameWidth);
    const long long m = q > 0.6f ? d / 4 : 0;
    // In 64 bits, then held to int: a region near the ends of int must not
    // wrap around into the frame.
    const auto toInt = [](long long v) {
        return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    long long x = region.x;
    long long width = region.width;
    if (isLeftEye) {
        x = std::max(x - m, 0LL);
        width += 2 * m;
    } else {
        x -= m;
        width = std::min(x + width + 2 * m, static_cast<long long>(frameWidth) - 1) - x;
    }
    region.x = toInt(x);
    region.width = toInt(width);
}

IrisData boxSearchFirstPoint(Serializer* store, const KVRect_<int>& region, int d, const IrisData& iris) {
    IrisData result = iris;
    result.eyePoint.x = -1;
    if (!store || d <= 0) return result;

    // The patch: the region grown by 0.4 d + 1 on every side.
    const float e = 0.4f * static_cast<float>(d) + 1.0f;
    const KVRect_<int> patchRect = region.expand(KVPoint_<float>(e, e));
    const cv::Mat ycc = store->SerializeMat(patchRect, true);
    if (ycc.empty()) return result;

    // Reduced so that the iris is 15 to 29 pixels across.
    const int s = std::max(d / 15, 1);
    cv::Mat reduced;
    if (s > 1)
        cv::resize(ycc, reduced, cv::Size(), 1.0 / s, 1.0 / s, cv::INTER_NEAREST);
    else
        reduced = ycc;
    const int size = d / s;
    const int margin = static_cast<int>(e);
    KVRect_<int> inner(margin / s, margin / s, region.width / s, region.height / s);
    const KVRect_<int> inside = KVRect_<int>(inner).intersect(KVRect_<int>(0, 0, reduced.cols, reduced.rows));
    if (inside.width < 1 || inside.height < 1) return result;

    // Smooth the region part of the reduced patch.
    const cv::Rect roi(inside.x, inside.y, inside.width, inside.height);
    cv::Mat smoothed;
    cv::medianBlur(reduced(roi), smoothed, medianAperture(size));
    smoothed.copyTo(reduced(roi));

    const int edgeFlag = (iris.isLeftEye && patchRect.x < 0) ? -patchRect.x : 0;
    SumTable table = Serializer::CreateSumMatrixesFromFrame(reduced, KVRect_<int>(), 1, true, true);
    if (table.empty()) return result;

    IrisData start = iris;
    start.eyePoint.x = -1;  // an area too small for the box must not look like a find
    result = FastIrisSearchRectMethodYcbcr(table.columns(), KVSize_<int>(table.columnCount(), table.cellCount()),
                                           inner, start, size, true, edgeFlag, KVPoint_<float>(0, 0), true, s);
    if (result.eyePoint.x >= 0) {
        result.eyePoint = result.eyePoint * static_cast<float>(s) + patchRect;
    } else {
        result.eyePoint.x = -1;
    }
    return result;
}

LidColumn measureLidColumn(const cv::Mat& grey, int column, int centreRow, int d) {
    LidColumn out;
    const int L = static_cast<int>(0.7 * d);
    const int lim = static_cast<int>(1.2 * d);
    if (grey.empty() || grey.type() != CV_8UC1 || L < 1 || column < 0 || column >= grey.cols ||
        centreRow - L - 2 < 0 || centreRow + L + 2 >= grey.rows)
        return out;

    auto pixel = [&](int offset) { return static_cast<int>(grey.at<uchar>(centreRow + offset, column)); };
    auto mean3 = [&](int a, int b, int c) { return (pixel(a) + pixel(b) + pixel(c)) / 3; };

    // Best lid row and contrast over 0..i, for every i, on each side.
    struct Best {
        int row = 0;
        int contrast = 0;
    };
    std::vector<Best> lower(static_cast<size_t>(L)), upper(static_cast<size_t>(L));
    double bestLowerScore = -1000, bestUpperScore = -1000;
    Best curLower, curUpper;
    for (int i = 0; i < L; ++i) {
        const int outerL = mean3(i + 1, i + 2, i + 3);
        const int innerL = mean3(i - 1, i - 2, i - 3);
        const double scoreL = std::floor(outerL - 1.5 * innerL);
        if (scoreL > bestLowerScore) {
            bestLowerScore = scoreL;
            curLower = {i, outerL - innerL};
        }
        const int outerU = mean3(-(i + 1), -(i + 2), -(i + 3));
        const int innerU = mean3(-(i - 1), -(i - 2), -(i - 3));
        const double scoreU = std::floor(outerU - 1.5 * innerU);
        if (scoreU > bestUpperScore) {
            bestUpperScore = scoreU;
            curUpper = {i, outerU - innerU};
        }
        lower[static_cast<size_t>(i)] = curLower;
        upper[static_cast<size_t>(i)] = curUpper;
    }

    // Pair the strongest upper lid with the best lower lid within reach, and
    // the strongest lower lid with the best upper lid within reach.
    const Best u = upper.back();
    const Best b = lower.back();
    const Best lowerForU = lower[static_cast<size_t>(std::clamp(lim - u.row, 0, L - 1))];
    const Best upperForB = upper[static_cast<size_t>(std::clamp(lim - b.row, 0, L - 1))];
    auto strength = [](int cu, int cl) { return static_cast<int>(std::floor(contrastRoot(cu) * contrastRoot(cl))); };
    const int strengthA = strength(u.contrast, lowerForU.contrast);
    const int strengthB = strength(upperForB.contrast, b.contrast);
    const bool pairA = strengthA > strengthB;
    const Best chosenUpper = pairA ? u : upperForB;
    const Best chosenLower = pairA ? lowerForU : b;

    out.upperRow = chosenUpper.row;
    out.lowerRow = chosenLower.row;
    out.upperContrast = chosenUpper.contrast;
    out.lowerContrast = chosenLower.contrast;
    out.strength = pairA ? strengthA : strengthB;
    int opening = chosenUpper.row + chosenLower.row;
    if (opening < 0.2 * d || chosenUpper.contrast < 2 || chosenLower.contrast < 2) return out;
    const double least = 0.3 * d + 0.5;
    if (opening < least)
        opening = static_cast<int>(least);
    else if (opening > d)
        opening = d;
    out.opening = opening;
    out.accepted = true;
    return out;
}

void setDefaultLids(int d, float ey, EyeOpening& opening) {
    const float f = 0.6f * std::pow(0.3f, 0.3f);
    const int L0 = static_cast<int>(0.7 * d);
    opening.opening = static_cast<float>(L0);
    opening.upperLidY = ey - f * static_cast<float>(L0);
    opening.lowerLidY = ey + (1.0f - f) * static_cast<float>(L0);
    opening.lidStrength = -1;
}

namespace {

// Median (element N/2 of the sorted values), mean absolute deviation from it,
// and the mean of the values closer to it than `near`.
struct SideStatistics {
    int median = 0;
    float deviation = 0;
    float nearMean = 0;
};

SideStatistics sideStatistics(std::vector<int> offsets, float near) {
    SideStatistics s;
    std::qsort(offsets.data(), offsets.size(), sizeof(int), compare_function);
    s.median = offsets[offsets.size() / 2];
    float deviation = 0;
    float nearSum = 0;
    int nearCount = 0;
    for (const int v : offsets) {
        const float diff = std::fabs(static_cast<float>(v - s.median));
        deviation += diff;
        if (diff < near) {
            nearSum += static_cast<float>(v);
            ++nearCount;
        }
    }
    s.deviation = deviation / static_cast<float>(offsets.size());
    s.nearMean = nearCount > 0 ? nearSum / static_cast<float>(nearCount) : static_cast<float>(s.median);
    return s;
}

}  // namespace

void combineLidColumns(const std::vector<LidColumn>& columns, int d, float ey, EyeOpening& opening) {
    std::vector<int> uppers, lowers;
    long long strengthSum = 0;
    long long weightedSum = 0;
    for (const LidColumn& c : columns) {
        if (!c.accepted) continue;
        uppers.push_back(-c.upperRow);
        lowers.push_back(c.lowerRow);
        strengthSum += c.strength;
        weightedSum += static_cast<long long>(c.opening) * c.strength;
    }
    if (uppers.empty()) {
        setDefaultLids(d, ey, opening);
        return;
    }
    const long long n = static_cast<long long>(uppers.size());
    const long long weighted = strengthSum != 0 ? weightedSum / strengthSum : 0;
    const long long meanStrength = strengthSum / n;
    const float near = 0.1f * static_cast<float>(d);
    const SideStatistics up = sideStatistics(uppers, near);
    const SideStatistics down = sideStatistics(lowers, near);

    const float half = 0.5f * static_cast<float>(d);
    const float upper = std::clamp(up.nearMean, -half, 0.0f);
    float lower = std::clamp(down.nearMean, 0.0f, half);
    if (lower < -upper) lower = -upper;
    const float open = lower - upper;
    if (std::fabs(open - static_cast<float>(weighted)) > 0.2 * d || up.deviation > 0.04 * d ||
        down.deviation > 0.04 * d) {
        setDefaultLids(d, ey, opening);
        return;
    }
    opening.opening = static_cast<float>(static_cast<int>(open));
    opening.upperLidY = ey + upper;
    opening.lowerLidY = ey + lower;
    opening.lidStrength = static_cast<int>(meanStrength);
}

void scanEyelids(Serializer* store, int d, IrisData& iris) {
    const int a = static_cast<int>(0.2 * d);
    const int L = static_cast<int>(0.7 * d);
    const float ex = iris.eyePoint.x;
    const float ey = iris.eyePoint.y;
    std::vector<LidColumn> columns;
    if (store && a > 0 && L > 0) {
        const KVRect_<int> patchRect(static_cast<int>(std::floor(ex - (a + 1))),
                                     static_cast<int>(std::floor(ey - (L + 4))), 2 * a + 2, 2 * (L + 4));
        const cv::Mat grey = store->SerializeMat(patchRect, false);
        for (int k = -a; k < a; ++k) columns.push_back(measureLidColumn(grey, a + 1 + k, L + 4, d));
    }
    combineLidColumns(columns, d, ey, iris.opening);
}

bool fitPassesAcceptance(float keptFraction, float bandResidual, float visibleFraction, bool nonStrict) {
    return keptFraction > 0.6f && (nonStrict || bandResidual < 3.0f) && visibleFraction > 0.32f;
}

// ---------------------------------------------------------------------------
// Accurate eye position: driver
// ---------------------------------------------------------------------------

int getAccurateEyePos(Serializer* store, KVRect_<int>& region, int d, IrisData& iris, float& fit,
                      float variance, AccurateType type, Blinker* blinker,
                      std::vector<cv::Point_<float>>* edgePoints) {
    iris.eyePoint.x = -1;
    if (!store || d <= 0) return -1;
    const int frameWidth = store->getVirtualFrameWidth();
    const int frameHeight = store->getVirtualFrameHeight();
    if (frameWidth <= 0 || frameHeight <= 0) return -1;
    // An iris wider than the frame, or an eye region larger than it, is a
    // corrupt argument: the patches grown from them would not fit in memory.
    if (d > std::max(frameWidth, frameHeight)) return -1;
    if (region.width > frameWidth || region.height > frameHeight) return -1;
    // So is a region with a negative side or far outside the frame: widening
    // moves it by at most d / 4, so it could never reach the frame.
    const long long reach = 2LL * std::max(frameWidth, frameHeight);
    if (region.width < 0 || region.height < 0 || region.x < -reach || region.x > reach || region.y < -reach ||
        region.y > reach)
        return -1;

    // 1. Widen the region towards the face when the iris is large for the frame.
    widenEyeRegion(region, d, iris.isLeftEye, frameWidth);
    if (!regionTouchesFrame(region, frameWidth, frameHeight)) return -1;

    // 2. First point from the eyelid filters.
    float score = 0;
    if (type == AccurateIris && blinker) {
        const WhichEye side = iris.isLeftEye ? WhichEyeLeft : WhichEyeRight;
        iris.eyePoint = irisSearchByBlinkerFilter(store, blinker, region, side, score, d);
    }
    // 3. Or from the fast box search.
    if (score < kBlinkerScoreLimit) iris = boxSearchFirstPoint(store, region, d, iris);
    if (iris.eyePoint.x < 0) {
        iris.eyePoint.x = -1;
        return -1;
    }

    // 4. The eyelids above and below the point.
    scanEyelids(store, d, iris);

    // 5. Diameter, centre and brightness range from the iris template.
    iris.irisCentre = iris.eyePoint;
    if (!calcTemplateForIris(store, KVSize_<int>(d / 2, static_cast<int>(0.3 * d)), iris, d, variance, true, true))
        return -1;

    // 6. Refinement at full resolution.
    const int s2 = d / 30;
    if (s2 != 0)
        calcTemplateForIris(store, KVSize_<int>(s2, s2), iris, static_cast<int>(iris.irisDiameter), 0.0f, false,
                            false);
    if (std::fabs(d - iris.irisDiameter) < 0.5 * d) d = static_cast<int>(iris.irisDiameter);
    if (d <= 0) return -1;

    // 7. The fit starts from a circle of the measured diameter.
    std::vector<cv::Point_<float>>* list = prepareFit(iris, d, edgePoints);

    // 8. Edge-point fit on the square of 1.4 d around the centre, widened
    //    where the scan of a small iris reaches past it.
    const KVPoint_<float> before = iris.irisCentre;
    const KVRect_<int> square = fitSquare(before, d, edgeScanReach(iris.irisDiameter, type));
    const cv::Mat image = store->SerializeMat(square, false);
    // The centre's own place in the square: the square's corner is rounded
    // down to whole pixels, so the centre lies up to a pixel past its middle.
    const KVPoint_<float> start(before.x - static_cast<float>(square.x), before.y - static_cast<float>(square.y));
    AccurateResults results;
    fit = CalcAccuratePositionMathematically(image, start, iris, results, iris.opening.lidStrength > 0, type, list);
    int found = fit < 0 ? -1 : 1;

    // 9. Acceptance (only a fit that graded itself has results).
    if (fit >= 0 &&
        fitPassesAcceptance(results.keptFraction, results.bandResidual, results.visibleFraction,
                            Settings::nonStrictMode)) {
        iris.fitAccepted = true;
        iris.measuredDiameter = 2.0f * iris.ellipse.axes.x * std::cos(iris.ellipse.angle);
    }

    // 10. Merge the fit into the record.
    postProcessMathAccurateForIris(iris.opening.lidStrength, before, iris, results);

    // 11.
    if (!iris.fitAccepted && !iris.positionFound) found = -1;
    return found;
}
