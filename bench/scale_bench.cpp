// Calls at every size and in every crowd, each case beside its baseline in
// one run (pin the whole program with taskset; see README.md):
//
//   sizes  from 64 B to the frame limit: a call carrying that many bytes on
//          the channel (default spin), on the socket alone, and on the
//          socket with every payload in a sealed memfd, beside a raw
//          stream transfer of the same size (1 byte back) and a memcpy of it;
//          page faults per call on each side.
//   crowd  N caller processes (1, 4, 16, 64), each calling in a loop, against
//          a service with 4 binder threads: calls/s, p50/p99/p99.9, and the
//          busiest caller's calls over the least busy one's.
//   threads  70 threads of one process on one connection, against the same
//          service: the same figures.
//   idle   the address space the service manager daemon (and, beside it, a
//          service reached with a channel) holds for each of 100 clients
//          that made one call and then stay idle.
//
// The crowd and thread cases measure over a window rather than a number of
// iterations: four times --benchmark_min_time (0.5 s by default: a 2 s
// window; CI's smoke run, 0.01 s: the 50 ms floor), or QBD_BENCH_WINDOW_MS.
// In that smoke run (min_time below 0.1 s) the idle cases take 10 clients.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ChannelCalls.h"
#include "EchoServer.h"
#include "hwrt/ServiceManager.h"
#include "transport/frames/SealedPayload.h"

namespace {

using android::OK;
using android::sp;
using android::hardware::IBinder;
using android::hardware::Parcel;
using qbd_bench::CallPath;
using qbd_bench::Child;
using qbd_bench::readFull;
using qbd_bench::Server;
using qbd_bench::writeFull;
using android::hardware::transport::internal::sealedPayloadThreshold;
using android::hardware::transport::internal::setSealedPayloadThreshold;
using Clock = std::chrono::steady_clock;

double gWindowSeconds = 2.0;
bool gSmoke = false;

// ---- page faults -------------------------------------------------------------

// Minor and major faults of a whole process so far (its threads, gone ones
// too), from /proc/<pid>/stat.
uint64_t faultsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt,
    // cminflt, majflt.
    char* p = &line[line.rfind(')') + 2];
    uint64_t field[10] = {};
    for (int i = 0; i < 10; ++i) {
        while (*p == ' ') ++p;
        field[i] = std::strtoull(p, &p, 10);
        if (i == 0) ++p;  // the state is a letter
    }
    return field[7] + field[9];
}

class FaultCounters {
public:
    explicit FaultCounters(pid_t child = -1) : mChild(child) {}
    void begin() {
        mSelf = faultsOf(::getpid());
        if (mChild > 0) mOther = faultsOf(mChild);
    }
    void end(benchmark::State& state) const {
        const auto perCall = benchmark::Counter::kAvgIterations;
        state.counters["faults_self"] = benchmark::Counter(static_cast<double>(faultsOf(::getpid()) - mSelf), perCall);
        if (mChild > 0)
            state.counters["faults_child"] =
                benchmark::Counter(static_cast<double>(faultsOf(mChild) - mOther), perCall);
    }

private:
    pid_t mChild;
    uint64_t mSelf = 0, mOther = 0;
};

// ---- the size sweep ----------------------------------------------------------

// A buffer of n bytes, every page touched.
std::unique_ptr<uint8_t[]> filled(size_t n, uint8_t value) {
    std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
    std::memset(b.get(), value, n);
    return b;
}

void rawStream(benchmark::State& state, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
    Child child([&] {
        ::close(sv[0]);
        void* buf = nullptr;
        if (::posix_memalign(&buf, 4096, size) != 0) return;
        std::memset(buf, 0, size);
        while (readFull(sv[1], buf, size) && writeFull(sv[1], buf, 1)) {
        }
    });
    ::close(sv[1]);
    auto data = filled(size, 0x42);
    FaultCounters faults(child.pid());
    faults.begin();
    for (auto _ : state) {
        uint8_t ack;
        if (!writeFull(sv[0], data.get(), size) || !readFull(sv[0], &ack, 1))
            return state.SkipWithError("transfer failed");
    }
    faults.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    ::close(sv[0]);
}

