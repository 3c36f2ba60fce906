// interpreterClasses: the stateful helper classes of the interpreter.
//
// Blink
//   WHAT THIS OBJECT REPRESENTS
//     A detector that watches one per-frame signal of one eye against the
//     signal's own moving average and recognises the excursion a blink
//     produces: a brightness detector (type 0) sees the signal rise above the
//     average by more than its threshold, an aperture detector (type 1) sees
//     it fall below by more than its threshold. It collects the samples of
//     each excursion, from a start backtracked over the edge that led into it
//     to the point where the signal has returned and stops moving, and scores
//     them by their correlation with a triangular template.
//   STATE
//     The running sum and moving average, a short history of recent samples
//     (at most 51 while the sample counter runs), the samples of the current
//     or last excursion, and the scores of the last completed excursion
//     (`statistics`) and of the last endBlink (`endStatistics`).
//   THREAD SAFETY
//     Frame thread only (the interpreter's blink step and its reset); no lock.
//
// BlinkStatistics (global.h) is the result record: detected = blinkState,
// correlation = blinkMeasure (Pearson coefficient x 100), length = blinkFrames
// (samples scored), countBeyondAverage = blinkCounter (samples on the
// excursion's side of their own mean).
#pragma once

#include "global.h"

#include <vector>

// Mean of the values, summed in double. An empty vector gives not-a-number.
float averageVector(const std::vector<float>& values);

// Pearson correlation of a and b over their common length, all sums in float. Degenerate sets (constant, one value, empty)
// give not-a-number.
float Correlation(const std::vector<float>& a, const std::vector<float>& b);

class Blink {
public:
    // Excursion direction of the signal.
    enum Type : int {
        Brightness = 0,  // excursions rise above the average
        Aperture = 1,    // excursions fall below the average
    };
    // Samples kept in the history once the sample counter has passed it.
    static constexpr float HISTORY_LENGTH = 50.0f;

    Blink() = default;
    // type 0 brightness / 1 aperture; window: samples of the moving average
    // (a window below 1 acts as 1); threshold in the signal's units.
    Blink(int type, int window, float threshold);

    // Advances the detector by one frame with one sample (<= 0 means "no
    // measurement": the history repeats its previous entry, but the raw
    // sample still enters the average). Returns a copy of `statistics`.
    BlinkStatistics BlinkSetData(float x);
    // Template score of `samples` with detected 0; overwrites `model`.
    BlinkStatistics getStatistics(const std::vector<float>& samples);
    // Scores the k - 1 history samples before the newest one into
    // `endStatistics` (unchanged when k < 1 or the history holds k entries or
    // fewer), clears blinkAge and returns an all-zero record.
    BlinkStatistics endBlink(int k);
    // statistics and endStatistics all 0, blinkAge 0.
    void resetStatistics();
    // Restarts the detector after a confirmed blink; keeps the history.
    void globalBlinkDetected();
    // globalBlinkDetected and an empty history.
    void resetAllData();

    // Fields, in their documented order.
    float sum = 0;          // every sample since the last reset, samples <= 0 included
    float sampleCount = 0;  // BlinkSetData calls since the last reset
    int equalSteps = 0;     // equal neighbours stepped over while backtracking a start
    int normalState = 0;    // 1 after a sample within the threshold, 0 while beyond
    int plateauCount = 0;   // equal consecutive samples seen while returning
    int blinkEnded = 0;     // 1 only in the call in which an excursion ended
    int averagedCount = 0;  // samples that entered the moving average
    int type = 0;
    int window = 0;
    int inBlink = 0;        // 1 while an excursion is being collected
    int blinkAge = 0;       // samples since the backtracked start of the excursion
    float threshold = 0;
    float average = 0;      // moving average including the newest sample
    BlinkStatistics statistics;     // score of the last completed excursion
    BlinkStatistics endStatistics;  // score computed by the last endBlink
    std::vector<float> windowSums;  // `sum` after each of the last `window` samples
    std::vector<float> history;     // recent samples
    std::vector<float> blinkSamples;  // samples of the current or last excursion
    std::vector<float> model;         // template built by the last scoring
    std::vector<float> endSamples;    // samples scored by the last endBlink

private:
    void appendToHistory(float x);
    void updateAverage();
    void followExcursion(float x);
    void startExcursion();
    void endExcursion();
    // Fills correlation, length and the count beyond the mean into `out`.
    void scoreSamples(const std::vector<float>& samples, BlinkStatistics& out, bool addCount);
};
