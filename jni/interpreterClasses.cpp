#include "interpreterClasses.h"

#include <algorithm>
#include <cmath>

float averageVector(const std::vector<float>& values) {
    double sum = 0;
    for (const float v : values) sum += v;
    return static_cast<float>(sum / static_cast<double>(values.size()));
}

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

BlinkStatistics Blink::BlinkSetData(float x) {
    blinkEnded = 0;
    appendToHistory(x);
    if (sampleCount > HISTORY_LENGTH && !history.empty()) history.erase(history.begin());
    sum += x;
    updateAverage();

    const float warmUp = type == Brightness ? 1.0f : 2.0f;
    // The excursion logic compares each sample with the entry before it, so it
    // waits for two history entries (only long runs of missing samples leave
    // fewer).
    if (sampleCount > warmUp && history.size() >= 2) followExcursion(x);

    if (blinkEnded == 1) {
        statistics.blinkState = 1;
        scoreSamples(blinkSamples, statistics, true);
    }
    if (blinkAge != 0) ++blinkAge;
    sampleCount += 1.0f;
    return statistics;
}

void Blink::appendToHistory(float x) {
    if (x > 0) {
        history.push_back(x);
    } else if (!history.empty()) {
        history.push_back(history.back());
    }
}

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

void Blink::endExcursion() {
    inBlink = 0;
    plateauCount = 0;
    blinkEnded = 1;
}

void Blink::scoreSamples(const std::vector<float>& s, BlinkStatistics& out, bool addCount) {
    const int n = static_cast<int>(s.size());
    model.clear();
    int count = 0;
    if (n > 0) {
        const auto maxIt = std::max_element(s.begin(), s.end());
        const auto minIt = std::min_element(s.begin(), s.end());
        const float maxValue = *maxIt;
        const float minValue = *minIt;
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
        for (const float v : s) count += (type == Brightness ? v >= m : v <= m) ? 1 : 0;
    }
    out.blinkMeasure = Correlation(s, model) * 100.0f;
    out.blinkFrames = n;
    out.blinkCounter = addCount ? out.blinkCounter + count : count;
}

BlinkStatistics Blink::getStatistics(const std::vector<float>& samples) {
    BlinkStatistics result;
    scoreSamples(samples, result, false);
    result.blinkState = 0;
    return result;
}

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

void Blink::resetAllData() {
    globalBlinkDetected();
    history.clear();
}
