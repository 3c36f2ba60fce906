// The accurate eye position in a region (getAccurateEyePos, as detection runs
// it) on every usable eye of the reference fixtures, one thread: the region is
// 2.7 x 1.6 expected diameters around the reference, the expected diameter the
// interocular distance / 5.2. One iteration searches one eye, the eyes taken in
// turn, so the time per iteration is the mean time per eye. Also its first
// stages alone (the eyelid-filter search and the box search) and its two
// iris template measurements.
#include "IrisRegionSearch.h"
#include "testdata.h"

#include <benchmark/benchmark.h>
#include <opencv2/videoio.hpp>

#include <map>
#include <memory>
#include <vector>

namespace {

struct Eye {
    size_t frame = 0;
    KVRect_<int> region;
    int diameter = 0;
    bool left = true;
};

struct Fixture {
    std::vector<std::unique_ptr<kviris::UprightFrame>> frames;
    std::vector<Eye> eyes;
    Serializer store;

    Fixture() {
        kviris::prepareIrisSearch();
        std::map<std::pair<std::string, int>, std::vector<kvtest::IrisReference>> byFrame;
        for (const kvtest::IrisReference& r : kvtest::loadIrisReferences())
            if (r.usable()) byFrame[{r.source, r.frame}].push_back(r);
        for (const auto& [key, refs] : byFrame) {
            const cv::Mat picture = kvtest::readFrame(key.first, key.second);
            if (picture.empty()) continue;
            auto frame = std::make_unique<kviris::UprightFrame>();
            if (!frame->store(store, picture)) continue;
            for (const kvtest::IrisReference& r : refs) {
                for (const bool left : {true, false}) {
                    const cv::Point2d c = left ? r.left : r.right;
                    const double d = r.interocular / 5.2;
                    const int w = cvRound(2.7 * d), h = cvRound(1.6 * d);
                    eyes.push_back({frames.size(), KVRect_<int>(cvRound(c.x - w / 2.0), cvRound(c.y - h / 2.0), w, h),
                                    static_cast<int>(std::lround(d)), left});
                }
            }
            frames.push_back(std::move(frame));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Runs `search` on one eye per iteration, storing its frame first when the
// previous eye came from another frame.
template <typename Search>
void runOverEyes(benchmark::State& state, Search search) {
    Fixture& f = fixture();
    if (f.eyes.empty()) {
        state.SkipWithError("test data missing (scripts/fetch-test-data.sh)");
        return;
    }
    size_t i = 0;
    size_t stored = f.eyes.size();  // no frame stored yet
    for (auto _ : state) {
        const Eye& eye = f.eyes[i];
        if (eye.frame != stored) {
            f.frames[eye.frame]->insert(f.store);
            stored = eye.frame;
        }
        search(f.store, eye);
        i = (i + 1) % f.eyes.size();
    }
    state.counters["eyes"] = static_cast<double>(f.eyes.size());
}

void BM_AccurateEyePos(benchmark::State& state) {
    Blinker blinker;
    runOverEyes(state, [&](Serializer& store, const Eye& eye) {
        const kviris::IrisSearchOutcome out =
            kviris::searchIrisInRegion(store, &blinker, eye.region, eye.diameter, eye.left);
        benchmark::DoNotOptimize(out.centre);
    });
}
BENCHMARK(BM_AccurateEyePos);

void BM_EyelidFilterSearch(benchmark::State& state) {
    Blinker blinker;
    runOverEyes(state, [&](Serializer& store, const Eye& eye) {
        float score = 0;
        const KVPoint_<float> p = irisSearchByBlinkerFilter(&store, &blinker, eye.region,
                                                            eye.left ? WhichEyeLeft : WhichEyeRight, score, eye.diameter);
        benchmark::DoNotOptimize(p);
    });
}
BENCHMARK(BM_EyelidFilterSearch);

void BM_BoxSearchFirstPoint(benchmark::State& state) {
    runOverEyes(state, [&](Serializer& store, const Eye& eye) {
        IrisData iris{};
        iris.isLeftEye = eye.left;
        iris.opening.opening = eye.diameter * 0.5f;
        iris.irisDiameter = static_cast<float>(eye.diameter);
        const IrisData out = boxSearchFirstPoint(&store, eye.region, eye.diameter, iris);
        benchmark::DoNotOptimize(out.eyePoint);
    });
}
BENCHMARK(BM_BoxSearchFirstPoint);

// The two iris template measurements of the accurate search alone, started
// at the region's centre with the default eye opening: the size search on
// the region scaled to a 30-pixel iris, then the refinement at frame scale.
void BM_TemplateMeasurement(benchmark::State& state) {
    runOverEyes(state, [&](Serializer& store, const Eye& eye) {
        IrisData iris{};
        iris.isLeftEye = eye.left;
        iris.opening.opening = eye.diameter * 0.5f;
        iris.irisDiameter = static_cast<float>(eye.diameter);
        iris.irisCentre = KVPoint_<float>(eye.region.x + eye.region.width / 2.0f, eye.region.y + eye.region.height / 2.0f);
        const int d = eye.diameter;
        if (calcTemplateForIris(&store, KVSize_<int>(d / 2, static_cast<int>(0.3 * d)), iris, d,
                                kviris::kDetectionDiameterVariance, true, true) &&
            d / 30 != 0)
            calcTemplateForIris(&store, KVSize_<int>(d / 30, d / 30), iris, static_cast<int>(iris.irisDiameter), 0.0f,
                                false, false);
        benchmark::DoNotOptimize(iris.irisCentre);
    });
}
BENCHMARK(BM_TemplateMeasurement);

}  // namespace

BENCHMARK_MAIN();
