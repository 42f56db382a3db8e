// IIris calls on every path the package offers, each beside its baseline in
// the same run:
//
//   small   irisConfigureSet(type, 4 values) from a BpHwIris in this process
//           to a BnHwIris in a forked child, next to a raw ping-pong of 64-byte
//           messages on a Unix-domain socket of the type the transport uses,
//           connected through a path in the socket folder as the transport's
//           connections are.
//   large   panelReadWrite with a 1 MiB payload, the implementation answering
//           with a 1-byte result, next to a raw 1 MiB transfer acknowledged by
//           one byte; and the same with 1 MiB back each way (the
//           implementation echoes the payload, the raw peer sends the 1 MiB
//           back).
//   local   irisConfigureSet through a BsIris, next to a direct virtual call
//           on the implementation; over an in-process loopback link, next to
//           a bare hand-off of a request to another thread and back.
//
// The transport's socket type (SOCK_SEQPACKET or SOCK_STREAM) is read at
// start from a real connection to a service, so the baselines follow the
// transport. Every cross-process benchmark forks its child afresh and kills
// it when the benchmark function returns, whatever the outcome; a child also
// dies with the benchmark process. Counters, per call: the CPU each process
// spent (all threads), each process's context switches and the calling
// thread's allocations. At the end a summary prints each pair's median times
// and ratio.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <hwrt/Loopback.h>
#include <hwrt/ProcessState.h>
#include <hwrt/Support.h>
#include <hwrt/Transport.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

// Allocations of the calling thread are counted per call.
#include "AllocationCounter.h"
#include "UsageCounters.h"

namespace {

using qbd_bench::UsageCounters;
using android::OK;
using android::sp;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Return;
using android::hardware::Void;
namespace transport = android::hardware::transport;
namespace V1_0 = vendor::ovanu::hardware::quenbright_display::V1_0;

constexpr size_t kSmallMessage = 64;
constexpr size_t kLarge = 1u << 20;
// Records of a large message on a SOCK_SEQPACKET socket, as the transport
// sent them on that type.
constexpr size_t kRecord = 64 * 1024;
constexpr int32_t kType = 3;
constexpr int kReadyTimeoutMs = 10000;

// ---- the implementation -----------------------------------------------------

// Answers at once, with results derived from the arguments so that the
// caller can tell they arrived.
class TrivialIris : public V1_0::IIris {
public:
    enum class Large { kOneByte, kEcho };
    explicit TrivialIris(Large large = Large::kOneByte) : mLarge(large) {}

    Return<int32_t> irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) override {
        return type + static_cast<int32_t>(values.size());
    }
    Return<void> irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values,
                                  irisConfigureGet_cb _hidl_cb) override {
        _hidl_cb(type, values);
        return Void();
    }
    Return<void> registerCallback(const sp<V1_0::IIrisCallback>&) override { return Void(); }
    Return<void> registerCallback2(uint64_t, const sp<V1_0::IIrisCallback>&) override { return Void(); }
    // kOneByte: the payload's size and its last byte; kEcho: the payload itself.
    Return<void> panelReadWrite(bool, uint8_t, uint8_t, bool, const hidl_vec<uint8_t>& payload, uint8_t,
                                panelReadWrite_cb _hidl_cb) override {
        if (mLarge == Large::kEcho) {
            _hidl_cb(0, payload);
            return Void();
        }
        uint8_t last = payload.size() ? payload[payload.size() - 1] : 0;
        hidl_vec<uint8_t> small;
        small.setToExternal(&last, 1);
        _hidl_cb(static_cast<int32_t>(payload.size()), small);
        return Void();
    }
    Return<void> irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb _hidl_cb) override {
        _hidl_cb(type, config);
        return Void();
    }

private:
    const Large mLarge;
};

const hidl_vec<int32_t>& fourValues() {
    static const hidl_vec<int32_t> v{10, 20, 30, 40};
    return v;
}

