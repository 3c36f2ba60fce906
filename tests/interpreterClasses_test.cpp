// Blink detector: excursion recognition, backtracking, template scoring and resets.
#include "interpreterClasses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A detector after the interpreter's reset, fed `samples` in order; returns
// the statistics of the last call.
BlinkStatistics feed(Blink& blink, const std::vector<float>& samples) {
    BlinkStatistics last;
    for (const float x : samples) last = blink.BlinkSetData(x);
    return last;
}

std::vector<float> repeat(float value, int count) { return std::vector<float>(static_cast<size_t>(count), value); }

void expectVectorNear(const std::vector<float>& actual, const std::vector<float>& expected, float tol) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "index " << i;
}

}  // namespace

// The two worked excursions: a brightness rise that ends on a flat return
// (the ending sample belongs to it) and an aperture fall (the ending sample
// does not).
TEST(Blink, WorkedExcursionsAreCollectedAndScored) {
    struct Case {
        const char* name;
        int type;
        float threshold;
        float base;
        std::vector<float> excursion;
        std::vector<float> samples;
        std::vector<float> model;
        float correlation;
        int countBeyond;
    };
    const Case cases[] = {
        {"brightness", 0, 5.0f, 100.0f, {110, 120, 110, 100, 100, 100},
         {100, 100, 110, 120, 110, 100, 100, 100},
         {100, 106.6667f, 113.3333f, 120, 115, 110, 105, 100}, 87.875f, 3},
        {"aperture", 1, 0.15f, 1.0f, {0.7f, 0.5f, 0.7f, 1.0f, 1.0f, 1.0f},
         {1, 1, 0.7f, 0.5f, 0.7f, 1, 1},
         {1, 0.8333f, 0.6667f, 0.5f, 0.6667f, 0.8333f, 1}, 93.026f, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Blink blink(c.type, 25, c.threshold);
        blink.resetAllData();
        feed(blink, repeat(c.base, 30));
        std::vector<BlinkStatistics> results;
        for (const float x : c.excursion) results.push_back(blink.BlinkSetData(x));

        // Collecting from the first sample beyond the threshold until the last one.
        EXPECT_EQ(blink.blinkEnded, 1);
        EXPECT_EQ(blink.inBlink, 0);
        for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i].blinkState, 0) << i;
        expectVectorNear(blink.blinkSamples, c.samples, 1e-6f);
        expectVectorNear(blink.model, c.model, 1e-3f);
        const BlinkStatistics& s = results.back();
        EXPECT_EQ(s.blinkState, 1);
        EXPECT_NEAR(s.blinkMeasure, c.correlation, 0.01f);
        EXPECT_EQ(s.blinkFrames, static_cast<int>(c.samples.size()));
        EXPECT_EQ(s.blinkCounter, c.countBeyond);

        // The next sample is an ordinary one: blinkEnded lasts one call, the
        // statistics stay until reset.
        const BlinkStatistics after = blink.BlinkSetData(c.base);
        EXPECT_EQ(blink.blinkEnded, 0);
        EXPECT_EQ(after.blinkState, 1);
        blink.resetStatistics();
        EXPECT_EQ(blink.statistics.blinkState, 0);
        EXPECT_EQ(blink.statistics.blinkCounter, 0);
    }
}

// blinkAge counts from the backtracked start and grows once per call.
TEST(Blink, AgeCountsFromTheBacktrackedStart) {
    Blink blink(0, 25, 5.0f);
    blink.resetAllData();
    feed(blink, repeat(100, 30));
    blink.BlinkSetData(110);
    EXPECT_EQ(blink.blinkAge, 4);  // 3 collected samples, +1 at the end of the call
    blink.BlinkSetData(120);
    EXPECT_EQ(blink.blinkAge, 5);
}

// Threshold boundary: with a moving average over two samples, a step of 10
// gives a deviation of exactly 5, which is within; 12 gives 6, beyond.
TEST(Blink, DeviationEqualToThresholdIsWithin) {
    struct Case {
        float step;
        int inBlink;
    };
    for (const Case c : {Case{110, 0}, Case{112, 1}}) {
        Blink blink(0, 2, 5.0f);
        blink.resetAllData();
        feed(blink, repeat(100, 30));
        blink.BlinkSetData(c.step);
        EXPECT_EQ(blink.inBlink, c.inBlink) << "step to " << c.step;
    }
}