void memcpyOf(benchmark::State& state, size_t size) {
    auto from = filled(size, 0x42);
    auto to = filled(size, 0);
    FaultCounters faults;
    faults.begin();
    for (auto _ : state) {
        std::memcpy(to.get(), from.get(), size);
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
    }
    faults.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Every payload of a call travels sealed (in a memfd of its own) while it
// lives, in this process and the children it forks.
class AllSealed {
public:
    AllSealed() : mSaved(sealedPayloadThreshold()) { setSealedPayloadThreshold(1); }
    ~AllSealed() { setSealedPayloadThreshold(mSaved); }

private:
    const size_t mSaved;
};

// path: 0 the channel (default spin), 2 the socket alone (CallPath); 3 the
// socket alone with every payload sealed, whatever its size.
void callOf(benchmark::State& state, size_t size, int path) {
    CallPath callPath(path == 3 ? 2 : path);
    std::unique_ptr<AllSealed> sealed(path == 3 ? new AllSealed : nullptr);
    const bool channel = path == 0;
    Server server(channel);
    if (!server.remote || server.onChannel != channel) return state.SkipWithError("no server");
    auto payload = filled(size, 7);
    auto call = [&] {
        Parcel data, reply;
        size_t handle;
        int32_t last = 0;
        data.writeUint64(size);
        data.writeBuffer(payload.get(), size, &handle);
        return server.remote->transact(3, data, &reply) == OK && reply.readInt32(&last) == OK && last == 7;
    };
    if (!call()) return state.SkipWithError("call failed");
    FaultCounters faults(server.pid);
    faults.begin();
    for (auto _ : state) {
        if (!call()) return state.SkipWithError("call failed");
    }
    faults.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The sizes of the sweep: powers of the pool's block up to the part of the
// pool kept resident (8 MiB per side), the sizes either side of where the socket path's
// receive buffer doubled, either side of where payloads travel sealed
// (32 MiB), and the largest payload a frame takes (64 MiB less the call's
// own words).
const std::vector<size_t> kSizes = {64,
                                    64 << 10,
                                    1 << 20,
                                    2 << 20,
                                    (2 << 20) + (64 << 10),
                                    3 << 20,
                                    4 << 20,
                                    (8 << 20) - (64 << 10),
                                    8 << 20,
                                    16 << 20,
                                    24 << 20,
                                    32 << 20,
                                    48 << 20,
                                    (64 << 20) - (4 << 10)};

void registerSizes() {
    for (size_t size : kSizes) {
        const std::string s = std::to_string(size);
        benchmark::RegisterBenchmark(("BM_Size_RawStream/" + s).c_str(), [size](benchmark::State& st) {
            rawStream(st, size);
        })->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Size_Memcpy/" + s).c_str(), [size](benchmark::State& st) {
            memcpyOf(st, size);
        })->UseRealTime();
        for (int path : {0, 2, 3}) {
            benchmark::RegisterBenchmark(("BM_Size_Call/" + s + "/" + std::to_string(path)).c_str(),
                                         [size, path](benchmark::State& st) { callOf(st, size, path); })
                ->UseRealTime();
        }
    }
}

// ---- crowds ------------------------------------------------------------------

// Call times, in buckets 2 % apart (from 1 ns up to about 90 s).
struct Histogram {
    static constexpr size_t kBuckets = 1300;
    uint64_t calls = 0;
    uint32_t counts[kBuckets] = {};
    static size_t bucketOf(int64_t ns) {
        if (ns <= 1) return 0;
        return std::min(kBuckets - 1, static_cast<size_t>(std::log(static_cast<double>(ns)) / std::log(1.02)));
    }
    static double upperNs(size_t bucket) { return std::pow(1.02, static_cast<double>(bucket + 1)); }
    void add(int64_t ns) {
        ++calls;
        ++counts[bucketOf(ns)];
    }
};

