// FastIrisSearch: the box search on summed-area tables. See FastIrisSearch.h.
#include "FastIrisSearch.h"

#include "EyesSearchAids.h"
#include "IrisSearch.h"
#include "Serializer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// A float that converts to int without overflow (and is not a non-number).
bool fitsInt(double v) { return std::isfinite(v) && std::fabs(v) < 1.0e9; }

// Box sums over a summed-area table of known size. A box is given by its
// inclusive corners; the part of it outside the table counts 0.
class BoxSums {
public:
    // The table is indexed [column][row], and only its Y component is summed.
    BoxSums(yCbCr_<int>** table, KVSize_<int> size) : table_(table), size_(size) {}
    bool valid() const { return table_ != nullptr && size_.width > 0 && size_.height > 0; }

    // Corners are clipped to the table, and a box left empty sums to 0. Otherwise the sum is the
    // four-corner inclusion–exclusion. For (2,3)–(5,6) it is T[5][6] − T[1][6] − T[5][2] +
    // T[1][2].
    int64_t operator()(int x0, int y0, int x1, int y1) const {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, size_.width - 1);
        y1 = std::min(y1, size_.height - 1);
        if (x0 > x1 || y0 > y1) return 0;
        int64_t s = table_[x1][y1].Y;
        if (x0 > 0) s -= table_[x0 - 1][y1].Y;
        if (y0 > 0) s -= table_[x1][y0 - 1].Y;
        if (x0 > 0 && y0 > 0) s += table_[x0 - 1][y0 - 1].Y;
        return s;
    }

private:
    yCbCr_<int>** table_;
    KVSize_<int> size_;
};

// A box relative to a candidate's top-left corner, inclusive corners.
struct Box {
    // The offsets are relative to the candidate's top-left cell, with inclusive corners. at()
    // shifts them to the candidate (u, v).
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int64_t at(const BoxSums& sums, int u, int v) const { return sums(u + x0, v + y0, u + x1, v + y1); }
};

// This rounds down to an even number, negatives included: 5 gives 4 and −3 gives −4.
int evenDown(int v) { return v - (v % 2 + 2) % 2; }

// --- Box geometry of the single-eye scorer ------------------------------------

struct BoxGeometry {
    int W = 0, H = 0;    // the box
    int IW = 0, IH = 0;  // the inner box
    int m = 0;           // strip width
    Box inner, top, bottom, outer, innerStrip;
    Box glare;           // the glare cells inside the inner box
    int glareArea = 0;   // a_g (0 when the glare box does not overlap the inner box)
};

// Sizes are in table cells. For size 20 in tracking: H = 18, IW = 18 (16 at detection) and m = 8.
// An opening of 15 px at step 1 gives IH = 13. The inner box is centred at x0 = 1, y0 = 3.
BoxGeometry boxGeometry(int size, bool detection, bool isLeftEye, float opening, int step, KVRect_<int> glareBox) {
    BoxGeometry g;
    g.W = size;
    g.H = static_cast<int>(0.9 * size);
    const double innerFactor = detection ? static_cast<double>(0.8f) : static_cast<double>(0.9f);
    g.IW = static_cast<int>(innerFactor * size + 0.5);
    g.IH = fitsInt(opening) ? static_cast<int>(0.9 * opening / step) : 0;
    g.m = static_cast<int>(0.4 * size + 0.5);
    const int x0 = g.W / 2 - g.IW / 2;
    const int y0 = g.H / 2 - g.IH / 2;
    g.inner = {x0, y0, x0 + g.IW - 1, y0 + g.IH - 1};
    // The top and bottom strips span the box plus m on each side. The side strips are m + 1
    // columns wide and share the box's edge column and row. A left eye's outer strip is the one on
    // its left; for a right eye the sides swap.
    g.top = {-g.m, -g.m, g.W + g.m, 0};
    g.bottom = {-g.m, g.H, g.W + g.m, g.H + g.m};
    const Box leftStrip{-g.m, 0, 0, g.H};
    const Box rightStrip{g.W, 0, g.W + g.m, g.H};
    g.outer = isLeftEye ? leftStrip : rightStrip;
    g.innerStrip = isLeftEye ? rightStrip : leftStrip;

    // The glare box is scaled to cells, placed relative to the box centre and clipped to the inner
    // box. With no overlap, both the glare box and its area stay 0.
    KVRect_<int> gl(glareBox.x / step, glareBox.y / step, glareBox.width / step, glareBox.height / step);
    gl.x += g.W / 2;
    gl.y += g.H / 2;
    gl.intersect(KVRect_<int>(x0, y0, g.IW - 1, g.IH - 1));
    if (gl.width > 0 && gl.height > 0) {
        g.glare = {gl.x, gl.y, gl.x + gl.width - 1, gl.y + gl.height - 1};
        g.glareArea = gl.width * gl.height;
    }
    return g;
}

