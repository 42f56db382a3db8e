// Per-call usage counters of a benchmark: CPU time (all of it, and the user
// part), context switches of this process and of a child, and the calling
// thread's allocations. Include after AllocationCounter.h.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "AllocationCounter.h"

namespace qbd_bench {

// CPU time (ns; user part at clock-tick resolution) and context switches of
// every thread of a process.
struct ProcessUsage {
    uint64_t cpuNs = 0;
    uint64_t userNs = 0;
    uint64_t switches = 0;
};

inline ProcessUsage usageOf(pid_t pid) {
    ProcessUsage u;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) return u;
    const uint64_t nsPerTick = 1000000000ull / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + e->d_name;
        std::ifstream sched(task + "/schedstat");
        uint64_t ns = 0;
        if (sched >> ns) u.cpuNs += ns;
        std::ifstream stat(task + "/stat");
        std::string line;
        if (std::getline(stat, line) && line.rfind(')') != std::string::npos) {
            // After the name: state and 10 more fields, then utime.
            std::istringstream fields(line.substr(line.rfind(')') + 2));
            std::string skip;
            for (int i = 0; i < 11; ++i) fields >> skip;
            uint64_t utime = 0;
            if (fields >> utime) u.userNs += utime * nsPerTick;
        }
        std::ifstream status(task + "/status");
        while (std::getline(status, line)) {
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0 ||
                line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
                u.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    ::closedir(d);
    return u;
}

// Samples this process, a child and the calling thread's allocations around
// the timed loop and reports them per iteration; with childAllocations (a
// word the child keeps at its allocation count), the child's too.
class UsageCounters {
public:
    explicit UsageCounters(pid_t child = -1, const std::atomic<uint64_t>* childAllocations = nullptr)
        : mChild(child), mChildAllocationWord(childAllocations) {}
    void begin() {
        mSelf = usageOf(::getpid());
        if (mChild > 0) mOther = usageOf(mChild);
        mAllocations = threadAllocations();
        if (mChildAllocationWord) mChildAllocations = mChildAllocationWord->load(std::memory_order_relaxed);
    }
    void end(benchmark::State& state) {
        const uint64_t allocations = threadAllocations() - mAllocations;
        const ProcessUsage self = usageOf(::getpid());
        const ProcessUsage other = mChild > 0 ? usageOf(mChild) : ProcessUsage{};
        const auto perCall = benchmark::Counter::kAvgIterations;
        state.counters["cpu_us_self"] = benchmark::Counter((self.cpuNs - mSelf.cpuNs) / 1e3, perCall);
        state.counters["ucpu_us_self"] = benchmark::Counter((self.userNs - mSelf.userNs) / 1e3, perCall);
        state.counters["sw_self"] = benchmark::Counter(static_cast<double>(self.switches - mSelf.switches), perCall);
        if (mChild > 0) {
            state.counters["cpu_us_child"] = benchmark::Counter((other.cpuNs - mOther.cpuNs) / 1e3, perCall);
            state.counters["ucpu_us_child"] = benchmark::Counter((other.userNs - mOther.userNs) / 1e3, perCall);
            state.counters["sw_child"] =
                benchmark::Counter(static_cast<double>(other.switches - mOther.switches), perCall);
        }
        state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), perCall);
        mPerCall = state.iterations() ? static_cast<double>(allocations) / state.iterations() : 0;
        if (mChildAllocationWord) {
            const uint64_t child = mChildAllocationWord->load(std::memory_order_relaxed) - mChildAllocations;
            state.counters["allocs_child"] = benchmark::Counter(static_cast<double>(child), perCall);
            mChildPerCall = state.iterations() ? static_cast<double>(child) / state.iterations() : 0;
        }
    }
    // Allocations per iteration, as end() reported them.
    double allocationsPerCall() const { return mPerCall; }
    double childAllocationsPerCall() const { return mChildPerCall; }

private:
    pid_t mChild;
    const std::atomic<uint64_t>* mChildAllocationWord;
    ProcessUsage mSelf, mOther;
    uint64_t mAllocations = 0;
    uint64_t mChildAllocations = 0;
    double mPerCall = 0;
    double mChildPerCall = 0;
};

}  // namespace qbd_bench