const hidl_vec<uint8_t>& largePayload() {
    static const hidl_vec<uint8_t> v = [] {
        hidl_vec<uint8_t> p(kLarge);
        for (size_t i = 0; i < kLarge; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
        return p;
    }();
    return v;
}

// ---- the socket folder ------------------------------------------------------

// A fresh private folder, exported as HWRT_SOCKET_DIR by main before any
// socket is made and emptied and removed at exit.
std::string& socketFolder() {
    static std::string dir;
    return dir;
}

void removeSocketFolder() {
    const std::string& dir = socketFolder();
    if (dir.empty()) return;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

std::string freshSocketPath(const char* stem) {
    static int counter = 0;
    return socketFolder() + "/" + stem + "-" + std::to_string(counter++);
}

// ---- child processes --------------------------------------------------------

// A forked child, killed and reaped when this goes, so that a benchmark that
// stops early leaves nothing behind; it is also killed when the benchmark
// process dies first.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Forks a child running body, which leaves with _exit(body's value) and
    // writes one byte to readyFd once it serves. True when that byte came
    // within the timeout.
    bool start(const std::function<int(int readyFd)>& body) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return false;
        const pid_t parent = ::getpid();
        mPid = ::fork();
        if (mPid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            ::_exit(body(ready[1]));
        }
        ::close(ready[1]);
        bool up = false;
        if (mPid > 0) {
            pollfd p{ready[0], POLLIN, 0};
            char c = 0;
            up = ::poll(&p, 1, kReadyTimeoutMs) == 1 && ::read(ready[0], &c, 1) == 1;
        }
        ::close(ready[0]);
        return up;
    }

    static void signalReady(int readyFd) {
        (void)!::write(readyFd, "x", 1);
        ::close(readyFd);
    }

    void stop() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        while (::waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }

    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

// ---- raw sockets ------------------------------------------------------------

// The socket type of the transport's connections (SOCK_SEQPACKET or
// SOCK_STREAM), found by main before the benchmarks run; the raw baselines
// use the same.
int gSocketType = SOCK_SEQPACKET;

const char* socketTypeName(int type) {
    return type == SOCK_STREAM ? "SOCK_STREAM" : type == SOCK_SEQPACKET ? "SOCK_SEQPACKET" : "unknown";
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// Listens at path, as a serving process of the transport does; -1 on failure.
int listenAt(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return -1;
    const int fd = ::socket(AF_UNIX, gSocketType | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectTo(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return -1;
    const int fd = ::socket(AF_UNIX, gSocketType | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A raw peer in a child: listens at path, takes one connection and runs
// serve on it until serve returns.
bool startRawPeer(ChildProcess* child, const std::string& path, const std::function<void(int fd)>& serve) {
    return child->start([&](int readyFd) {
        const int listener = listenAt(path);
        if (listener < 0) return 1;
        ChildProcess::signalReady(readyFd);
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return 2;
        serve(fd);
        return 0;
    });
}

class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (mFd >= 0) ::close(mFd);
    }
    int get() const { return mFd; }

private:
    int mFd;
};

// A page-aligned block, for raw receivers.
class AlignedBlock {
public:
    explicit AlignedBlock(size_t size) : mData(static_cast<uint8_t*>(std::aligned_alloc(4096, roundUp(size)))) {
        if (mData) std::memset(mData.get(), 0, roundUp(size));
    }
    uint8_t* get() const { return mData.get(); }

private:
    static size_t roundUp(size_t n) { return (n + 4095) & ~size_t(4095); }
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> mData;
};

// Starts a raw peer serving as serve does in child and connects to it; the
// connected socket, or -1 with the benchmark skipped for the cause.
int serveAndConnectRaw(benchmark::State& state, ChildProcess* child, const std::function<void(int fd)>& serve) {
    const std::string path = freshSocketPath("raw");
    if (!startRawPeer(child, path, serve)) {
        state.SkipWithError("the raw peer did not come up");
        return -1;
    }
    const int fd = connectTo(path);
    if (fd < 0) state.SkipWithError("connect failed");
    return fd;
}

// One message of size bytes, as the transport would move it: on a
// SOCK_SEQPACKET socket in records of at most kRecord bytes, on a stream
// socket as one write (and as many reads as the kernel needs).
bool sendMessage(int fd, const uint8_t* data, size_t size) {
    const size_t piece = gSocketType == SOCK_SEQPACKET ? kRecord : size;
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::send(fd, data + at, std::min(piece, size - at), MSG_NOSIGNAL);
        if (n <= 0) return false;
        if (gSocketType == SOCK_SEQPACKET && static_cast<size_t>(n) != std::min(piece, size - at)) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool recvMessage(int fd, uint8_t* data, size_t size) {
    const size_t piece = gSocketType == SOCK_SEQPACKET ? kRecord : size;
    for (size_t at = 0; at < size;) {
        const size_t want = std::min(piece, size - at);
        const ssize_t n = ::recv(fd, data + at, want, 0);
        if (n <= 0) return false;
        if (gSocketType == SOCK_SEQPACKET && static_cast<size_t>(n) != want) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// ---- small: one call across processes against a raw ping-pong ---------------

void BM_Small_RawPingPong64(benchmark::State& state) {
    ChildProcess child;
    Fd fd(serveAndConnectRaw(state, &child, [](int fd) {
        uint8_t buf[kSmallMessage];
        while (recvMessage(fd, buf, sizeof(buf)) && sendMessage(fd, buf, sizeof(buf))) {
        }
    }));
    if (fd.get() < 0) return;
    uint8_t buf[kSmallMessage] = {};
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        if (!sendMessage(fd.get(), buf, sizeof(buf)) || !recvMessage(fd.get(), buf, sizeof(buf)))
            return state.SkipWithError("ping-pong failed");
    }
    usage.end(state);
}
BENCHMARK(BM_Small_RawPingPong64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A child serving a TrivialIris as the context object of path, through the
// stub the package's factory makes for it.
bool startIrisService(ChildProcess* child, const std::string& path, TrivialIris::Large large) {
    return child->start([&](int readyFd) {
        sp<TrivialIris> impl = new TrivialIris(large);
        sp<IBinder> binder = android::hardware::getOrCreateCachedBinder(impl.get());
        if (binder == nullptr) return 2;
        if (transport::serveContextObject(path, binder) != OK) return 3;
        ChildProcess::signalReady(readyFd);
        android::hardware::joinRpcThreadpool();
        return 0;
    });
}

// The client's IIris for the service at path; null when it cannot be reached.
sp<V1_0::IIris> connectIris(const std::string& path) {
    sp<IBinder> binder = transport::getContextObject(path);
    if (binder == nullptr) return nullptr;
    return new V1_0::BpHwIris(binder);
}

// Starts a TrivialIris service in child and connects to it; null, with the
// benchmark skipped for the cause, when either fails.
sp<V1_0::IIris> serveAndConnectIris(benchmark::State& state, ChildProcess* child, TrivialIris::Large large) {
    const std::string path = freshSocketPath("iris");
    if (!startIrisService(child, path, large)) {
        state.SkipWithError("the service did not come up");
        return nullptr;
    }
    sp<V1_0::IIris> iris = connectIris(path);
    if (iris == nullptr) state.SkipWithError("no service");
    return iris;
}

void BM_Small_ConfigureSet_Process(benchmark::State& state) {
    ChildProcess child;
    sp<V1_0::IIris> iris = serveAndConnectIris(state, &child, TrivialIris::Large::kOneByte);
    if (iris == nullptr) return;
    const hidl_vec<int32_t>& values = fourValues();
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        Return<int32_t> r = iris->irisConfigureSet(kType, values);
        if (!r.isOk() || r.valueUnchecked() != kType + 4) return state.SkipWithError("call failed");
    }
    usage.end(state);
}
BENCHMARK(BM_Small_ConfigureSet_Process)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- large: 1 MiB across processes against a raw transfer -------------------

// The raw transfer, the receiver reading into a page-aligned block at
// offset. The kernel copies into a destination off a 64-byte boundary at a
// fraction of the speed (about a third on this machine at offset 16, where a
// plain malloc puts a large block), so the baseline gets offset 0 and offset
// 16 shows what placement alone costs.
void rawOneByteBack(benchmark::State& state, size_t offset) {
    ChildProcess child;
    Fd fd(serveAndConnectRaw(state, &child, [offset](int fd) {
        AlignedBlock in(kLarge + offset);
        if (!in.get()) return;
        uint8_t* at = in.get() + offset;
        for (;;) {
            if (!recvMessage(fd, at, kLarge)) return;
            if (::send(fd, &at[kLarge - 1], 1, MSG_NOSIGNAL) != 1) return;
        }
    }));
    if (fd.get() < 0) return;
    const hidl_vec<uint8_t>& payload = largePayload();
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        uint8_t ack = 0;
        if (!sendMessage(fd.get(), payload.data(), kLarge)) return state.SkipWithError("send failed");
        if (::recv(fd.get(), &ack, 1, 0) != 1 || ack != payload[kLarge - 1]) return state.SkipWithError("no ack");
    }
    usage.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

void BM_Large_Raw1MiB_OneByteBack(benchmark::State& state) { rawOneByteBack(state, 0); }
BENCHMARK(BM_Large_Raw1MiB_OneByteBack)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Large_Raw1MiB_OneByteBack_Offset16(benchmark::State& state) { rawOneByteBack(state, 16); }
BENCHMARK(BM_Large_Raw1MiB_OneByteBack_Offset16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Large_PanelReadWrite1MiB_OneByteBack(benchmark::State& state) {
    ChildProcess child;
    sp<V1_0::IIris> iris = serveAndConnectIris(state, &child, TrivialIris::Large::kOneByte);
    if (iris == nullptr) return;
    const hidl_vec<uint8_t>& payload = largePayload();
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        int32_t size = -1;
        int last = -1;
        Return<void> r = iris->panelReadWrite(true, 1, 2, false, payload, 3,
                                              [&](int32_t result, const hidl_vec<uint8_t>& data) {
                                                  size = result;
                                                  if (data.size() == 1) last = data[0];
                                              });
        if (!r.isOk() || size != static_cast<int32_t>(kLarge) || last != payload[kLarge - 1])
            return state.SkipWithError("call failed");
    }
    usage.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_Large_PanelReadWrite1MiB_OneByteBack)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Large_Raw1MiB_Echo(benchmark::State& state) {
    ChildProcess child;
    Fd fd(serveAndConnectRaw(state, &child, [](int fd) {
        AlignedBlock in(kLarge);
        if (!in.get()) return;
        for (;;) {
            if (!recvMessage(fd, in.get(), kLarge) || !sendMessage(fd, in.get(), kLarge)) return;
        }
    }));
    if (fd.get() < 0) return;
    const hidl_vec<uint8_t>& payload = largePayload();
    AlignedBlock back(kLarge);
    if (!back.get()) return state.SkipWithError("no memory");
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        if (!sendMessage(fd.get(), payload.data(), kLarge) || !recvMessage(fd.get(), back.get(), kLarge) ||
            back.get()[kLarge - 1] != payload[kLarge - 1])
            return state.SkipWithError("transfer failed");
    }
    usage.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge * 2));
}
BENCHMARK(BM_Large_Raw1MiB_Echo)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Large_PanelReadWrite1MiB_Echo(benchmark::State& state) {
    ChildProcess child;
    sp<V1_0::IIris> iris = serveAndConnectIris(state, &child, TrivialIris::Large::kEcho);
    if (iris == nullptr) return;
    const hidl_vec<uint8_t>& payload = largePayload();
    UsageCounters usage(child.pid());
    usage.begin();
    for (auto _ : state) {
        size_t size = 0;
        int last = -1;
        Return<void> r =
            iris->panelReadWrite(true, 1, 2, false, payload, 3, [&](int32_t, const hidl_vec<uint8_t>& data) {
                size = data.size();
                if (size) last = data[size - 1];
            });
        if (!r.isOk() || size != kLarge || last != payload[kLarge - 1]) return state.SkipWithError("call failed");
    }
    usage.end(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge * 2));
}
BENCHMARK(BM_Large_PanelReadWrite1MiB_Echo)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- local: in-process paths against a direct virtual call ------------------

// Calls irisConfigureSet on target in the timed loop.
void runConfigureSet(benchmark::State& state, V1_0::IIris* target) {
    // The compiler must not see through target to the object's type.
    benchmark::DoNotOptimize(target);
    const hidl_vec<int32_t>& values = fourValues();
    UsageCounters usage;
    usage.begin();
    for (auto _ : state) {
        Return<int32_t> r = target->irisConfigureSet(kType, values);
        if (!r.isOk() || r.valueUnchecked() != kType + 4) return state.SkipWithError("call failed");
    }
    usage.end(state);
}

void BM_Local_DirectCall(benchmark::State& state) {
    sp<V1_0::IIris> impl = new TrivialIris;
    runConfigureSet(state, impl.get());
}
BENCHMARK(BM_Local_DirectCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Local_Passthrough(benchmark::State& state) {
    sp<V1_0::IIris> wrapper = new V1_0::BsIris(new TrivialIris);
    runConfigureSet(state, wrapper.get());
}
BENCHMARK(BM_Local_Passthrough)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor of the loopback: a request handed to another thread of this
// process and the answer handed back, through a mutex and two condition
// variables, as the link hands frames to its far-side threads.
void BM_Local_ThreadHandoff(benchmark::State& state) {
    std::mutex mutex;  // guards request, answer, stop
    std::condition_variable requested, answered;
    int request = 0, answer = 0;
    bool stop = false;
    std::thread server([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            requested.wait(lock, [&] { return stop || request != 0; });
            if (stop) return;
            answer = request + 4;
            request = 0;
            answered.notify_one();
        }
    });
    UsageCounters usage;
    usage.begin();
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        request = kType;
        requested.notify_one();
        answered.wait(lock, [&] { return answer != 0; });
        if (answer != kType + 4) {
            state.SkipWithError("wrong answer");
            break;
        }
        answer = 0;
    }
    usage.end(state);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    requested.notify_one();
    server.join();
}
BENCHMARK(BM_Local_ThreadHandoff)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Local_Loopback(benchmark::State& state) {
    sp<V1_0::IIris> impl = new TrivialIris;
    sp<IBinder> stub = android::hardware::getOrCreateCachedBinder(impl.get());
    if (stub == nullptr) return state.SkipWithError("no stub factory");
    sp<android::hardware::loopback::Link> link = android::hardware::loopback::Link::create();
    sp<V1_0::IIris> iris = new V1_0::BpHwIris(link->remoteFor(stub));
    runConfigureSet(state, iris.get());
}
BENCHMARK(BM_Local_Loopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- the transport's socket type ---------------------------------------------

// The type of the socket the transport connects to a service with: a
// TrivialIris is served in a child and reached once, and the type is read
// from this process's descriptor whose peer is that child.
int probeTransportSocketType() {
    ChildProcess child;
    const std::string path = freshSocketPath("probe");
    if (!startIrisService(&child, path, TrivialIris::Large::kOneByte)) return -1;
    sp<IBinder> binder = transport::getContextObject(path);
    if (binder == nullptr) return -1;
    int type = -1;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const int fd = std::atoi(e->d_name);
        int domain = 0;
        socklen_t len = sizeof(domain);
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
        ucred peer{};
        len = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != child.pid()) continue;
        int t = 0;
        len = sizeof(t);
        // (The channel's doorbells are datagram sockets with that peer too.)
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &len) == 0 && t != SOCK_DGRAM) type = t;
    }
    ::closedir(d);
    return type;
}

