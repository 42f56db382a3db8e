// Counts mutex acquisitions, per mutex, by replacing pthread_mutex_lock for
// the whole benchmark program (the libraries' std::mutex locks included);
// the real function is called after the count. Include it in exactly one
// source file of a program.
//
// The counts live in a page shared with the children the program forks
// (made before main), in two tables: the program's own, and one that every
// forked child writes. So a benchmark reads its server child's counts as
// they are, with no message from the child. Counted: pthread_mutex_lock (a
// lock taken by a condition variable's wake-up is not: the calls measured
// here wait on futexes, not condition variables).
#pragma once

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace qbd_bench {

class LockCounts {
public:
    static constexpr size_t kSlots = 4096;
    enum Process { kThisProcess = 0, kChildren = 1 };

    // Acquisitions per mutex address so far in one table.
    using Snapshot = std::unordered_map<uintptr_t, uint64_t>;
    static Snapshot snapshot(Process which) {
        Snapshot out;
        if (sTables == nullptr) return out;
        const Table& t = sTables[which];
        for (size_t i = 0; i < kSlots; ++i) {
            const uintptr_t m = t.mutex[i].load(std::memory_order_acquire);
            if (m != 0) out[m] = t.count[i].load(std::memory_order_relaxed);
        }
        return out;
    }
    // The mutex acquired most often between two snapshots: its count, its address in *mutex.
    static uint64_t mostTaken(const Snapshot& before, const Snapshot& after, uintptr_t* mutex) {
        uint64_t most = 0;
        for (const auto& [m, n] : after) {
            auto it = before.find(m);
            const uint64_t d = n - (it == before.end() ? 0 : it->second);
            if (d > most) {
                most = d;
                *mutex = m;
            }
        }
        return most;
    }

    static void count(const void* mutex) {
        if (sTables == nullptr) return;
        Table& t = sTables[sProcess];
        const uintptr_t key = reinterpret_cast<uintptr_t>(mutex);
        size_t i = static_cast<size_t>((key >> 3) * 0x9E3779B97F4A7C15ull >> 52) % kSlots;
        for (size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) % kSlots) {
            uintptr_t seen = t.mutex[i].load(std::memory_order_acquire);
            if (seen == 0 && t.mutex[i].compare_exchange_strong(seen, key, std::memory_order_acq_rel)) seen = key;
            if (seen == key) {
                t.count[i].fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }

    static void setUp() {
        void* p = ::mmap(nullptr, 2 * sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        ::pthread_atfork(nullptr, nullptr, [] { sProcess = kChildren; });
        sTables = static_cast<Table*>(p);  // zero-filled: every slot free
    }

private:
    struct Table {
        std::atomic<uintptr_t> mutex[kSlots];
        std::atomic<uint64_t> count[kSlots];
    };
    static inline Table* sTables = nullptr;
    static inline Process sProcess = kThisProcess;
};

}  // namespace qbd_bench

namespace {
using RealMutexLock = int (*)(pthread_mutex_t*);
RealMutexLock gRealMutexLock = nullptr;
__attribute__((constructor)) void setUpLockCounts() { qbd_bench::LockCounts::setUp(); }
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (gRealMutexLock == nullptr)
        gRealMutexLock = reinterpret_cast<RealMutexLock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    qbd_bench::LockCounts::count(mutex);
    return gRealMutexLock(mutex);
}
