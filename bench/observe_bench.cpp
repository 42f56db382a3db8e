// What observing costs a call, next to an empty loop:
//   - the off path: the two relaxed loads a served call makes when no fault
//     switch is set and no monitor is attached;
//   - the wait-graph frame every sent and served call keeps (push and pop);
//   - a ServedCall with everything off, on a real request image (the hooks'
//     whole cost per served call);
//   - the same with one monitor attached (the record built, copied and
//     queued; a thread drains the monitor's socket).
// For scale: a small call between two processes takes about 26-31 us
// (docs/transport.md).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "hwrt/Parcel.h"
#include "observe/CallMonitor.h"
#include "observe/FaultSwitches.h"
#include "observe/WaitGraph.h"
#include "transport/ObserveHooks.h"
#include "transport/connection/Connection.h"

namespace {

namespace observe = android::hardware::observe;
using android::hardware::Parcel;
using android::hardware::transport::internal::FrameHeader;

const char kDescriptor[] = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";

// The image of a small request: token, an int, a vector of three ints.
std::vector<uint8_t> smallRequest() {
    static const std::vector<int32_t> values{1, 2, 3};
    Parcel p;
    p.writeInterfaceToken(kDescriptor);
    p.writeInt32(7);
    size_t handle = 0, child = 0;
    struct {
        const void* data;
        uint32_t size;
        uint32_t owns;
    } record{values.data(), 3, 0};
    p.writeBuffer(&record, sizeof(record), &handle);
    p.writeEmbeddedBuffer(values.data(), values.size() * sizeof(int32_t), &child, handle, 0);
    Parcel::WireImage image;
    p.wireImage(&image);
    std::vector<uint8_t> bytes;
    for (const iovec& v : image.iov)
        bytes.insert(bytes.end(), static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
    return bytes;
}

void BM_EmptyLoop(benchmark::State& state) {
    int x = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++x);
}
BENCHMARK(BM_EmptyLoop);

void BM_OffPathLoads(benchmark::State& state) {
    for (auto _ : state) {
        bool on = observe::FaultSwitches::active() || observe::CallMonitor::anyone();
        benchmark::DoNotOptimize(on);
    }
}
BENCHMARK(BM_OffPathLoads);

void BM_WaitFramePushPop(benchmark::State& state) {
    for (auto _ : state) {
        observe::WaitGraph::push(observe::WaitGraph::kWaiting, 1234, 2, 0x1234, kDescriptor);
        observe::WaitGraph::pop();
    }
}
BENCHMARK(BM_WaitFramePushPop);

void servedCalls(benchmark::State& state) {
    const std::vector<uint8_t> image = smallRequest();
    FrameHeader h{};
    h.code = 2;
    h.aux = 0x1234;
    h.payloadSize = static_cast<uint32_t>(image.size());
    for (auto _ : state) {
        observe::ServedCall call(h, image.data(), 1234, 1000);
        benchmark::DoNotOptimize(&call);
    }
}

void BM_ServedCallAllOff(benchmark::State& state) { servedCalls(state); }
BENCHMARK(BM_ServedCallAllOff);

void BM_ServedCallMonitored(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread drain([&] {
        char buf[65536];
        while (::read(sv[1], buf, sizeof(buf)) > 0) {
        }
    });
    observe::CallMonitor::attach(sv[0], "ok 1\n");
    servedCalls(state);
    ::shutdown(sv[1], SHUT_RDWR);
    drain.join();
    ::close(sv[1]);
}
// Few enough calls that the monitor is never cut off (its 4 MiB queue would
// be, by a loop that only makes records).
BENCHMARK(BM_ServedCallMonitored)->Iterations(10000);

}  // namespace

BENCHMARK_MAIN();
