// EyeCorner60: the 60-point strip tracking. See EyeCorner60.h.
#include "EyeCorner60.h"

#include "EyeCorner.h"
#include "Serializer.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

// The strip-point tracking's window table, its points (frame pixels, grid
// order), the cells that produced them and one 3x3 template per point;
// forgotten together so that every point has its window.
struct StripPointState {
    std::vector<std::vector<int>> stripPointWindows;
    std::vector<PointWithVal> points60XY;
    std::vector<CvRect> rects60;
    std::vector<std::array<int, 9>> first60XYTemplates;
};

// Made on a session's first track, on its capture thread, and never
// destroyed: that thread may still be in a frame while the process's static
// objects go (see EyeCorner.cpp's state).
StripPointState& state() {
    static StripPointState* s = new StripPointState();
    return *s;
}

constexpr int kPointBudget = 70;          // points the grid is laid out for
constexpr float kVoteShareForFlag = 30;   // percent of all points
constexpr float kAbsurdMovement = 1e6f;   // pixels: a movement beyond is a corrupt argument
constexpr int kTemplateSide = 3;

bool isSaneMovement(float v) { return std::isfinite(v) && std::fabs(v) < kAbsurdMovement; }

// Rows and columns of the point grid over an area (columns, rows in pixels):
// 10 x 7 cells for the budget of 70, grown while the remainder exceeds a cell.
// False when the area is too small for cells of one pixel.
bool pointGrid(const CvRect& area, int& cols, int& rows, int& cellW, int& cellH) {
    cols = 2 * static_cast<int>(std::sqrt(kPointBudget / 2));
    rows = kPointBudget / cols;
    cellH = area.height / rows;
    cellW = area.width / cols;
    if (cellH < 1 || cellW < 1) return false;
    while (area.height - cellH * rows > cellH) ++rows;
    while (area.width - cellW * cols > cellW) ++cols;
    return true;
}

// The iris mask of one eye relative to the area, in single precision.
CvRect irisMask(KVPoint_<float> iris, const CvRect& area, int n) {
    return cvRect(static_cast<int>(iris.x - static_cast<float>(n) - static_cast<float>(area.x)),
                  static_cast<int>(iris.y - static_cast<float>(n / 2) - static_cast<float>(area.y)), 2 * n, n);
}

bool pointIsSane(const KVPoint_<float>& p) { return isSaneMovement(p.x) && isSaneMovement(p.y); }

}  // namespace

int round_int(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 2.0e9) return 0;
    const double r = v > 0 ? std::floor(v + 0.4999999) : std::ceil(v - 0.4999999);
    return static_cast<int>(r);
}

CvRect combineRects(CvRect a, CvRect b) {
    CvRect r;
    r.x = a.x;
    r.width = b.x + b.width - a.x;
    if (a.y > b.y) {
        r.y = b.y;
        r.height = a.y + a.height - b.y;
    } else {
        r.y = a.y;
        r.height = b.y + b.height - a.y;
    }
    return r;
}

bool haveOverlap(CvRect a, CvRect b) {
    return !(a.x + a.width < b.x || b.x + b.width < a.x || a.y + a.height < b.y || b.y + b.height < a.y);
}

CvRect createStripAreaRect(KVPoint_<float> leftOrigin, KVPoint_<float> rightOrigin, KVPoint_<float> leftSize,
                           KVPoint_<float> rightSize, int step, FSize frameSize) {
    auto toRect = [](KVPoint_<float> o, KVPoint_<float> s) {
        if (!pointIsSane(o) || !pointIsSane(s)) return cvRect(0, 0, 0, 0);
        return cvRect(static_cast<int>(o.x), static_cast<int>(o.y), static_cast<int>(s.x), static_cast<int>(s.y));
    };
    const CvRect L = toRect(leftOrigin, leftSize);
    const CvRect R = toRect(rightOrigin, rightSize);
    int cols = 8;
    const int rows = 6;
    CvRect base;
    switch (GetEyeCornerTrackingMode()) {
    case TrackingLeftOnly: base = L; cols = 4; break;
    case TrackingRightOnly: base = R; cols = 4; break;
    default: base = combineRects(L, R); break;
    }
    const int cx = base.x + base.width / 2;
    const int cy = base.y + base.height / 2;
    CvRect a = cvRect(cx - (cols / 2) * step, cy - (rows / 2) * step, cols * step, rows * step);
    if (a.x < 0) {
        a.width += a.x;
        a.x = 0;
    }
    if (a.x + a.width > frameSize.width) a.width = frameSize.width - a.x;
    if (a.y < 0) {
        a.height += a.y;
        a.y = 0;
    }
    if (a.y + a.height > frameSize.height) a.height = frameSize.height - a.y;
    return a;
}

