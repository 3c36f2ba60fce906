// The analytics client's reading of an address-echo reply: pages as large as
// the reply cap (16 KiB by default), the ordinary one and pages made to slow
// a tag-by-tag scan down (many tags, many copies of one tag, many empty
// words). The reading runs on the client's worker thread once per lookup.
#include "KveltaAnalytics.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string kTail = " Current IP Address: 192.0.2.7";

// `unit` repeated up to the cap, then the address.
std::string filled(const std::string& unit) {
    const std::size_t cap = AnalyticsSettings{}.maxReplyBytes;
    std::string page;
    while (page.size() + unit.size() + kTail.size() <= cap) page += unit;
    return page + kTail;
}

std::string distinctTags() {
    const std::size_t cap = AnalyticsSettings{}.maxReplyBytes;
    std::string page;
    for (int i = 0; page.size() + kTail.size() + 16 <= cap; ++i) page += "<t" + std::to_string(i) + "> ";
    return page + kTail;
}

void parse(benchmark::State& state, const std::string& page) {
    for (auto _ : state) benchmark::DoNotOptimize(analytics::parseEchoedAddress(page));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}

void BM_EchoPage(benchmark::State& state) {
    parse(state, "<html><head><title>Current IP Check</title></head><body>Current IP Address: 198.51.100.23"
                 "</body></html>\r\n");
}
BENCHMARK(BM_EchoPage);

void BM_EchoEmptyTags(benchmark::State& state) { parse(state, filled("<>")); }
BENCHMARK(BM_EchoEmptyTags)->Unit(benchmark::kMicrosecond);

void BM_EchoOneTagManyCopies(benchmark::State& state) { parse(state, filled("<a> ")); }
BENCHMARK(BM_EchoOneTagManyCopies)->Unit(benchmark::kMicrosecond);

void BM_EchoDistinctTags(benchmark::State& state) { parse(state, distinctTags()); }
BENCHMARK(BM_EchoDistinctTags)->Unit(benchmark::kMicrosecond);

void BM_EchoEmptyWords(benchmark::State& state) { parse(state, filled(" ")); }
BENCHMARK(BM_EchoEmptyWords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
