// IrisSearch: set-up, circular template search and iris template values.
// See IrisSearch.h.
#include "IrisSearch.h"

#include "EyesSearchAids.h"
#include "Serializer.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// ===========================================================================
// State and set-up
// ===========================================================================

std::vector<cv::Point_<float>> ISLeftEdgePoints;
std::vector<cv::Point_<float>> ISRightEdgePoints;

float EyeDistanceDiameterR = 0.0f;
float EyeDistanceLeftDiameterR = 0.0f;
float EyeDistanceRightDiameterR = 0.0f;
float DetectedDiameter = 0.0f;

void InitIrisSearch() {
    initEyesSearchAids(false);
    EyeDistanceDiameterR = 5.18f;
    EyeDistanceLeftDiameterR = 5.18f;
    EyeDistanceRightDiameterR = 5.18f;
    buildIrisTables();
    std::fill(std::begin(TimeArray), std::end(TimeArray), 0.0);
    std::fill(std::begin(DiameterArrayLeft), std::end(DiameterArrayLeft), 0.0f);
    std::fill(std::begin(DiameterArrayRight), std::end(DiameterArrayRight), 0.0f);
    countPerfectDiaLeft = 0.0f;
    countPerfectDiaRight = 0.0f;
    countPerfectEyeDis = 0;
}

// ===========================================================================
// Shared helpers
// ===========================================================================

namespace {

// A float that converts to int without overflow (and is not a non-number).
bool fitsInt(double v) { return std::isfinite(v) && std::fabs(v) < 1.0e9; }

bool pointFitsInt(KVPoint_<float> p) { return fitsInt(p.x) && fitsInt(p.y); }

int signOf(int v) { return v < 0 ? -1 : 1; }

// Contrast-curve entry for a grey-level difference, the index clamped to the table.
float squareEntry(int absDiff) { return SquareTable[std::clamp(absDiff, 0, 255)]; }

// Luma of a cell array of known size, positions clamped to the array.
class CellReader {
public:
    CellReader(const yCbCr_<unsigned char>* const* cells, KVSize_<int> size) : cells_(cells), size_(size) {}
    int operator()(int x, int y) const {
        x = std::clamp(x, 0, size_.width - 1);
        y = std::clamp(y, 0, size_.height - 1);
        return cells_[x][y].Y;
    }
    bool valid() const { return cells_ != nullptr && size_.width > 0 && size_.height > 0; }

private:
    const yCbCr_<unsigned char>* const* cells_;
    KVSize_<int> size_;
};

// Reads the cells like CellReader, for positions known to be inside.
class InsideCellReader {
public:
    explicit InsideCellReader(const yCbCr_<unsigned char>* const* cells) : cells_(cells) {}
    int operator()(int x, int y) const { return cells_[x][y].Y; }

private:
    const yCbCr_<unsigned char>* const* cells_;
};

KVSize_<int> sizeOf(const LumaTable& t) { return KVSize_<int>(t.columnCount(), t.cellCount()); }

}  // namespace

// ===========================================================================
// Circular template search
// ===========================================================================

TemplateRows splitTemplateRows(int n, int rows) {
    TemplateRows t;
    t.rows = rows;
    if (n % 2 != 0) {
        t.lower = static_cast<int>(rows * 0.5714285714285714);
        t.upper = static_cast<int>(rows * 0.42842857142857144);
        t.skip = static_cast<int>(n * 0.2999 - t.upper - 1.0);
    } else {
        t.lower = static_cast<int>(rows * 0.5714285714285714 + 0.5);
        t.upper = static_cast<int>(rows * 0.42857142857142855 + 0.5);
        t.skip = static_cast<int>(n * 0.3 + 0.5 - t.upper);
    }
    return t;
}

namespace {

// Rows of a template of width n, lowered when the eye opening is below 0.7 n.
int lowerRowsByOpening(int rows, int n, float opening, int lidStrength) {
    float ratio = opening / static_cast<float>(n);
    if (!(ratio < 0.7f)) return rows;
    if (lidStrength < 0) ratio = std::min(ratio + 0.1f, 0.7f);
    const int byRatio = fitsInt(ratio * n) ? static_cast<int>(ratio * static_cast<float>(n)) : 0;
    return std::max(static_cast<int>(0.4 * n), byRatio);
}

int fullTemplateRows(int n) { return static_cast<int>(n * 7.0 / 10.0); }

}  // namespace

TemplateRows templateRowsFor(int n, const EyeOpening& opening) {
    const int rows = lowerRowsByOpening(fullTemplateRows(n), n, opening.opening, opening.lidStrength);
    return splitTemplateRows(n, rows);
}

int templateHalfWidth(int n, int skip, int r) {
    if (!discWidthInRange(n)) return 0;
    const int discRow = std::clamp(r + skip, 0, discRowCount(n) - 1);
    return n / 2 - ZerosInRow[n - kDiscMinWidth][discRow];
}

namespace {

// The scoring parameters of one template search on a cell array.
struct TemplateScoring {
    int n = 0;
    int half = 0;
    TemplateRows rows;
    int margin = 0;           // m: pixels between the boundary and its samples
    float contrast = 1.0f;    // k
    float leftWeight = 1.0f;  // side weights from the anchor displacement
    float rightWeight = 1.0f;
    bool useLeft = true;
    bool useRight = true;
};

float contrastWeight(int f, int side) {
    if (f <= 0) return 1.0f;
    if (side > 0) return 3.0f;
    return std::min(std::max(std::sqrt(static_cast<float>(f)) / 2.0f, 1.0f), 2.5f);
}

int templateEdgeMargin(int n, KVPoint_<float> p, bool wide) {
    int m = std::max(n / 18, 1);
    const float length = p.magnitude();
    if (length > static_cast<float>(n / 3)) {
        const double near = std::min(0.1 * n, 0.2 * length);
        m = std::max(static_cast<int>(near + 0.5), 1);
    }
    if (wide) m = std::max(m, n / 12);
    return m;
}

TemplateScoring templateScoring(int n, int f, const EyeOpening& opening, int side,
                                KVPoint_<float> p, bool wide) {
    TemplateScoring s;
    s.n = n;
    s.half = n / 2;
    s.rows = templateRowsFor(n, opening);
    s.margin = templateEdgeMargin(n, p, wide);
    s.contrast = contrastWeight(f, side);
    const float g = static_cast<float>(n) / 1.8f;
    const float factor = static_cast<float>(std::cos(1.570796326795 * p.x / g));
    if (p.x > 0) s.leftWeight = factor;
    else s.rightWeight = factor;
    s.useLeft = side != 1;
    s.useRight = side != 2;
    return s;
}

// Sums of one boundary of the template at one position: three pixels just
// outside the boundary and, inside, one at half the row's half-width, two just
// inside the boundary and, counted twice, the one m from the centre column.
struct BoundarySums {
    int outer = 0;
    int inner = 0;
};

template <typename Reader>
void addLeftBoundary(const Reader& Y, int x, int y, int w, int m, BoundarySums& s) {
    const int w2 = w / 2;
    s.outer += Y(x - w - m - 2, y) + Y(x - w - m - 1, y) + Y(x - w - m, y);
    s.inner += Y(x - w2, y) + Y(x - (w - m - 1), y) + Y(x - (w - m), y) + 2 * Y(x - m, y);
}

template <typename Reader>
void addRightBoundary(const Reader& Y, int x, int y, int w, int wRight, int m, BoundarySums& s) {
    const int w2 = w / 2;
    s.outer += Y(x + wRight + m + 2, y) + Y(x + wRight + m + 1, y) + Y(x + wRight + m, y);
    s.inner += Y(x + w2, y) + Y(x + wRight - m - 1, y) + Y(x + wRight - m, y) + 2 * Y(x + m, y);
}

// Step score of one boundary: sign(d) k SquareTable[|d|] - inner / 5, in the
// integer means of its samples.
float boundaryScore(const BoundarySums& s, int rows, float k) {
    const int outerMean = s.outer / (3 * rows);
    const int innerMean = s.inner / (5 * rows);
    const int d = outerMean - innerMean;
    return static_cast<float>(signOf(d)) * k * squareEntry(std::abs(d)) - static_cast<float>(innerMean / 5);
}

// Appends the boundary of the template centred at (x, y) row by row.
void appendTemplateBoundary(const TemplateScoring& s, int x, int y,
                            std::vector<cv::Point_<float>>& edges) {
    for (int r = 0; r < s.rows.rows; ++r) {
        const int w = templateHalfWidth(s.n, s.rows.skip, r);
        const float row = static_cast<float>(y - s.rows.upper + r);
        if (s.useLeft) edges.emplace_back(static_cast<float>(x - w), row);
        if (s.useRight) edges.emplace_back(static_cast<float>(x + w), row);
    }
}

}  // namespace