PointWithVal findHighestDif(CvRect cell, const cv::Mat& bordered, char) {
    PointWithVal best;
    if (bordered.empty() || bordered.type() != CV_8UC1 || cell.width < 1 || cell.height < 1 ||
        bordered.cols < cell.width + 2 || bordered.rows < cell.height + 2)
        return best;
    auto v = [&](int y, int x) { return static_cast<int>(bordered.at<unsigned char>(y, x)); };
    auto colSum = [&](int i, int x) { return v(i - 1, x) + v(i, x) + v(i + 1, x); };
    auto rowSum = [&](int j, int y) { return v(y, j - 1) + v(y, j) + v(y, j + 1); };
    for (int i = 1; i <= cell.height; ++i) {
        for (int j = 1; j <= cell.width; ++j) {
            const int s = std::abs(colSum(i, j) - colSum(i, j + 1)) + std::abs(colSum(i, j) - colSum(i, j - 1)) +
                          std::abs(rowSum(j, i) - rowSum(j, i + 1)) + std::abs(rowSum(j, i) - rowSum(j, i - 1));
            if (s > best.value) {
                best.value = s;
                best.point = KVPoint_<float>(static_cast<float>(j), static_cast<float>(i));
            }
        }
    }
    return best;
}

void find60Points(cv::Mat frame, FSize frameSize, KVPoint_<float> leftStripOrigin,
                  KVPoint_<float> rightStripOrigin, KVPoint_<float> leftStripSize,
                  KVPoint_<float> rightStripSize, KVPoint_<float> leftIris, KVPoint_<float> rightIris, int n) {
    StripPointState& s = state();
    s.points60XY.clear();
    s.rects60.clear();
    s.first60XYTemplates.clear();
    s.stripPointWindows.clear();
    if (frame.empty() || frame.type() != CV_8UC1 || n < 1 || n > (1 << 20)) return;
    // The area is clamped to the frame as given and to the matrix itself.
    const FSize bounds{std::min(frameSize.width, frame.cols), std::min(frameSize.height, frame.rows)};
    const CvRect A = createStripAreaRect(leftStripOrigin, rightStripOrigin, leftStripSize, rightStripSize, n, bounds);
    s.points60XY.reserve(kPointBudget);
    s.rects60.reserve(kPointBudget);

    CvRect leftMask = pointIsSane(leftIris) ? irisMask(leftIris, A, n) : cvRect(0, 0, 0, 0);
    CvRect rightMask = pointIsSane(rightIris) ? irisMask(rightIris, A, n) : cvRect(0, 0, 0, 0);
    if (GetEyeCornerTrackingMode() == TrackingLeftOnly) rightMask = cvRect(0, 0, 0, 0);
    if (GetEyeCornerTrackingMode() == TrackingRightOnly) leftMask = cvRect(0, 0, 0, 0);

    int cols = 0, rows = 0, cellW = 0, cellH = 0;
    if (A.width < 1 || A.height < 1 || !pointGrid(A, cols, rows, cellW, cellH)) return;

    int largest = 0;
    int smallest = 99999;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const CvRect cell = cvRect(c * cellW, r * cellH, cellW, cellH);
            if (haveOverlap(cell, leftMask) || haveOverlap(cell, rightMask)) continue;
            const CvRect B = cvRect(A.x + c * cellW - 1, A.y + r * cellH - 1, cellW + 2, cellH + 2);
            // A bordered cell reaching outside the frame counts as out.
            if (B.x < 0 || B.y < 0 || B.x + B.width > frame.cols || B.y + B.height > frame.rows) continue;
            const cv::Mat copy = frame(cv::Rect(B.x, B.y, B.width, B.height)).clone();
            PointWithVal p = findHighestDif(cell, copy, 'x');
            p.point += KVPoint_<float>(static_cast<float>(B.x), static_cast<float>(B.y));
            s.points60XY.push_back(p);
            largest = std::max(largest, p.value);
            smallest = std::min(smallest, p.value);
            s.rects60.push_back(B);
        }
    }

    // The weakest points go: below 5 % of the value range above the smallest.
    const float threshold = static_cast<float>(smallest + (largest - smallest) * 0.05);
    s.points60XY.erase(std::remove_if(s.points60XY.begin(), s.points60XY.end(),
                                      [&](const PointWithVal& p) { return static_cast<float>(p.value) < threshold; }),
                       s.points60XY.end());

    // The 3x3 template around every point, row by row. A flat cell's point
    // sits on its bordered corner, so its template may reach one pixel past
    // the frame edge: such pixels repeat the edge.
    for (const PointWithVal& p : s.points60XY) {
        std::array<int, 9> t{};
        const int px = static_cast<int>(p.point.x);
        const int py = static_cast<int>(p.point.y);
        for (int r = 0; r < kTemplateSide; ++r) {
            const int y = std::clamp(py - 1 + r, 0, frame.rows - 1);
            for (int c = 0; c < kTemplateSide; ++c) {
                const int x = std::clamp(px - 1 + c, 0, frame.cols - 1);
                t[static_cast<std::size_t>(r * kTemplateSide + c)] = frame.at<unsigned char>(y, x);
            }
        }
        s.first60XYTemplates.push_back(t);
    }
    const int w = 2 * GetMovementSize() + 5;
    s.stripPointWindows.assign(s.points60XY.size(), std::vector<int>(static_cast<std::size_t>(w * w), 0));
}

