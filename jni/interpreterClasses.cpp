/*
 * Blink follows one stream of samples per instance, keeping a history and a moving average over
 * `window` samples. When a sample moves past `threshold` from that average (above it for
 * Brightness, below it otherwise), Blink collects the samples of that excursion until an edge or
 * plateau ends it, then scores the run against a triangular model by Pearson correlation.
 * KVLowPassFilter is a one-pole exponential smoother. IrisMovement turns eye positions in pixels
 * into centimetre offsets from reference points between the eye strips, scaled by the iris size in
 * pixels and Settings::irisDiameterCm. It reports per-frame movement, filtered positions mapped
 * back to pixels, and a total on-screen movement from fixed start positions; its state carries
 * between per-frame calls, and a frame with firstFrame set only primes that state and returns zero
 * movement.
 */
#include "interpreterClasses.h"

#include "3Dfunctions.h"
#include "Settings.h"
#include "filter.h"

#include <algorithm>
#include <cmath>

// Sums in double to limit rounding over long runs; the one caller here only passes non-empty runs,
// since the size is the divisor.
float averageVector(const std::vector<float>& values) {
    double sum = 0;
    for (const float v : values) sum += v;
    return static_cast<float>(sum / static_cast<double>(values.size()));
}

// Pearson correlation over the first min(a.size(), b.size()) pairs from single-pass sums: (n·Σab −
// Σa·Σb) / sqrt((n·Σa² − (Σa)²)(n·Σb² − (Σb)²)). For example, a = 1,2,3 against b = 2,4,6 gives 1.
float Correlation(const std::vector<float>& a, const std::vector<float>& b) {
    const size_t count = std::min(a.size(), b.size());
    float sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < count; ++i) {
        sa += a[i];
        sb += b[i];
        sab += a[i] * b[i];
        saa += a[i] * a[i];
        sbb += b[i] * b[i];
    }
    const float n = static_cast<float>(count);
    return (n * sab - sa * sb) / std::sqrt((n * saa - sa * sa) * (n * sbb - sb * sb));
}

Blink::Blink(int typeArg, int windowArg, float thresholdArg)
    : type(typeArg), window(windowArg), threshold(thresholdArg) {}

// Order matters here: the sample joins the history and the running sum before the average is
// updated, so the average already includes x when the excursion test compares against it.
// blinkEnded is cleared first so it reports only an end found in this call; statistics keep the
// last scored excursion until reset.
BlinkStatistics Blink::BlinkSetData(float x) {
    blinkEnded = 0;
    appendToHistory(x);
    // Once more than HISTORY_LENGTH samples have been counted, one oldest entry is dropped per
    // call.
    if (sampleCount > HISTORY_LENGTH && !history.empty()) history.erase(history.begin());
    sum += x;
    updateAverage();

    // sampleCount is only incremented at the end of the call, so Brightness tests start on the
    // third sample since a reset and the other type on the fourth.
    const float warmUp = type == Brightness ? 1.0f : 2.0f;
    // The excursion logic compares each sample with the entry before it, so it
    // waits for two history entries (only long runs of missing samples leave
    // fewer).
    if (sampleCount > warmUp && history.size() >= 2) followExcursion(x);

    if (blinkEnded == 1) {
        statistics.blinkState = 1;
        // Scores the finished run and adds its count to blinkCounter, which accumulates over
        // excursions until resetStatistics.
        scoreSamples(blinkSamples, statistics, true);
    }
    // blinkAge counts samples since the excursion started (startExcursion seeds it with the run
    // length) until endBlink or a reset zeroes it.
    if (blinkAge != 0) ++blinkAge;
    sampleCount += 1.0f;
    return statistics;
}

// Non-positive samples count as missing: the last history entry is repeated so edge tests see a
// flat step; with an empty history nothing is stored.
void Blink::appendToHistory(float x) {
    if (x > 0) {
        history.push_back(x);
    } else if (!history.empty()) {
        history.push_back(history.back());
    }
}

// windowSums holds the running sum after each of the last `length` samples, so the window average
// is one subtraction. Example with window 3 and samples 1,2,3,4: sums 1,3,6 give averages 1, 1.5,
// 2; then sum 10 minus the oldest stored sum 1 gives 9/3 = 3, the mean of 2,3,4. A window below 1
// is treated as 1.
void Blink::updateAverage() {
    const int length = std::max(window, 1);
    if (averagedCount < length) {
        windowSums.push_back(sum);
        average = sum / static_cast<float>(averagedCount + 1);
    } else {
        average = (sum - windowSums.front()) / static_cast<float>(length);
        windowSums.push_back(sum);
        windowSums.erase(windowSums.begin());
    }
    ++averagedCount;
}

