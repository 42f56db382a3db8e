// The shared-memory channel on its own, beside its baselines in one run,
// each case pinned to two CPUs (both processes may run on either) and to one
// (both share it): first argument, the CPU count.
//
//   small  raw 64-byte ping-pong on a Unix stream socket pair between two
//          processes; raw ping-pongs on a shared page, waking by futex only
//          and by spinning only; a 64-byte frame each way on the channel with
//          the adaptive spin (second argument: the budget in us; 0 = futex
//          and doorbell only).
//   large  raw 1 MiB on a stream socket pair, 1 byte back; a memcpy of 1 MiB;
//          1 MiB on the channel through the pool, 1 byte back (arguments:
//          CPUs, size, whether non-temporal stores are used), which also
//          tells where non-temporal stores start to pay.
//
// The channel cases run the serving side as the transport's loopers do:
// spin on the announcements within the budget, then say so in the shared
// words and sleep on a doorbell (an eventfd) that the caller rings only then.
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tests/transport/HostileChannelPeer.h"
#include "AllocationCounter.h"
#include "ChannelCalls.h"
#include "EchoServer.h"
#include "LockCounter.h"
#include "UsageCounters.h"
#include "transport/Runtime.h"
#include "transport/channel/SharedChannel.h"
#include "transport/channel/SpinWait.h"
#include "transport/socket/SocketConnection.h"

namespace {

// The server children report their allocation counts (EchoServer.h).
[[maybe_unused]] const bool kServerCountsAllocations = (qbd_bench::gAllocationCount = qbd_bench::processAllocations, true);

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using qbd_bench::CallPath;
using qbd_bench::Child;
using qbd_bench::kLarge;
using qbd_bench::kSmall;
using qbd_bench::Latencies;
using qbd_bench::Pinning;
using qbd_bench::readFull;
using qbd_bench::Server;
using qbd_bench::UsageCounters;
using qbd_bench::writeFull;
using namespace android::hardware::transport::internal;

// ---- raw baselines ----------------------------------------------------------

void BM_RawStream64(benchmark::State& state) {
    PIN_OR_SKIP(state);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
    Child child([&] {
        ::close(sv[0]);
        char buf[kSmall];
        while (readFull(sv[1], buf, sizeof(buf)) && writeFull(sv[1], buf, sizeof(buf))) {
        }
    });
    ::close(sv[1]);
    char buf[kSmall] = {};
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        if (!writeFull(sv[0], buf, sizeof(buf)) || !readFull(sv[0], buf, sizeof(buf))) {
            return state.SkipWithError("ping-pong failed");
        }
    }
    usage.end(state);
    ::close(sv[0]);
}
BENCHMARK(BM_RawStream64)->Arg(2)->Arg(1)->UseRealTime();

// Two words on a shared page: the caller bumps ping, the child copies it to
// pong.
struct PingPage {
    std::atomic<uint32_t> ping{0};
    std::atomic<uint32_t> pong{0};
};

PingPage* mapPingPage() {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) PingPage;
}

// Waits for *word to leave old: spinning only, or sleeping on the futex only.
void rawWait(std::atomic<uint32_t>* word, uint32_t old, bool spin) {
    for (uint32_t n = 0; word->load(std::memory_order_acquire) == old; ++n) {
        if (!spin) {
            futexWait(word, old, std::chrono::nanoseconds(-1));
        } else if ((n & 63) == 63) {
            ::sched_yield();  // so that a shared CPU still lets the peer run
        } else {
            cpuRelax();
        }
    }
}

void rawShmPingPong(benchmark::State& state, bool spin) {
    PIN_OR_SKIP(state);
    PingPage* page = mapPingPage();
    if (page == nullptr) return state.SkipWithError("mmap");
    Child child([&] {
        for (uint32_t seen = 0;;) {
            rawWait(&page->ping, seen, spin);
            seen = page->ping.load(std::memory_order_acquire);
            page->pong.store(seen, std::memory_order_release);
            if (!spin) futexWake(&page->pong, 1);
        }
    });
    UsageCounters usage(child.pid());
    usage.begin();
    uint32_t n = 0;
    for (auto _ : state) {
        page->ping.store(++n, std::memory_order_release);
        if (!spin) futexWake(&page->ping, 1);
        rawWait(&page->pong, n - 1, spin);
    }
    usage.end(state);
    ::munmap(page, 4096);
}

void BM_RawShmFutex(benchmark::State& state) { rawShmPingPong(state, false); }
BENCHMARK(BM_RawShmFutex)->Arg(2)->Arg(1)->UseRealTime();

void BM_RawShmSpin(benchmark::State& state) { rawShmPingPong(state, true); }
BENCHMARK(BM_RawShmSpin)->Arg(2)->Arg(1)->UseRealTime();