KVPoint_<float> AccurateTemplateSearch(yCbCr_<unsigned char>** cells, KVSize_<int> size, int n,
                                       int f, EyeOpening opening, int side, KVPoint_<float> p,
                                       bool wide, std::vector<cv::Point_<float>>& edges) {
    const KVPoint_<float> notFound(-1.0f, -1.0f);
    const CellReader Y(cells, size);
    if (!Y.valid() || !discWidthInRange(n) || !pointFitsInt(p)) return notFound;

    const TemplateScoring s = templateScoring(n, f, opening, side, p, wide);
    const int rows = s.rows.rows;
    const int R = s.margin + 2;
    const int x0 = R + s.half;
    const int x1 = size.width - R - s.half;  // exclusive
    const int y0 = s.rows.upper;
    const int y1 = size.height - s.rows.lower;  // exclusive
    const int nx = x1 - x0;
    const int ny = y1 - y0;
    if (rows <= 0 || nx <= 0 || ny <= 0) return notFound;

    // Left and right score maps, and each side's brightness total.
    std::vector<float> leftMap(static_cast<size_t>(nx) * ny, 0.0f);
    std::vector<float> rightMap(static_cast<size_t>(nx) * ny, 0.0f);
    int64_t leftTotal = 0;
    int64_t rightTotal = 0;
    const bool even = n % 2 == 0;
    // The half-width of every template row, the same for every candidate,
    // and the column offsets every read of a candidate's boundaries lies
    // within (a superset: both sides' reads, whichever are used).
    std::vector<int> halfWidths(static_cast<size_t>(rows));
    const int m = s.margin;
    int lowest = 0;
    int highest = 0;
    for (int r = 0; r < rows; ++r) {
        const int w = templateHalfWidth(n, s.rows.skip, r);
        const int wRight = even ? w - 1 : w;
        halfWidths[static_cast<size_t>(r)] = w;
        lowest = std::min({lowest, -w - m - 2, -(w / 2), -(w - m - 1), -(w - m), -m});
        highest = std::max({highest, wRight + m + 2, w / 2, wRight - m - 1, wRight - m, m});
    }
    // Every candidate's boundaries scored into the two maps and totals.
    auto scoreCandidates = [&](const auto& reader) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                BoundarySums left;
                BoundarySums right;
                for (int r = 0; r < rows; ++r) {
                    const int w = halfWidths[static_cast<size_t>(r)];
                    const int yy = y + r - s.rows.upper;
                    if (s.useLeft) addLeftBoundary(reader, x, yy, w, m, left);
                    if (s.useRight) addRightBoundary(reader, x, yy, w, even ? w - 1 : w, m, right);
                }
                const size_t at = static_cast<size_t>(y - y0) * nx + (x - x0);
                if (s.useLeft) {
                    leftTotal += left.outer / 3 + left.inner / 5;
                    leftMap[at] = boundaryScore(left, rows, s.contrast) * s.leftWeight;
                }
                if (s.useRight) {
                    rightTotal += right.outer / 3 + right.inner / 5;
                    rightMap[at] = boundaryScore(right, rows, s.contrast) * s.rightWeight;
                }
            }
        }
    };
    // Reads that all stay inside the cells need no clamping (the same values).
    const bool readsInside = x0 + lowest >= 0 && x1 - 1 + highest <= size.width - 1 && y0 - s.rows.upper >= 0 &&
                             y1 - 1 + rows - 1 - s.rows.upper <= size.height - 1;
    if (readsInside)
        scoreCandidates(InsideCellReader(cells));
    else
        scoreCandidates(Y);
    const int64_t samples = 2LL * rows * nx * ny;
    leftTotal /= samples;
    rightTotal /= samples;

    // The first best position wins, scanning rows from the top.
    float best = 0.0f;
    int bestX = -1;
    int bestY = -1;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const size_t at = static_cast<size_t>(y - y0) * nx + (x - x0);
            float score = 0.0f;
            if (leftTotal != 0) score += leftMap[at] / static_cast<float>(leftTotal);
            if (rightTotal != 0) score += rightMap[at] / static_cast<float>(rightTotal);
            if (bestX < 0 || score > best) {
                best = score;
                bestX = x;
                bestY = y;
            }
        }
    }
    appendTemplateBoundary(s, bestX, bestY, edges);
    return KVPoint_<float>(static_cast<float>(bestX), static_cast<float>(bestY));
}