// ---- the summary ------------------------------------------------------------

struct Pair {
    const char* what;
    const char* call;
    const char* baseline;
    double goal;  // 0: none
    size_t bytes;  // per call, for MB/s; 0: none
};

constexpr Pair kPairs[] = {
    {"small call vs raw ping-pong", "BM_Small_ConfigureSet_Process", "BM_Small_RawPingPong64", 0.15, 0},
    {"1 MiB, 1 byte back", "BM_Large_PanelReadWrite1MiB_OneByteBack", "BM_Large_Raw1MiB_OneByteBack", 0.6, kLarge},
    {"raw 1 MiB, receiver at +16", "BM_Large_Raw1MiB_OneByteBack_Offset16", "BM_Large_Raw1MiB_OneByteBack", 0,
     kLarge},
    {"1 MiB each way", "BM_Large_PanelReadWrite1MiB_Echo", "BM_Large_Raw1MiB_Echo", 1.5, 2 * kLarge},
    {"passthrough vs direct", "BM_Local_Passthrough", "BM_Local_DirectCall", 0, 0},
    {"loopback vs thread hand-off", "BM_Local_Loopback", "BM_Local_ThreadHandoff", 0, 0},
};

// The console output, then each pair's real times (the median when the run
// had repetitions), ratio and goal.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") mMedian[name] = seconds;
            } else {
                mSingle[name] = seconds;
            }
        }
    }

    void Finalize() override {
        std::ostream& out = GetOutputStream();
        char line[256];
        out << "\nPairs (real time per call; median of the repetitions when there were any)\n";
        std::snprintf(line, sizeof(line), "%-32s %12s %12s %8s %6s %10s %10s\n", "", "call us", "baseline us",
                      "ratio", "goal", "call MB/s", "base MB/s");
        out << line;
        for (const Pair& p : kPairs) {
            const double call = timeOf(p.call), base = timeOf(p.baseline);
            if (call <= 0 || base <= 0) continue;
            const double ratio = call / base;
            char goal[16] = "-";
            if (p.goal > 0) std::snprintf(goal, sizeof(goal), "%s", ratio <= p.goal ? "met" : "MISS");
            char callRate[16] = "-", baseRate[16] = "-";
            if (p.bytes) {
                std::snprintf(callRate, sizeof(callRate), "%.0f", p.bytes / call / 1e6);
                std::snprintf(baseRate, sizeof(baseRate), "%.0f", p.bytes / base / 1e6);
            }
            std::snprintf(line, sizeof(line), "%-32s %12.2f %12.2f %7.2fx %6s %10s %10s\n", p.what, call * 1e6,
                          base * 1e6, ratio, goal, callRate, baseRate);
            out << line;
        }
        ConsoleReporter::Finalize();
    }