void BM_RawStream1MiB(benchmark::State& state) {
    PIN_OR_SKIP(state);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
    Child child([&] {
        ::close(sv[0]);
        void* buf = nullptr;
        if (::posix_memalign(&buf, 4096, kLarge) != 0) return;
        while (readFull(sv[1], buf, kLarge) && writeFull(sv[1], buf, 1)) {
        }
    });
    ::close(sv[1]);
    std::vector<uint8_t> data(kLarge, 0x42);
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        uint8_t ack;
        if (!writeFull(sv[0], data.data(), kLarge) || !readFull(sv[0], &ack, 1)) {
            return state.SkipWithError("transfer failed");
        }
    }
    usage.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLarge);
    ::close(sv[0]);
}
BENCHMARK(BM_RawStream1MiB)->Arg(2)->Arg(1)->UseRealTime();

void BM_Memcpy1MiB(benchmark::State& state) {
    std::vector<uint8_t> from(kLarge, 0x42), to(kLarge);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kLarge);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLarge);
}
BENCHMARK(BM_Memcpy1MiB)->UseRealTime();

// ---- the channel ------------------------------------------------------------

struct ChannelPair {
    std::unique_ptr<SharedChannel> channel;
    int memfd = -1;
    int doorbell = -1;  // the serving side's
    ~ChannelPair() {
        if (memfd >= 0) ::close(memfd);
        if (doorbell >= 0) ::close(doorbell);
    }
    bool make() {
        status_t err;
        channel = SharedChannel::create(&memfd, &err);
        doorbell = ::eventfd(0, EFD_CLOEXEC);
        return channel && doorbell >= 0;
    }
};

// The serving side: answers each frame with replyBytes bytes, spinning on
// the announcements within the budget before it sleeps on the doorbell.
void serveChannel(int memfd, int doorbell, uint32_t spinUs, size_t replyBytes) {
    status_t err;
    auto ch = SharedChannel::attach(memfd, &err);
    if (!ch) return;
    AdaptiveSpin spin(spinUs);
    std::vector<uint8_t> reply(replyBytes, 0x24);
    ch->setWatched(true);
    for (;;) {
        uint32_t bits = ch->takeAnnounced();
        if (bits == 0) {
            if (spin.spin([&] { return ch->anyAnnounced(); })) continue;
            ch->setWatched(false);
            if (!ch->anyAnnounced()) {
                uint64_t v;
                if (::read(doorbell, &v, sizeof(v)) != sizeof(v)) return;
            }
            ch->setWatched(true);
            continue;
        }
        for (; bits != 0; bits &= bits - 1) {
            const size_t lane = SharedChannel::peerLane(ch->peerSide(), __builtin_ctz(bits));
            ChannelMessage m;
            if (ch->take(lane, &m) != OK) continue;
            FrameHeader h = m.hdr;
            h.type = kReply;
            h.payloadSize = static_cast<uint32_t>(reply.size());
            iovec piece{reply.data(), reply.size()};
            if (ch->post(lane, h, nullptr, &piece, 1) != OK) return;
        }
    }
}

// One frame of size bytes out and the answer back per iteration.
void channelRoundTrips(benchmark::State& state, uint32_t spinUs, size_t size, size_t replyBytes) {
    ChannelPair pair;
    if (!pair.make()) return state.SkipWithError("channel");
    Child child([&] { serveChannel(pair.memfd, pair.doorbell, spinUs, replyBytes); });
    SharedChannel& ch = *pair.channel;
    const int lane = ch.acquireLane();
    std::vector<uint8_t> data(size, 0x42);
    FrameHeader h{};
    h.magic = kFrameMagic;
    h.type = kTransaction;
    h.payloadSize = static_cast<uint32_t>(size);
    iovec piece{data.data(), data.size()};
    AdaptiveSpin spin(spinUs);
    ChannelMessage reply;
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        ++h.id;
        if (ch.post(lane, h, nullptr, &piece, 1) != OK) return state.SkipWithError("post");
        if (ch.announce(lane)) {
            const uint64_t one = 1;
            if (::write(pair.doorbell, &one, sizeof(one)) != sizeof(one)) return state.SkipWithError("doorbell");
        }
        status_t err;
        do {
            err = ch.await(lane, spin);
            if (err == OK) err = ch.take(lane, &reply);
        } while (err == android::WOULD_BLOCK);
        if (err != OK || reply.hdr.id != h.id) return state.SkipWithError("reply");
    }
    usage.end(state);
    if (size >= 4096) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ChannelSmall(benchmark::State& state) {
    PIN_OR_SKIP(state);
    channelRoundTrips(state, static_cast<uint32_t>(state.range(1)), kSmall, kSmall);
}
BENCHMARK(BM_ChannelSmall)->ArgsProduct({{2, 1}, {20, 0}})->UseRealTime();

