// Waiting on a word of shared memory: a bounded adaptive spin, then a futex.
//
// A wake-up through the kernel costs several microseconds on each side; a
// peer that answers within a few microseconds is cheaper to watch. The spin
// is bounded by a budget in microseconds. A spin that runs out shrinks the
// budget (halved, down to none); with no budget left, one wait in
// kProbeInterval spins again with the full budget, so that a peer that became
// fast again is noticed. A spin that succeeds restores the full budget. When
// the process may run on one CPU only, spinning would only keep the peer from
// running: the spin is skipped altogether. So is a spin that would make more
// threads of the process spin at once than it may use CPUs (the others are
// kept from running), and a spin whose caller says it cannot help (worth():
// no thread of the peer is on what it waits for).
//
// The futex words live in memory shared with another process, so the
// futex calls are the shared (not process-private) kind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// True when this process's CPU affinity allows one CPU only. Re-read at most
// every 100 ms (affinity can change under a running process).
bool mayRunOnOneCpuOnly();
// Reads the affinity again now (after the process changed it).
void refreshCpuAffinity();
// The CPUs the process may run on (as mayRunOnOneCpuOnly re-reads them).
uint32_t allowedCpus();

// A place among the threads of the process that spin at once, at most one
// per allowed CPU: taken() says whether it was had; given back when it goes.
class SpinSlot {
public:
    SpinSlot();
    ~SpinSlot();
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;
    bool taken() const { return mTaken; }

private:
    bool mTaken;
};

// The spin budget of the process, in microseconds (0: never spin).
uint32_t spinBudgetUs();
// Overrides it (tests, benchmarks); the setting's value is read once.
void setSpinBudgetUs(uint32_t us);

// Where spins add the nanoseconds they took, or null (the default): lets a
// benchmark tell the user CPU that is waiting from the user CPU that is work.
// With no account set, a spin reads the clock no more than before.
extern std::atomic<std::atomic<uint64_t>*> gSpinAccount;
inline void setSpinAccount(std::atomic<uint64_t>* nanoseconds) {
    gSpinAccount.store(nanoseconds, std::memory_order_relaxed);
}

// One waiting site's spin budget. Not thread-safe: one per waiting thread or
// per slot pair.
class AdaptiveSpin {
public:
    static constexpr uint32_t kProbeInterval = 64;
    // maxUs: the full budget; negative: the process setting, read at each spin.
    explicit AdaptiveSpin(int64_t maxUs = -1) : mFixedUs(maxUs) {}

    // Spins while !ready(), within the budget; true when ready() held.
    template <typename Ready>
    bool spin(Ready&& ready) {
        return spin(ready, [] { return true; });
    }
    // The same, giving up early (the budget kept as it was) once worth()
    // has been false for kNotWorthNs: a brief false (a hand-over of the peer
    // between two of its words) does not end it.
    template <typename Ready, typename Worth>
    bool spin(Ready&& ready, Worth&& worth);
    static constexpr uint64_t kNotWorthNs = 2000;

    uint32_t budgetNs() const { return mBudgetNs; }

private:
    // The budget of the next spin (0: skip it), from the process setting.
    uint64_t startSpin();
    void finishSpin(bool succeeded, uint64_t budgetNs);

    const int64_t mFixedUs;
    uint64_t mMaxNs = ~uint64_t(0);  // ~0: not yet read from the setting
    uint64_t mBudgetNs = 0;
    uint32_t mSkipped = 0;
};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

template <typename Ready, typename Worth>
bool AdaptiveSpin::spin(Ready&& ready, Worth&& worth) {
    const uint64_t budget = startSpin();
    if (budget == 0) return false;
    const SpinSlot slot;
    if (!slot.taken()) return false;
    const auto start = std::chrono::steady_clock::now();
    const auto spentNs = [&start] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    };
    uint64_t worthUntil = kNotWorthNs;  // spent time until which the spin goes on without worth()
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (ready()) {
                finishSpin(true, budget);
                if (std::atomic<uint64_t>* account = gSpinAccount.load(std::memory_order_relaxed))
                    account->fetch_add(spentNs(), std::memory_order_relaxed);
                return true;
            }
            cpuRelax();
        }
        const uint64_t spent = spentNs();
        if (spent >= budget) {
            const bool late = ready();
            finishSpin(late, budget);
            if (std::atomic<uint64_t>* account = gSpinAccount.load(std::memory_order_relaxed))
                account->fetch_add(spent, std::memory_order_relaxed);
            return late;
        }
        if (worth()) {
            worthUntil = spent + kNotWorthNs;
        } else if (spent >= worthUntil) {
            const bool late = ready();
            if (late) finishSpin(true, budget);
            if (std::atomic<uint64_t>* account = gSpinAccount.load(std::memory_order_relaxed))
                account->fetch_add(spent, std::memory_order_relaxed);
            return late;
        }
    }
}

// Blocks while *word == expected, at most timeout (negative: no limit).
// Returns at once when the word differs; may return spuriously: the caller
// re-checks its condition. The kernel compares the word with expected as it
// puts the thread to sleep; that no wake-up is lost between the caller's
// last check and that comparison is the callers' store-load pairs' doing
// (seq_cst on both sides: SharedChannel's await against publish and kick).
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout);
// Wakes up to count threads (of any process) blocked on word.
void futexWake(std::atomic<uint32_t>* word, int count);

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
