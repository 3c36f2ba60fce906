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

#include <utility>
#include <vector>

namespace kvelta {
class Filter;
}  // namespace kvelta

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

// KVLowPassFilter
//   WHAT THIS OBJECT REPRESENTS
//     A first-order exponential smoother for one float: each sample moves the
//     value the fraction `factor` of the way towards it. The interpreter
//     smooths the eye-line angle with one (factor 0.6).
//   STATE
//     The filtered value (0 at construction; there is no reset) and the
//     factor. A sample that is not finite is skipped: the value stays.
//   THREAD SAFETY
//     Frame thread only; no lock.
class KVLowPassFilter {
public:
    KVLowPassFilter() = default;
    explicit KVLowPassFilter(float factor);

    // value := x * factor (float) + value * (1 - factor) (double), rounded to
    // float; returns the new value. A non-finite x leaves the value as it is.
    float filterValue(float x);

    float value = 0;   // the filtered value
    float factor = 0;  // weight of a new sample, 0 < factor <= 1 in use
};

// Per-frame values of the iris-movement model: `left` and `right` are the two
// eyes' values; the spare points stay (0, 0).
struct ILIris {
    KVPoint_<float> left;
    KVPoint_<float> right;
    KVPoint_<float> spare[3];
};

// IrisMovement
//   WHAT THIS OBJECT REPRESENTS
//     Turns the tracker's per-frame iris positions (frame pixels) into iris
//     positions in centimetres relative to a reference point between the two
//     eye strips, hands them to the update filter its caller passes
//     (Filter::filterILUpdate; the interpreter passes the pipeline's) and
//     takes the gated positions back, converts those back to frame pixels,
//     and measures how far the irises have moved, scaled to the screen, since
//     a start position.
//   STATE
//     The current and previous cm positions, the start positions of the
//     on-screen movement, the offset between the two reference points, the
//     previous filtered tracker update, the camera distance in iris
//     diameters (`depthRatio`, taken on the first call after a reset) and the
//     output points. An eye whose status is -1 keeps its last position. A
//     frame whose iris size is not positive measures nothing: positions,
//     frame positions and depthRatio keep their values and the frame's
//     movement is (0, 0).
//   THREAD SAFETY
//     Frame thread only, inside the interpretation of a frame; no lock.
class IrisMovement {
public:
    // eyesFromFiltered: eye positions from the filtered tracker update (else
    // the raw one); stripsFromFiltered: strip positions and sizes likewise.
    IrisMovement(bool eyesFromFiltered, bool stripsFromFiltered);

    // The per-frame entry. Measures this frame's cm positions, writes them as
    // the estimated iris positions into *il, replaces *il by the filter's
    // result, updates the output points and returns each iris's per-frame
    // movement in cm (x to the right, y upwards; (0, 0) for an eye missing
    // now or in the previous call, and on the first call after a reset).
    // A null `il` changes nothing and returns zeros. `filter` is borrowed for
    // the call; null: the positions pass ungated.
    ILIris getIrisMovementCm(TLUpdate raw, TLUpdate filtered, ILUpdate* il, Filter* filter);
    // cm positions back to frame pixels around the reference points, with
    // u's iris size; an eye whose status in u is -1 gives (0, 0), and so do
    // both eyes while Settings::irisDiameterCm is not positive.
    ILIris convertIrisCmToIrisFramePx(TLUpdate u, Vertex3D left, Vertex3D right,
                                      KVPoint_<float> leftReference, KVPoint_<float> rightReference);
    // Takes the start positions when none is set and updates
    // totalOnScreenMovement from the positions of the eyes whose status is
    // not -1. `irisSize` does not enter the computation.
    void calculateIrisMovementOnScreenWithTotalMovement(Vertex3D left, Vertex3D right, float irisSize,
                                                        int leftStatus, int rightStatus);
    // Accumulates per-frame movements and computes the per-eye on-screen
    // steps. `irisSize` does not enter the computation. Not called by the
    // pipeline; a host may.
    void calculateIrisMovementOnScreen(ILIris movement, float irisSize);
    // Positions (0, 0); the next call is a first call.
    void reset();
    // reset, then the accumulations cleared and both start positions unset.
    void resetMovementOnScreen();
    void setTrackingStatus(IrisTrackingMode mode);

    // Fields, in their documented order. Vertex3D z components stay 0.
    Vertex3D leftOffsetCm;
    Vertex3D rightOffsetCm;
    Vertex3D previousLeftPositionCm;
    Vertex3D previousRightPositionCm;
    Vertex3D axisX;
    Vertex3D axisY;
    Vertex3D leftStartCm;
    Vertex3D rightStartCm;
    KVPoint_<float> accumulatedLeftCm;
    KVPoint_<float> accumulatedRightCm;
    KVPoint_<float> referenceOffsetCm;  // right reference point minus left, cm
    TLUpdate previousUpdate;            // the filtered update of the previous call
    int firstFrame = 1;
    float depthRatio = 0;               // camera distance in iris diameters
    bool eyesFromFiltered = false;
    bool stripsFromFiltered = false;
    bool leftStartSet = false;
    bool rightStartSet = false;
    IrisTrackingMode trackingMode = TrackingBothPaired;
    KVPoint_<float> leftOnScreenStep;
    KVPoint_<float> rightOnScreenStep;
    KVPoint_<float> totalOnScreenMovement;
    KVPoint_<float> leftIrisFramePx;
    KVPoint_<float> rightIrisFramePx;
    Vertex3D leftPositionCm;
    Vertex3D rightPositionCm;

private:
    // The two reference points (left, right) from the strips of `strips`.
    std::pair<KVPoint_<float>, KVPoint_<float>> referencePoints(const TLUpdate& strips) const;
    // Steps 3-5 of a frame: offsets and positions of the found eyes.
    void measurePositions(const TLUpdate& raw, const TLUpdate& filtered, KVPoint_<float> eL,
                          KVPoint_<float> eR, KVPoint_<float> cL, KVPoint_<float> cR);
    // Statuses for the total movement: landscape frames drop eyes inside the
    // distorted side bands.
    std::pair<int, int> statusesForTotal(const TLUpdate& raw, const TLUpdate& filtered) const;
};