// Strip weights of the surround.
struct StripWeights {
    int bottom = 2;
    int outer = 2;
    int inner = 1;
    double surroundArea = 0.0;  // A_w, with the weights before the edge and detection rules
};

StripWeights stripWeights(const BoxGeometry& g, KVPoint_<float> p, int edgeFlag, bool detection) {
    StripWeights w;
    if (p.x < -0.2f && fitsInt(40.0 * -p.x)) w.outer = static_cast<int>(40.0f * -p.x);
    if (p.y > 0.1f && fitsInt(20.0 * p.y)) w.bottom = static_cast<int>(20.0f * p.y);
    if (p.x > 0.2f && fitsInt(30.0 * p.x)) w.inner = static_cast<int>(30.0f * p.x);
    // The area uses the weights before the overrides. With the defaults and W = 20, H = 18, m = 8
    // it is 36·8·2.6 + 18·8·3 = 1180.8, truncated to 1180.
    w.surroundArea = std::trunc(static_cast<double>(g.W + 2 * g.m) * g.m * (w.bottom + 0.6) +
                                static_cast<double>(g.H) * g.m * (w.outer + w.inner));
    // A table reaching past the frame edge on the outer side gets no outer weight. Detection then
    // overrides both side weights regardless of the edge.
    if (edgeFlag != 0) {
        w.outer = 0;
        w.inner = 3;
    }
    if (detection) {
        w.outer = 4;
        w.inner = 2;
    }
    return w;
}

}  // namespace

// The result has x = −1 when regions are off, after 3 or more failures, or for non-finite values.
// Margins are 0.5/0.4 d by default and after an extreme move, 0.25/0.25 d for a found position,
// and 0.4/0.25 d for an accepted fit. At d = 20 with a found position, ex = 4 + 10 = 14 and ey = 4
// + 9 = 13, giving a 28×26 rectangle centred on the iris.
KVRect_<int> CalcSearchRegion(IrisData iris, int failures, bool enabled) {
    if (!enabled || failures >= 3 || !fitsInt(iris.irisDiameter) || !fitsInt(iris.irisCentre.x) ||
        !fitsInt(iris.irisCentre.y))
        return KVRect_<int>(-1, 0, 0, 0);
    const int d = static_cast<int>(iris.irisDiameter);
    auto E = [d](double f) { return evenDown(static_cast<int>(f * d + 0.5)); };
    int mx = E(0.5), my = E(0.4);
    if (iris.extremeMoveDirection >= 0) {
        mx = E(0.5);
        my = E(0.4);
    } else if (iris.positionFound) {
        mx = E(0.25);
        my = E(0.25);
    } else if (iris.fitAccepted) {
        mx = E(0.4);
        my = E(0.25);
    }
    const int ex = static_cast<int>(mx + 0.5 * d);
    const int ey = static_cast<int>(my + 0.45 * d);
    return KVRect_<int>(static_cast<int>(iris.irisCentre.x) - ex, static_cast<int>(iris.irisCentre.y) - ey,
                        2 * ex, 2 * ey);
}

