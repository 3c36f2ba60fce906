// EyeCorner: inner and outer eye corners by Harris peaks, and the corner templates.
#include "EyeCorner.h"

#include "Serializer.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

// When true, findCorner also searches outer corners after the inner ones, and
// updateTemplatesAndTheirOrder also fills the outer template ring.
bool useOuterCorners = false;

namespace {

constexpr double kPi = 3.14159265359;
// Capacity reserved in each peak list before a search; a list may grow past it.
constexpr size_t kCandidateReserve = 100;

// The corners and candidates of one corner kind.
struct CornerKindState {
    // Harris peaks of each eye's area, appended by findPointsListUsingHarris; the matching count
    // equals the list size once a search has run.
    std::vector<PointWithVal> peaksL;
    std::vector<PointWithVal> peaksR;
    int peakCountL = 0;
    int peakCountR = 0;
    // Position and size of each eye's search area after it was cut to its strip and the frame.
    KVPoint_<float> firstSearchPosL;
    KVPoint_<float> firstSearchSizeL;
    KVPoint_<float> firstSearchPosR;
    KVPoint_<float> firstSearchSizeR;
    // Corner position in frame pixels; (-1, -1) marks a corner not found.
    KVPoint_<float> distance2frameL;
    KVPoint_<float> distance2frameR;
    // Corner position relative to its strip's origin, for inner corners copied as (-1, -1) when
    // missing.
    KVPoint_<float> distance2stripL;
    KVPoint_<float> distance2stripR;
    // Templates of this kind.
    CornerTemplateSet templatesL;
    CornerTemplateSet templatesR;
    // Top-left of each eye's first template in the frame; templateDistance2strip holds the same
    // point relative to the strip.
    KVPoint_<float> templatePosL;
    KVPoint_<float> templatePosR;
    KVPoint_<float> templateDistance2stripL;
    KVPoint_<float> templateDistance2stripR;
};

struct EyeCornerState {
    IrisTrackingMode mode = TrackingBothPaired;
    cv::Mat fullImage;  // the grey frame, held only while findCorner runs
    int fullImageWidth = 0;
    // True only while both irises are known; findCornerPair and findCombinedFirstSearchAreas may
    // clear it during a pass, which switches pairGeometry to its iris-free scoring.
    bool haveIris = false;
    // Square template side, odd, derived from the iris diameter in resetInnerResults.
    KVPoint_<float> templateSize;
    CornerKindState inner;
    CornerKindState outer;
    CvRect firstSearchByStripLeft{};
    CvRect firstSearchByStripRight{};
    CvRect outerFirstSearchByStripLeft{};
    CvRect outerFirstSearchByStripRight{};
    // Set when findCorner found every inner corner the mode needs; cleared only by
    // setFalseNewCorners.
    bool newCorners = false;
    // Number of filled template ring slots: 1 after prepareFirstTemplates, up to 5; matOrderLast
    // names the slot the ring overwrites next once all five are filled.
    int templatesSaved = 0;
    char matOrderLast = 'A';
    KVRect_<int> templateL;
    KVRect_<int> templateR;
    // Read by initializeTemplatesPos; changed through SetMovementSize.
    int movementSize = 2;
};

// Made on a session's first detection, on its capture thread, and never
// destroyed: that thread may still be in a frame while the process's static
// objects go (an exit from a thread other than the main one ends the session
// in an exit handler that runs after the destruction of what was made later).
EyeCornerState& state() {
    static EyeCornerState* s = new EyeCornerState();
    return *s;
}

// Any value other than CornerOuter selects the inner state.
CornerKindState& kindState(Corner c) { return c == CornerOuter ? state().outer : state().inner; }

int templateSide() { return static_cast<int>(state().templateSize.x); }
// Both values are truncated from the float size, so a side of 9 gives an area of 81 bytes per
// template buffer.
int templateArea() { return static_cast<int>(state().templateSize.x * state().templateSize.y); }

// Byte of the held frame at index (int)(y * width + x), computed in single
// precision; 0 outside the frame (never read beyond the buffer).
int greyAt(const KVPoint_<float>& p) {
    const cv::Mat& img = state().fullImage;
    if (img.empty()) return 0;
    const long total = static_cast<long>(img.rows) * img.cols;
    const float fi = p.y * static_cast<float>(state().fullImageWidth) + p.x;
    // The negated comparison also rejects a NaN index. Example with width 640: p = (10.5, 2) gives
    // 1290.5 and reads byte 1290.
    if (!(fi >= 0.0f) || fi >= static_cast<float>(total)) return 0;
    return img.data[static_cast<long>(fi)];
}

// The part of r inside the held frame; zero size when it lies outside.
CvRect clipToFrame(CvRect r) {
    const cv::Mat& img = state().fullImage;
    const int x0 = std::max(r.x, 0);
    const int y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, img.cols);
    const int y1 = std::min(r.y + r.height, img.rows);
    // Example in a 640x480 frame: (-5, 10, 20, 20) becomes (0, 10, 15, 20); a rectangle wholly
    // outside keeps its clamped corner with zero size.
    if (x1 <= x0 || y1 <= y0) return cvRect(x0, y0, 0, 0);
    return cvRect(x0, y0, x1 - x0, y1 - y0);
}

KVPoint_<float> truncated(KVPoint_<float> p) {
    // Truncation is toward zero, so the -1 marker of a missing iris stays -1 for checkHaveIris.
    return KVPoint_<float>(std::trunc(p.x), std::trunc(p.y));
}

// Running minimum and maximum of one pair feature; a maximum equal to its
// minimum is raised by 0.001 so that the normalisation never divides by zero.
struct FeatureRange {
    float min = std::numeric_limits<float>::max();
    // The extreme starting values make the first add set both bounds.
    float max = -std::numeric_limits<float>::max();
    void add(float v) {
        min = std::min(min, v);
        max = std::max(max, v);
    }
    void settle() {
        if (max == min) max += 0.001f;
    }
    // Maps min..max onto 0..255; inv reverses it so the smallest value scores highest. Example:
    // min 10, max 30, v 20 gives 127.5 for both.
    float norm(float v) const { return (v - min) * 255.0f / (max - min); }
    float inv(float v) const { return 255.0f - norm(v); }
};

// ------------------------------------------------------------------ Harris --

// Copies `area` out of the held frame and median-filters it (3x3).
cv::Mat filteredAreaCopy(const CvRect& area) {
    const cv::Mat& img = state().fullImage;
    // The area is cloned because holdFrame may keep the caller's buffer itself, which the median
    // filter would otherwise overwrite.
    cv::Mat copy = img(cv::Rect(area.x, area.y, area.width, area.height)).clone();
    cv::medianBlur(copy, copy, 3);
    return copy;
}

// Normalised Harris response (0..255, float) of the filtered area.
cv::Mat normalisedHarris(const cv::Mat& filtered, int n) {
    cv::Mat response;
    // The Harris block grows with the iris diameter but is at least 2: n = 18 gives 3, n = 9 gives
    // 2.
    const int blockSize = std::max(2, n / 6);
    cv::cornerHarris(filtered, response, blockSize, 3, 0.04, cv::BORDER_DEFAULT);
    cv::Mat normalised;
    // Min-max normalisation puts every area's responses on 0..255, so scores depend only on ranks
    // within one area.
    cv::normalize(response, normalised, 0, 255, cv::NORM_MINMAX, CV_32F);
    return normalised;
}