KVPoint_<float> AccurateTemplateSearch(unsigned char* grey, KVSize_<int> size,
                                       KVPoint_<float> centre, int n, bool mirror,
                                       std::vector<cv::Point_<float>>& edges) {
    const KVPoint_<float> notFound(-1.0f, -1.0f);
    if (grey == nullptr || size.width <= 0 || size.height <= 0 || !discWidthInRange(n) ||
        !pointFitsInt(centre))
        return notFound;

    // Full rows, never lowered; odd widths skip without the extra row.
    const int half = n / 2;
    TemplateRows t = splitTemplateRows(n, fullTemplateRows(n));
    if (n % 2 != 0) t.skip = static_cast<int>(n * 0.2999 - t.upper);
    const int first = static_cast<int>(t.upper / 1.5);
    const int last = t.rows - t.skip - 1;  // inclusive
    auto pixel = [&](int x, int y) { return static_cast<int>(grey[static_cast<size_t>(y) * size.width + x]); };

    // The 8 x 8 positions around the rounded centre.
    const int cx = static_cast<int>(centre.x + 0.5f);
    const int cy = static_cast<int>(centre.y + 0.5f);
    int bestScore = 0;
    int bestX = -1;
    int bestY = -1;
    for (int y = cy - 4; y < cy + 4; ++y) {
        for (int x = cx - 4; x < cx + 4; ++x) {
            // Every sample of this position must lie inside the image.
            if (y - t.upper + first < 0 || y - t.upper + last >= size.height) continue;
            if (x - half - 3 < 0 || x + half + 3 >= size.width) continue;
            int score = 0;
            for (int r = first; r <= last; ++r) {
                const int w = half - ZerosInRow[n - kDiscMinWidth][std::clamp(r + t.skip, 0, t.rows - 1)];
                const int yy = y - t.upper + r;
                const int dir = mirror ? -1 : 1;
                const int outer = (pixel(x + dir * (w + 1), yy) + pixel(x + dir * (w + 2), yy) +
                                   pixel(x + dir * (w + 3), yy)) / 3;
                const int inner = (pixel(x + dir * (w - 1), yy) + pixel(x + dir * (w - 2), yy) +
                                   pixel(x + dir * (w - 3), yy)) / 3;
                const int d = outer - 4 * inner;
                score = static_cast<int>(static_cast<float>(score) +
                                         static_cast<float>(signOf(d)) * squareEntry(std::abs(d)));
            }
            if (bestX < 0 || score > bestScore) {
                bestScore = score;
                bestX = x;
                bestY = y;
            }
        }
    }
    if (bestX < 0) return notFound;
    for (int r = first; r <= last; ++r) {
        const int w = half - ZerosInRow[n - kDiscMinWidth][std::clamp(r + t.skip, 0, t.rows - 1)];
        const float row = static_cast<float>(bestY - t.upper + r);
        edges.emplace_back(static_cast<float>(mirror ? bestX - w : bestX + w), row);
    }
    return KVPoint_<float>(static_cast<float>(bestX), static_cast<float>(bestY));
}

namespace {

// Search extents (fractions of the diameter) of one eye.
struct SearchExtents {
    float horizontal = 0.15f;
    float vertical = 0.1f;
};

SearchExtents templateSearchExtents(const IrisData& cur, const IrisData& prev, float referenceDiameter,
                                    bool detect, bool templatesUnchanged) {
    SearchExtents e;
    const KVPoint_<float> movement = prev.eyePoint - cur.eyePoint;
    const float length = (cur.eyePoint.x < 0 || prev.eyePoint.x < 0) ? 0.3f * referenceDiameter
                                                                      : movement.magnitude();
    const float D = cur.irisDiameter;
    if (length >= 0.1f * referenceDiameter) {
        const float a = 2.0f * std::pow(std::fabs(movement.x), 0.8f) / D;
        const float b = 2.0f * std::pow(std::fabs(movement.y), 0.8f) / D;
        e.horizontal = std::max(std::min(a, 0.4f), 0.15f);
        e.vertical = std::max(std::min(b, 0.4f), 0.1f);
    }
    if (detect) {
        e.horizontal = 0.5f;
        e.vertical = 0.3f;
    }
    if (templatesUnchanged) {
        e.horizontal = 0.1f;
        e.vertical = 0.07f;
    }
    return e;
}

// The region of one eye's template search, frame pixels (x1, y1 exclusive).
struct TemplateRegion {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int n = 0;          // template width
    int rows = 0;       // template rows
    int R = 0;          // margin beyond the edge samples
    bool wide = false;  // the other eye holds the reference diameter
};

TemplateRegion templateRegionFor(const IrisData& eye, const IrisData& prevEye, const EyesData& cur,
                                 KVRect_<int> g, bool isLeft, SearchExtents e, int frameWidth) {
    TemplateRegion t;
    const float D = eye.irisDiameter;
    t.n = static_cast<int>(D + 0.5f);
    const KVPoint_<float> c = eye.irisCentre;
    const KVPoint_<float> p = eye.anchorDisplacement;

    int m = std::max(t.n / 18, 1);
    t.wide = isLeft ? cur.chosenSide == 2 : cur.chosenSide == 1;
    if (t.wide) m = std::max(t.n / 12, 1);
    const float length = p.magnitude();
    if (length > static_cast<float>(t.n / 3)) {
        const double width = isLeft ? 0.1 * (D + 0.5) : 0.1 * t.n;
        m = std::max(static_cast<int>(std::min(width, 0.2 * length) + 0.5), 1);
    }
    t.R = m + 3;
    const int hx = static_cast<int>(std::max(1.0, e.horizontal * D + 0.5));
    const int hy = static_cast<int>(std::max(1.0, e.vertical * D + 0.5));
    const int h = (t.n - 1) / 2;

    const int baseRows = isLeft ? fullTemplateRows(t.n) : static_cast<int>(D * 7 / 10);
    const TemplateRows rows = splitTemplateRows(
        t.n, lowerRowsByOpening(baseRows, t.n, eye.opening.opening, prevEye.opening.lidStrength));
    t.rows = rows.rows;

    const int cx = static_cast<int>(c.x);
    t.x0 = std::max({cx - h - hx - t.R, g.x - t.R, 0});
    t.y0 = std::max({static_cast<int>(c.y - rows.upper - hy), 0, g.y});
    t.x1 = std::min({cx + h + hx + t.R, g.x + g.width + t.R - 1, frameWidth});
    t.y1 = std::min(static_cast<int>(c.y + rows.lower + hy), g.y + g.height - 1);
    return t;
}

// Searches one eye; its irisCentre becomes the template's best centre, or
// x = -1 when the eye is not searched or no template position fits.
void searchEyeTemplate(Serializer* store, IrisData& eye, const IrisData& prevEye, const EyesData& cur,
                       KVRect_<int> region, bool isLeft, bool detect, bool excluded,
                       std::vector<cv::Point_<float>>& edges) {
    const float D = eye.irisDiameter;
    // A diameter outside the disc tables (also NaN or inf) skips the eye
    // before it is rounded to a width.
    if (!(D >= kDiscMinWidth - 0.5f && D < kDiscMaxWidth + 0.5f)) {
        eye.irisCentre.x = -1.0f;
        return;
    }
    const int n = static_cast<int>(D + 0.5f);
    if (excluded || !discWidthInRange(n) || !pointFitsInt(eye.irisCentre) ||
        !pointFitsInt(eye.anchorDisplacement) || !pointFitsInt(eye.eyePoint)) {
        eye.irisCentre.x = -1.0f;
        return;
    }
    const SearchExtents e = templateSearchExtents(eye, prevEye, cur.referenceIrisDiameter, detect,
                                                  cur.templatesUnchanged);
    const TemplateRegion t = templateRegionFor(eye, prevEye, cur, region, isLeft, e,
                                               store->getVirtualFrameWidth());
    const bool wideEnough = static_cast<float>(t.x1 - t.x0) >= D + 2.0f * t.R;
    if (!wideEnough || t.y1 - t.y0 <= t.rows || !(eye.irisCentre.x > 0)) {
        eye.irisCentre.x = -1.0f;
        return;
    }

    LumaTable cells = store->Serialize(KVRect_<int>(t.x0, t.y0, t.x1 - t.x0, t.y1 - t.y0), 1, nullptr);
    if (detect) eye.templateScore = eye.meanDarkness;
    edges.clear();
    const int f = fitsInt(prevEye.edgeContrast) ? static_cast<int>(prevEye.edgeContrast) : 0;
    KVPoint_<float> best = AccurateTemplateSearch(cells.columns(), sizeOf(cells), n, f, prevEye.opening,
                                                  eye.extremeMoveDirection, eye.anchorDisplacement, t.wide,
                                                  edges);
    if (best.x < 0) {
        eye.irisCentre.x = -1.0f;
        return;
    }
    const cv::Point_<float> origin(static_cast<float>(t.x0), static_cast<float>(t.y0));
    for (cv::Point_<float>& q : edges) q += origin;
    best.x += origin.x;
    best.y += origin.y;
    eye.irisCentre = best;
}

// Eye-line angle (degrees) and the change of the pair geometry against the
// previous frame: the distance between the old and the new right-eye vector.
struct PairChange {
    double change = 0.0;
    double angleChange = 0.0;
};

PairChange pairChange(KVPoint_<float> left, KVPoint_<float> right, const EyesData& prev) {
    PairChange c;
    const double dx = static_cast<double>(left.x) - right.x;
    const double dy = static_cast<double>(left.y) - right.y;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double angle = std::atan(dy / dx) * 57.29577951307855;
    c.angleChange = angle - prev.eyeLineAngle;
    const double E = prev.eyeDistance;
    c.change = std::sqrt(d * d + E * E - 2.0 * d * E * std::cos(3.14159265359 * c.angleChange / 180.0));
    return c;
}

// Undoes one eye's move when the pair's geometry jumped and moving only the
// other eye keeps the pair within the limits.
void pairTest(EyesData& result, const EyesData& prev) {
    const double t = std::max(1.0, static_cast<double>(prev.referenceIrisDiameter) / 4.0);
    const PairChange c0 = pairChange(result.left.irisCentre, result.right.irisCentre, prev);
    if (!(c0.change > t || std::fabs(c0.angleChange) > 1.5)) return;
    const PairChange c1 = pairChange(result.left.irisCentre, result.right.eyePoint, prev);
    const PairChange c2 = pairChange(result.left.eyePoint, result.right.irisCentre, prev);
    if (c2.change > c1.change) {
        if (c1.change < t && std::fabs(c1.angleChange) < 1.0) {
            result.right.irisCentre = result.right.eyePoint;
            result.right.irisOffset = KVPoint_<float>();
        }
    } else if (c2.change < t && std::fabs(c2.angleChange) < 1.0) {
        result.left.irisCentre = result.left.eyePoint;
        result.left.irisOffset = KVPoint_<float>();
    }
}

}  // namespace

