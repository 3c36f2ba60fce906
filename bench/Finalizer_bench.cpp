// Finalizer::getUpdate per frame with every output switched on and the
// eye-movement history full.
#include "Finalizer.h"

#include "Settings.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Holds the two inputs getUpdate takes per frame; the benchmark passes the same TLUpdate as both
// of its first two arguments.
struct Frame {
    TLUpdate tl;
    ILUpdate il;
};

// A trace of 256 frames: slow drift, pursuit ramps, jumps, a blink, the
// update filter holding and releasing changes of direction (the release
// corrections sum the records the change was held for), one eye lost now and
// then.
std::vector<Frame> makeTrace() {
    // The trace repeats a 64-frame cycle four times, and x advances by move * 32 per frame.
    // Pursuit adds 1.28 a frame, the saccade jumps 9.6, and phases 41 to 59 take back 0.32 each,
    // so x ends each cycle about 35 higher.
    std::vector<Frame> trace(256);
    float x = 200.0f;
    for (int i = 0; i < 256; ++i) {
        Frame& f = trace[static_cast<size_t>(i)];
        const int phase = i % 64;
        float move = 0.0f;
        if (phase < 16) move = 0.002f * static_cast<float>(phase % 3);  // fixation jitter
        else if (phase < 40) move = 0.04f;                               // pursuit
        else if (phase == 40) move = 0.3f;                               // saccade
        else if (phase < 60) move = -0.01f;
        x += move * 32.0f;
        f.tl.leftEye = KVPoint_<float>(x, 120.0f + static_cast<float>(i % 2));
        f.tl.rightEye = KVPoint_<float>(x + 200.0f, 121.0f);
        f.tl.leftStrip = KVPoint_<float>(150.0f + static_cast<float>(i % 3), 100.0f);
        f.tl.rightStrip = KVPoint_<float>(350.0f, 100.0f);
        f.tl.leftStripEstimate = f.tl.leftStrip;
        f.tl.irisSize = 40.0f;
        // The left eye is lost on frames 7, 57, 107, 157 and 207, and its tracking level drops to
        // -1 on those frames too.
        const int status = (i % 50 == 7) ? -1 : 3;
        f.tl.leftIrisStatus = status;
        f.tl.rightIrisStatus = 3;
        // Blink states 1, 2 and 3 fall on frames 100 to 102 and again on 228 to 230; every other
        // frame reports 0.
        f.tl.blink.blinkState = (i % 128 == 100) ? 1 : (i % 128 == 101 ? 2 : (i % 128 == 102 ? 3 : 0));
        f.il.leftIrisStatus = status;
        f.il.rightIrisStatus = 3;
        f.il.leftTrackingLevel = KVPoint_<float>(static_cast<float>(status), static_cast<float>(status));
        f.il.rightTrackingLevel = KVPoint_<float>(3.0f, 3.0f);
        // Dividing by 32 undoes the scaling of x, so this position changes by move each frame,
        // matching leftIrisMovementChange.
        f.il.leftIrisMovementCm = KVPoint_<float>(x / 32.0f, 0.0f);
        f.il.rightIrisMovementCm = f.il.leftIrisMovementCm;
        f.il.leftIrisMovementChange = KVPoint_<float>(move, 0.001f);
        f.il.rightIrisMovementChange = KVPoint_<float>(move * 0.9f, -0.001f);
        f.il.leftIrisRawChange = KVPoint_<float>(move * 1.1f, 0.002f);
        f.il.rightIrisRawChange = KVPoint_<float>(move, 0.0f);
        f.il.leftGazeMovement = KVPoint_<float>(move, 0.0f);
        f.il.rightGazeMovement = KVPoint_<float>(move, 0.0f);
        f.il.leftPointOfGaze = KVPoint_<float>(1.0f, 2.0f);
        f.il.rightPointOfGaze = KVPoint_<float>(1.5f, 2.0f);
        // Phases 45 to 49 mark axis 4 as held. Phase 50 releases with counts of 40 on the first
        // four axes and 3 on the other four.
        if (phase == 50) {  // released after a long hold, on all four axes
            for (int k = 0; k < 4; ++k) f.il.filterCounts[k] = 40;
            for (int k = 4; k < 8; ++k) f.il.filterCounts[k] = 3;
        } else if (phase > 44 && phase < 50) {
            f.il.filterCounts[4] = 2;
        }
    }
    return trace;
}

void BM_GetUpdateAllOutputs(benchmark::State& state) {
    // Settings are process-wide and are set before the trace and the Finalizer exist, so every
    // getUpdate sees a 1280x720 landscape frame.
    Settings::irisDiameterCm = 1.25f;
    Settings::currentOrientation = OrientationLandscape;
    Settings::frameDimensions = KVSize_<int>(1280, 720);
    Settings::pointDensity = 0.0079f;
    Settings::initDimensions.device = KVSize_<int>(375, 667);
    const std::vector<Frame> trace = makeTrace();

    Finalizer fin;
    // All four init calls come before the first getUpdate, switching every output on.
    fin.initEyeMovement(false, 0.03f, 0.045f, 0.03f, 0.05f, 0.03f);
    fin.initGazeMovement();
    fin.initNewPointOfGaze();
    fin.initMovementProbability();
    // i is shared by the warm-up and the timed loop. The warm-up makes 2 * EyeHistory::kCapacity
    // calls to fill the history, and the timed loop resumes the trace where the warm-up stopped.
    size_t i = 0;
    // Fill the history first.
    for (int n = 0; n < 2 * EyeHistory::kCapacity; ++n, i = (i + 1) % trace.size())
        fin.getUpdate(trace[i].tl, trace[i].tl, trace[i].il);

    for (auto _ : state) {
        const Frame& f = trace[i];
        benchmark::DoNotOptimize(fin.getUpdate(f.tl, f.tl, f.il));
        i = (i + 1) % trace.size();
    }
    // Reported after the run to show how large the history was while the timed frames ran.
    state.counters["history"] = fin.eyeHistory.size();
}
BENCHMARK(BM_GetUpdateAllOutputs);

}  // namespace

BENCHMARK_MAIN();
