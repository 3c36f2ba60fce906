// The interpreter's per-frame cost: ILgetUpdate with every interpretation bit
// on (smoothing of every output, calibrated gaze with the nose correction,
// iris model and update filter, interest, saccades, blink checks), on a
// stream of synthetic tracker updates with a small eye wobble, periodic
// blinks and saccades. One thread.
#include "InterpreterLibrary.h"
#include "Settings.h"
#include "interpreter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void useDevice() {
    KVDimensions d;
    d.device = KVSize_<int>(320, 568);
    d.frame = KVSize_<int>(1280, 720);
    d.display = KVSize_<int>(320, 568);
    Settings::setInitialSettings(d, KVPoint_<float>(0.0f, 0.0f), KVPoint_<float>(1.0f, 0.8f));
    Settings::setOrientation(OrientationPortrait);
    Settings::irisDiameterCm = 1.25f;
    Settings::eyeBallRadiusCm = 1.27f;
}

std::vector<TLUpdate> stream(int n) {
    std::vector<TLUpdate> frames;
    for (int f = 0; f < n; ++f) {
        TLUpdate u;
        const float wobble = 0.3f * std::sin(0.3f * f) + ((f / 50) % 2 ? 3.0f : 0.0f);
        u.leftEye = KVPoint_<float>(300 + wobble, 640);
        u.rightEye = KVPoint_<float>(420 + wobble, 640);
        u.leftReferencePoint = KVPoint_<float>(330, 642);
        u.rightReferencePoint = KVPoint_<float>(390, 642);
        u.nose.position = KVPoint_<float>(360 + 0.5f * std::sin(0.05f * f), 660);
        u.leftStrip = KVPoint_<float>(260, 620);
        u.rightStrip = KVPoint_<float>(380, 620);
        u.leftStripSize = u.rightStripSize = KVSize_<int>(80, 40);
        u.leftIrisStatus = u.rightIrisStatus = 3;
        u.leftValidationCode = u.rightValidationCode = 1;
        const bool blink = f % 90 >= 60 && f % 90 < 63;
        u.leftIrisBrightness = u.rightIrisBrightness = blink ? 70 : 40;
        u.leftAperture = u.rightAperture = blink ? 4.0f : 12.0f;
        u.irisSize = u.leftIrisSize = u.rightIrisSize = 20.0f;
        u.eyeDistance = 120.0f;
        u.frameTime = 1000.0 + 40.0 * f;
        frames.push_back(u);
    }
    return frames;
}

void BM_ILgetUpdateEveryMode(benchmark::State& state) {
    useDevice();
    kvtest::enableEveryInterpretationMode();
    ILreset();
    const std::vector<TLUpdate> frames = stream(900);
    size_t i = 0;
    for (int f = 0; f < 5; ++f) ILgetUpdate(frames[f], frames[f]);
    ILEvent(EventCalibrateLeft);
    for (auto _ : state) {
        const TLUpdate& u = frames[i];
        ILUpdate il = ILgetUpdate(u, u);
        benchmark::DoNotOptimize(il);
        i = (i + 1) % frames.size();
    }
}
BENCHMARK(BM_ILgetUpdateEveryMode);

}  // namespace

BENCHMARK_MAIN();