// Template score: the first largest sample at either end puts the peak at n/2
// while the peak keeps the largest value; getStatistics never marks detected.
TEST(Blink, TemplatePeakAtAnEndMovesToTheMiddle) {
    struct Case {
        int type;
        std::vector<float> samples;
        std::vector<float> model;
    };
    const Case cases[] = {
        {0, {5, 1, 1, 1}, {1, 3, 5, 1}},
        {0, {1, 1, 1, 5}, {1, 3, 5, 1}},
        {1, {1, 5, 5, 5}, {5, 3, 1, 5}},
    };
    for (const Case& c : cases) {
        Blink blink(c.type, 25, 1.0f);
        const BlinkStatistics s = blink.getStatistics(c.samples);
        expectVectorNear(blink.model, c.model, 1e-5f);
        EXPECT_EQ(s.blinkState, 0);
        EXPECT_EQ(s.blinkFrames, 4);
    }
}

// endBlink scores the k - 1 samples before the newest one, and only when the
// history holds more than k entries; it always clears blinkAge.
TEST(Blink, EndBlinkScoresTheSamplesBeforeTheNewest) {
    struct Case {
        int k;
        bool scores;
        std::vector<float> endSamples;
    };
    const Case cases[] = {
        {3, true, {4, 5}},
        {5, true, {2, 3, 4, 5}},
        {6, false, {}},  // k equal to the history size
        {9, false, {}},
        {0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        Blink blink(0, 25, 5.0f);
        blink.resetAllData();
        feed(blink, {1, 2, 3, 4, 5, 6});
        blink.endStatistics.blinkFrames = 77;
        blink.blinkAge = 3;
        const BlinkStatistics returned = blink.endBlink(c.k);
        EXPECT_EQ(returned.blinkState, 0);
        EXPECT_EQ(returned.blinkFrames, 0);
        EXPECT_EQ(blink.blinkAge, 0);
        if (c.scores) {
            expectVectorNear(blink.endSamples, c.endSamples, 0);
            EXPECT_EQ(blink.endStatistics.blinkFrames, static_cast<int>(c.endSamples.size()));
        } else {
            EXPECT_EQ(blink.endStatistics.blinkFrames, 77);
        }
    }
}

// Missing samples (<= 0) repeat the previous history entry but still enter the
// average; after a full reset a missing sample stores nothing.
TEST(Blink, MissingSamplesRepeatTheHistoryAndStillEnterTheAverage) {
    Blink blink(1, 25, 0.15f);
    blink.resetAllData();
    blink.BlinkSetData(0);
    EXPECT_TRUE(blink.history.empty());
    EXPECT_EQ(blink.sum, 0);
    EXPECT_EQ(blink.average, 0);

    feed(blink, {2, 0, -1});
    expectVectorNear(blink.history, {2, 2, 2}, 0);
    EXPECT_FLOAT_EQ(blink.sum, 1.0f);
    EXPECT_FLOAT_EQ(blink.average, 0.25f);
}

// The history keeps at most 51 entries while the counter runs;
// globalBlinkDetected restarts the counter but keeps the history, resetAllData
// empties it.
TEST(Blink, HistoryIsTrimmedAndResetsKeepOrDropIt) {
    Blink blink(0, 25, 5.0f);
    blink.resetAllData();
    feed(blink, repeat(100, 80));
    EXPECT_EQ(blink.history.size(), 51u);
    EXPECT_FLOAT_EQ(blink.average, 100.0f);

    blink.globalBlinkDetected();
    EXPECT_EQ(blink.history.size(), 51u);
    EXPECT_EQ(blink.sampleCount, 0);
    EXPECT_TRUE(blink.windowSums.empty());
    EXPECT_EQ(blink.normalState, 1);
    feed(blink, repeat(100, 10));
    EXPECT_EQ(blink.history.size(), 61u);  // grows again until the counter passes 50

    blink.resetAllData();
    EXPECT_TRUE(blink.history.empty());
}

// A default-constructed detector (window 0) runs without reading outside its
// moving-average buffer: its average is the newest sample.
TEST(Blink, DefaultDetectorWithoutWindowRuns) {
    Blink blink;
    feed(blink, {3, 4, 10, 2});
    EXPECT_FLOAT_EQ(blink.average, 2.0f);
    EXPECT_LE(blink.windowSums.size(), 1u);
}

TEST(Blink, CorrelationAndAverageOfDegenerateSets) {
    EXPECT_NEAR(Correlation({1, 2, 3}, {2, 4, 6}), 1.0f, 1e-6f);
    EXPECT_NEAR(Correlation({1, 2, 3}, {6, 4, 2}), -1.0f, 1e-6f);
    EXPECT_TRUE(std::isnan(Correlation({4, 4, 4}, {1, 2, 3})));
    EXPECT_TRUE(std::isnan(averageVector({})));
    EXPECT_FLOAT_EQ(averageVector({1, 2, 6}), 3.0f);

    Blink blink(0, 25, 5.0f);
    const BlinkStatistics empty = blink.getStatistics({});
    EXPECT_EQ(empty.blinkFrames, 0);
    EXPECT_EQ(empty.blinkCounter, 0);
    EXPECT_TRUE(std::isnan(empty.blinkMeasure));
}