void BM_ChannelBulk(benchmark::State& state) {
    PIN_OR_SKIP(state);
    const size_t saved = nonTemporalThreshold();
    setNonTemporalThreshold(state.range(2) ? 0 : ~size_t(0));
    channelRoundTrips(state, spinBudgetUs(), static_cast<size_t>(state.range(1)), 1);
    setNonTemporalThreshold(saved);
}
BENCHMARK(BM_ChannelBulk)
    ->ArgsProduct({{2}, {16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20}, {0, 1}})
    ->Args({1, 1 << 20, 0})
    ->Args({1, 1 << 20, 1})
    ->UseRealTime();

// ---- calls through the transport -------------------------------------------

// The time each side spends spinning for its peer, from the runtime's spin
// account: words in a page made before main and shared with every server
// child, which adds to the second one. A spinning waiter's spin is user CPU,
// so the user CPU that is work is the rest: work_us_* = ucpu_us_* - spin_us_*.
class SpinTime {
public:
    SpinTime() : mStart{now(0), now(1)} {}
    // After usage.end(state), which set the ucpu counters.
    void report(benchmark::State& state) const {
        const auto perCall = benchmark::Counter::kAvgIterations;
        const char* const names[2][3] = {{"spin_us_self", "work_us_self", "ucpu_us_self"},
                                         {"spin_us_child", "work_us_child", "ucpu_us_child"}};
        for (int side = 0; side < 2; ++side) {
            const double spinUs = (now(side) - mStart[side]) / 1e3;
            state.counters[names[side][0]] = benchmark::Counter(spinUs, perCall);
            const auto user = state.counters.find(names[side][2]);
            if (user != state.counters.end())
                state.counters[names[side][1]] = benchmark::Counter(user->second.value - spinUs, perCall);
        }
    }

