// The capture controller's frame hand-off at 1280 x 720 with the core in the
// stopped state (the frame is stored and counted, nothing analysed), so the
// figures are the hand-off's own cost plus the core's fixed per-frame work:
// a pushed packed 4:2:0 frame (handed over as it lies), a camera 4:2:0 frame
// with padded rows (copied row by row) and a camera BGRA frame (turned grey).
#include "Reciever.h"
#include "platform/FakeFrameSource.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int kW = 1280;
constexpr int kH = 720;

struct Bench {
    std::shared_ptr<kvelta::platform::EventLoop> loop = std::make_shared<kvelta::platform::EventLoop>();
    kvelta::platform::FakeFrameSource* source = nullptr;
    std::unique_ptr<Reciever> reciever;
    Bench() {
        auto fake = std::make_unique<kvelta::platform::FakeFrameSource>();
        source = fake.get();
        RecieverOptions o;
        o.loop = loop;
        o.source = std::move(fake);
        reciever = std::make_unique<Reciever>(std::move(o));
    }
};

void BM_PushedPackedNv12(benchmark::State& state) {
    Bench b;
    std::vector<uint8_t> frame(kW * kH * 3 / 2, 100);
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.reciever->processFrame(frame.data(), kW, kH));
        b.loop->clear();
    }
}
BENCHMARK(BM_PushedPackedNv12)->Unit(benchmark::kMicrosecond);

void BM_CameraPaddedNv12(benchmark::State& state) {
    Bench b;
    const int stride = kW + 64;
    std::vector<uint8_t> luma(static_cast<std::size_t>(stride) * kH, 100), chroma(static_cast<std::size_t>(stride) * kH / 2, 128);
    kvelta::platform::FrameView v;
    v.width = kW;
    v.height = kH;
    v.plane[0] = luma.data();
    v.plane[1] = chroma.data();
    v.stride[0] = v.stride[1] = stride;
    for (auto _ : state) {
        b.source->deliver(v);
        b.loop->clear();
    }
}
BENCHMARK(BM_CameraPaddedNv12)->Unit(benchmark::kMicrosecond);

void BM_CameraBgra(benchmark::State& state) {
    Bench b;
    std::vector<uint8_t> frame(static_cast<std::size_t>(kW) * kH * 4, 90);
    const kvelta::platform::FrameView v = kvelta::platform::bgraView(frame.data(), kW, kH);
    for (auto _ : state) {
        b.source->deliver(v);
        b.loop->clear();
    }
}
BENCHMARK(BM_CameraBgra)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
