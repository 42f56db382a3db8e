// Cost of a trace site: the package's open and close steps (one section) with
// the HAL category off, beside an empty loop; then with the category on and
// no sink, and with a live JSON trace file (each event one write).
//
// `site` is the time of one site (an open or a close step): half a pair.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Tracing.h"
#include "hwrt/Trace.h"

namespace {

namespace trace = android::hardware::trace;
using vendor::ovanu::hardware::quenbright_display::V1_0::internal::traceBegin;
using vendor::ovanu::hardware::quenbright_display::V1_0::internal::traceEnd;

constexpr const char* kLabel = "HIDL::IIris::irisConfigureGet::client";

void perSite(benchmark::State& state) {
    state.counters["site"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// The loop and the label pointer alone: what every case below pays anyway.
void BM_EmptyLoop(benchmark::State& state) {
    const char* label = kLabel;
    for (auto _ : state) {
        benchmark::DoNotOptimize(label);
        benchmark::ClobberMemory();
    }
    perSite(state);
}
BENCHMARK(BM_EmptyLoop);

// One section's open and close sites with the given mask.
void runSitePair(benchmark::State& state, uint64_t tags) {
    const uint64_t saved = atrace_get_enabled_tags();
    trace::setEnabledTags(tags);
    const char* label = kLabel;
    for (auto _ : state) {
        benchmark::DoNotOptimize(label);
        traceBegin(label);
        traceEnd();
        benchmark::ClobberMemory();
    }
    trace::setEnabledTags(saved);
    perSite(state);
}

void BM_SitePairAllOff(benchmark::State& state) { runSitePair(state, 0); }
BENCHMARK(BM_SitePairAllOff);

// Another category on: the mask is not zero, the HAL bit is.
void BM_SitePairHalOff(benchmark::State& state) { runSitePair(state, ~ATRACE_TAG_HAL); }
BENCHMARK(BM_SitePairHalOff);

// The category on and nothing recording (no file, no kernel marker).
void BM_SitePairHalOnNoSink(benchmark::State& state) { runSitePair(state, ATRACE_TAG_HAL); }
BENCHMARK(BM_SitePairHalOnNoSink);

// The category on with a live trace file: two events written per pair.
void BM_SitePairHalOnFile(benchmark::State& state) {
    const std::string path = "/tmp/trace_bench-" + std::to_string(getpid()) + ".json";
    if (!trace::openTraceFile(path)) {
        state.SkipWithError("cannot open a trace file in /tmp");
        return;
    }
    runSitePair(state, ATRACE_TAG_HAL);
    trace::closeTraceFile();
    ::unlink(path.c_str());
}
// Bounded: every iteration adds about 150 bytes to the file.
BENCHMARK(BM_SitePairHalOnFile)->Iterations(200000);

}  // namespace

int main(int argc, char** argv) {
    // The kernel's trace_marker is not what is measured here. The runtime
    // reads the setting when it is loaded: run again with it set.
    const char* marker = std::getenv("HWRT_TRACE_MARKER");
    if (marker == nullptr || std::string(marker) != "0") {
        setenv("HWRT_TRACE_MARKER", "0", 1);
        execv("/proc/self/exe", argv);
        return 127;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