EyesData TemplateSearch(Serializer* store, EyesData current, EyesData previous,
                        KVRect_<int> leftRegion, KVRect_<int> rightRegion, bool detect,
                        IrisTrackingMode mode) {
    EyesData result = current;
    if (store == nullptr) return result;
    searchEyeTemplate(store, result.left, previous.left, current, leftRegion, true, detect,
                      mode == TrackingRightOnly, ISLeftEdgePoints);
    searchEyeTemplate(store, result.right, previous.right, current, rightRegion, false, detect,
                      mode == TrackingLeftOnly, ISRightEdgePoints);
    if (result.left.irisCentre.x < 0) result.left.irisCentre = result.left.eyePoint;
    if (result.right.irisCentre.x < 0) result.right.irisCentre = result.right.eyePoint;
    if (mode == TrackingBothPaired) pairTest(result, previous);
    return result;
}

// ===========================================================================
// Iris template values
// ===========================================================================

namespace {

// The mean luma of r (frame pixels, step 1), or false when no pixel of r lies
// in the frame.
bool regionMean(Serializer* store, KVRect_<int> r, float& mean) {
    KVRect_<int> inFrame = r;
    inFrame.intersect(KVRect_<int>(0, 0, store->getVirtualFrameWidth(), store->getVirtualFrameHeight()));
    if (inFrame.width <= 0 || inFrame.height <= 0) return false;
    float m = 0.0f;
    store->CalcFromData(inFrame, m, 1);
    if (!std::isfinite(m)) return false;
    mean = m;
    return true;
}

}  // namespace

void SetIrisStripValuesTemplate(Serializer* store, KVPoint_<float> p, IrisData& iris, int n) {
    if (store == nullptr || !(iris.irisCentre.x > 0) || n <= 0 || !pointFitsInt(p)) return;
    const KVRect_<int> frame(0, 0, store->getVirtualFrameWidth(), store->getVirtualFrameHeight());
    // A square wider than the frame comes from a corrupt diameter; refusing it
    // keeps the rectangle arithmetic below within int.
    if (n > std::max(frame.width, frame.height)) return;
    const int h = n / 2;
    const KVRect_<int> S(static_cast<int>(p.x) - h, static_cast<int>(p.y) - h, 2 * h, 2 * h);
    KVRect_<int> L(S.x - h, S.y, h, 2 * h);
    KVRect_<int> R(S.x + n, S.y, h, 2 * h);
    KVRect_<int> U(S.x, S.y - h, 2 * h, h);
    KVRect_<int> D(S.x, S.y + n, 2 * h, h);
    L.intersect(frame);
    R.intersect(frame);
    U.intersect(frame);
    D.intersect(frame);
    const KVRect_<int> order[5] = {L, S, R, U, D};
    for (int i = 0; i < 5; ++i) regionMean(store, order[i], iris.stripTemplateValues[i]);
}

std::pair<unsigned char, unsigned char> CalcValuesRange(cv::Mat m, KVRect_<int> rect) {
    if (m.empty() || m.depth() != CV_8U) return {0, 0};
    KVRect_<int> r = rect;
    r.intersect(KVRect_<int>(0, 0, m.cols, m.rows));
    if (r.width <= 0 || r.height <= 0) return {0, 0};
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<size_t>(r.width) * r.height);
    const int channels = m.channels();
    for (int y = r.y; y < r.y + r.height; ++y) {
        const unsigned char* row = m.ptr<unsigned char>(y);
        for (int x = r.x; x < r.x + r.width; ++x) bytes.push_back(row[x * channels]);
    }
    return CalcValuesRange(bytes.data(), static_cast<int>(bytes.size()));
}