// What the callers found, each its own histogram; the percentiles and the
// calls/s of them all, and the busiest caller over the least busy one.
void reportCallers(benchmark::State& state, const Histogram* callers, size_t n, double seconds) {
    Histogram all;
    uint64_t most = 0, least = UINT64_MAX;
    for (size_t i = 0; i < n; ++i) {
        all.calls += callers[i].calls;
        most = std::max(most, callers[i].calls);
        least = std::min(least, callers[i].calls);
        for (size_t b = 0; b < Histogram::kBuckets; ++b) all.counts[b] += callers[i].counts[b];
    }
    auto percentile = [&](double q) {
        const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(all.calls)));
        uint64_t seen = 0;
        for (size_t b = 0; b < Histogram::kBuckets; ++b) {
            seen += all.counts[b];
            if (seen >= rank && seen > 0) return Histogram::upperNs(b) / 1e3;
        }
        return 0.0;
    };
    state.counters["calls_s"] = static_cast<double>(all.calls) / seconds;
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["p999_us"] = percentile(0.999);
    state.counters["max_us"] = percentile(1.0);
    state.counters["busiest_least"] = least > 0 ? static_cast<double>(most) / static_cast<double>(least) : 0.0;
}

// Words shared by the parent and its caller processes (or threads).
struct Start {
    std::atomic<uint32_t> ready{0};
    std::atomic<uint32_t> failed{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
};

// Calls binder until told to stop, into *h; the calls after go only.
void callInLoop(const sp<IBinder>& binder, Start* start, Histogram* h) {
    int32_t v = 0;
    auto call = [&] {
        Parcel data, reply;
        data.writeInt32(v);
        return binder->transact(1, data, &reply) == OK && reply.readInt32(&v) == OK;
    };
    if (!call()) {
        start->failed.fetch_add(1);
        start->ready.fetch_add(1);
        return;
    }
    start->ready.fetch_add(1);
    while (!start->go.load(std::memory_order_acquire)) ::usleep(100);
    while (!start->stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        if (!call()) {
            start->failed.fetch_add(1);
            return;
        }
        h->add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
}

// Starts the callers, lets them call for the window, stops them: the
// window's length in seconds; 0 when they could not all start.
double runWindow(Start* start, uint32_t callers, const std::function<void()>& joinAll) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (start->ready.load() < callers && Clock::now() < deadline) ::usleep(1000);
    if (start->ready.load() < callers || start->failed.load() != 0) {
        start->stop.store(true);
        start->go.store(true, std::memory_order_release);
        joinAll();
        return 0;
    }
    const auto t0 = Clock::now();
    start->go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(gWindowSeconds));
    start->stop.store(true);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    joinAll();
    return start->failed.load() != 0 ? 0 : seconds;
}

template <typename T>
T* sharedArray(size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    T* a = static_cast<T*>(p);
    for (size_t i = 0; i < n; ++i) new (&a[i]) T;
    return a;
}

constexpr size_t kServiceThreads = 4;