namespace {

// The dividing line between the two eyes' points: the mean x of the two
// inner corners on the new strips, or a strip edge in a one-eye mode.
int pointDividingLine(KVPoint_<float> leftStripPos, KVPoint_<float> rightStripPos, KVPoint_<float> stripSize) {
    auto truncOf = [](float v) { return isSaneMovement(v) ? static_cast<int>(v) : 0; };
    if (GetEyeCornerTrackingMode() == TrackingRightOnly) return truncOf(rightStripPos.x);
    if (GetEyeCornerTrackingMode() == TrackingLeftOnly) return truncOf(leftStripPos.x + stripSize.x);
    return (truncOf(GeteyeCornerDistance2stripL().x + leftStripPos.x) +
            truncOf(GeteyeCornerDistance2stripR().x + rightStripPos.x)) /
           2;
}

// Reads the w x w luma window of every point at its predicted place; a
// point whose window reaches outside the frame gets none (false).
std::vector<bool> readPointWindows(Serializer* frame, int m) {
    StripPointState& s = state();
    const int w = 2 * m + 5;
    const std::size_t n = s.points60XY.size();
    std::vector<bool> inside(n, false);
    if (frame == nullptr) return inside;
    const int fw = frame->getVirtualFrameWidth();
    const int fh = frame->getVirtualFrameHeight();
    LumaTable table(w, w);
    for (std::size_t j = 0; j < n; ++j) {
        const KVPoint_<float>& p = s.points60XY[j].point;
        if (!pointIsSane(p)) continue;
        const int x0 = static_cast<int>(p.x) - m - 2;
        const int y0 = static_cast<int>(p.y) - m - 2;
        if (x0 < 0 || y0 < 0 || x0 + w > fw || y0 + w > fh) continue;
        frame->Serialize(KVRect_<int>(x0, y0, w, w), table);
        std::vector<int>& window = s.stripPointWindows[j];
        for (int r = 0; r < w; ++r)
            for (int c = 0; c < w; ++c) window[static_cast<std::size_t>(r * w + c)] = table[c][r].Y;
        inside[j] = true;
    }
    return inside;
}

}  // namespace