// Every box position in the area is scored exhaustively, and the lowest score wins. The box should
// be darker than the weighted surround, and in tracking its darkness should stay close to the
// previous one. Invalid sizes, or an area no larger than the box, return the iris unchanged.
IrisData FastIrisSearchRectMethodYcbcr(yCbCr_<int>** table, KVSize_<int> tableSize, KVRect_<int> area,
                                       IrisData iris, int size, bool detection, int edgeFlag,
                                       KVPoint_<float> offset, bool /*unused*/, int step) {
    const BoxSums sums(table, tableSize);
    if (!sums.valid() || size <= 0 || step < 1) return iris;
    const BoxGeometry g = boxGeometry(size, detection, iris.isLeftEye, iris.opening.opening, step, iris.glareBox);
    if (area.width <= g.W || area.height <= g.H) return iris;
    const int innerArea = g.IW * g.IH;
    if (g.IW <= 0 || g.IH <= 0) return iris;

    IrisData result = iris;
    result.eyePoint.x = -1.0f;
    const StripWeights w = stripWeights(g, offset, edgeFlag, detection);
    // Glare cells leave the inner sum and area only when the previous glare mean is at least 1 and
    // the glare box overlaps the inner box.
    const bool glareOut = iris.glareMean >= 1 && g.glareArea != 0;
    const int effectiveArea = glareOut ? innerArea - g.glareArea : innerArea;
    if (effectiveArea <= 0) return iris;
    // k scales the inner sum by 20·size²/area. For size 20 and an area of 234 cells, k = 34.
    const int k = static_cast<int>(20.0 / (static_cast<double>(effectiveArea) / (static_cast<double>(size) * size)));
    const double expected = std::trunc(static_cast<double>(iris.meanDarkness) * (innerArea - g.glareArea));
    // The deviation term is off at detection and weighted 15 while tracking.
    const float deviationWeight = detection ? 0.0f : 15.0f;

    float best = -1.0f;
    int bestI = 0, bestJ = 0;
    int64_t bestInner = 0, bestGlare = 0, bestSurround = 0;
    bool found = false;
    for (int i = 0; i < area.width - g.W; ++i) {
        for (int j = 0; j < area.height - g.H; ++j) {
            const int u = area.x + i;
            const int v = area.y + j;
            const int64_t glare = glareOut ? g.glare.at(sums, u, v) : 0;
            const int64_t sIn = g.inner.at(sums, u, v) - glare;
            const int64_t weighted = w.bottom * g.bottom.at(sums, u, v) + w.outer * g.outer.at(sums, u, v) +
                                     w.inner * g.innerStrip.at(sums, u, v);
            const int64_t surround = static_cast<int64_t>(static_cast<double>(static_cast<float>(weighted)) +
                                                          0.6 * static_cast<double>(g.top.at(sums, u, v)));
            const float score = static_cast<float>(k) * static_cast<float>(sIn) - static_cast<float>(surround) +
                                deviationWeight * std::fabs(static_cast<float>(sIn) - static_cast<float>(expected));
            // The first candidate is always taken. Later ones replace it only on a strictly lower
            // score, so ties keep the earliest column, then the earliest row.
            if (!found || best == -1.0f || score < best) {
                found = true;
                best = score;
                bestI = i;
                bestJ = j;
                bestInner = sIn;
                bestGlare = glare;
                bestSurround = surround;
            }
        }
    }
    // The eye point is the winning box's centre, in table cells.
    result.eyePoint = KVPoint_<float>(static_cast<float>(area.x + bestI + g.W / 2),
                                      static_cast<float>(area.y + bestJ + g.H / 2));
    result.meanDarkness = static_cast<float>(bestInner) / static_cast<float>(effectiveArea);
    result.glareMean = glareOut ? static_cast<int>(bestGlare / g.glareArea) : 0;
    // surroundMean divides the weighted surround by the area computed before the edge and
    // detection overrides.
    result.surroundMean = w.surroundArea > 0 ? static_cast<float>(bestSurround / w.surroundArea) : 0.0f;
    return result;
}