// d is the distance past the average in the excursion direction. normalState records whether the
// previous sample was inside the threshold, so an outside sample starts a new run only when coming
// from inside and otherwise extends the current one.
void Blink::followExcursion(float x) {
    const float p = history[history.size() - 2];
    const float d = type == Brightness ? x - average : average - x;
    if (d <= threshold) {
        normalState = 1;
        if (inBlink != 1) return;
        if (type == Brightness) {
            // A rising edge or a second flat sample ends a brightness excursion;
            // the sample that ends it belongs to it.
            blinkSamples.push_back(x);
            if (p < x || plateauCount >= 1) {
                endExcursion();
            } else if (x == p) {
                // The first flat step is only counted; the next inside sample then ends the
                // excursion whatever its direction.
                ++plateauCount;
            }
        } else {
            // For the aperture the end test comes first: the sample that ends
            // the excursion is not part of it.
            if (x < p || plateauCount >= 1) {
                endExcursion();
            } else {
                blinkSamples.push_back(x);
                if (x == p) ++plateauCount;
            }
        }
    } else if (normalState == 0) {
        blinkSamples.push_back(x);
    } else {
        // Going back out past the threshold while a run is still open restarts it from the
        // history, dropping the samples collected so far.
        startExcursion();
    }
}

// Walks back over the edge that led into the excursion (rising for
// brightness, falling for aperture), at most past a second pair of equal
// neighbours, and collects the samples from there.
void Blink::startExcursion() {
    blinkSamples.clear();
    int i = static_cast<int>(history.size()) - 1;
    const int lowest = type == Brightness ? 1 : 2;
    auto onEdge = [&](int k) {
        return type == Brightness ? history[k] >= history[k - 1] : history[k - 1] >= history[k];
    };
    // Example for Brightness with history 5,3,4,6,8: the rising steps 8≥6, 6≥4 and 4≥3 move i from
    // 4 to 1, where i > lowest fails, so the run is 3,4,6,8 and blinkAge becomes 4. The bound
    // keeps history[i - 1] in range; equalSteps is zeroed after each start and by
    // globalBlinkDetected.
    while (i > lowest && onEdge(i) && equalSteps < 2) {
        --i;
        if (history[i] == history[i - 1]) ++equalSteps;
    }
    blinkSamples.assign(history.begin() + i, history.end());
    blinkAge = static_cast<int>(blinkSamples.size());
    equalSteps = 0;
    normalState = 0;
    inBlink = 1;
}

// Only flags the end; BlinkSetData scores the run in the same call, and blinkSamples stay until
// the next start.
void Blink::endExcursion() {
    inBlink = 0;
    plateauCount = 0;
    blinkEnded = 1;
}

// Builds a triangle over the run: for Brightness it climbs linearly from the minimum at index 0 to
// the maximum at the peak index, then falls back to the minimum at the last index; the aperture
// case mirrors this with the minimum as a dip. The correlation with the run, times 100, becomes
// blinkMeasure. The member `model` is rebuilt on every call.
void Blink::scoreSamples(const std::vector<float>& s, BlinkStatistics& out, bool addCount) {
    const int n = static_cast<int>(s.size());
    model.clear();
    int count = 0;
    if (n > 0) {
        const auto maxIt = std::max_element(s.begin(), s.end());
        const auto minIt = std::min_element(s.begin(), s.end());
        const float maxValue = *maxIt;
        const float minValue = *minIt;
        // A peak on the first or last sample is moved to the middle so both legs have length.
        // Example: n = 5 with the maximum at index 0 moves the peak to 2, giving the model min,
        // mid, max, mid, min.
        auto inside = [n](int idx) { return (idx == 0 || idx == n - 1) ? n / 2 : idx; };
        const int maxIdx = inside(static_cast<int>(maxIt - s.begin()));
        const int minIdx = inside(static_cast<int>(minIt - s.begin()));
        auto line = [](float x0, float y0, float x1, float y1, int i) {
            return y0 + (y1 - y0) / (x1 - x0) * (static_cast<float>(i) - x0);
        };
        const float last = static_cast<float>(n - 1);
        model.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            if (type == Brightness) {
                model.push_back(i < maxIdx ? line(0, minValue, static_cast<float>(maxIdx), maxValue, i)
                                           : line(static_cast<float>(maxIdx), maxValue, last, minValue, i));
            } else {
                model.push_back(i < minIdx ? line(0, maxValue, static_cast<float>(minIdx), minValue, i)
                                           : line(static_cast<float>(minIdx), minValue, last, maxValue, i));
            }
        }
        const float m = averageVector(s);
        // count is how many samples lie on the excursion side of the run's own mean (at or above
        // it for Brightness, at or below it otherwise).
        for (const float v : s) count += (type == Brightness ? v >= m : v <= m) ? 1 : 0;
    }
    out.blinkMeasure = Correlation(s, model) * 100.0f;
    out.blinkFrames = n;
    // With addCount the count is added to the running blinkCounter; otherwise it replaces it.
    out.blinkCounter = addCount ? out.blinkCounter + count : count;
}

