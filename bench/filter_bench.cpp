// The validator, the update filter and the iris-movement model on one
// tracked frame, as the pipeline runs them (validator, tracker-update filter,
// iris-movement model with its gated update). Their share of a tracked frame
// (target < 1 ms for the whole frame) should be a few microseconds.
#include "Settings.h"
#include "Validator.h"
#include "filter.h"
#include "interpreterClasses.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// A short track with moving eyes and strips, blinks and lost frames.
std::vector<TLUpdate> makeTrack(int n) {
    std::vector<TLUpdate> track;
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        TLUpdate u;
        u.leftEye = {235.0f + 6.0f * std::sin(t * 0.3f), 245.0f + 3.0f * std::cos(t * 0.2f)};
        u.rightEye = {195.0f + 6.0f * std::sin(t * 0.3f), 215.0f + 3.0f * std::cos(t * 0.2f)};
        u.leftStrip = {100.0f + static_cast<float>(i % 5), 200.0f};
        u.rightStrip = {250.0f + static_cast<float>(i % 5), 210.0f};
        u.leftStripSize = u.rightStripSize = {80, 40};
        u.nose.position = {215.0f, 260.0f + static_cast<float>(i % 3)};
        u.irisSize = 25.0f;
        u.leftIrisStatus = (i % 17 == 0) ? -1 : 3;
        u.rightIrisStatus = (i % 23 == 0) ? -1 : 2;
        u.blink.blinkState = (i % 40 < 3) ? (i % 40) + 1 : 0;
        track.push_back(u);
    }
    return track;
}

void BM_TrackedFrameFilterChain(benchmark::State& state) {
    Settings::irisDiameterCm = 1.25f;
    Settings::eyeBallRadiusCm = 1.27f;
    Settings::fieldOfView = {1.0f, 0.8f};
    Settings::frameDimensions = {480, 640};
    const std::vector<TLUpdate> track = makeTrack(256);
    Filter filter;
    IrisMovement model(true, false);
    size_t i = 0;
    for (auto _ : state) {
        const TLUpdate& raw = track[i++ % track.size()];
        const VLUpdate verdict = VLanalyzeTrackerUpdate(raw, 0, TrackingBothPaired);
        const TLUpdate filtered = filter.filterTLUpdate(raw);
        ILUpdate il;
        il.leftIrisStatus = filtered.leftIrisStatus;
        il.rightIrisStatus = filtered.rightIrisStatus;
        const ILIris movement = model.getIrisMovementCm(raw, filtered, &il, &filter);
        benchmark::DoNotOptimize(verdict);
        benchmark::DoNotOptimize(movement);
        benchmark::DoNotOptimize(il);
    }
}
BENCHMARK(BM_TrackedFrameFilterChain);

}  // namespace

BENCHMARK_MAIN();