namespace {

// The working image of the diameter search: the luma cells of the search
// region, scaled so that the expected diameter is 30 pixels when asked.
struct TemplateImage {
    LumaTable cells;
    KVRect_<int> region;  // origin in frame pixels; size in cells
    float scale = 1.0f;   // s0: cells per frame pixel
    int n = 0;            // expected diameter in cells
    int margin = 0;       // m
    int R = 0;            // m + 2
};

void setTemplateMargins(TemplateImage& img) {
    img.margin = static_cast<int>(std::max(0.08 * img.n, 1.0));
    img.R = img.margin + 2;
}

bool buildTemplateImage(Serializer* store, KVSize_<int> extra, const IrisData& iris, int n,
                        bool thirtyPixels, TemplateImage& img) {
    img.n = n;
    setTemplateMargins(img);
    const int rows = std::max(static_cast<int>(0.3 * n),
                              static_cast<int>(std::min(0.7 * n, std::trunc(static_cast<double>(iris.opening.opening)))));
    const int lower = static_cast<int>(rows * 0.5714285714285714);
    const int upper = rows - lower;
    const int W = n / 2 + img.R + extra.width;
    const KVPoint_<float> c = iris.irisCentre;
    img.region = KVRect_<int>(static_cast<int>(c.x - W), static_cast<int>(c.y - upper - extra.height), 2 * W,
                              2 * extra.height + rows);
    if (img.region.width <= 0 || img.region.height <= 0) return false;

    if (!thirtyPixels) {
        img.scale = 1.0f;
        img.cells = store->Serialize(img.region, 1, nullptr);
        return !img.cells.empty();
    }
    img.scale = static_cast<float>(30.0 / n);
    const int width = static_cast<int>(static_cast<float>(img.region.width) * img.scale);
    const int height = static_cast<int>(static_cast<float>(img.region.height) * img.scale);
    if (width <= 0 || height <= 0) return false;
    const cv::Mat grey = store->SerializeMat(img.region, false);
    if (grey.empty()) return false;
    cv::Mat scaled;
    cv::resize(grey, scaled, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    img.cells = Serializer::Serialize(scaled, KVRect_<int>());
    img.n = static_cast<int>(static_cast<float>(n) * img.scale);
    img.region.width = width;
    img.region.height = height;
    setTemplateMargins(img);
    return !img.cells.empty() && img.n > 0;
}

// The 8 % / 92 % levels of the inner part of the working image; the record's
// levels are kept when that part is empty.
void measureLevels(const TemplateImage& img, IrisData& iris) {
    std::vector<unsigned char> bytes;
    const int width = img.cells.columnCount();
    const int height = img.cells.cellCount();
    for (int y = static_cast<int>(0.2 * img.n); y < height - 0.15 * img.n; ++y)
        for (int x = static_cast<int>(0.5 * img.n); x < width - 0.5 * img.n; ++x)
            bytes.push_back(img.cells[x][y].Y);
    if (bytes.empty()) return;
    const std::pair<unsigned char, unsigned char> levels =
        CalcValuesRange(bytes.data(), static_cast<int>(bytes.size()));
    iris.darkLevel = levels.first;
    iris.brightLevel = levels.second;
}

// One template size's best candidate.
struct SizeBest {
    bool found = false;
    float score = 0.0f;
    int x = 0;
    int y = 0;
};

// Per-side brightness normalisers, taken from the first size with candidates.
struct SideNormalisers {
    bool set = false;
    int64_t left = 0;
    int64_t right = 0;
};

// The working image laid out for the template scorer, built once per
// measurement and shared by every template size:
//   - row-major luma and tone-mapped luma (cells read clamped to the image);
//   - the three-cell outer sums Y(x) + Y(x + 1) + Y(x + 2) of every row;
//   - per boundary half-width, the inner sum of one template row of the left
//     and of the right boundary at every candidate column, built on first use.
// A template row's inner sum is formed exactly as the scorer adds it (the same
// float operations in the same order), so precomputing it changes no score.
// Inner sums cover the columns [firstColumn, endColumn), where the template
// centres of every size lie.
class TemplateTerms {
public:
    // widestHalf: the largest boundary half-width any size will ask for.
    TemplateTerms(const LumaTable& cells, int margin, int firstColumn, int endColumn, int widestHalf)
        : width_(cells.columnCount()), height_(cells.cellCount()), margin_(margin),
          firstColumn_(std::clamp(firstColumn, 0, width_)),
          columns_(std::max(std::clamp(endColumn, 0, width_) - firstColumn_, 0)) {
        const size_t pixels = static_cast<size_t>(width_) * height_;
        const size_t planes = 3 * static_cast<size_t>(std::clamp(widestHalf + 1, 0, kHalfWidths));
        cached_ = planes * height_ * columns_ <= kPlaneBudget;
        luma_.resize(pixels);
        faded_.resize(pixels);
        outer_.resize(pixels);
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                const int v = cells[x][y].Y;
                luma_[at(x, y)] = v;
                faded_[at(x, y)] = CustomFadingArray[v];
            }
            const int* row = &luma_[at(0, y)];
            int* out = &outer_[at(0, y)];
            for (int x = 0; x + 2 < width_; ++x) out[x] = row[x] + row[x + 1] + row[x + 2];
            for (int x = std::max(width_ - 2, 0); x < width_; ++x)
                out[x] = lumaAt(x, y) + lumaAt(x + 1, y) + lumaAt(x + 2, y);
        }
    }

    int width() const { return width_; }
    int height() const { return height_; }
    int firstColumn() const { return firstColumn_; }
    int endColumn() const { return firstColumn_ + columns_; }

    // Outer sums of row y, indexed by the first of the three columns.
    const int* outerRow(int y) const { return &outer_[at(0, y)]; }

