// Cost of building the two cascades detection loads at pipeline set-up.
#include "CascadeInheritence.h"
#include "FaceXml.h"
#include "frontalEyesXml.h"

#include <benchmark/benchmark.h>

namespace {

void BM_LoadFaceCascade(benchmark::State& state) {
    // The classifier is made once, outside the timed loop, so each iteration times only load into
    // that same object; DoNotOptimize keeps load's result from being discarded.
    CascadeInharitence classifier;
    for (auto _ : state) benchmark::DoNotOptimize(classifier.load(h_FaceXml, h_FaceXmlCount));
}
BENCHMARK(BM_LoadFaceCascade)->Unit(benchmark::kMillisecond);

void BM_LoadEyePairCascade(benchmark::State& state) {
    // The same measure for the eye-pair cascade data.
    CascadeInharitence classifier;
    for (auto _ : state) benchmark::DoNotOptimize(classifier.load(h_frontalEyesXml, h_frontalEyesXmlCount));
}
BENCHMARK(BM_LoadEyePairCascade)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