// Scores any run into a fresh BlinkStatistics, leaving the counter in `statistics` untouched and
// blinkState at 0.
BlinkStatistics Blink::getStatistics(const std::vector<float>& samples) {
    BlinkStatistics result;
    scoreSamples(samples, result, false);
    result.blinkState = 0;
    return result;
}

// Scores the k − 1 history entries before the newest into endStatistics; with history …, b, c, d
// and k = 3 the run is b, c. The history must hold more than k entries, otherwise endStatistics
// stays as it was. The returned value is default-constructed, so the result lives only in
// endStatistics.
BlinkStatistics Blink::endBlink(int k) {
    if (k >= 1 && history.size() > static_cast<size_t>(k)) {
        endSamples.assign(history.end() - k, history.end() - 1);
        endStatistics = getStatistics(endSamples);
    }
    blinkAge = 0;
    return BlinkStatistics();
}

void Blink::resetStatistics() {
    statistics = BlinkStatistics();
    endStatistics = BlinkStatistics();
    blinkAge = 0;
}

// Restarts the average, the warm-up count and the excursion state but keeps the history, which
// startExcursion can still walk back into.
void Blink::globalBlinkDetected() {
    sum = 0;
    average = 0;
    averagedCount = 0;
    sampleCount = 0;
    windowSums.clear();
    resetStatistics();
    inBlink = 0;
    equalSteps = 0;
    normalState = 1;
    blinkEnded = 0;
}

// Also clears the history, so the two-entry wait before excursion tests applies again.
void Blink::resetAllData() {
    globalBlinkDetected();
    history.clear();
}

// --- KVLowPassFilter ---------------------------------------------------------------

KVLowPassFilter::KVLowPassFilter(float factorArg) : factor(factorArg) {}

// Exponential smoothing computed in double: value = factor·x + (1 − factor)·value. Example with
// factor 0.25, value 8 and x 4: 1 + 6 = 7.
float KVLowPassFilter::filterValue(float x) {
    // A sample that is not a finite number would stay in the value for good.
    if (!std::isfinite(x)) return value;
    const float weighted = x * factor;
    value = static_cast<float>(static_cast<double>(weighted) +
                               static_cast<double>(value) * (1.0 - static_cast<double>(factor)));
    return value;
}

// --- IrisMovement --------------------------------------------------------------------

namespace {

// A size counts as usable only when it is positive and finite; it is a divisor in the cm/px scales
// below.
bool usableSize(float size) { return size > 0.0f && std::isfinite(size); }

KVPoint_<float> planar(const Vertex3D& v) { return KVPoint_<float>(static_cast<float>(v.x), static_cast<float>(v.y)); }

}  // namespace

IrisMovement::IrisMovement(bool eyesFromFilteredArg, bool stripsFromFilteredArg)
    : eyesFromFiltered(eyesFromFilteredArg), stripsFromFiltered(stripsFromFilteredArg) {}