private:
    double timeOf(const std::string& name) const {
        auto m = mMedian.find(name);
        if (m != mMedian.end()) return m->second;
        auto s = mSingle.find(name);
        return s != mSingle.end() ? s->second : 0;
    }

    std::map<std::string, double> mMedian;
    std::map<std::string, double> mSingle;
};

}  // namespace

int main(int argc, char** argv) {
    // Registered before the runtime registers its own exit handler, so it
    // runs after that one has removed this process's socket.
    char tmpl[] = "/tmp/iris-bench-XXXXXX";
    if (const char* dir = ::mkdtemp(tmpl)) {
        socketFolder() = dir;
        ::setenv("HWRT_SOCKET_DIR", dir, 1);
        std::atexit(removeSocketFolder);
    } else {
        std::perror("mkdtemp");
        return 1;
    }
    // The summary goes with the console format only.
    bool console = true;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 && std::strcmp(argv[i] + 19, "console") != 0)
            console = false;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const int type = probeTransportSocketType();
    if (type != SOCK_SEQPACKET && type != SOCK_STREAM) {
        std::fprintf(stderr, "cannot tell the transport's socket type\n");
        return 1;
    }
    gSocketType = type;
    benchmark::AddCustomContext("transport socket", socketTypeName(type));
    if (console) {
        SummaryReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