// N caller processes against the 4-thread service (arguments: callers, path).
void BM_Crowd(benchmark::State& state) {
    const auto callers = static_cast<uint32_t>(state.range(0));
    const int path = static_cast<int>(state.range(1));
    CallPath callPath(path);
    Server server(path != 2, kServiceThreads);
    if (!server.remote || server.onChannel != (path != 2)) return state.SkipWithError("no server");
    Start* start = sharedArray<Start>(1);
    Histogram* hist = sharedArray<Histogram>(callers);
    if (start == nullptr || hist == nullptr) return state.SkipWithError("mmap");
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Child>> children;
        for (uint32_t i = 0; i < callers; ++i) {
            children.emplace_back(new Child([&, i] {
                sp<IBinder> binder = android::hardware::transport::getContextObject(server.path);
                if (binder == nullptr) {
                    start->failed.fetch_add(1);
                    start->ready.fetch_add(1);
                    return;
                }
                callInLoop(binder, start, &hist[i]);
            }));
        }
        seconds = runWindow(start, callers, [&] {
            for (auto& c : children) c->join();
        });
    }
    if (seconds == 0) return state.SkipWithError("a caller failed");
    reportCallers(state, hist, callers, seconds);
    ::munmap(hist, callers * sizeof(Histogram));
    ::munmap(start, sizeof(Start));
}
BENCHMARK(BM_Crowd)->ArgsProduct({{1, 4, 16, 64}, {0, 2}})->Iterations(1)->UseRealTime();

// 70 threads of this process on one connection to the 4-thread service
// (argument: path).
void BM_Threads(benchmark::State& state) {
    constexpr uint32_t kThreads = 70;
    const int path = static_cast<int>(state.range(0));
    CallPath callPath(path);
    Server server(path != 2, kServiceThreads);
    if (!server.remote || server.onChannel != (path != 2)) return state.SkipWithError("no server");
    Start start;
    std::vector<Histogram> hist(kThreads);
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { callInLoop(server.remote, &start, &hist[i]); });
        seconds = runWindow(&start, kThreads, [&] {
            for (auto& t : threads) t.join();
        });
    }
    if (seconds == 0) return state.SkipWithError("a caller failed");
    reportCallers(state, hist.data(), kThreads, seconds);
}
BENCHMARK(BM_Threads)->Arg(0)->Arg(2)->Iterations(1)->UseRealTime();

// ---- idle clients ------------------------------------------------------------

// VmSize and VmRSS of a process, in KiB.
void memoryOf(pid_t pid, uint64_t* sizeKiB, uint64_t* rssKiB) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    *sizeKiB = *rssKiB = 0;
    while (std::getline(status, line)) {
        if (line.compare(0, 7, "VmSize:") == 0) *sizeKiB = std::strtoull(line.c_str() + 7, nullptr, 10);
        if (line.compare(0, 6, "VmRSS:") == 0) *rssKiB = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
}

// The daemon beside this program's folder (build/bin/qbd-servicemanager
// for build/bench/scale_bench).
std::string daemonBinary() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/bin/qbd-servicemanager";
}