    // Inner sums of the left boundary at half-width w (0..kDiscMaxWidth/2),
    // C(x - w/2) + C(x - (w - m - 1)) + C(x - (w - m)) + 2 C(x - m), and of
    // the right boundary at half-width w with right half-width wr (w or
    // w - 1), C(x + w/2) + C(x + wr - m - 1) + C(x + wr - m) + 2 C(x + m);
    // column x at x - firstColumn(). Either a whole cached plane (row y at
    // y * columns) or, when the planes would be too large to keep, one row
    // computed into `scratch`. Null for another w or wr.
    const float* leftInnerPlane(int w) { return innerPlane(leftPlanes_, w, -1, leftOffsets(w)); }
    const float* rightInnerPlane(int w, int wr) {
        if (wr != w && wr != w - 1) return nullptr;
        return innerPlane(wr == w ? rightPlanes_ : rightShortPlanes_, w, 1, rightOffsets(w, wr));
    }
    const float* leftInnerRow(int w, int y, std::vector<float>& scratch) const {
        return innerRow(w, y, scratch, -1, leftOffsets(w));
    }
    const float* rightInnerRow(int w, int wr, int y, std::vector<float>& scratch) const {
        if (wr != w && wr != w - 1) return nullptr;
        return innerRow(w, y, scratch, 1, rightOffsets(w, wr));
    }
    // True when the inner sums are kept as planes.
    bool cached() const { return cached_; }
    int columns() const { return columns_; }

private:
    struct Plane {
        bool built = false;
        std::vector<float> sums;
    };
    static constexpr int kHalfWidths = kDiscMaxWidth / 2 + 1;
    // Largest number of inner sums kept in planes (all half-widths, both sides).
    static constexpr size_t kPlaneBudget = size_t{1} << 22;

    size_t at(int x, int y) const { return static_cast<size_t>(y) * width_ + x; }
    int lumaAt(int x, int y) const { return luma_[at(std::clamp(x, 0, width_ - 1), std::clamp(y, 0, height_ - 1))]; }
    float fadedAt(int x, int y) const {
        return faded_[at(std::clamp(x, 0, width_ - 1), std::clamp(y, 0, height_ - 1))];
    }

    // Offsets a, b, c of a boundary's first three inner samples from the centre column.
    struct Offsets {
        int a = 0, b = 0, c = 0;
    };
    Offsets leftOffsets(int w) const { return {w / 2, w - margin_ - 1, w - margin_}; }
    Offsets rightOffsets(int w, int wr) const { return {w / 2, wr - margin_ - 1, wr - margin_}; }

    const float* innerPlane(std::vector<Plane>& planes, int w, int dir, Offsets o) {
        if (!cached_ || w < 0 || w >= kHalfWidths || columns_ == 0) return nullptr;
        if (planes.empty()) planes.resize(kHalfWidths);
        Plane& plane = planes[static_cast<size_t>(w)];
        if (!plane.built) {
            plane.built = true;
            plane.sums.resize(static_cast<size_t>(height_) * columns_);
            for (int row = 0; row < height_; ++row)
                fillInnerRow(&plane.sums[static_cast<size_t>(row) * columns_], row, dir, o.a, o.b, o.c);
        }
        return plane.sums.data();
    }

    const float* innerRow(int w, int y, std::vector<float>& scratch, int dir, Offsets o) const {
        if (w < 0 || w >= kHalfWidths || y < 0 || y >= height_ || columns_ == 0) return nullptr;
        scratch.resize(static_cast<size_t>(columns_));
        fillInnerRow(scratch.data(), y, dir, o.a, o.b, o.c);
        return scratch.data();
    }

    // One row of inner sums: samples at offsets a, b, c and, doubled, m from
    // the centre column, towards the boundary's side `dir`, added in that order.
    void fillInnerRow(float* out, int y, int dir, int a, int b, int c) const {
        const int da = dir * a, db = dir * b, dc = dir * c, dm = dir * margin_;
        const int lowest = std::min({da, db, dc, dm});
        const int highest = std::max({da, db, dc, dm});
        // Columns [begin, end) read only inside the image and need no clamping.
        const int begin = std::clamp(-firstColumn_ - lowest, 0, columns_);
        const int end = std::clamp(width_ - firstColumn_ - highest, begin, columns_);
        auto clamped = [&](int i) {
            const int x = firstColumn_ + i;
            out[i] = fadedAt(x + da, y) + fadedAt(x + db, y) + fadedAt(x + dc, y) + 2.0f * fadedAt(x + dm, y);
        };
        for (int i = 0; i < begin; ++i) clamped(i);
        const float* f = &faded_[at(firstColumn_, y)];
        int i = begin;
#if CV_SIMD128
        const cv::v_float32x4 two = cv::v_setall_f32(2.0f);
        for (; i + 4 <= end; i += 4) {
            const cv::v_float32x4 sum =
                cv::v_load(f + i + da) + cv::v_load(f + i + db) + cv::v_load(f + i + dc) + two * cv::v_load(f + i + dm);
            cv::v_store(out + i, sum);
        }
#endif
        for (; i < end; ++i) out[i] = f[i + da] + f[i + db] + f[i + dc] + 2.0f * f[i + dm];
        for (i = end; i < columns_; ++i) clamped(i);
    }

    int width_ = 0;
    int height_ = 0;
    int margin_ = 0;
    int firstColumn_ = 0;
    int columns_ = 0;
    std::vector<int> luma_;
    std::vector<float> faded_;
    std::vector<int> outer_;
    bool cached_ = true;
    std::vector<Plane> leftPlanes_;        // by w
    std::vector<Plane> rightPlanes_;       // by w, wr = w
    std::vector<Plane> rightShortPlanes_;  // by w, wr = w - 1
};

// One template row's sums for a run of candidates (candidate i at index i).
struct RowTerms {
    const int* leftOuter = nullptr;
    const int* rightOuter = nullptr;
    const float* leftInner = nullptr;
    const float* rightInner = nullptr;
};

// Adds up the template rows 0..rows-1, in that order, for each of the nx
// candidates of one candidate row.
void sumTemplateRows(const RowTerms* terms, int rows, int nx, int* lo, int* ro, float* li, float* ri) {
    int i = 0;
#if CV_SIMD128
    for (; i + 4 <= nx; i += 4) {
        cv::v_int32x4 lo4 = cv::v_setzero_s32(), ro4 = cv::v_setzero_s32();
        cv::v_float32x4 li4 = cv::v_setzero_f32(), ri4 = cv::v_setzero_f32();
        for (int r = 0; r < rows; ++r) {
            const RowTerms& t = terms[r];
            lo4 += cv::v_load(t.leftOuter + i);
            ro4 += cv::v_load(t.rightOuter + i);
            li4 += cv::v_load(t.leftInner + i);
            ri4 += cv::v_load(t.rightInner + i);
        }
        cv::v_store(lo + i, lo4);
        cv::v_store(ro + i, ro4);
        cv::v_store(li + i, li4);
        cv::v_store(ri + i, ri4);
    }
#endif
    for (; i < nx; ++i) {
        int l = 0, rr = 0;
        float lf = 0.0f, rf = 0.0f;
        for (int r = 0; r < rows; ++r) {
            const RowTerms& t = terms[r];
            l += t.leftOuter[i];
            rr += t.rightOuter[i];
            lf += t.leftInner[i];
            rf += t.rightInner[i];
        }
        lo[i] = l;
        ro[i] = rr;
        li[i] = lf;
        ri[i] = rf;
    }
}

// A candidate's step scores and inner means / 8 of the two boundaries.
struct BoundaryScores {
    float left = 0.0f;
    float leftInner = 0.0f;
    float right = 0.0f;
    float rightInner = 0.0f;
};

