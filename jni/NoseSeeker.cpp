// NoseSeeker: the nose bridge as the brightest band between the eyes.
#include "NoseSeeker.h"

#include "Serializer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

NoseSeekerState& seeker() {
    static NoseSeekerState s = [] {
        NoseSeekerState init;
        init.lastNoseBridgeLoc = KVPoint_<float>(-1, -1);
        init.lastNoseBridgeLoc_toStrip = KVPoint_<float>(-1, -1);
        return init;
    }();
    return s;
}

const KVPoint_<float> kNoNose(-1, -1);

// A band window of the frame: columns x0..x1-1, rows y0..y0+H-1.
struct BandWindow {
    int x0 = 0;
    int x1 = 0;
    int y0 = 0;
};

KVPoint_<float> failSearch() {
    seeker().gotLast_noseBridgeLoc = false;
    return kNoNose;
}

// A fresh window across the gap between the irises; sets the band size.
BandWindow freshWindow(const KVPoint_<float>& leftIris, float s, int D) {
    NoseSeekerState& st = seeker();
    resetNoseSeeker();
    st.noseBridgeStripHeight = static_cast<int>(1.5f * s);
    st.noseBridgeStripWidth = D / 12;
    BandWindow w;
    w.x0 = static_cast<int>(leftIris.x + s);
    w.x1 = static_cast<int>(static_cast<float>(w.x0 + D) - 2.0f * s);
    w.y0 = static_cast<int>(leftIris.y - static_cast<float>(st.noseBridgeStripHeight / 2));
    return w;
}

// The last band, widened on the side the strips moved to: the band starts
// scanned run from W / 7 columns against the move to one column short of
// max(W / 5, 1) with it (the scan leaves out the start whose band ends at the
// window's right edge). That includes the last band's own place except for a
// narrow band (W < 7, eyes less than 84 pixels apart) on a move to the left:
// its single start would lie a column left of its last place on every such
// frame, and the band would walk off the nose. There the window reaches one
// column further right, to the last place.
BandWindow followingWindow(const KVRect_<float>& betweenEyes, const KVRect_<float>& rightStrip) {
    const NoseSeekerState& st = seeker();
    const int W = st.noseBridgeStripWidth;
    const int lastStart = static_cast<int>(st.lastNoseBridgeLoc_toStrip.x + betweenEyes.x);
    const bool movedRight = rightStrip.x > st.last_rightStrip.x;
    const int towardsMove = std::max(W / 5, 1);
    const int againstMove = W / 7;
    const int lastPlaceColumn = (!movedRight && againstMove == 0) ? 1 : 0;
    BandWindow w;
    w.x0 = lastStart - (movedRight ? againstMove : towardsMove);
    w.x1 = lastStart + (movedRight ? towardsMove : againstMove) + W + lastPlaceColumn;
    w.y0 = static_cast<int>(st.lastNoseBridgeLoc_toStrip.y + betweenEyes.y);
    return w;
}

// Keeps the window inside the frame: the right edge is narrowed to the frame,
// rows that leave the frame refuse the window. False when the window is
// unusable (also for the cases the search itself rejects).
bool settleWindow(BandWindow& w, int W, int H, const Serializer& frame) {
    if (w.x0 < 0 || w.x1 < 0 || w.x1 < w.x0 || H < 0) return false;
    w.x1 = std::min(w.x1, frame.getVirtualFrameWidth());
    if (w.y0 < 0 || w.y0 + H > frame.getVirtualFrameHeight()) return false;
    // No band position, or a band too small to average over.
    if ((w.x1 - w.x0) - W <= 0 || (H * W) / 3 <= 0) return false;
    return true;
}

// Luma sums of every column of the window over its H rows.
std::vector<long> windowColumnSums(const Serializer& frame, const BandWindow& w, int H) {
    const LumaTable table = frame.Serialize(KVRect_<int>(w.x0, w.y0, w.x1 - w.x0, H), 1, nullptr);
    std::vector<long> sums(static_cast<size_t>(table.columnCount()), 0);
    for (int x = 0; x < table.columnCount(); ++x) {
        long sum = 0;
        for (int y = 0; y < table.cellCount(); ++y) sum += table[x][y].Y;
        sums[static_cast<size_t>(x)] = sum;
    }
    return sums;
}

}  // namespace

// ---------------------------------------------------------------------------

int chooseNoseBand(const std::vector<long>& columnSums, int W, int H) {
    const long divisor = (static_cast<long>(H) * W) / 3;
    const int positions = static_cast<int>(columnSums.size()) - W;
    if (divisor <= 0 || positions <= 0) return -1;
    const int w3 = W / 3;
    auto thirdSum = [&](int from) {
        long sum = 0;
        for (int x = from; x < from + w3; ++x) sum += columnSums[static_cast<size_t>(x)];
        return sum;
    };
    long bestRidge = -1;
    long bestAll = -1;
    int ridgeStart = -1;
    int allStart = -1;
    for (int c = 0; c < positions; ++c) {
        const long left = thirdSum(c) / divisor;
        const long middle = 2 * thirdSum(c + w3) / divisor;
        const long right = thirdSum(c + (2 * W) / 3) / divisor;
        const long value = left + middle + right;
        if (middle > left && middle > right && value > bestRidge) {
            bestRidge = value;
            ridgeStart = c;
        }
        if (value > bestAll) {
            bestAll = value;
            allStart = c;
        }
    }
    return ridgeStart >= 0 ? ridgeStart : allStart;
}