namespace {

// Each point's best offset and the offset of the smallest summed difference
// over all points.
struct OffsetScores {
    std::vector<KVPoint_<int>> offsetOfPoint;
    KVPoint_<int> globalOffset;
};

// The two offsets the most points voted for, with their votes.
struct TopVotes {
    int top1{};
    int top2{};
    KVPoint_<int> top1Offset;
    KVPoint_<int> top2Offset;
};

// The search radius for a whole-pixel movement (2 below 4 pixels on both
// axes, else 3); the windows are re-allocated when the radius or the number
// of points changed, the templates when the number of points changed.
int prepareWindows(int dxI, int dyI) {
    StripPointState& s = state();
    const int m = (std::abs(dxI) < 4 && std::abs(dyI) < 4) ? 2 : 3;
    const int w = 2 * m + 5;
    const std::size_t N = s.points60XY.size();
    if (m != GetMovementSize() || s.stripPointWindows.size() != N) {
        s.stripPointWindows.assign(N, std::vector<int>(static_cast<std::size_t>(w * w), 0));
        SetMovementSize(m);
    }
    if (s.first60XYTemplates.size() != N) s.first60XYTemplates.resize(N);
    return m;
}

// The points that take part: their window was read and, in a one-eye mode,
// they lie on that eye's side of the dividing line midX.
std::vector<std::size_t> pointsTakingPart(const std::vector<bool>& inside, int midX, IrisTrackingMode mode) {
    const StripPointState& s = state();
    std::vector<std::size_t> taking;
    for (std::size_t j = 0; j < inside.size(); ++j) {
        if (!inside[j]) continue;
        const float x = s.points60XY[j].point.x;
        if ((mode == TrackingRightOnly && x < midX) || (mode == TrackingLeftOnly && x > midX)) continue;
        taking.push_back(j);
    }
    return taking;
}

// Scores every offset within +-m, dy outer, dx inner, by the 3x3 sum of
// absolute differences between each taking point's template and its window.
OffsetScores scoreOffsets(const std::vector<std::size_t>& taking, int m) {
    const StripPointState& s = state();
    const int w = 2 * m + 5;
    std::vector<double> bestOfPoint(taking.size(), 99999.0);
    OffsetScores scores{std::vector<KVPoint_<int>>(taking.size(), KVPoint_<int>(-m, -m)), KVPoint_<int>(-m, -m)};
    long long bestTotal = std::numeric_limits<long long>::max();
    for (int oy = -m; oy <= m; ++oy) {
        for (int ox = -m; ox <= m; ++ox) {
            long long total = 0;
            for (std::size_t t = 0; t < taking.size(); ++t) {
                const std::size_t j = taking[t];
                const std::vector<int>& window = s.stripPointWindows[j];
                const std::array<int, 9>& tpl = s.first60XYTemplates[j];
                long long sad = 0;
                for (int r = 0; r < kTemplateSide; ++r)
                    for (int c = 0; c < kTemplateSide; ++c)
                        sad += std::abs(window[static_cast<std::size_t>((m + 1 + oy + r) * w + (m + 1 + ox + c))] -
                                        tpl[static_cast<std::size_t>(kTemplateSide * r + c)]);
                total += sad;
                if (static_cast<double>(sad) < bestOfPoint[t]) {
                    bestOfPoint[t] = static_cast<double>(sad);
                    scores.offsetOfPoint[t] = KVPoint_<int>(ox, oy);
                }
            }
            if (total < bestTotal) {
                bestTotal = total;
                scores.globalOffset = KVPoint_<int>(ox, oy);
            }
        }
    }
    return scores;
}

// Counts the votes of the per-point offsets and returns the two most voted
// (the earlier offset in scan order wins a tie).
TopVotes countVotes(const std::vector<KVPoint_<int>>& offsetOfPoint, int m) {
    const int side = 2 * m + 1;
    std::vector<int> votes(static_cast<std::size_t>(side * side), 0);
    for (const KVPoint_<int>& o : offsetOfPoint) ++votes[static_cast<std::size_t>((o.y + m) * side + (o.x + m))];
    TopVotes top{0, 0, KVPoint_<int>(-m, -m), KVPoint_<int>(-m, -m)};
    for (int oy = -m; oy <= m; ++oy) {
        for (int ox = -m; ox <= m; ++ox) {
            const int count = votes[static_cast<std::size_t>((oy + m) * side + (ox + m))];
            if (count > top.top1) {
                top.top2 = top.top1;
                top.top2Offset = top.top1Offset;
                top.top1 = count;
                top.top1Offset = KVPoint_<int>(ox, oy);
            } else if (count > top.top2) {
                top.top2 = count;
                top.top2Offset = KVPoint_<int>(ox, oy);
            }
        }
    }
    return top;
}

// Every point moves by the correction c1 (c1i in whole pixels); the templates
// of the points that were read blend a fifth of the way towards the patch at
// the matched place.
void followCorrection(const std::vector<bool>& inside, KVPoint_<float> c1, KVPoint_<int> c1i, int m) {
    StripPointState& s = state();
    const int w = 2 * m + 5;
    for (std::size_t j = 0; j < inside.size(); ++j) {
        s.points60XY[j].point += c1;
        if (!inside[j]) continue;
        const std::vector<int>& window = s.stripPointWindows[j];
        std::array<int, 9>& tpl = s.first60XYTemplates[j];
        for (int k = 0; k < 9; ++k) {
            const int row = m + 1 + c1i.y + k / 3;
            const int col = m + 1 + c1i.x + k % 3;
            if (row < 0 || col < 0 || row >= w || col >= w) continue;
            const int v = window[static_cast<std::size_t>(row * w + col)];
            tpl[static_cast<std::size_t>(k)] += round_int(static_cast<float>(v - tpl[static_cast<std::size_t>(k)]) / 5.0f);
        }
    }
}

}  // namespace