// The candidate's score: each side's step score less its inner mean / 8,
// over the side's normaliser; a side whose normaliser is 0 adds nothing.
float candidateScore(const BoundaryScores& b, float leftNorm, float rightNorm) {
    float score = 0.0f;
    if (leftNorm != 0.0f) score += (b.left - b.leftInner) / leftNorm;
    if (rightNorm != 0.0f) score += (b.right - b.rightInner) / rightNorm;
    return score;
}

// The first candidate is taken, a later one only with a strictly greater score.
void considerCandidate(SizeBest& best, float score, int x, int y) {
    if (!best.found || score > best.score) {
        best.found = true;
        best.score = score;
        best.x = x;
        best.y = y;
    }
}

// One template row's boundary half-widths and cached inner-sum planes.
struct RowPlanes {
    int w = 0;   // left (and right) half-width
    int wr = 0;  // right half-width: w, or w - 1 for even template widths
    const float* left = nullptr;
    const float* right = nullptr;
};

// Per-candidate working rows of one template size, kept across sizes.
struct SizeScratch {
    std::vector<RowPlanes> rowPlanes;  // per template row
    std::vector<RowTerms> rowTerms;                // per template row: the current candidate row's sums
    std::vector<std::vector<float>> rowScratch;  // per template row and side: inner sums when not cached
    std::vector<int> leftOuter, rightOuter;
    std::vector<float> leftInner, rightInner;
    std::vector<BoundaryScores> scores;  // the first size's candidates, until its normalisers are known
};

// Scores template width w0 = s - 1 over the working image. Each candidate
// (x, y) sums, over the template rows r, three cells outside and five inside
// the disc boundary on each side at row y + r - u; the rows are added in
// order r = 0, 1, ... for every candidate, one candidate row at a time.
SizeBest scoreTemplateSize(TemplateTerms& terms, int R, int margin, int s, float openingCells, float k,
                           SideNormalisers& norm, SizeScratch& sc) {
    SizeBest best;
    const int w0 = s - 1;
    if (!discWidthInRange(w0)) return best;
    const int rows = std::max(static_cast<int>(0.3 * w0),
                              static_cast<int>(std::min(0.7 * w0, std::trunc(static_cast<double>(openingCells)))));
    const TemplateRows t = splitTemplateRows(w0, rows);
    const int width = terms.width();
    const int height = terms.height();
    const int x0 = R + w0 / 2;
    const int x1 = width - R - w0 / 2;
    const int y0 = t.upper;
    const int y1 = height - t.lower;
    const int nx = x1 - x0;
    const int ny = y1 - y0;
    if (rows <= 0 || nx <= 0 || ny <= 0) return best;
    // Candidate centres must lie where the inner sums were laid out.
    if (x0 < terms.firstColumn() || x1 > terms.endColumn()) return best;

    const int m = margin;
    const bool even = w0 % 2 == 0;
    std::vector<int> half(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) half[static_cast<size_t>(r)] = templateHalfWidth(w0, t.skip, r);
    // The outer samples x - w - m - 2 .. x + w' + m + 2 of every candidate lie
    // inside the image (so the three-cell sums need no clamping).
    const int widest = *std::max_element(half.begin(), half.end());
    const int narrowest = *std::min_element(half.begin(), half.end());
    if (narrowest < 0 || x0 - widest - m - 2 < 0 || x1 - 1 + widest + m + 2 > width - 1) return best;

    const size_t cells = static_cast<size_t>(nx) * ny;
    sc.leftOuter.resize(static_cast<size_t>(nx));
    sc.rightOuter.resize(static_cast<size_t>(nx));
    sc.leftInner.resize(static_cast<size_t>(nx));
    sc.rightInner.resize(static_cast<size_t>(nx));
    // The first size with candidates keeps its candidates' scores until its
    // totals give the normalisers; later sizes score each candidate at once.
    const bool normalising = !norm.set;
    if (normalising) sc.scores.resize(cells);
    const float leftNorm = static_cast<float>(norm.left);
    const float rightNorm = static_cast<float>(norm.right);
    sc.rowTerms.resize(static_cast<size_t>(rows));
    if (sc.rowScratch.size() < 2 * static_cast<size_t>(rows)) sc.rowScratch.resize(2 * static_cast<size_t>(rows));
    int* lo = sc.leftOuter.data();
    int* ro = sc.rightOuter.data();
    float* li = sc.leftInner.data();
    float* ri = sc.rightInner.data();
    const int first = terms.firstColumn();
    // Each template row's half-widths and, when cached, its inner-sum planes.
    sc.rowPlanes.resize(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        RowPlanes& p = sc.rowPlanes[static_cast<size_t>(r)];
        p.w = half[static_cast<size_t>(r)];
        p.wr = even ? p.w - 1 : p.w;
        if (!terms.cached()) continue;
        p.left = terms.leftInnerPlane(p.w);
        p.right = terms.rightInnerPlane(p.w, p.wr);
        if (p.left == nullptr || p.right == nullptr) return best;
    }

    double leftTotal = 0.0;
    double rightTotal = 0.0;
    for (int y = y0; y < y1; ++y) {
        for (int r = 0; r < rows; ++r) {
            const RowPlanes& p = sc.rowPlanes[static_cast<size_t>(r)];
            const int w = p.w;
            const int wr = p.wr;
            const int yy = y + r - t.upper;
            const float* leftInner = nullptr;
            const float* rightInner = nullptr;
            if (terms.cached()) {
                leftInner = p.left + static_cast<size_t>(yy) * terms.columns();
                rightInner = p.right + static_cast<size_t>(yy) * terms.columns();
            } else {
                leftInner = terms.leftInnerRow(w, yy, sc.rowScratch[2 * static_cast<size_t>(r)]);
                rightInner = terms.rightInnerRow(w, wr, yy, sc.rowScratch[2 * static_cast<size_t>(r) + 1]);
                if (leftInner == nullptr || rightInner == nullptr) return SizeBest();
            }
            const int* outer = terms.outerRow(yy);
            RowTerms& row = sc.rowTerms[static_cast<size_t>(r)];
            row.leftOuter = outer + (x0 - w - m - 2);
            row.rightOuter = outer + (x0 + wr + m);
            row.leftInner = leftInner + (x0 - first);
            row.rightInner = rightInner + (x0 - first);
        }
        sumTemplateRows(sc.rowTerms.data(), rows, nx, lo, ro, li, ri);
        const float outerRows = 3.0f * rows;
        const float innerRows = 5.0f * rows;
        for (int i = 0; i < nx; ++i) {
            // The outer sums are whole numbers far below 2^24: exact as floats.
            const float lof = static_cast<float>(lo[i]);
            const float rof = static_cast<float>(ro[i]);
            const float lOuter = lof / outerRows, lIn = li[i] / innerRows;
            const float rOuter = rof / outerRows, rIn = ri[i] / innerRows;
            const float dl = lOuter - lIn;
            const float dr = rOuter - rIn;
            const BoundaryScores b{static_cast<float>((dl > 0) - (dl < 0)) * k * squareEntry(static_cast<int>(std::fabs(dl))),
                                   lIn / 8.0f,
                                   static_cast<float>((dr > 0) - (dr < 0)) * k * squareEntry(static_cast<int>(std::fabs(dr))),
                                   rIn / 8.0f};
            if (!normalising) {
                considerCandidate(best, candidateScore(b, leftNorm, rightNorm), x0 + i, y);
                continue;
            }
            leftTotal = std::trunc(leftTotal + lof / 3.0f + li[i] / 5.0f);
            rightTotal = std::trunc(rightTotal + rof / 3.0f + ri[i] / 5.0f);
            sc.scores[static_cast<size_t>(y - y0) * nx + i] = b;
        }
    }
    if (!normalising) return best;
    const int64_t samples = 2LL * rows * nx * ny;
    norm.left = static_cast<int64_t>(leftTotal) / samples;
    norm.right = static_cast<int64_t>(rightTotal) / samples;
    norm.set = true;
    for (size_t at = 0; at < cells; ++at)
        considerCandidate(best,
                          candidateScore(sc.scores[at], static_cast<float>(norm.left), static_cast<float>(norm.right)),
                          x0 + static_cast<int>(at % static_cast<size_t>(nx)), y0 + static_cast<int>(at / static_cast<size_t>(nx)));
    return best;
}