void initNoseSeeker(Orientation orientation, FSize frameSize) {
    seeker().orientation = orientation;
    seeker().frameSize = frameSize;
    resetNoseSeeker();
}

void resetNoseSeeker() {
    NoseSeekerState& st = seeker();
    st.lastNoseBridgeLoc = kNoNose;
    st.lastNoseBridgeLoc_toStrip = kNoNose;
    st.last_rightStrip.x = -1;
    st.last_rightStrip.y = -1;
    st.last_leftStrip.x = -1;
    st.gotLast_noseBridgeLoc = false;
}

KVRect_<float> betweenEyesPoint(KVRect_<float> leftStrip, KVRect_<float> rightStrip) {
    KVRect_<float> b;
    // Truncated as floats: strips from a failed search may hold NaN or inf.
    b.y = std::trunc(std::min(leftStrip.y, rightStrip.y)) +
          std::fabs(leftStrip.y - rightStrip.y) / 2.0f;
    const float cl = leftStrip.x + leftStrip.width / 2.0f;
    const float cr = rightStrip.x + rightStrip.width / 2.0f;
    const float firstCentre = leftStrip.x < rightStrip.x ? cl : cr;
    b.x = std::trunc(firstCentre) + std::fabs(cl - cr) / 2.0f;
    return b;
}

Nose findNose(ProcessState state, Serializer* frame, KVRect_<float> leftStrip, KVRect_<float> rightStrip,
              float irisSize, KVPoint_<float> leftIris, KVPoint_<float> rightIris) {
    const KVRect_<float> b = betweenEyesPoint(leftStrip, rightStrip);
    Nose nose;
    nose.position =
        getLightestPointBetweenEyes(state, frame, leftIris, rightIris, irisSize, b, leftStrip, rightStrip);
    NoseSeekerState& st = seeker();
    st.last_rightStrip = rightStrip;
    st.last_leftStrip = leftStrip;
    st.last_rightLeftStrip = b;
    return nose;
}

KVPoint_<float> getLightestPointBetweenEyes(ProcessState state, Serializer* frame, KVPoint_<float> leftIris,
                                            KVPoint_<float> rightIris, float irisSize, KVRect_<float> betweenEyes,
                                            KVRect_<float> leftStrip, KVRect_<float> rightStrip) {
    NoseSeekerState& st = seeker();
    // Iris centres and size beyond any frame (also NaN or inf) come from a
    // failed or corrupt iris search: no band, and no conversion to int.
    auto usable = [](float v) { return std::fabs(v) < 1.0e6f; };
    if (!usable(leftIris.x) || !usable(leftIris.y) || !usable(rightIris.x) || !usable(rightIris.y) ||
        !usable(irisSize) || !usable(betweenEyes.x) || !usable(betweenEyes.y))
        return failSearch();
    const int D = static_cast<int>(rightIris.x - leftIris.x);
    if (D < 1) return failSearch();

    BandWindow window;
    if (state == ProcessStateTracking && st.gotLast_noseBridgeLoc) {
        // A strip that kept its x: the band stays where it was.
        if (rightStrip.x == st.last_rightStrip.x || leftStrip.x == st.last_leftStrip.x) return st.lastNoseBridgeLoc;
        window = followingWindow(betweenEyes, rightStrip);
    } else {
        window = freshWindow(leftIris, irisSize, D);
    }
    const int W = st.noseBridgeStripWidth;
    const int H = st.noseBridgeStripHeight;
    if (frame == nullptr || !settleWindow(window, W, H, *frame)) return failSearch();

    const int c = chooseNoseBand(windowColumnSums(*frame, window, H), W, H);
    if (c < 0) return failSearch();

    const KVPoint_<float> centre(static_cast<float>(window.x0 + c) + static_cast<float>(W) / 2.0f,
                                 static_cast<float>(window.y0) + static_cast<float>(H) / 2.0f);
    st.lastNoseBridgeLoc = centre;
    st.lastNoseBridgeLoc_toStrip = KVPoint_<float>(static_cast<float>(window.x0 + c) - betweenEyes.x,
                                                   static_cast<float>(window.y0) - betweenEyes.y);
    st.gotLast_noseBridgeLoc = true;
    return centre;
}

float noseRateBetweenEyes(const Nose& nose, KVPoint_<float> leftIris, KVPoint_<float> rightIris) {
    if (nose.position.x < 0) return 1.0f;
    const float toRight = (nose.position - rightIris).magnitude();
    if (!(toRight > 0.0f)) return 1.0f;
    return (nose.position - leftIris).magnitude() / toRight;
}

NoseSeekerState getNoseSeekerState() { return seeker(); }
