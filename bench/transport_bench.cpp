// The transport's cost next to its baselines, all in one run:
//   - a raw 64-byte ping-pong on a Unix SOCK_STREAM socket pair (the kind
//     the transport uses) between two processes, next to a small transaction
//     round trip (an int each way) through BpHwBinder/BHwBinder between two
//     processes;
//   - a raw 1 MiB transfer on the same kind of socket acknowledged by one
//     byte, next to a transaction carrying a 1 MiB buffer answered by an int;
//   - a call over the in-process loopback and on a local object.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <string>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Loopback.h"
#include "hwrt/Parcel.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"

// Allocations made by this process are reported per call.
#include "AllocationCounter.h"
#include "EchoServer.h"

namespace {

// The caller's allocations per iteration of the loop that ran since start.
void reportAllocations(benchmark::State& state, uint64_t start) {
    // Only this process's allocations enter the count, so those of a forked peer are left out.
    // With 3000 allocations over 1000 iterations it reports 3; if no iteration ran, the divisor
    // becomes 1 rather than zero.
    state.counters["allocs/call"] = benchmark::Counter(
        static_cast<double>(qbd_bench::processAllocations() - start) /
        static_cast<double>(state.iterations() ? state.iterations() : 1));
}

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;
namespace transport = android::hardware::transport;

using qbd_bench::EchoObject;
using qbd_bench::kLarge;
using qbd_bench::kSmall;
using qbd_bench::readFull;
using qbd_bench::startServer;
using qbd_bench::forkChild;
using qbd_bench::stopChild;

// Sends target an int and reads it back (code 1, as EchoObject answers)
// in the timed loop, and reports the caller's allocations per call.
void runEchoCalls(benchmark::State& state, const sp<IBinder>& target, const char* failure) {
    int32_t v = 0;
    const uint64_t start = qbd_bench::processAllocations();
    for (auto _ : state) {
        Parcel data, reply;
        data.writeInt32(v);
        if (target->transact(1, data, &reply) != OK || reply.readInt32(&v) != OK) return state.SkipWithError(failure);
    }
    reportAllocations(state, start);
}

// The library may call a benchmark function several times while it settles the iteration count, so
// each call sets up its own socket pair and child, outside the timed loop.
void BM_RawPingPong64(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return state.SkipWithError("socketpair");
    // The child drops its copy of the parent's end first: while it held one, its own read could
    // never see end of file.
    const pid_t pid = forkChild([&] {
        ::close(sv[0]);
        char buf[kSmall];
        for (;;) {
            // A failed write returns -1, which converts to a huge unsigned value in this
            // comparison, so it ends the child just as a short write does.
            if (!readFull(sv[1], buf, sizeof(buf)) || ::write(sv[1], buf, sizeof(buf)) != sizeof(buf)) return;
        }
    });
    ::close(sv[1]);
    char buf[kSmall] = {};
    for (auto _ : state) {
        // One iteration is a whole round trip: the echo must be back in full before the next
        // message goes out.
        if (::write(sv[0], buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf)) || !readFull(sv[0], buf, sizeof(buf)))
            return state.SkipWithError("ping-pong failed");
    }
    ::close(sv[0]);
    stopChild(pid);
}
// Wall time is what counts here, since CPU time of this thread would miss the time spent waiting
// for the other process.
BENCHMARK(BM_RawPingPong64)->UseRealTime();

void BM_TransactionRoundTrip(benchmark::State& state) {
    pid_t pid = -1;
    sp<IBinder> remote = startServer(&pid);
    if (!remote) return state.SkipWithError("no server");
    runEchoCalls(state, remote, "transaction failed");
    remote.clear();
    stopChild(pid);
}
BENCHMARK(BM_TransactionRoundTrip)->UseRealTime();

void BM_RawTransfer1MiB(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return state.SkipWithError("socketpair");
    const pid_t pid = forkChild([&] {
        ::close(sv[0]);
        std::vector<uint8_t> in(kLarge);
        for (;;) {
            if (!readFull(sv[1], in.data(), kLarge)) return;
            // The acknowledgement goes out only after all kLarge bytes have arrived.
            if (::write(sv[1], &in[kLarge - 1], 1) != 1) return;
        }
    });
    ::close(sv[1]);
    std::vector<uint8_t> out(kLarge, 7);
    for (auto _ : state) {
        // A stream write may take only part of the buffer. If the first takes 200000 of 1048576
        // bytes, the next starts at offset 200000 with 848576 left.
        size_t at = 0;
        while (at < kLarge) {
            const ssize_t n = ::write(sv[0], out.data() + at, kLarge - at);
            if (n <= 0) return state.SkipWithError("write failed");
            at += static_cast<size_t>(n);
        }
        char ack;
        if (!readFull(sv[0], &ack, 1)) return state.SkipWithError("no ack");
    }
    // Payload bytes in one direction only; the one-byte answer is not counted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
    ::close(sv[0]);
    stopChild(pid);
}
BENCHMARK(BM_RawTransfer1MiB)->UseRealTime();

void BM_Transaction1MiB(benchmark::State& state) {
    pid_t pid = -1;
    sp<IBinder> remote = startServer(&pid);
    if (!remote) return state.SkipWithError("no server");
    std::vector<uint8_t> payload(kLarge, 7);
    const uint64_t start = qbd_bench::processAllocations();
    for (auto _ : state) {
        Parcel data, reply;
        size_t handle;
        int32_t last = 0;
        data.writeBuffer(payload.data(), payload.size(), &handle);
        // Every payload byte is 7, so any other answer counts as a failed call.
        if (remote->transact(2, data, &reply) != OK || reply.readInt32(&last) != OK || last != 7)
            return state.SkipWithError("transaction failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
    reportAllocations(state, start);
    remote.clear();
    stopChild(pid);
}
BENCHMARK(BM_Transaction1MiB)->UseRealTime();

void BM_LoopbackCall(benchmark::State& state) {
    auto link = android::hardware::loopback::Link::create();
    sp<IBinder> remote = link->remoteFor(new EchoObject);
    runEchoCalls(state, remote, "call failed");
}
BENCHMARK(BM_LoopbackCall)->UseRealTime();

void BM_LocalCall(benchmark::State& state) {
    sp<IBinder> local = new EchoObject;
    runEchoCalls(state, local, "call failed");
}
BENCHMARK(BM_LocalCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