// Mean luma inside the disc of the found size at the found position, or false
// when the width has no disc rows or no cell is inside the working image.
bool discMean(const TemplateImage& img, const IrisData& iris, int bestX, int bestY, float& mean) {
    int n = img.n;
    if (std::fabs(n - iris.irisDiameter) < 0.5f * n) n = static_cast<int>(iris.irisDiameter);
    const int w1 = n - 1;
    if (!discWidthInRange(w1)) return false;
    int rows = static_cast<int>(0.7 * w1);
    const float ratio = iris.opening.opening / static_cast<float>(n);
    if (ratio < 0.7f) rows = std::max(static_cast<int>(0.4 * w1), static_cast<int>(ratio * static_cast<float>(w1)));
    TemplateRows t = splitTemplateRows(w1, rows);
    t.skip = (w1 % 2 != 0) ? static_cast<int>(w1 * 0.2999 - t.upper) : static_cast<int>(w1 * 0.3 + 0.5 - t.upper);

    const int width = img.cells.columnCount();
    const int height = img.cells.cellCount();
    const int discRows = discRowCount(w1);
    const int firstRow = static_cast<int>(bestY - t.upper + 1);
    const int endRow = static_cast<int>(bestY + t.lower + 1);
    int64_t sum = 0;
    int64_t count = 0;
    for (int y = firstRow; y < endRow; ++y) {
        const int row = y - firstRow + t.skip;
        if (y < 0 || y >= height || row < 0 || row >= discRows) continue;
        const int start = bestX - w1 / 2 + ZerosInRow[w1 - kDiscMinWidth][row];
        const int cellsInRow = ElementsInRow[w1 - kDiscMinWidth][row];
        for (int x = std::max(start, 0); x < std::min(start + cellsInRow, width); ++x) {
            sum += img.cells[x][y].Y;
            ++count;
        }
    }
    if (count == 0) return false;
    mean = static_cast<float>(sum / count);
    return true;
}

}  // namespace

bool calcTemplateForIris(Serializer* store, KVSize_<int> margin, IrisData& iris, int n, float F,
                         bool measureLevelsFlag, bool thirtyPixels) {
    if (store == nullptr || n <= 0 || !pointFitsInt(iris.irisCentre) || !std::isfinite(F) ||
        !fitsInt(iris.opening.opening) || !fitsInt(iris.irisDiameter))
        return false;
    // An iris or a margin wider than the frame is not searched.
    const int frameSide = std::max(store->getVirtualFrameWidth(), store->getVirtualFrameHeight());
    if (n > frameSide || margin.width > frameSide || margin.height > frameSide) return false;
    TemplateImage img;
    if (!buildTemplateImage(store, margin, iris, n, thirtyPixels, img)) return false;

    // The search runs on the scaled opening; the record gets its own value back.
    const float savedOpening = iris.opening.opening;
    iris.opening.opening *= img.scale;
    if (measureLevelsFlag) measureLevels(img, iris);
    const int range = static_cast<int>(iris.brightLevel) - static_cast<int>(iris.darkLevel);
    iris.edgeContrast = static_cast<float>(range / 4);
    const float k = range > 0 ? std::min(std::max(std::sqrt(static_cast<float>(range)) / 3.2f, 1.0f), 2.5f) : 1.0f;

    // Sizes from max(4, (1 - F) n, opening) up to, not including, min((1 + 0.8 F) n + 1, 160).
    // Sizes are limited to 0 .. kDiscMaxWidth + 1 before they become ints: a
    // huge variance F gives sizes far outside int, and no size beyond the
    // largest disc is searched anyway.
    const double Fd = F;
    const auto sizeOf = [](double v) { return static_cast<int>(std::clamp(v, 0.0, kDiscMaxWidth + 1.0)); };
    const int firstSize = std::max({4, sizeOf((1.0 - Fd) * img.n), static_cast<int>(iris.opening.opening)});
    const int endSize = std::min(sizeOf((1.0 + 4.0 * Fd / 5.0) * img.n) + 1, kDiscMaxWidth + 1);
    SideNormalisers norm;
    float bestScore = -1000.0f;
    int bestX = 0, bestY = 0, bestSize = 0;
    // The smallest size has the widest band of candidate centres.
    const int narrowHalf = (firstSize - 1) / 2;
    TemplateTerms terms(img.cells, img.margin, img.R + narrowHalf, img.cells.columnCount() - img.R - narrowHalf,
                        (endSize - 2) / 2);
    SizeScratch scratch;
    for (int s = firstSize; s < endSize; ++s) {
        const SizeBest b = scoreTemplateSize(terms, img.R, img.margin, s, iris.opening.opening, k, norm, scratch);
        if (b.found && b.score > bestScore) {
            bestScore = b.score;
            bestX = b.x;
            bestY = b.y;
            bestSize = s;
        }
    }
    if (bestSize == 0) {
        iris.opening.opening = savedOpening;
        return false;
    }
    iris.irisDiameter = static_cast<float>(bestSize);
    float mean = 0.0f;
    if (discMean(img, iris, bestX, bestY, mean)) iris.templateScore = mean;

    iris.opening.opening = savedOpening;
    iris.irisDiameter /= img.scale;
    const KVPoint_<float> best(static_cast<float>(bestX), static_cast<float>(bestY));
    iris.irisCentre = best * (1.0f / img.scale) + img.region;
    return true;
}