// Both references default to the midpoint, with the left strip's size offsetting both strip
// origins. In TrackingLeftOnly or TrackingRightOnly only the named eye's reference moves to an
// edge of its own strip; the other keeps the midpoint.
std::pair<KVPoint_<float>, KVPoint_<float>> IrisMovement::referencePoints(const TLUpdate& s) const {
    const float halfWidth = static_cast<float>(s.leftStripSize.width / 2);
    const float halfHeight = static_cast<float>(s.leftStripSize.height / 2);
    // Midway between the two strip centres.
    const KVPoint_<float> middle((s.leftStrip.x + s.rightStrip.x) / 2.0f + halfWidth,
                                 (s.leftStrip.y + s.rightStrip.y) / 2.0f + halfHeight);
    KVPoint_<float> left = middle;
    KVPoint_<float> right = middle;
    if (trackingMode == TrackingLeftOnly) {
        // The right edge of the left strip at mid-height.
        left = KVPoint_<float>(s.leftStrip.x + static_cast<float>(s.leftStripSize.width), s.leftStrip.y + halfHeight);
    } else if (trackingMode == TrackingRightOnly) {
        // The left edge of the right strip at mid-height.
        right = KVPoint_<float>(s.rightStrip.x, s.rightStrip.y + static_cast<float>(s.rightStripSize.height / 2));
    }
    return {left, right};
}

// With k = irisDiameterCm / irisSize, a 24 px iris and a 1.2 cm diameter give 0.05 cm/px, so an
// eye 40 px right of its reference sits at 2 cm. referenceOffsetCm changes only while both irises
// are seen, and each position only while its iris is seen, so an unseen eye keeps its last value.
void IrisMovement::measurePositions(const TLUpdate& raw, const TLUpdate& filtered, KVPoint_<float> eL,
                                    KVPoint_<float> eR, KVPoint_<float> cL, KVPoint_<float> cR) {
    // Without a usable iris size there is no scale: nothing is measured.
    if (!usableSize(raw.irisSize)) return;
    const float k = Settings::irisDiameterCm / raw.irisSize;  // cm per pixel
    if (filtered.leftIrisStatus != -1 && filtered.rightIrisStatus != -1) {
        referenceOffsetCm = KVPoint_<float>((cR.x - cL.x) * k, (cR.y - cL.y) * k);
    }
    leftOffsetCm = Vertex3DMake((eL.x - cL.x) * k, (eL.y - cL.y) * k, 0.0);
    rightOffsetCm = Vertex3DMake((eR.x - cR.x) * k, (eR.y - cR.y) * k, 0.0);
    axisX = Vertex3DMake(1.0, 0.0, 0.0);
    axisY = Vertex3DMake(0.0, 1.0, 0.0);
    if (filtered.leftIrisStatus != -1) {
        leftPositionCm.x = Vector3DDotProduct(leftOffsetCm, axisX);
        leftPositionCm.y = Vector3DDotProduct(leftOffsetCm, axisY);
    }
    if (filtered.rightIrisStatus != -1) {
        rightPositionCm.x = Vector3DDotProduct(rightOffsetCm, axisX);
        rightPositionCm.y = Vector3DDotProduct(rightOffsetCm, axisY);
    }
}

// In landscape an eye inside the distorted band counts as unseen for the total movement only.
// Example: width 1280 at 10 percent gives a 128 px band, so a left eye at x ≤ 128 or a right eye
// at x ≥ 1152 is dropped.
std::pair<int, int> IrisMovement::statusesForTotal(const TLUpdate& raw, const TLUpdate& filtered) const {
    int left = filtered.leftIrisStatus;
    int right = filtered.rightIrisStatus;
    const Orientation o = Settings::currentOrientation;
    if (o == OrientationLandscape || o == OrientationLandscapeFlipped) {
        // The lens distorts a band at each side of a landscape frame.
        const float width = static_cast<float>(Settings::frameDimensions.width);
        const float band = width * Settings::frame_distorted_percent / 100.0f;
        if (band >= raw.leftEye.x) left = -1;
        if (raw.rightEye.x >= width - band) right = -1;
    }
    return {left, right};
}