StripMovement track60Points(Serializer* frame, float leftDx, float leftDy, float rightDx, float rightDy,
                            KVPoint_<float> leftStripPos, KVPoint_<float> rightStripPos,
                            KVPoint_<float> stripSize, KVPoint_<float>, float, IrisTrackingMode mode) {
    StripMovement result;
    StripPointState& s = state();
    const bool right = GetEyeCornerTrackingMode() == TrackingRightOnly;
    const float dx = right ? rightDx : leftDx;
    const float dy = right ? rightDy : leftDy;
    if (!isSaneMovement(dx) || !isSaneMovement(dy)) return result;
    const int dxI = static_cast<int>(dx);
    const int dyI = static_cast<int>(dy);

    const int m = prepareWindows(dxI, dyI);
    const std::size_t N = s.points60XY.size();
    if (N == 0) return result;

    const KVPoint_<int> pred(round_int(dx), round_int(dy));
    for (PointWithVal& p : s.points60XY) p.point += KVPoint_<float>(static_cast<float>(pred.x), static_cast<float>(pred.y));
    const std::vector<bool> inside = readPointWindows(frame, m);
    const int midX = pointDividingLine(leftStripPos, rightStripPos, stripSize);
    const std::vector<std::size_t> taking = pointsTakingPart(inside, midX, mode);
    // No point can be matched: no correction; the points follow the strips.
    if (taking.empty()) return result;

    const OffsetScores scores = scoreOffsets(taking, m);
    const TopVotes votes = countVotes(scores.offsetOfPoint, m);
    const float share = 100.0f * static_cast<float>(votes.top1) / static_cast<float>(N);
    KVPoint_<int> first = scores.globalOffset;
    KVPoint_<int> second = votes.top1Offset;
    if (share >= kVoteShareForFlag) {
        result.moved = true;
        first = votes.top1Offset;
        second = votes.top2Offset;
    }
    const KVPoint_<int> whole(dxI, dyI);
    const KVPoint_<int> c1i = pred + first - whole;
    const KVPoint_<int> c2i = pred + second - whole;
    const KVPoint_<float> c1(static_cast<float>(c1i.x), static_cast<float>(c1i.y));
    const KVPoint_<float> c2(static_cast<float>(c2i.x), static_cast<float>(c2i.y));
    followCorrection(inside, c1, c1i, m);

    result.points[0] = c1;
    result.points[1] = c1;
    result.points[2] = c2;
    result.points[3] = c2;
    result.points[4] = c1;
    result.points[5] = c1;
    return result;
}

void fixStripPosByPoints(cv::Mat, FSize, CvRect) {}

std::vector<PointWithVal> Get60PointsX() { return state().points60XY; }
std::vector<PointWithVal> Get60PointsY() { return state().points60XY; }
std::vector<PointWithVal> Get60PointsXafter() { return {}; }
std::vector<PointWithVal> Get60PointsYafter() { return {}; }
std::vector<CvRect> GetRects60() { return state().rects60; }
cv::Mat getFrameOfPoints1() { return cv::Mat(); }

std::vector<int> Get60PointTemplate(int i) {
    const StripPointState& s = state();
    if (i < 0 || static_cast<std::size_t>(i) >= s.first60XYTemplates.size()) return {};
    const std::array<int, 9>& t = s.first60XYTemplates[static_cast<std::size_t>(i)];
    return std::vector<int>(t.begin(), t.end());
}

void forgetStripPoints() {
    StripPointState& s = state();
    s.stripPointWindows.clear();
    s.points60XY.clear();
    s.rects60.clear();
    s.first60XYTemplates.clear();
}

void initEyeCorner() { forgetStripPoints(); }