// Both eyes are searched over the same area, each in its own table, and are sized from the pair's
// reference diameter and opening. Tracking uses step max(1, d/15). At d = 30: step 2, W = 15, H =
// 12, IW = 12, m = 6.
EyesData FastIrisSearchRectMethodYcbcrBoth(yCbCr_<int>** left, yCbCr_<int>** right, KVSize_<int> tableSize,
                                           KVRect_<int> area, EyesData eyes, bool detection, int edgeFlagLeft,
                                           int edgeFlagRight) {
    const BoxSums sumsLeft(left, tableSize);
    const BoxSums sumsRight(right, tableSize);
    if (!sumsLeft.valid() || !sumsRight.valid() || !fitsInt(eyes.referenceIrisDiameter) ||
        !fitsInt(eyes.opening.opening))
        return eyes;
    const int d = static_cast<int>(eyes.referenceIrisDiameter);
    const int step = detection ? 1 : static_cast<int>(std::max(1.0, d / 15.0));
    const int W = d / step;
    const int H = static_cast<int>(0.8 * W);
    const int IW = static_cast<int>(0.8 * W + 0.5);
    const int IH = static_cast<int>(0.9 * eyes.opening.opening / step);
    const int m = static_cast<int>(0.4 * W + 0.5);
    if (W <= 0 || IW <= 0 || IH <= 0 || area.width <= W || area.height <= H) return eyes;

    const int x0 = W / 2 - IW / 2;
    const int y0 = H / 2 - IH / 2;
    const Box inner{x0, y0, x0 + IW - 1, y0 + IH - 1};
    const Box top{-m, -m, W + m, 0};
    const Box bottom{-m, H, W + m, H + m};
    const Box leftStrip{-m, 0, 0, H};
    const Box rightStrip{W, 0, W + m, H};
    const int innerArea = IW * IH;
    // k = 20·W/IH. With W = 15 and IH = 9, k = 33 and the deviation weight is 16. The weight never
    // falls below 5.
    const int k = static_cast<int>(20.0 / (static_cast<double>(IH) / W));
    const int64_t deviationWeight = std::max(5, k / 2);

    struct EyeScoring {
        const BoxSums* sums;
        // These defaults are not mirrored per eye. An edge flag moves all side weight to the right
        // strip (0 and 3).
        int leftWeight = 2;
        int rightWeight = 1;
        int64_t expected = 0;
        int64_t best = -1;
        bool found = false;
        int i = 0, j = 0;
        int64_t inner = 0;
    };
    EyeScoring eye[2] = {{&sumsLeft}, {&sumsRight}};
    const int flags[2] = {edgeFlagLeft, edgeFlagRight};
    const IrisData* records[2] = {&eyes.left, &eyes.right};
    for (int e = 0; e < 2; ++e) {
        if (flags[e] != 0) {
            eye[e].leftWeight = 0;
            eye[e].rightWeight = 3;
        }
        const double expected = static_cast<double>(records[e]->meanDarkness) * innerArea;
        eye[e].expected = fitsInt(expected) ? static_cast<int64_t>(expected) : 0;
    }
    for (int i = 0; i < area.width - W; ++i) {
        for (int j = 0; j < area.height - H; ++j) {
            const int u = area.x + i;
            const int v = area.y + j;
            for (EyeScoring& s : eye) {
                const int64_t sIn = inner.at(*s.sums, u, v);
                const int64_t surround = 2 * bottom.at(*s.sums, u, v) + s.leftWeight * leftStrip.at(*s.sums, u, v) +
                                         s.rightWeight * rightStrip.at(*s.sums, u, v) + top.at(*s.sums, u, v);
                const int64_t deviation = sIn > s.expected ? sIn - s.expected : s.expected - sIn;
                const int64_t score = k * sIn - surround + deviationWeight * deviation;
                if (!s.found || s.best == -1 || score < s.best) {
                    s.found = true;
                    s.best = score;
                    s.i = i;
                    s.j = j;
                    s.inner = sIn;
                }
            }
        }
    }
    EyesData result = eyes;
    IrisData* out[2] = {&result.left, &result.right};
    for (int e = 0; e < 2; ++e) {
        // The points are in the tables' cell coordinates, with no step scaling. Only eyePoint and
        // meanDarkness change.
        out[e]->eyePoint = KVPoint_<float>(static_cast<float>(eye[e].i + area.x + W / 2),
                                           static_cast<float>(eye[e].j + area.y + H / 2));
        out[e]->meanDarkness = static_cast<float>(eye[e].inner) / static_cast<float>(innerArea);
    }
    return result;
}