// A pixel is a peak when no 8-neighbour has a larger (int) response, fewer
// than four have an equal one, and it is darker than the bright limit. A
// neighbour outside the area counts as equal.
bool isHarrisPeak(const cv::Mat& R, int row, int col) {
    // Truncating to int makes neighbours within the same whole level count as equal.
    const int centre = static_cast<int>(R.at<float>(row, col));
    int equal = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const int r = row + dy;
            const int c = col + dx;
            int v = centre;
            // Counting outside neighbours as equal means a corner pixel of the area, with five
            // outside neighbours, is never a peak, and an edge pixel, with three, is one only if
            // no inside neighbour equals it.
            if (r >= 0 && r < R.rows && c >= 0 && c < R.cols) v = static_cast<int>(R.at<float>(r, c));
            if (v > centre) return false;
            if (v == centre) ++equal;
        }
    }
    return equal < 4;
}

// Removes, walking from the start, every entry whose score is below 2/3 of
// the mean score of the `added` peaks just found.
void dropWeakPeaks(std::vector<PointWithVal>& peaks, long sum, int added) {
    // With no new peaks nothing is removed and the mean is never divided by zero.
    if (added <= 0) return;
    const float mean = static_cast<float>(sum) / static_cast<float>(added);
    size_t i = 0;
    while (i < peaks.size()) {
        // Example: peaks scored 90, 60 and 30 give a mean of 60 and a limit of 40, so 30 goes; i
        // is not advanced after an erase because the next entry moves into slot i.
        if (2.0f * mean / 3.0f > static_cast<float>(peaks[i].value)) {
            peaks.erase(peaks.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

// ------------------------------------------------------------- pair choice --

// Single-eye choice over one list: darkest and strongest wins. `best` is shared
// between the lists scored in one call.
void chooseSingleEyeCorner(const std::vector<PointWithVal>& list, int& best, KVPoint_<float>& out) {
    // An empty list leaves both best and out untouched.
    if (list.empty()) return;
    FeatureRange grey;
    FeatureRange value;
    for (const PointWithVal& p : list) {
        grey.add(static_cast<float>(greyAt(p.point)));
        value.add(static_cast<float>(p.value));
    }
    grey.settle();
    value.settle();
    for (const PointWithVal& p : list) {
        // Each term is 0..255, so the darkest and strongest point of the list scores up to 510.
        const float score = (255.0f - (static_cast<float>(greyAt(p.point)) - grey.min) * 255.0f / (grey.max - grey.min)) +
                            (static_cast<float>(p.value) - value.min) * 255.0f / (value.max - value.min);
        // best is kept as an int, so a later score beats an earlier one only if it exceeds the
        // earlier one's truncated value.
        if (score > static_cast<float>(best)) {
            best = static_cast<int>(score);
            out = p.point;
        }
    }
}

// The geometry of one candidate pair.
struct PairGeometry {
    bool defined = true;  // false when the pair has no angle (two equal points)
    float angleDiff = 0;  // degrees between the pair line and the iris line
    float ratio = 0;      // distance disagreement (see pairGeometry)
    float geomA = 0;      // angleDiff with irises, rx without
    float geomB = 0;      // ratio with irises, ry without
    bool acceptable = false;
};

float relativeDifference(float a, float b) {
    // Example: 10 and 8 give 0.2; when both are 0 or below the difference is 0.
    const float m = std::max(a, b);
    return m > 0.0f ? std::fabs(a - b) / m : 0.0f;
}

PairGeometry pairGeometry(const KVPoint_<float>& L, const KVPoint_<float>& R, bool haveIris, float irisAngle,
                          const KVPoint_<float>& leftIris, const KVPoint_<float>& rightIris, const CvRect& leftArea,
                          const CvRect& rightArea) {
    PairGeometry g;
    if (haveIris) {
        // Two equal points give a slope of 0/0, so the pair is marked undefined and skipped by
        // both passes.
        if (L.x == R.x && L.y == R.y) {
            g.defined = false;
            return g;
        }
        // A vertical pair has an infinite slope, whose atan is ±90 degrees, so it gets a large
        // angle difference instead of failing.
        const float pairSlope = (R.y - L.y) / (R.x - L.x);
        // Example: a pair slope of 0.05 is about 2.9 degrees, which with level irises is under the
        // 5-degree limit.
        g.angleDiff = static_cast<float>(std::fabs((std::atan(pairSlope) - irisAngle) * 180.0 / kPi));
        const float dL = (leftIris - L).magnitude();
        const float dR = (rightIris - R).magnitude();
        // Compares each eye's iris-to-corner distance: 20 and 16 give 0.2, within the 0.25 limit.
        g.ratio = relativeDifference(dL, dR);
        g.geomA = g.angleDiff;
        g.geomB = g.ratio;
        g.acceptable = g.angleDiff < 5.0f && g.ratio <= 0.25f;
    } else {
        // Without irises the pair is judged by horizontal distance from the left area's right edge
        // and the right area's left edge, and by vertical distance from each area's top.
        const float dLx = std::fabs(static_cast<float>(leftArea.x + leftArea.width) - L.x);
        const float dLy = std::fabs(static_cast<float>(leftArea.y) - L.y);
        const float dRx = std::fabs(static_cast<float>(rightArea.x) - R.x);
        const float dRy = std::fabs(static_cast<float>(rightArea.y) - R.y);
        const float rx = relativeDifference(dLx, dRx);
        const float ry = relativeDifference(dLy, dRy);
        // angleDiff stays 0 here, so every unacceptable pair without irises goes to fallback A and
        // fallback B is never used.
        g.ratio = (rx + ry) / 2.0f;
        g.geomA = rx;
        g.geomB = ry;
        g.acceptable = rx <= 0.5f && ry <= 0.5f;  // angleDiff is 0 without irises
    }
    return g;
}

// The difference between each eye's inner-to-outer corner distance; 0 for a mirror-symmetric pair.
// It reads the inner corners, so the inner search must run first.
float outerSymmetry(const KVPoint_<float>& L, const KVPoint_<float>& R) {
    const CornerKindState& in = state().inner;
    return std::fabs((in.distance2frameL - L).magnitude() - (in.distance2frameR - R).magnitude());
}

// The ranges of every feature over the acceptable pairs.
struct PairRanges {
    FeatureRange greyL, valueL, greyR, valueR, xL, xR, geomA, geomB, sym;
    void settle() {
        for (FeatureRange* r : {&greyL, &valueL, &greyR, &valueR, &xL, &xR, &geomA, &geomB, &sym}) r->settle();
    }
};

// Judges every left/right pair in two passes (ranges, then scores) and keeps
// the best acceptable pair, else fallback A (angle fine, smallest ratio), else
// fallback B (smallest angle).
void choosePairFromBothLists(Corner c, const CvRect& leftArea, const CvRect& rightArea,
                             const std::vector<PointWithVal>& left, const std::vector<PointWithVal>& right,
                             const KVPoint_<float>& leftIris, const KVPoint_<float>& rightIris,
                             KVPoint_<float>& outLeft, KVPoint_<float>& outRight) {
    const bool haveIris = state().haveIris;
    // Irises with equal x give an infinite slope and an angle of ±90 degrees.
    const float irisAngle =
        haveIris ? static_cast<float>(std::atan((rightIris.y - leftIris.y) / (rightIris.x - leftIris.x))) : 0.0f;
    auto geometryOf = [&](const PointWithVal& l, const PointWithVal& r) {
        return pairGeometry(l.point, r.point, haveIris, irisAngle, leftIris, rightIris, leftArea, rightArea);
    };

    // The first pass takes ranges over acceptable pairs only, so the normalised scores spread over
    // the pairs that can win.
    PairRanges ranges;
    for (const PointWithVal& l : left) {
        for (const PointWithVal& r : right) {
            const PairGeometry g = geometryOf(l, r);
            if (!g.defined || !g.acceptable) continue;
            ranges.greyL.add(static_cast<float>(greyAt(l.point)));
            ranges.valueL.add(static_cast<float>(l.value));
            ranges.greyR.add(static_cast<float>(greyAt(r.point)));
            ranges.valueR.add(static_cast<float>(r.value));
            ranges.xL.add(static_cast<float>(static_cast<int>(l.point.x)));
            ranges.xR.add(static_cast<float>(static_cast<int>(r.point.x)));
            ranges.geomA.add(g.geomA);
            ranges.geomB.add(g.geomB);
            // The symmetry range is filled only for outer corners, the only kind that scores it.
            if (c == CornerOuter) ranges.sym.add(outerSymmetry(l.point, r.point));
        }
    }
    ranges.settle();

    // Every acceptable pair scores at least 0, so the first one always beats -1.
    int best = -1;
    // An x of -1 marks a fallback that was never set.
    KVPoint_<float> fallbackAL(-1, 0), fallbackAR(-1, 0), fallbackBL(-1, 0), fallbackBR(-1, 0);
    float fallbackARatio = 255.0f;
    // The fallback-B search starts at 90 degrees, so only pairs within 90 degrees of the iris line
    // can become fallback B.
    float fallbackBAngle = 90.0f;
    for (const PointWithVal& l : left) {
        for (const PointWithVal& r : right) {
            const PairGeometry g = geometryOf(l, r);
            if (!g.defined) continue;
            if (g.acceptable) {
                const float xL = static_cast<float>(static_cast<int>(l.point.x));
                const float xR = static_cast<float>(static_cast<int>(r.point.x));
                float score = ranges.greyL.inv(static_cast<float>(greyAt(l.point))) +
                              ranges.valueL.norm(static_cast<float>(l.value)) +
                              ranges.greyR.inv(static_cast<float>(greyAt(r.point))) +
                              ranges.valueR.norm(static_cast<float>(r.value)) + ranges.geomA.inv(g.geomA) +
                              ranges.geomB.inv(g.geomB);
                if (c == CornerInner) {
                    score += ranges.xL.norm(xL) + ranges.xR.inv(xR);  // corners nearer each other win
                } else {
                    // Outer corners reward the opposite direction in x, farther apart, plus
                    // similar distances to their inner corners.
                    score += ranges.xL.inv(xL) + ranges.xR.norm(xR) + ranges.sym.inv(outerSymmetry(l.point, r.point));
                }
                if (score > static_cast<float>(best)) {
                    best = static_cast<int>(score);
                    outLeft = l.point;
                    outRight = r.point;
                }
            } else if (g.angleDiff < 5.0f) {
                if (g.ratio < fallbackARatio) {
                    fallbackARatio = g.ratio;
                    fallbackAL = l.point;
                    fallbackAR = r.point;
                }
            } else if (g.angleDiff < fallbackBAngle) {
                fallbackBAngle = g.angleDiff;
                fallbackBL = l.point;
                fallbackBR = r.point;
            }
        }
    }
    // This relies on the caller presetting outLeft to x = -1, as findCornerPair does; if neither
    // fallback was set, x stays -1, the mark callers test.
    if (outLeft.x == -1) {
        outLeft = fallbackAL;
        outRight = fallbackAR;
    }
    if (outLeft.x == -1) {
        outLeft = fallbackBL;
        outRight = fallbackBR;
    }
}

// ---------------------------------------------------------------- findCorner --

// Steps 4 and 5 of findCorner: clears the inner results and sets the template side.
void resetInnerResults(int n) {
    EyeCornerState& st = state();
    st.inner.distance2stripL = KVPoint_<float>();
    st.inner.distance2stripR = KVPoint_<float>();
    st.inner.distance2frameL = KVPoint_<float>();
    st.inner.distance2frameR = KVPoint_<float>();
    st.inner.templateDistance2stripL = KVPoint_<float>();
    st.inner.templateDistance2stripR = KVPoint_<float>();
    // Rounds half the iris diameter down to an odd side: n = 18 gives 18/2 = 9, 9/2 = 4, side 9; n
    // = 10 gives 5.
    const float side = static_cast<float>(2 * ((n / 2) / 2) + 1);
    st.templateSize = KVPoint_<float>(side, side);
    for (auto* list : {&st.inner.peaksL, &st.inner.peaksR}) {
        list->clear();
        list->reserve(kCandidateReserve);
    }
    // Outer lists and counts are reset separately in findCorner, and only when outer corners are
    // used.
    st.inner.peakCountL = 0;
    st.inner.peakCountR = 0;
}

// Takes the grey frame for this search; false when it is unusable.
bool holdFrame(const cv::Mat& grey) {
    EyeCornerState& st = state();
    // Only 8-bit single-channel frames are accepted.
    if (grey.empty() || grey.type() != CV_8UC1) return false;
    // A non-continuous frame is cloned so that greyAt's row-major index y * width + x addresses
    // the right byte.
    st.fullImage = grey.isContinuous() ? grey : grey.clone();
    st.fullImageWidth = st.fullImage.cols;
    return true;
}

void releaseFrame() {
    // Releasing drops the reference, so the frame is not held between calls.
    state().fullImage.release();
    state().fullImageWidth = 0;
}

void markInnerCornersMissing() {
    CornerKindState& in = state().inner;
    in.distance2frameL = in.distance2frameR = KVPoint_<float>(-1, -1);
    in.distance2stripL = in.distance2stripR = KVPoint_<float>(-1, -1);
}

bool neededCornerMissing(IrisTrackingMode mode, const KVPoint_<float>& left, const KVPoint_<float>& right) {
    // Example: in TrackingLeftOnly a missing right corner does not count.
    return (mode != TrackingRightOnly && left.x < 0) || (mode != TrackingLeftOnly && right.x < 0);
}

CvRect stripRect(const KVPoint_<float>& origin, const KVPoint_<float>& size) {
    return cvRect(static_cast<int>(origin.x), static_cast<int>(origin.y), static_cast<int>(size.x),
                    static_cast<int>(size.y));
}

// Releases and reallocates the sixteen buffers of corner kind c (A bytes each).
void reallocateTemplates(Corner c) {
    // A negative area gives empty buffers.
    const size_t bytes = static_cast<size_t>(std::max(templateArea(), 0));
    CornerKindState& k = kindState(c);
    for (CornerTemplateSet* set : {&k.templatesL, &k.templatesR}) {
        // assign both zeroes each buffer and resizes it to the current template area, which
        // changes with the iris diameter.
        set->current.assign(bytes, 0);
        set->firstFrame.assign(bytes, 0);
        for (auto& slot : set->delayed) slot.assign(bytes, 0);
        set->pending.assign(bytes, 0);
    }
}

}  // namespace

// ===========================================================================
// Detection entry
// ===========================================================================

void findCorner(IrisTrackingMode mode, cv::Mat grey, FSize /*frameSize*/, KVPoint_<float> leftStripOrigin,
                KVPoint_<float> rightStripOrigin, KVPoint_<float> leftStripSize, KVPoint_<float> rightStripSize,
                KVPoint_<float> leftIris, KVPoint_<float> rightIris, int irisDiameter) {
    EyeCornerState& st = state();
    st.mode = mode;
    // Irises are truncated before checkHaveIris, so fractional marker values count as the markers
    // they truncate to.
    leftIris = truncated(leftIris);
    rightIris = truncated(rightIris);
    checkHaveIris(leftIris, rightIris);
    // Without a diameter a quarter of the left strip height is used: a 72-pixel strip gives 18.
    const int n = irisDiameter <= 0 ? static_cast<int>(leftStripSize.y / 4.0) : irisDiameter;
    // Clamping keeps a negative diameter from producing a negative template side.
    resetInnerResults(std::max(n, 0));
    // On this path the corners are marked missing and newCorners is not set.
    if (n < 1 || !holdFrame(grey)) {
        markInnerCornersMissing();
        releaseFrame();
        return;
    }

    // Inner corners come first because the outer search areas and outer symmetry scoring read
    // them.
    prepareCornerTemplatesFromScratch(CornerInner, leftStripOrigin, rightStripOrigin, leftStripSize, rightStripSize,
                                      leftIris, rightIris, n);
    // When a needed inner corner is missing, outer corners are not searched and newCorners is not
    // set by this call.
    if (neededCornerMissing(mode, st.inner.distance2frameL, st.inner.distance2frameR)) {
        releaseFrame();
        return;
    }
    if (useOuterCorners) {
        for (auto* list : {&st.outer.peaksL, &st.outer.peaksR}) {
            list->clear();
            list->reserve(kCandidateReserve);
        }
        st.outer.peakCountL = 0;
        st.outer.peakCountR = 0;
        prepareCornerTemplatesFromScratch(CornerOuter, leftStripOrigin, rightStripOrigin, leftStripSize,
                                          rightStripSize, leftIris, rightIris, n);
    }
    st.newCorners = true;
    // The frame is released on every path, so greyAt and the template copies see no frame outside
    // a findCorner call.
    releaseFrame();
}

void prepareCornerTemplatesFromScratch(Corner c, KVPoint_<float> leftStripOrigin, KVPoint_<float> rightStripOrigin,
                                       KVPoint_<float> leftStripSize, KVPoint_<float> rightStripSize,
                                       KVPoint_<float> leftIris, KVPoint_<float> rightIris, int n) {
    EyeCornerState& st = state();
    CornerKindState& k = kindState(c);
    const IrisTrackingMode mode = st.mode;

    CvRect leftArea{};
    CvRect rightArea{};
    findFirstSearchAreas(c, leftIris, rightIris, n, leftArea, rightArea);
    const CvRect leftStrip = stripRect(leftStripOrigin, leftStripSize);
    const CvRect rightStrip = stripRect(rightStripOrigin, rightStripSize);
    // Every area ends inside its strip and inside the frame.
    leftArea = clipToFrame(combineOverLappingAreas(leftArea, leftStrip));
    rightArea = clipToFrame(combineOverLappingAreas(rightArea, rightStrip));
    k.firstSearchPosL = KVPoint_<float>(static_cast<float>(leftArea.x), static_cast<float>(leftArea.y));
    k.firstSearchSizeL = KVPoint_<float>(static_cast<float>(leftArea.width), static_cast<float>(leftArea.height));
    k.firstSearchPosR = KVPoint_<float>(static_cast<float>(rightArea.x), static_cast<float>(rightArea.y));
    k.firstSearchSizeR = KVPoint_<float>(static_cast<float>(rightArea.width), static_cast<float>(rightArea.height));

    // Outer corners search both eyes whatever the mode; inner corners only the eyes in use.
    if (c == CornerOuter || mode != TrackingRightOnly) findPointsListUsingHarris(n, leftArea, k.peaksL, k.peakCountL);
    if (c == CornerOuter || mode != TrackingLeftOnly) findPointsListUsingHarris(n, rightArea, k.peaksR, k.peakCountR);

    findCornerPair(c, leftArea, rightArea, k.peakCountL, k.peakCountR, k.peaksL, k.peaksR, leftIris, rightIris,
                   k.distance2frameL, k.distance2frameR);

    if (c == CornerInner) {
        // A missing inner corner copies the -1 marker into the strip distance instead of
        // subtracting the strip origin.
        if (k.distance2frameL.x < 0) k.distance2stripL = k.distance2frameL;
        if (k.distance2frameR.x < 0) k.distance2stripR = k.distance2frameR;
        if (neededCornerMissing(mode, k.distance2frameL, k.distance2frameR)) return;  // templates keep their contents
    }
    // Example: a corner at (230, 140) in a strip at (200, 120) gives (30, 20).
    k.distance2stripL = k.distance2frameL - leftStripOrigin;
    k.distance2stripR = k.distance2frameR - rightStripOrigin;
    // Buffers are zeroed and resized before prepareFirstTemplates copies into them.
    reallocateTemplates(c);
    prepareFirstTemplates(n, c, leftStrip, rightStrip);
}

// ===========================================================================
// Steps of a pass
// ===========================================================================

bool checkHaveIris(KVPoint_<float> leftIris, KVPoint_<float> rightIris) {
    // Any coordinate equal to -1 counts as a missing iris.
    state().haveIris = leftIris.x != -1 && leftIris.y != -1 && rightIris.x != -1 && rightIris.y != -1;
    return state().haveIris;
}

float findAngleBetweenPoints(KVPoint_<float> a, KVPoint_<float> b) {
    // Swapping puts a on the left, so the result is within -90..90 degrees; (0, 0) and (10, 10)
    // give 45.
    if (a.x > b.x) std::swap(a, b);
    const float degrees = std::atan2(b.y - a.y, b.x - a.x) * 180.0f;
    return static_cast<float>(degrees / kPi);
}

float findDistanceBetweenPoints(KVPoint_<float> a, KVPoint_<float> b) {
    // The difference and root are taken in double before narrowing.
    const double dx = static_cast<double>(b.x) - a.x;
    const double dy = static_cast<double>(b.y) - a.y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

CvRect findFirstSearchAreaByIris(VLEye eye, Corner c, KVPoint_<float> leftIris, KVPoint_<float> rightIris, int n) {
    const EyeCornerState& st = state();
    int y = 0;
    int height = 0;
    // Example with both irises, y 100 and 104 and n 18: the band starts at 100 - 6 = 94 and is 4 +
    // 18 = 22 high. A both-eye mode without irises leaves y and height at 0.
    if (st.haveIris && (st.mode == TrackingBothPaired || st.mode == TrackingBothSeparate)) {
        const KVPoint_<float>& upper = rightIris.y < leftIris.y ? rightIris : leftIris;
        y = static_cast<int>(upper.y - static_cast<float>(n / 3));
        height = static_cast<int>(std::fabs(rightIris.y - leftIris.y) + static_cast<float>(n));
    } else if (st.mode == TrackingRightOnly || st.mode == TrackingLeftOnly) {
        const KVPoint_<float>& iris = st.mode == TrackingRightOnly ? rightIris : leftIris;
        // Example for one eye at y 100 and n 18: the band starts at 88 and is 24 high.
        y = static_cast<int>(iris.y - static_cast<float>((2 * n) / 3));
        height = (4 * n) / 3;
    }
    int x = 0;
    if (c == CornerInner) {
        // Example with n 18: an inner left area starts 13 pixels right of a left iris at x 200, at
        // 213; the right area starts at 300 - 31 = 269 for a right iris at 300, ending 13 pixels
        // short of it.
        x = eye == VLEyeLeft ? static_cast<int>(leftIris.x) + (3 * n) / 4 : static_cast<int>(rightIris.x) - (7 * n) / 4;
    } else {
        x = eye == VLEyeLeft ? static_cast<int>(leftIris.x) - (7 * n) / 4 : static_cast<int>(rightIris.x) + (3 * n) / 4;
    }
    return cvRect(x, y, n, height);
}

void findFirstSearchAreaByInnerCorners(CvRect& left, CvRect& right) {
    EyeCornerState& st = state();
    const KVPoint_<float> innerL = st.inner.distance2frameL;
    const KVPoint_<float> innerR = st.inner.distance2frameR;
    // Example: inner corners at x 230 and 270, y 140 and 142, give d 40 and q 10; the band is y
    // 130, height 22; the left area is at 230 - 47 = 183, 20 wide, and the right at 270 + 27 =
    // 297.
    const int d = static_cast<int>(std::fabs(innerL.x - innerR.x));
    const int q = d / 4;
    const float top = std::min(innerL.y, innerR.y);
    const float bottom = std::max(innerL.y, innerR.y);
    const int y = static_cast<int>(top - static_cast<float>(q));
    const int height = static_cast<int>(bottom + static_cast<float>(q) - static_cast<float>(y));
    left = cvRect(static_cast<int>(innerL.x - static_cast<float>((19 * d) / 16)), y, d / 2, height);
    right = cvRect(static_cast<int>(innerR.x + static_cast<float>((11 * d) / 16)), y, d / 2, height);
    // These overwrite the outer strip areas that findCornerArea set.
    st.outerFirstSearchByStripLeft = left;
    st.outerFirstSearchByStripRight = right;
}

void findFirstSearchAreas(Corner c, KVPoint_<float> leftIris, KVPoint_<float> rightIris, int n, CvRect& left,
                          CvRect& right) {
    const IrisTrackingMode mode = state().mode;
    // An eye not in use gets a zero rectangle.
    const CvRect irisLeft = mode != TrackingRightOnly ? findFirstSearchAreaByIris(VLEyeLeft, c, leftIris, rightIris, n)
                                                      : cvRect(0, 0, 0, 0);
    const CvRect irisRight = mode != TrackingLeftOnly ? findFirstSearchAreaByIris(VLEyeRight, c, leftIris, rightIris, n)
                                                      : cvRect(0, 0, 0, 0);
    if (c == CornerInner) {
        left = irisLeft;
        right = irisRight;
        return;
    }
    CvRect cornerLeft{};
    CvRect cornerRight{};
    findFirstSearchAreaByInnerCorners(cornerLeft, cornerRight);
    if (!state().haveIris) {
        left = cornerLeft;
        right = cornerRight;
        return;
    }
    // Outer corners with irises take the combination of the areas from irises and from inner
    // corners.
    findCombinedFirstSearchAreas(c, cornerLeft, cornerRight, irisLeft, irisRight, left, right);
}

namespace {
bool areasOverlap(const CvRect& a, const CvRect& b) {
    // Touching edges count as overlapping: an area ending at x 10 overlaps one starting at 10.
    return !(a.x + a.width < b.x || b.x + b.width < a.x || a.y + a.height < b.y || b.y + b.height < a.y);
}
long areaOf(const CvRect& r) { return static_cast<long>(r.width) * r.height; }
}  // namespace

void findCombinedFirstSearchAreas(Corner c, CvRect cornerLeft, CvRect cornerRight, CvRect irisLeft, CvRect irisRight,
                                  CvRect& outLeft, CvRect& outRight) {
    EyeCornerState& st = state();
    if (areasOverlap(cornerLeft, irisLeft) && areasOverlap(cornerRight, irisRight)) {
        outLeft = combineOverLappingAreas(cornerLeft, irisLeft);
        outRight = combineOverLappingAreas(cornerRight, irisRight);
    } else if (c == CornerInner) {
        st.haveIris = false;
        outLeft = cornerLeft;
        outRight = cornerRight;
    } else if (st.haveIris) {
        outLeft = irisLeft;
        outRight = irisRight;
    } else {
        outLeft = cornerLeft;
        outRight = cornerRight;
    }
    if (st.haveIris) {
        const long larger = std::max(areaOf(outLeft), areaOf(outRight));
        const long smaller = std::min(areaOf(outLeft), areaOf(outRight));
        // Example: areas of 440 and 180 pixels exceed the 1.9 ratio (342), so the irises are
        // dropped and the corner areas used.
        if (static_cast<double>(larger) > 1.9 * static_cast<double>(smaller)) {
            st.haveIris = false;
            outLeft = cornerLeft;
            outRight = cornerRight;
        }
    }
}

CvRect combineOverLappingAreas(CvRect a, CvRect b) {
    const int x = std::max(a.x, b.x);
    const int y = std::max(a.y, b.y);
    const int width = std::min(a.x + a.width, b.x + b.width) - x;
    const int height = std::min(a.y + a.height, b.y + b.height) - y;
    // Areas that do not overlap return b unchanged: (0, 0, 10, 10) with (20, 0, 5, 5) gives b,
    // while (0, 0, 10, 10) with (5, 5, 10, 10) gives (5, 5, 5, 5).
    if (width <= 0 || height <= 0) return b;
    return cvRect(x, y, width, height);
}

void findPointsListUsingHarris(int n, CvRect area, std::vector<PointWithVal>& peaks, int& count) {
    // The count is set first so that every early return reports the list's current size; the list
    // is appended to, never cleared here.
    count = static_cast<int>(peaks.size());
    if (state().fullImage.empty()) return;
    area = clipToFrame(area);
    // An area thinner than two pixels has no pixel with fewer than four outside neighbours.
    if (area.width < 2 || area.height < 2) return;

    const cv::Mat filtered = filteredAreaCopy(area);
    const cv::Mat R = normalisedHarris(filtered, n);
    double minBright = 0;
    double maxBright = 0;
    cv::minMaxLoc(filtered, &minBright, &maxBright);
    const int lo = static_cast<int>(minBright);
    const int hi = static_cast<int>(maxBright);
    // The brightest 3 percent of the grey range is excluded: grey 40..240 gives a limit of 234. A
    // flat area has its limit at its only grey value, so no pixel passes.
    const int brightLimit = hi - 3 * (hi - lo) / 100;

    long sum = 0;
    int added = 0;
    // Columns are walked right to left and rows bottom up, so peaks with larger x come first in
    // the list.
    for (int col = area.width - 1; col >= 0; --col) {
        for (int row = area.height - 1; row >= 0; --row) {
            if (filtered.at<unsigned char>(row, col) >= brightLimit) continue;
            if (!isHarrisPeak(R, row, col)) continue;
            PointWithVal p;
            // Area coordinates are shifted by the area origin into frame pixels.
            p.point = KVPoint_<float>(static_cast<float>(col + area.x), static_cast<float>(row + area.y));
            p.value = static_cast<int>(R.at<float>(row, col));
            peaks.push_back(p);
            ++added;
            sum += p.value;
        }
    }
    dropWeakPeaks(peaks, sum, added);
    count = static_cast<int>(peaks.size());
}

void findCornerPair(Corner c, CvRect leftArea, CvRect rightArea, int leftCount, int rightCount,
                    std::vector<PointWithVal>& left, std::vector<PointWithVal>& right, KVPoint_<float> leftIris,
                    KVPoint_<float> rightIris, KVPoint_<float>& outLeft, KVPoint_<float>& outRight) {
    EyeCornerState& st = state();
    // Both corners start as missing, which choosePairFromBothLists relies on for its fallbacks.
    outLeft = KVPoint_<float>(-1, -1);
    outRight = KVPoint_<float>(-1, -1);
    const IrisTrackingMode mode = st.mode;
    if (mode == TrackingLeftOnly || mode == TrackingRightOnly) st.haveIris = false;
    // Two equal iris points give no eye line.
    if (st.haveIris && leftIris == rightIris) st.haveIris = false;
    // The counts may not exceed the lists they describe.
    leftCount = std::min(leftCount, static_cast<int>(left.size()));
    rightCount = std::min(rightCount, static_cast<int>(right.size()));

    // One candidate per eye is taken without any geometry check.
    if (leftCount == 1 && rightCount == 1) {
        outLeft = left[0].point;
        outRight = right[0].point;
        return;
    }
    if ((mode == TrackingLeftOnly && leftCount > 0) || (mode == TrackingRightOnly && rightCount > 0)) {
        int best = 0;
        if (mode == TrackingLeftOnly) chooseSingleEyeCorner(left, best, outLeft);
        // In left-only mode the right list is also scored, against the left's best; for inner
        // corners that list was not searched and is empty.
        chooseSingleEyeCorner(right, best, outRight);
        return;
    }
    // A pair needs candidates on both sides; otherwise both corners stay (-1, -1).
    if (leftCount > 0 && rightCount > 0) {
        choosePairFromBothLists(c, leftArea, rightArea, left, right, leftIris, rightIris, outLeft, outRight);
    }
}

void findCornerArea(KVRect_<int> L, KVRect_<int> R, IrisTrackingMode mode) {
    EyeCornerState& st = state();
    st.mode = mode;
    if (mode != TrackingRightOnly) {
        // Example with a left strip 64x32: the inner area starts 44 pixels in, is 16 wide, and
        // spans rows 12 to 28 of the strip.
        st.firstSearchByStripLeft =
            cvRect(L.x + (11 * L.width) / 16, L.y + (6 * L.height) / 16, (4 * L.width) / 16, (8 * L.height) / 16);
        const int y0 = L.y + (6 * L.height) / 16;
        // The outer left area spans 2/16 to 8/16 of the width and runs from 6/16 of the height to
        // the strip's bottom.
        st.outerFirstSearchByStripLeft = cvRect(L.x + (2 * L.width) / 16, y0, (6 * L.width) / 16, L.y + L.height - y0);
    } else {
        st.firstSearchByStripLeft = cvRect(0, 0, 0, 0);
        st.outerFirstSearchByStripLeft = cvRect(0, 0, 0, 0);
    }
    if (mode != TrackingLeftOnly) {
        st.firstSearchByStripRight =
            cvRect(R.x + R.width / 16, R.y + (6 * R.height) / 16, (4 * R.width) / 16, (8 * R.height) / 16);
        const int y0 = R.y + (8 * R.height) / 16;
        // The outer right area starts at half the width, is 5/16 wide and runs from half the
        // height to the bottom.
        st.outerFirstSearchByStripRight = cvRect(R.x + (8 * R.width) / 16, y0, (5 * R.width) / 16, R.y + R.height - y0);
    } else {
        st.firstSearchByStripRight = cvRect(0, 0, 0, 0);
        st.outerFirstSearchByStripRight = cvRect(0, 0, 0, 0);
    }
}

void selectCornersByRatioAndDarkness(PointWithVal a, PointWithVal b, float pairSlope, KVPoint_<float> leftIris,
                                     KVPoint_<float> rightIris, float irisSlope, int maxAngle, int* best,
                                     unsigned char* image, int width, KVPoint_<float>* outLeft,
                                     KVPoint_<float>* outRight, int imageHeight) {
    if (best == nullptr || image == nullptr || outLeft == nullptr || outRight == nullptr || width <= 0) return;
    // Unlike pairGeometry, the iris line arrives here as a slope and is turned into an angle.
    const double angleDiff = std::fabs((std::atan(pairSlope) - std::atan(irisSlope)) * 180.0 / kPi);
    if (!(static_cast<double>(maxAngle) > angleDiff)) return;
    if (leftIris.x != -1 && leftIris.y != -1 && rightIris.x != -1 && rightIris.y != -1) {
        const float dL = (leftIris - a.point).magnitude();
        const float dR = (rightIris - b.point).magnitude();
        const float d = std::fabs(dL - dR);
        // With both irises, the two iris-to-corner distances must differ by at most a quarter of
        // either one: 20 and 16 differ by 4, within 5.
        if (!(d <= 0.25f * dL || d <= 0.25f * dR)) return;
    }
    auto inside = [&](const KVPoint_<float>& p) {
        if (!(p.x >= 0 && p.y >= 0) || static_cast<int>(p.x) >= width) return false;
        // A height of 0 or less turns off the bottom check.
        return imageHeight <= 0 || static_cast<int>(p.y) < imageHeight;
    };
    if (!inside(a.point) || !inside(b.point)) return;
    const int darkness = image[static_cast<long>(a.point.y * static_cast<float>(width) + a.point.x)] +
                         image[static_cast<long>(b.point.y * static_cast<float>(width) + b.point.x)];
    // The sum of the two grey bytes is lower for a darker pair, so *best must start above any sum,
    // and only a strictly darker pair replaces it.
    if (darkness < *best) {
        *best = darkness;
        *outLeft = a.point;
        *outRight = b.point;
    }
}

// ===========================================================================
// Corner templates
// ===========================================================================

void prepareFirstTemplates(int /*n*/, Corner c, CvRect leftStrip, CvRect rightStrip) {
    EyeCornerState& st = state();
    CornerKindState& k = kindState(c);
    const float s = st.templateSize.x;
    const int quarter = static_cast<int>((s - 1.0f) / 4.0f);
    const int threeQuarters = static_cast<int>(3.0f * (s - 1.0f) / 4.0f);
    // Example with side 9: quarter 2, three quarters 6, half 4; an inner left corner at (230, 140)
    // puts the template at (228, 136), with the corner on its middle row.
    const int half = static_cast<int>((s - 1.0f) / 2.0f);
    // Inner templates reach three quarters of their side towards the nose,
    // outer templates the opposite way; the corner is on the middle row.
    const int leftReach = c == CornerInner ? quarter : threeQuarters;
    const int rightReach = c == CornerInner ? threeQuarters : quarter;
    if (st.mode != TrackingRightOnly) {
        KVPoint_<float> pos(k.distance2frameL.x - static_cast<float>(leftReach),
                            k.distance2frameL.y - static_cast<float>(half));
        // Only inner templates are moved into their strip.
        if (c == CornerInner) pos = MoveTemplateIntoStrip(leftStrip, pos);
        k.templatePosL = pos;
        k.templateDistance2stripL =
            pos - KVPoint_<float>(static_cast<float>(leftStrip.x), static_cast<float>(leftStrip.y));
        // The current template, ring slot A and the first-frame template all start with the same
        // pixels.
        copyFirstTemplateValuesFromImage(pos, k.templatesL.current.data(), k.templatesL.delayed[0].data(),
                                         k.templatesL.firstFrame.data());
    }
    if (st.mode != TrackingLeftOnly) {
        KVPoint_<float> pos(k.distance2frameR.x - static_cast<float>(rightReach),
                            k.distance2frameR.y - static_cast<float>(half));
        if (c == CornerInner) pos = MoveTemplateIntoStrip(rightStrip, pos);
        k.templatePosR = pos;
        k.templateDistance2stripR =
            pos - KVPoint_<float>(static_cast<float>(rightStrip.x), static_cast<float>(rightStrip.y));
        copyFirstTemplateValuesFromImage(pos, k.templatesR.current.data(), k.templatesR.delayed[0].data(),
                                         k.templatesR.firstFrame.data());
    }
    // Resets the ring: one slot filled, and slot A named next for when all five are full.
    st.templatesSaved = 1;
    st.matOrderLast = 'A';
}

KVPoint_<float> MoveTemplateIntoStrip(CvRect strip, KVPoint_<float> pos) {
    const float s = state().templateSize.x;
    int d = static_cast<int>(static_cast<float>(strip.x) - pos.x);
    // Left and top are pulled in first, then right and bottom, so a template larger than its strip
    // ends flush with the strip's right and bottom edges. Example: strip (200, 120, 64, 32), side
    // 9, x 260 gives an overflow of 5 and x 255.
    if (d > 0) pos.x += static_cast<float>(d);
    d = static_cast<int>(static_cast<float>(strip.y) - pos.y);
    // Shifts are truncated, so an overflow of less than a pixel is not corrected.
    if (d > 0) pos.y += static_cast<float>(d);
    d = static_cast<int>(pos.x + s - static_cast<float>(strip.x + strip.width));
    if (d > 0) pos.x -= static_cast<float>(d);
    d = static_cast<int>(pos.y + s - static_cast<float>(strip.y + strip.height));
    if (d > 0) pos.y -= static_cast<float>(d);
    return pos;
}

void copyFirstTemplateValuesFromImage(KVPoint_<float> pos, unsigned char* a, unsigned char* b, unsigned char* c) {
    const cv::Mat& img = state().fullImage;
    if (img.empty() || a == nullptr || b == nullptr || c == nullptr) return;
    const float s = state().templateSize.x;
    const int capacity = templateArea();
    int k = 0;
    // A fractional position would give one row or column more than the side:
    // the copy stops when the template is full.
    for (int y = static_cast<int>(pos.y); static_cast<float>(y) < pos.y + s && k < capacity; ++y) {
        // Rows and columns outside the frame repeat the nearest edge pixel. Each buffer must hold
        // templateArea bytes.
        const int row = std::clamp(y, 0, img.rows - 1);
        for (int x = static_cast<int>(pos.x); static_cast<float>(x) < pos.x + s && k < capacity; ++x) {
            const int col = std::clamp(x, 0, img.cols - 1);
            const unsigned char v = img.data[static_cast<long>(row) * state().fullImageWidth + col];
            a[k] = c[k] = b[k] = v;
            ++k;
        }
    }
}

void copyTemplateValuesFromEyeArea(KVPoint_<float> pos, unsigned char* a, unsigned char* b,
                                   yCbCr_<unsigned char>** area, FSize areaSize) {
    if (a == nullptr || b == nullptr || area == nullptr) return;
    const int s = templateSide();
    const bool bounded = areaSize.width > 0 && areaSize.height > 0;
    int k = 0;
    for (int y = static_cast<int>(pos.y); y < static_cast<int>(pos.y) + s; ++y) {
        for (int x = static_cast<int>(pos.x); x < static_cast<int>(pos.x) + s; ++x) {
            unsigned char v = 0;
            // The table is indexed [x][y]; with a known size, pixels outside it read as 0, while a
            // size of zero turns off the check and the window must lie inside the table.
            if (!bounded || (x >= 0 && y >= 0 && x < areaSize.width && y < areaSize.height)) v = area[x][y].Y;
            a[k] = b[k] = v;
            ++k;
        }
    }
}

namespace {
// Weighted SAD of the template window at (px, py) of a column table.
double weightedTemplateSAD(yCbCr_<unsigned char>** area, int px, int py, const unsigned char* t1,
                           const unsigned char* t2, const unsigned char* t3) {
    const int s = templateSide();
    const float sf = state().templateSize.x;
    double s1 = 0;
    double s2 = 0;
    double s3 = 0;
    for (int y = 0; y < s; ++y) {
        for (int x = 0; x < s; ++x) {
            const int p = area[x + px][y + py].Y;
            // Templates are stored row by row with the template side as stride, while the window
            // is read from the column table.
            const int k = static_cast<int>(static_cast<float>(y) * sf + static_cast<float>(x));
            s1 += std::abs(p - t1[k]);
            s2 += std::abs(p - t2[k]);
            s3 += std::abs(p - t3[k]);
        }
    }
    // The three templates weigh 1, 1/2 and 1/6: sums of 100, 80 and 60 give 150.
    return s1 + s2 / 2.0 + s3 / 6.0;
}
}  // namespace

KVPoint_<float> templateSAD(int dx, int dy, KVPoint_<float> best, KVPoint_<float> pos, KVRect_<int> /*unused*/,
                            double& minSAD, yCbCr_<unsigned char>** area, unsigned char* t1, unsigned char* t2,
                            unsigned char* t3) {
    if (area == nullptr || t1 == nullptr || t2 == nullptr || t3 == nullptr) return best;
    const double total =
        weightedTemplateSAD(area, static_cast<int>(pos.x) + dx, static_cast<int>(pos.y) + dy, t1, t2, t3);
    // A strictly lower total records (dx, dy) and the new minimum; ties keep the earlier offset,
    // so minSAD must start above any total.
    if (minSAD > total) {
        minSAD = total;
        return KVPoint_<float>(static_cast<float>(dx), static_cast<float>(dy));
    }
    return best;
}

KVPoint_<float> templateSAD4BothEyes(int dx, int dy, KVPoint_<float> best, KVPoint_<float> posL,
                                     KVPoint_<float> posR, int /*unusedA*/, int /*unusedB*/, double& minTotal,
                                     double& totalL, double& totalR, yCbCr_<unsigned char>** areaL,
                                     yCbCr_<unsigned char>** areaR, unsigned char* l1, unsigned char* r1,
                                     unsigned char* l2, unsigned char* r2, unsigned char* l3, unsigned char* r3) {
    if (areaL == nullptr || areaR == nullptr || l1 == nullptr || l2 == nullptr || l3 == nullptr || r1 == nullptr ||
        r2 == nullptr || r3 == nullptr)
        return best;
    const double left =
        weightedTemplateSAD(areaL, static_cast<int>(posL.x) + dx, static_cast<int>(posL.y) + dy, l1, l2, l3);
    const double right =
        weightedTemplateSAD(areaR, static_cast<int>(posR.x) + dx, static_cast<int>(posR.y) + dy, r1, r2, r3);
    // Both eyes are moved by the same offset and judged by their summed score; the per-eye totals
    // of the winning offset are kept.
    const double total = left + right;
    if (minTotal > total) {
        minTotal = total;
        totalL = left;
        totalR = right;
        return KVPoint_<float>(static_cast<float>(dx), static_cast<float>(dy));
    }
    return best;
}

namespace {
// Copies the first n bytes of each eye's pending template of kind c into ring slot `slot`.
void copyPendingIntoSlot(Corner c, int slot, int n) {
    CornerKindState& k = kindState(c);
    for (CornerTemplateSet* set : {&k.templatesL, &k.templatesR}) {
        std::vector<unsigned char>& target = set->delayed[slot];
        // At most the smaller buffer's size is copied, so an n larger than the template area
        // cannot overrun.
        const size_t bytes = std::min({static_cast<size_t>(std::max(n, 0)), set->pending.size(), target.size()});
        if (bytes > 0) std::memcpy(target.data(), set->pending.data(), bytes);
    }
}
}  // namespace

void updateTemplatesAndTheirOrder(int n) {
    EyeCornerState& st = state();
    if (st.inner.templatesL.pending.empty()) return;  // no detection has built the ring yet
    int slot = -1;
    // After the first templates the next four calls fill slots B to E in turn, leaving 'A' next;
    // templatesSaved ends at 5.
    if (st.templatesSaved >= 1 && st.templatesSaved <= 4) {
        slot = st.templatesSaved;  // B..E
        st.matOrderLast = 'A';
        ++st.templatesSaved;
    } else if (st.matOrderLast >= 'A' && st.matOrderLast <= 'E') {
        // Once full, each call overwrites the slot named by matOrderLast and advances A, B, ...,
        // E, then back to A, replacing the oldest slot. Values outside these ranges write nothing.
        slot = st.matOrderLast - 'A';
        st.matOrderLast = st.matOrderLast == 'E' ? 'A' : static_cast<char>(st.matOrderLast + 1);
    }
    if (slot < 0) return;
    copyPendingIntoSlot(CornerInner, slot, n);
    if (useOuterCorners) copyPendingIntoSlot(CornerOuter, slot, n);
}

void initializeTemplatesPos(KVPoint_<float>& a, KVPoint_<float>& b) {
    // Both positions become movementSize + 1 in each axis: the default of 2 gives (3, 3).
    const float v = static_cast<float>(state().movementSize + 1);
    a = KVPoint_<float>(v, v);
    b = KVPoint_<float>(v, v);
}

void tryFixByIrises(KVPoint_<float>, KVPoint_<float>, int, int, int, int, unsigned char*, unsigned char*, FSize,
                    FSize, KVPoint_<float>, KVPoint_<float>, KVPoint_<float>, KVPoint_<float>, KVPoint_<float>,
                    KVPoint_<float>) {}

// ===========================================================================
// Getters
// ===========================================================================

KVPoint_<float> GeteyeCornerDistance2stripL() { return state().inner.distance2stripL; }
KVPoint_<float> GeteyeCornerDistance2stripR() { return state().inner.distance2stripR; }
KVPoint_<float> GeteyeCornerDistance2frameL() { return state().inner.distance2frameL; }
KVPoint_<float> GeteyeCornerDistance2frameR() { return state().inner.distance2frameR; }
KVPoint_<float> GetouterEyeCornerDistance2stripL() { return state().outer.distance2stripL; }
KVPoint_<float> GetouterEyeCornerDistance2stripR() { return state().outer.distance2stripR; }
KVPoint_<float> GetouterEyeCornerDistance2frameL() { return state().outer.distance2frameL; }
KVPoint_<float> GetouterEyeCornerDistance2frameR() { return state().outer.distance2frameR; }
// These return copies of the lists.
std::vector<PointWithVal> GetPeakArrL() { return state().inner.peaksL; }
std::vector<PointWithVal> GetPeakArrR() { return state().inner.peaksR; }
std::vector<PointWithVal> GetOuterPeakArrL() { return state().outer.peaksL; }
std::vector<PointWithVal> GetOuterPeakArrR() { return state().outer.peaksR; }
int GetPeakCountL() { return state().inner.peakCountL; }
int GetPeakCountR() { return state().inner.peakCountR; }
int GetOuterPeakCountL() { return state().outer.peakCountL; }
int GetOuterPeakCountR() { return state().outer.peakCountR; }
KVPoint_<float> GetFirstSearchPosL() { return state().inner.firstSearchPosL; }
KVPoint_<float> GetFirstSearchPosR() { return state().inner.firstSearchPosR; }
KVPoint_<float> GetOuterFirstSearchPosL() { return state().outer.firstSearchPosL; }
KVPoint_<float> GetOuterFirstSearchPosR() { return state().outer.firstSearchPosR; }
KVPoint_<float> GetFirstSearchSizeL(int) { return state().inner.firstSearchSizeL; }
KVPoint_<float> GetFirstSearchSizeR(int) { return state().inner.firstSearchSizeR; }
KVPoint_<float> GetOuterFirstSearchSizeL() { return state().outer.firstSearchSizeL; }
KVPoint_<float> GetOuterFirstSearchSizeR() { return state().outer.firstSearchSizeR; }
CvRect GetFirstSearchByStripLeft() { return state().firstSearchByStripLeft; }
CvRect GetFirstSearchByStripRight() { return state().firstSearchByStripRight; }
CvRect GetOuterFirstSearchByStripLeft() { return state().outerFirstSearchByStripLeft; }
CvRect GetOuterFirstSearchByStripRight() { return state().outerFirstSearchByStripRight; }
bool haveNewCorners() { return state().newCorners; }
void setFalseNewCorners() { state().newCorners = false; }
bool getUseOuterCorners() { return useOuterCorners; }
IrisTrackingMode GetEyeCornerTrackingMode() { return state().mode; }
bool GetHaveIris() { return state().haveIris; }

KVPoint_<float> GetTemplateDistance2stripL() { return state().inner.templateDistance2stripL; }
KVPoint_<float> GetTemplateDistance2stripR() { return state().inner.templateDistance2stripR; }
KVPoint_<float> GetouterTemplateDistance2stripL() { return state().outer.templateDistance2stripL; }
KVPoint_<float> GetouterTemplateDistance2stripR() { return state().outer.templateDistance2stripR; }
KVPoint_<float> GetTemplatePosL() { return state().inner.templatePosL; }
KVPoint_<float> GetTemplatePosR() { return state().inner.templatePosR; }
KVPoint_<float> GetouterTemplatePosL() { return state().outer.templatePosL; }
KVPoint_<float> GetouterTemplatePosR() { return state().outer.templatePosR; }
KVPoint_<float> GetTemplateSize() { return state().templateSize; }
KVRect_<int> GetLeftTemplate() { return state().templateL; }
KVRect_<int> GetRightTemplate() { return state().templateR; }
int GetTemplatesSaved() { return state().templatesSaved; }
char GetMatOrderLast() { return state().matOrderLast; }

// The reference points into state that is never destroyed; its contents change with the next
// detection.
const CornerTemplateSet& GetCornerTemplates(Corner c, VLEye eye) {
    const CornerKindState& k = kindState(c);
    return eye == VLEyeLeft ? k.templatesL : k.templatesR;
}

unsigned char* GetPendingTemplate(Corner c, VLEye eye) {
    CornerKindState& k = kindState(c);
    std::vector<unsigned char>& pending = eye == VLEyeLeft ? k.templatesL.pending : k.templatesR.pending;
    // Null until a detection has allocated the templates.
    return pending.empty() ? nullptr : pending.data();
}

int GetMovementSize() { return state().movementSize; }
// Takes effect at the next initializeTemplatesPos call.
void SetMovementSize(int m) { state().movementSize = m; }