    static void setUp() {
        void* p = ::mmap(nullptr, 2 * sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        sWords = static_cast<std::atomic<uint64_t>*>(p);
        for (int side = 0; side < 2; ++side) new (&sWords[side]) std::atomic<uint64_t>(0);
        setSpinAccount(&sWords[0]);
        ::pthread_atfork(nullptr, nullptr, [] { setSpinAccount(&sWords[1]); });
    }

private:
    static uint64_t now(int side) { return sWords ? sWords[side].load(std::memory_order_relaxed) : 0; }
    static inline std::atomic<uint64_t>* sWords = nullptr;
    const uint64_t mStart[2];
};
const bool gSpinTimeSetUp = (SpinTime::setUp(), true);

// A call with an int each way.
void BM_CallSmall(benchmark::State& state) {
    PIN_OR_SKIP(state);
    CallPath path(state.range(1));
    Server server(state.range(1) != 2);
    if (!server.remote || server.onChannel != (state.range(1) != 2)) return state.SkipWithError("no server");
    int32_t v = 0;
    auto call = [&] {
        Parcel data, reply;
        data.writeInt32(v);
        return server.remote->transact(1, data, &reply) == OK && reply.readInt32(&v) == OK;
    };
    // One call first: the lane, the server's thread and both sides' receive
    // blocks are in place before counting starts.
    if (!call()) return state.SkipWithError("call failed");
    Latencies latencies;
    UsageCounters usage(server.pid, qbd_bench::servedAllocations());
    using qbd_bench::LockCounts;
    const LockCounts::Snapshot callerLocks = LockCounts::snapshot(LockCounts::kThisProcess);
    const LockCounts::Snapshot serverLocks = LockCounts::snapshot(LockCounts::kChildren);
    usage.begin();
    const SpinTime spinTime;
    for (auto _ : state) {
        latencies.start();
        if (!call()) return state.SkipWithError("call failed");
        latencies.stop();
    }
    usage.end(state);
    spinTime.report(state);
    // The mutex each side took most often during the run, per call.
    uintptr_t callerMutex = 0, serverMutex = 0;
    const double calls = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const double callerMost =
        LockCounts::mostTaken(callerLocks, LockCounts::snapshot(LockCounts::kThisProcess), &callerMutex) / calls;
    const double serverMost =
        LockCounts::mostTaken(serverLocks, LockCounts::snapshot(LockCounts::kChildren), &serverMutex) / calls;
    state.counters["lock_max"] = callerMost;
    state.counters["lock_max_child"] = serverMost;
    latencies.report(state);
    // The goal on the channel: no allocation per small call on either side.
    // Checked on the long runs only: a thread that serves for the first time
    // fills its cache of receive blocks once, which a run of a few calls
    // cannot tell from an allocation per call.
    constexpr double kAllowedPerCall = 0.01;
    constexpr int64_t kCheckedFrom = 10000;
    if (state.range(1) != 2 && state.iterations() >= kCheckedFrom &&
        (usage.allocationsPerCall() > kAllowedPerCall ||
                                usage.childAllocationsPerCall() > kAllowedPerCall)) {
        const std::string what = "small call on the channel allocates: caller " +
                                 std::to_string(usage.allocationsPerCall()) + ", server " +
                                 std::to_string(usage.childAllocationsPerCall()) + " per call";
        state.SkipWithError(what.c_str());
        return;
    }
    // And no lock taken twice per call on either side (a timer of the
    // runtime may take one now and then: below the bar).
    constexpr double kAllowedLockTakings = 1.01;
    if (state.range(1) != 2 && state.iterations() >= kCheckedFrom &&
        (callerMost > kAllowedLockTakings || serverMost > kAllowedLockTakings)) {
        char what[160];
        std::snprintf(what, sizeof(what),
                      "small call on the channel takes a lock more than once: caller %.2f (mutex %#zx), "
                      "server %.2f (mutex %#zx) per call",
                      callerMost, static_cast<size_t>(callerMutex), serverMost, static_cast<size_t>(serverMutex));
        state.SkipWithError(what);
    }
}
BENCHMARK(BM_CallSmall)->ArgsProduct({{2, 1}, {0, 1, 2}})->UseRealTime();

// Small calls on the channel (default spin) while idle wakers (second
// argument: how many) start with the run: half ring their channel's
// doorbell in a loop, half forge announcements in its memory and ring
// whenever the service's sleeping word asks. Each is cut off as soon as it
// has spent its credit of empty wake-ups (cut_off: how many were, the last
// after cut_off_ms), so the calls' pace and p99 are to match the quiet case
// (0). All share the CPUs of the first argument.
void BM_CallSmallAmidIdleWakers(benchmark::State& state) {
    PIN_OR_SKIP(state);
    CallPath path(0);
    Server server(true);
    if (!server.remote || !server.onChannel) return state.SkipWithError("no server");
    int32_t v = 0;
    auto call = [&] {
        Parcel data, reply;
        data.writeInt32(v);
        return server.remote->transact(1, data, &reply) == OK && reply.readInt32(&v) == OK;
    };
    if (!call()) return state.SkipWithError("call failed");
    const size_t count = static_cast<size_t>(state.range(1));
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return state.SkipWithError("no shared page");
    auto* tookUs = new (page) std::atomic<int64_t>[count > 0 ? count : 1]{};
    std::vector<pid_t> wakers;
    for (size_t i = 0; i < count; ++i) {
        const auto offer = i % 2 == 0 ? peer_test::Offer::kRingsIdly : peer_test::Offer::kForgesAnnouncements;
        wakers.push_back(qbd_bench::forkChild(
            [&, offer, i] { ::_exit(peer_test::hostilePeer(server.path, offer, "", &tookUs[i])); }));
    }
    Latencies latencies;
    for (auto _ : state) {
        latencies.start();
        if (!call()) return state.SkipWithError("call failed");
        latencies.stop();
    }
    int cutOff = 0;
    int64_t lastUs = 0;
    for (size_t i = 0; i < wakers.size(); ++i) {
        int status = 0;
        if (::waitpid(wakers[i], &status, 0) == wakers[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++cutOff;
        lastUs = std::max<int64_t>(lastUs, tookUs[i].load());
    }
    ::munmap(page, 4096);
    state.counters["cut_off"] = cutOff;
    state.counters["cut_off_ms"] = lastUs / 1e3;
    latencies.report(state);
    if (cutOff != static_cast<int>(count)) state.SkipWithError("an idle waker was not cut off");
}
BENCHMARK(BM_CallSmallAmidIdleWakers)->ArgsProduct({{4, 2}, {0, 4}})->UseRealTime();

// A call carrying a 1 MiB buffer, answered by an int.
void BM_Call1MiB(benchmark::State& state) {
    PIN_OR_SKIP(state);
    CallPath path(state.range(1));
    Server server(state.range(1) != 2);
    if (!server.remote || server.onChannel != (state.range(1) != 2)) return state.SkipWithError("no server");
    std::vector<uint8_t> payload(kLarge, 7);
    UsageCounters usage(server.pid);
    usage.begin();
    for (auto _ : state) {
        Parcel data, reply;
        size_t handle;
        int32_t last = 0;
        data.writeBuffer(payload.data(), payload.size(), &handle);
        if (server.remote->transact(2, data, &reply) != OK || reply.readInt32(&last) != OK || last != 7)
            return state.SkipWithError("call failed");
    }
    usage.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLarge);
}
BENCHMARK(BM_Call1MiB)->ArgsProduct({{2, 1}, {0, 1, 2}})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