// Meant to be called once per frame: the previous update and positions stored here are what the
// next call measures movement against. With a null il nothing is measured or stored, and a default
// result is returned.
ILIris IrisMovement::getIrisMovementCm(TLUpdate raw, TLUpdate filtered, ILUpdate* il, Filter* filter) {
    ILIris result;
    if (il == nullptr) return result;

    // stripsFromFiltered picks the update that gives the reference points and eyesFromFiltered the
    // one that gives the eye positions; the cm scale always comes from raw.irisSize.
    const auto [cL, cR] = referencePoints(stripsFromFiltered ? filtered : raw);
    const TLUpdate& eyes = eyesFromFiltered ? filtered : raw;
    measurePositions(raw, filtered, eyes.leftEye, eyes.rightEye, cL, cR);

    // Per-frame movement, y pointing upwards; only for an eye seen now and
    // before, and only when this frame could be measured.
    const bool measured = usableSize(raw.irisSize);
    if (measured && filtered.leftIrisStatus != -1 && previousUpdate.leftIrisStatus != -1) {
        result.left = KVPoint_<float>(static_cast<float>(leftPositionCm.x - previousLeftPositionCm.x),
                                      static_cast<float>(previousLeftPositionCm.y - leftPositionCm.y));
    }
    if (measured && filtered.rightIrisStatus != -1 && previousUpdate.rightIrisStatus != -1) {
        result.right = KVPoint_<float>(static_cast<float>(rightPositionCm.x - previousRightPositionCm.x),
                                       static_cast<float>(previousRightPositionCm.y - rightPositionCm.y));
    }
    // These are stored before the filter rewrites the current positions, so the next frame
    // measures movement from this frame's positions as they stood before filtering.
    previousLeftPositionCm = leftPositionCm;
    previousRightPositionCm = rightPositionCm;
    previousUpdate = filtered;

    // The update filter gates the positions; its result is the frame's update.
    il->leftIrisMovementCm = planar(leftPositionCm);
    il->rightIrisMovementCm = planar(rightPositionCm);
    // Without a filter the positions pass through unchanged.
    if (filter != nullptr) *il = filter->filterILUpdate(*il);
    leftPositionCm.x = il->leftIrisMovementCm.x;
    leftPositionCm.y = il->leftIrisMovementCm.y;
    rightPositionCm.x = il->rightIrisMovementCm.x;
    rightPositionCm.y = il->rightIrisMovementCm.y;

    // Without a usable iris size there is no way back to pixels: the frame
    // positions stay.
    if (usableSize(filtered.irisSize) && usableSize(Settings::irisDiameterCm)) {
        const ILIris framePx = convertIrisCmToIrisFramePx(filtered, leftPositionCm, rightPositionCm, cL, cR);
        leftIrisFramePx = framePx.left;
        rightIrisFramePx = framePx.right;
    }

    const auto [leftStatus, rightStatus] = statusesForTotal(raw, filtered);
    calculateIrisMovementOnScreenWithTotalMovement(leftPositionCm, rightPositionCm, raw.irisSize, leftStatus,
                                                   rightStatus);

    // On a first frame the start positions just set are cleared, so the next frame sets them, and
    // the movement is zeroed. depthRatio becomes frame width over 2·tan(fieldOfView.x /
    // 2)·irisSize; width 1280, a tangent of 0.5 and a 20 px iris give 1280 / 20 = 64. reset sets
    // firstFrame back to 1, so it is cleared only after that call.
    if (firstFrame != 0) {
        result.left = KVPoint_<float>();
        result.right = KVPoint_<float>();
        resetMovementOnScreen();
        const float across = 2.0f * std::tan(Settings::fieldOfView.x / 2.0f) * raw.irisSize;
        if (usableSize(across)) depthRatio = static_cast<float>(Settings::frameDimensions.width) / across;
        firstFrame = 0;
    }
    return result;
}

// Inverts the scale of measurePositions: px = cm · irisSize / irisDiameterCm + reference. A 24 px
// iris and 1.2 cm give 20 px/cm, so 0.5 cm from a reference at 300 lands at 310. An unseen eye
// keeps ILIris's default point.
ILIris IrisMovement::convertIrisCmToIrisFramePx(TLUpdate u, Vertex3D left, Vertex3D right,
                                                KVPoint_<float> leftReference, KVPoint_<float> rightReference) {
    ILIris result;
    // Without an iris diameter in cm there is no scale back to pixels.
    if (!usableSize(Settings::irisDiameterCm)) return result;
    const float pxPerCm = u.irisSize / Settings::irisDiameterCm;
    if (u.leftIrisStatus != -1) {
        result.left = KVPoint_<float>(static_cast<float>(left.x * pxPerCm + leftReference.x),
                                      static_cast<float>(left.y * pxPerCm + leftReference.y));
    }
    if (u.rightIrisStatus != -1) {
        result.right = KVPoint_<float>(static_cast<float>(right.x * pxPerCm + rightReference.x),
                                       static_cast<float>(right.y * pxPerCm + rightReference.y));
    }
    return result;
}