namespace {

// The box search of one eye of FastEyesSearchYcbcr; returns the eye searched.
IrisData searchOneEye(Serializer* store, KVRect_<int> box, const IrisData& eye, const EyesData& eyes,
                      int failures, bool usePreviousRegions, bool detect) {
    // A non-finite diameter or eye point, no diameter, or one wider than the frame leaves the eye
    // as it was.
    if (!fitsInt(eye.irisDiameter) || !fitsInt(eye.eyePoint.x) || !fitsInt(eye.eyePoint.y)) return eye;
    const int d = static_cast<int>(eye.irisDiameter);
    // No iris, or one wider than the frame: the eye is left as it was.
    if (d <= 0 || d > std::max(store->getVirtualFrameWidth(), store->getVirtualFrameHeight())) return eye;
    // Tracking sums cells of step×step pixels: d = 45 gives step 3. h is the strip margin, 0.4 d
    // rounded.
    const int step = detect ? 1 : std::max(1, d / 15);
    const int h = static_cast<int>(0.4 * d + 0.5);

    // The search rectangle, inside the eye box.
    KVRect_<int> search = CalcSearchRegion(eye, failures, usePreviousRegions);
    // With no small region the whole box is searched, and the search never leaves the box.
    if (search.x < 0) search = box;
    search.intersect(box);
    if (search.width <= 0 || search.height <= 0) return eye;

    // The table covers the search rectangle and the box's strips around it.
    const KVRect_<int> region(search.x - h - 1, search.y - h - 1, search.width + 2 * h + 2,
                              search.height + 2 * h + 2);
    SumTable table = store->CreateSumMatrixesFromFrame(region, step, true, CustomFadingArray);
    if (table.empty()) return eye;
    // The search rectangle is expressed in table cells, offset by the margin.
    const KVRect_<int> area((h + 1) / step, (h + 1) / step, search.width / step, search.height / step);

    // How many steps the table reaches past the frame edge on the eye's outer side.
    int edgeFlag = 0;
    // For a left eye the edge flag counts the cells the table reaches past the left frame edge;
    // for a right eye, past the right edge. region.x = −6 at step 2 gives 3.
    if (eye.isLeftEye) {
        if (region.x < 0) edgeFlag = -region.x / step;
    } else {
        const int past = region.x + region.width - store->getVirtualFrameWidth();
        if (past > 0) edgeFlag = past / step;
    }

    // Displacement from the expected place, in iris diameters (x towards the nose).
    const float df = static_cast<float>(d);
    // The offset is the displacement from the expected place, divided by d. The right eye's x is
    // negated, so positive x points the same way for both eyes. Non-finite offsets become zero.
    KVPoint_<float> offset;
    if (eye.isLeftEye) {
        offset = ((eyes.referencePointLeft - eye.irisCentre) - eyes.eyeOffsetLeft * df) * (1.0f / df);
    } else {
        offset = ((eyes.referencePointRight - eye.irisCentre) - eyes.eyeOffsetRight * df) * (1.0f / df);
        offset.x = -offset.x;
    }
    if (!fitsInt(offset.x) || !fitsInt(offset.y)) offset = KVPoint_<float>();

    IrisData inTable = eye;
    // The eye point is moved into the table's cells. The found point is scaled back by step and
    // moved by the region again.
    inTable.eyePoint -= region;
    inTable.eyePoint = inTable.eyePoint / static_cast<float>(step);
    IrisData found = FastIrisSearchRectMethodYcbcr(table.columns(), KVSize_<int>(table.columnCount(), table.cellCount()),
                                                   area, inTable, d / step, detect, edgeFlag, offset,
                                                   eyes.pairJump, step);
    found.eyePoint = found.eyePoint * static_cast<float>(step);
    found.eyePoint += region;
    return found;
}

}  // namespace

// auxFlag is cleared even for a null store. The mode skips the unwanted eye, and each eye uses its
// own failure count to choose its search region.
EyesData FastEyesSearchYcbcr(Serializer* store, KVRect_<int> leftBox, KVRect_<int> rightBox, EyesData eyes,
                             bool usePreviousRegions, bool detect, IrisTrackingMode mode) {
    EyesData result = eyes;
    result.auxFlag = false;
    if (store == nullptr) return result;
    if (mode != TrackingRightOnly)
        result.left = searchOneEye(store, leftBox, eyes.left, eyes, SearchFailureCountLeft, usePreviousRegions, detect);
    if (mode != TrackingLeftOnly)
        result.right = searchOneEye(store, rightBox, eyes.right, eyes, SearchFailureCountRight, usePreviousRegions,
                                    detect);
    return result;
}