// The daemon, serving in the benchmark's socket folder; killed when the
// object goes.
class Daemon {
public:
    Daemon() {
        const std::string binary = daemonBinary();
        int out[2];
        if (::access(binary.c_str(), X_OK) != 0 || ::pipe(out) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Serving once it says so on its output.
        std::string said;
        char c;
        while (said.find("serving at") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
        ::close(out[0]);
        mUp = said.find("serving at") != std::string::npos;
    }
    ~Daemon() {
        if (mPid > 0) qbd_bench::stopChild(mPid);
        ::unlink(android::hardware::transport::serviceManagerSocketPath().c_str());
    }
    bool up() const { return mUp; }
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    bool mUp = false;
};

// Forks clients that each make their one call (body) and then stay idle;
// the server's address space and resident memory before and after, per
// client.
void idleClients(benchmark::State& state, pid_t server, const std::function<bool()>& body) {
    const uint32_t clients = gSmoke ? 10 : static_cast<uint32_t>(state.range(0));
    Start* start = sharedArray<Start>(1);
    if (start == nullptr) return state.SkipWithError("mmap");
    uint64_t sizeBefore, rssBefore, sizeAfter = 0, rssAfter = 0;
    memoryOf(server, &sizeBefore, &rssBefore);
    for (auto _ : state) {
        std::vector<std::unique_ptr<Child>> children;
        for (uint32_t i = 0; i < clients; ++i) {
            children.emplace_back(new Child([&] {
                if (!body()) start->failed.fetch_add(1);
                start->ready.fetch_add(1);
                while (!start->stop.load()) ::usleep(10000);
            }));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (start->ready.load() < clients && Clock::now() < deadline) ::usleep(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server has set up what they asked for
        memoryOf(server, &sizeAfter, &rssAfter);
        start->stop.store(true);
    }
    if (start->ready.load() < clients || start->failed.load() != 0) state.SkipWithError("a client failed");
    state.counters["clients"] = clients;
    state.counters["vm_mib_before"] = static_cast<double>(sizeBefore) / 1024;
    state.counters["vm_mib_after"] = static_cast<double>(sizeAfter) / 1024;
    state.counters["vm_mib_per_client"] = (static_cast<double>(sizeAfter) - static_cast<double>(sizeBefore)) / 1024 / clients;
    state.counters["rss_kib_per_client"] = (static_cast<double>(rssAfter) - static_cast<double>(rssBefore)) / clients;
    ::munmap(start, sizeof(Start));
}

// Clients that look a name up in the daemon and keep their manager.
void BM_IdleClients_Daemon(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.up()) return state.SkipWithError("no daemon (build the qbd-servicemanager target)");
    idleClients(state, daemon.pid(), [] {
        auto sm = android::hidl::manager::V1_0::defaultServiceManager();
        if (sm == nullptr) return false;
        auto found = sm->get("vendor.example.idle@1.0::IIdle", "default");
        return found.isOk();
    });
}
BENCHMARK(BM_IdleClients_Daemon)->Arg(100)->Iterations(1)->UseRealTime();

// The small lookup: a client asks the daemon for a name it does not have
// (the request, the daemon's lookup, the reply with a null binder).
void BM_ManagerLookup(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.up()) return state.SkipWithError("no daemon (build the qbd-servicemanager target)");
    auto sm = android::hidl::manager::V1_0::defaultServiceManager();
    if (sm == nullptr) return state.SkipWithError("no manager");
    for (auto _ : state) {
        auto found = sm->get("vendor.example.lookup@1.0::ILookup", "default");
        if (!found.isOk()) return state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(found.valueUnchecked());
    }
}
BENCHMARK(BM_ManagerLookup)->UseRealTime();

// Baseline: clients that make one call to a service with a channel each
// (the default for a connection) and keep it.
void BM_IdleClients_Service(benchmark::State& state) {
    pid_t pid = -1;
    std::string path;
    const sp<IBinder> own = qbd_bench::startServer(&pid, 0, &path);
    if (own == nullptr) return state.SkipWithError("no server");
    idleClients(state, pid, [&] {
        sp<IBinder> binder = android::hardware::transport::getContextObject(path);
        Parcel data, reply;
        data.writeInt32(1);
        if (binder == nullptr || binder->transact(1, data, &reply) != OK) return false;
        // Stays until the client goes.
        new sp<IBinder>(binder);
        return true;
    });
    qbd_bench::stopChild(pid);
}
BENCHMARK(BM_IdleClients_Service)->Arg(100)->Iterations(1)->UseRealTime();

// The measuring window from --benchmark_min_time (see the top of the file).
void chooseWindow(int argc, char** argv) {
    double minTime = 0.5;
    for (int i = 1; i < argc; ++i) {
        const char* flag = "--benchmark_min_time=";
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) minTime = std::atof(argv[i] + std::strlen(flag));
    }
    gSmoke = minTime < 0.1;
    gWindowSeconds = std::max(0.05, 4 * minTime);
    if (const char* ms = std::getenv("QBD_BENCH_WINDOW_MS"); ms && *ms) gWindowSeconds = std::atof(ms) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    chooseWindow(argc, argv);
    (void)qbd_bench::socketDir();  // before any child is forked
    registerSizes();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::rmdir(qbd_bench::socketDir().dir.c_str());
    return 0;
}
