// What the white-box benchmarks of calls share: pinning to CPUs, forked
// children, the path calls take (channel or socket) and a server child
// reached on it, and per-call latencies. Include after EchoServer.h.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "EchoServer.h"
#include "transport/Runtime.h"
#include "transport/channel/SharedChannel.h"
#include "transport/channel/SpinWait.h"
#include "transport/socket/SocketConnection.h"

namespace qbd_bench {

using android::hardware::transport::internal::channelEnabled;
using android::hardware::transport::internal::refreshCpuAffinity;
using android::hardware::transport::internal::Runtime;
using android::hardware::transport::internal::setChannelEnabled;
using android::hardware::transport::internal::setSpinBudgetUs;
using android::hardware::transport::internal::SocketConnection;
using android::hardware::transport::internal::spinBudgetUs;

// Restricts this process (and the children it forks) to the first cpus of
// the CPUs it may use, for the lifetime of the object.
class Pinning {
public:
    explicit Pinning(int cpus) {
        ::sched_getaffinity(0, sizeof(mSaved), &mSaved);
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
            if (CPU_ISSET(c, &mSaved)) {
                CPU_SET(c, &set);
                ++taken;
            }
        }
        mOk = taken == cpus && ::sched_setaffinity(0, sizeof(set), &set) == 0;
        refreshCpuAffinity();
    }
    ~Pinning() {
        ::sched_setaffinity(0, sizeof(mSaved), &mSaved);
        refreshCpuAffinity();
    }
    bool ok() const { return mOk; }

private:
    cpu_set_t mSaved;
    bool mOk = false;
};

// A forked child running body; killed when the object goes.
class Child {
public:
    explicit Child(const std::function<void()>& body) {
        mPid = ::fork();
        if (mPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            refreshCpuAffinity();
            body();
            ::_exit(0);
        }
    }
    ~Child() {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    pid_t pid() const { return mPid; }
    // Waits for the child to end by itself.
    void join() {
        if (mPid > 0) ::waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    pid_t mPid;
};

inline bool writeFull(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

#define PIN_OR_SKIP(state)                                            \
    Pinning pinning(static_cast<int>(state.range(0)));                \
    if (!pinning.ok()) return state.SkipWithError("cannot pin CPUs")

// The path a benchmark's calls take (second argument): 0 the channel with the
// default spin, 1 the channel without spinning, 2 the socket alone. Set
// before the server child is forked, so both processes have it.
class CallPath {
public:
    explicit CallPath(int64_t path) : mSpin(spinBudgetUs()), mChannel(channelEnabled()) {
        setChannelEnabled(path != 2);
        if (path == 1) setSpinBudgetUs(0);
    }
    ~CallPath() {
        setSpinBudgetUs(mSpin);
        setChannelEnabled(mChannel);
    }

private:
    const uint32_t mSpin;
    const bool mChannel;
};

// A server child and the remote binder of its EchoObject, connected on the
// path asked for (the channel is set up just after the connection).
struct Server {
    explicit Server(bool channel, size_t threads = 0) {
        remote = startServer(&pid, threads, &path);
        if (!remote || !channel) return;
        const sp<SocketConnection> conn = Runtime::get().peer(pid);
        for (int i = 0; i < 1000 && conn && !conn->usesChannel(); ++i) ::usleep(1000);
        onChannel = conn && conn->usesChannel();
    }
    ~Server() {
        remote.clear();
        if (pid > 0) stopChild(pid);
    }
    pid_t pid = -1;
    std::string path;  // where it serves
    sp<IBinder> remote;
    bool onChannel = false;
};

// Each iteration's time, for the median and the 99th percentile (and the
// 99.9th with tail).
class Latencies {
public:
    Latencies() { mNs.reserve(1 << 22); }
    void start() { mStart = std::chrono::steady_clock::now(); }
    void stop() {
        if (mNs.size() < mNs.capacity())
            mNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - mStart).count());
    }
    void report(benchmark::State& state) {
        if (mNs.empty()) return;
        std::sort(mNs.begin(), mNs.end());
        state.counters["p50_us"] = mNs[mNs.size() / 2] / 1e3;
        state.counters["p99_us"] = mNs[mNs.size() * 99 / 100] / 1e3;
        if (mTail) state.counters["p999_us"] = mNs[mNs.size() * 999 / 1000] / 1e3;
    }
    void withTail() { mTail = true; }

private:
    std::vector<int64_t> mNs;
    std::chrono::steady_clock::time_point mStart;
    bool mTail = false;
};

}  // namespace qbd_bench
