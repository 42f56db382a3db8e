// Parcel cost on the call path: write a request, deliver it as the far side
// would get it, read it back. The small case is a typical request (interface
// token, an int32, a vector of four int32); the large one a 1 MiB byte
// vector. Each reports bytes/s of wire image and heap allocations per round
// trip (counted by replacing the global allocator in this program).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "hwrt/Parcel.h"

#include "AllocationCounter.h"

namespace {

using android::OK;
using android::hardware::hidl_vec;
using android::hardware::Parcel;

constexpr char kDescriptor[] = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";

// One request: written, delivered, read in place. Returns the image size.
template <typename T>
size_t roundTrip(const hidl_vec<T>& values, benchmark::State& state) {
    Parcel request;
    size_t handle;
    if (request.writeInterfaceToken(kDescriptor) != OK || request.writeInt32(7) != OK ||
        request.writeBuffer(&values, sizeof(values), &handle) != OK ||
        writeEmbeddedToParcel(values, &request, handle, 0, nullptr) != OK) {
        state.SkipWithError("write failed");
        return 0;
    }
    Parcel delivered;
    if (request.deliverTo(&delivered) != OK) {
        state.SkipWithError("delivery failed");
        return 0;
    }
    int32_t type;
    const void* record;
    if (!delivered.enforceInterface(kDescriptor) || delivered.readInt32(&type) != OK ||
        delivered.readBuffer(sizeof(hidl_vec<T>), &handle, &record) != OK ||
        readEmbeddedFromParcel(*static_cast<const hidl_vec<T>*>(record), delivered, handle, 0, nullptr) != OK) {
        state.SkipWithError("read failed");
        return 0;
    }
    const auto* got = static_cast<const hidl_vec<T>*>(record);
    benchmark::DoNotOptimize(got->data());
    return sizeof(kDescriptor) + 4 + sizeof(hidl_vec<T>) + values.size() * sizeof(T);
}

template <typename T>
void runRoundTrips(benchmark::State& state, const hidl_vec<T>& values) {
    size_t bytes = 0;
    const size_t before = qbd_bench::processAllocations();
    for (auto _ : state) bytes += roundTrip(values, state);
    const size_t allocations = qbd_bench::processAllocations() - before;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_SmallRequestWriteDeliverRead(benchmark::State& state) {
    const hidl_vec<int32_t> values{1, 2, 3, 4};
    runRoundTrips(state, values);
}
BENCHMARK(BM_SmallRequestWriteDeliverRead);

void BM_LargeByteVectorWriteDeliverRead(benchmark::State& state) {
    hidl_vec<uint8_t> values;
    values.resize(size_t(state.range(0)));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i);
    runRoundTrips(state, values);
}
BENCHMARK(BM_LargeByteVectorWriteDeliverRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

// What the transport does per send: the iovec list over a written parcel,
// into a caller's array and into the parcel's own vector form.
void BM_SmallRequestWireImage(benchmark::State& state) {
    const hidl_vec<int32_t> values{1, 2, 3, 4};
    Parcel request;
    size_t handle;
    request.writeInterfaceToken(kDescriptor);
    request.writeInt32(7);
    request.writeBuffer(&values, sizeof(values), &handle);
    writeEmbeddedToParcel(values, &request, handle, 0, nullptr);
    const bool intoArray = state.range(0) != 0;
    const size_t before = qbd_bench::processAllocations();
    for (auto _ : state) {
        if (intoArray) {
            iovec iov[16];
            size_t count = 0, total = 0;
            if (request.wireImage(iov, 16, &count, &total) != OK) state.SkipWithError("wire image failed");
            benchmark::DoNotOptimize(total);
        } else {
            Parcel::WireImage image;
            if (request.wireImage(&image) != OK) state.SkipWithError("wire image failed");
            benchmark::DoNotOptimize(image.total);
        }
    }
    state.counters["allocs/call"] = benchmark::Counter(
        static_cast<double>(qbd_bench::processAllocations() - before) /
        static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SmallRequestWireImage)->ArgName("callerArray")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