// Start positions are fixed on the first call with any eye seen after the start flags are cleared,
// and both flags are set together; an unseen eye's start is derived from the seen one and
// referenceOffsetCm. A displacement d scales as d · depthRatio / (eyeBallRadiusCm / 2): 0.3 cm,
// ratio 64 and radius 1.2 cm give 32. Two seen eyes are averaged and one is used alone; with
// neither, the total keeps its value.
void IrisMovement::calculateIrisMovementOnScreenWithTotalMovement(Vertex3D left, Vertex3D right, float /*irisSize*/,
                                                                  int leftStatus, int rightStatus) {
    const bool leftSeen = leftStatus != -1;
    const bool rightSeen = rightStatus != -1;
    if (!leftStartSet && !rightStartSet && (leftSeen || rightSeen)) {
        // A missing eye starts mirrored from the other one over the reference offset.
        if (leftSeen) {
            leftStartCm = left;
        } else {
            leftStartCm.x = std::fabs(right.x) - std::fabs(static_cast<double>(referenceOffsetCm.x));
            leftStartCm.y = right.y - static_cast<double>(referenceOffsetCm.y);
        }
        if (rightSeen) {
            rightStartCm = right;
        } else {
            rightStartCm.x = std::fabs(static_cast<double>(referenceOffsetCm.x)) - std::fabs(left.x);
            rightStartCm.y = static_cast<double>(referenceOffsetCm.y) - left.y;
        }
        leftStartSet = true;
        rightStartSet = true;
    }

    // Without an eyeball radius there is no screen scale: the total stays.
    const double halfRadius = 0.5 * static_cast<double>(Settings::eyeBallRadiusCm);
    if (!(halfRadius > 0.0)) return;
    const double ratio = static_cast<double>(depthRatio);
    auto scaled = [&](double d) { return static_cast<float>((d * ratio) / halfRadius); };
    const KVPoint_<float> l(scaled(left.x - leftStartCm.x), scaled(left.y - leftStartCm.y));
    const KVPoint_<float> r(scaled(right.x - rightStartCm.x), scaled(right.y - rightStartCm.y));
    if (leftSeen && rightSeen && leftStartSet && rightStartSet) {
        totalOnScreenMovement = KVPoint_<float>((l.x + r.x) / 2.0f, (l.y + r.y) / 2.0f);
    } else if (leftSeen && leftStartSet) {
        totalOnScreenMovement = l;
    } else if (rightSeen && rightStartSet) {
        totalOnScreenMovement = r;
    }
}

// Accumulates per-frame movement and turns each step into the change of sin(atan(accumulated / h))
// · depthRatio, where h is half the eyeball radius. Example: h 0.6 and an accumulated 0.6 after a
// 0.3 move give (0.707 − 0.447) · 64 ≈ 16.6. While firstFrame is set the steps are zero and
// nothing accumulates.
void IrisMovement::calculateIrisMovementOnScreen(ILIris movement, float /*irisSize*/) {
    if (firstFrame != 0) {
        leftOnScreenStep = KVPoint_<float>();
        rightOnScreenStep = KVPoint_<float>();
        return;
    }
    accumulatedLeftCm += movement.left;
    accumulatedRightCm += movement.right;
    const float h = 0.5f * Settings::eyeBallRadiusCm;
    // Without an eyeball radius there is no screen scale: the steps stay.
    if (!(h > 0.0f)) return;
    auto step = [&](float accumulated, float move) {
        return (std::sin(std::atan(accumulated / h)) - std::sin(std::atan((accumulated - move) / h))) * depthRatio;
    };
    leftOnScreenStep = KVPoint_<float>(step(accumulatedLeftCm.x, movement.left.x), step(accumulatedLeftCm.y, movement.left.y));
    rightOnScreenStep =
        KVPoint_<float>(step(accumulatedRightCm.x, movement.right.x), step(accumulatedRightCm.y, movement.right.y));
}

// Zeroes the current positions and marks the next getIrisMovementCm call as a first frame;
// accumulations and start positions are kept.
void IrisMovement::reset() {
    leftPositionCm.x = 0.0;
    leftPositionCm.y = 0.0;
    rightPositionCm.x = 0.0;
    rightPositionCm.y = 0.0;
    firstFrame = 1;
}

// Also clears the accumulations and the start flags, so the next frame with a seen eye sets new
// start positions.
void IrisMovement::resetMovementOnScreen() {
    reset();
    accumulatedLeftCm = KVPoint_<float>();
    accumulatedRightCm = KVPoint_<float>();
    leftStartSet = false;
    rightStartSet = false;
}

// The mode changes only which reference points referencePoints returns.
void IrisMovement::setTrackingStatus(IrisTrackingMode mode) { trackingMode = mode; }
