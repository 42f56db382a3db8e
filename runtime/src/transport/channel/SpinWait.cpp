// The spin budget (HWRT_SPIN_US, adapted per waiter), the count of
// threads spinning against the CPUs the process may use, and the futex
// calls on shared words (see SpinWait.h).
#include "SpinWait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

constexpr uint32_t kDefaultSpinUs = 20;
// Below this a spin is not worth starting: the budget is dropped to none.
constexpr uint64_t kMinBudgetNs = 500;

std::atomic<int64_t> gAffinityCheckedNs{0};  // 0: never
std::atomic<bool> gOneCpu{false};
std::atomic<uint32_t> gCpus{1};
std::atomic<uint32_t> gSpinning{0};  // threads of the process in a spin now

uint32_t budgetFromEnvironment() {
    const char* v = std::getenv("HWRT_SPIN_US");
    if (v == nullptr || *v == '\0') return kDefaultSpinUs;
    char* end = nullptr;
    const unsigned long us = std::strtoul(v, &end, 10);
    if (*end != '\0') return kDefaultSpinUs;
    return us > 100000 ? 100000 : static_cast<uint32_t>(us);
}

std::atomic<uint32_t>& budgetSetting() {
    static std::atomic<uint32_t> us{budgetFromEnvironment()};
    return us;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::atomic<std::atomic<uint64_t>*> gSpinAccount{nullptr};

bool mayRunOnOneCpuOnly() {
    const int64_t now = nowNs();
    const int64_t checked = gAffinityCheckedNs.load(std::memory_order_relaxed);
    if (checked != 0 && now - checked < 100000000) {
        return gOneCpu.load(std::memory_order_relaxed);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    const bool one = cpus <= 1;
    gCpus.store(cpus < 1 ? 1u : static_cast<uint32_t>(cpus), std::memory_order_relaxed);
    gOneCpu.store(one, std::memory_order_relaxed);
    gAffinityCheckedNs.store(now, std::memory_order_relaxed);
    return one;
}

void refreshCpuAffinity() {
    gAffinityCheckedNs.store(0, std::memory_order_relaxed);
    mayRunOnOneCpuOnly();
}

uint32_t allowedCpus() {
    (void)mayRunOnOneCpuOnly();
    return gCpus.load(std::memory_order_relaxed);
}

// (startSpin has just had the affinity re-read when it was due.)
SpinSlot::SpinSlot() : mTaken(gSpinning.fetch_add(1, std::memory_order_relaxed) < gCpus.load(std::memory_order_relaxed)) {
    if (!mTaken) gSpinning.fetch_sub(1, std::memory_order_relaxed);
}

SpinSlot::~SpinSlot() {
    if (mTaken) gSpinning.fetch_sub(1, std::memory_order_relaxed);
}

uint32_t spinBudgetUs() { return budgetSetting().load(std::memory_order_relaxed); }

void setSpinBudgetUs(uint32_t us) { budgetSetting().store(us, std::memory_order_relaxed); }

uint64_t AdaptiveSpin::startSpin() {
    const uint64_t max = uint64_t(mFixedUs >= 0 ? mFixedUs : spinBudgetUs()) * 1000;
    if (max != mMaxNs) {  // first use, or the setting changed
        mMaxNs = max;
        mBudgetNs = max;
        mSkipped = 0;
    }
    if (max == 0 || mayRunOnOneCpuOnly()) return 0;
    if (mBudgetNs != 0) return mBudgetNs;
    if (++mSkipped < kProbeInterval) return 0;
    mSkipped = 0;
    return max;  // a probe: has the peer become fast again?
}

void AdaptiveSpin::finishSpin(bool succeeded, uint64_t budgetNs) {
    if (succeeded) {
        mBudgetNs = mMaxNs;
        return;
    }
    mBudgetNs = budgetNs / 2;
    if (mBudgetNs < kMinBudgetNs) mBudgetNs = 0;
}

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex words are plain 32-bit words");
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeout.count() >= 0) {
        ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
        tsp = &ts;
    }
    // EAGAIN (the word differs), EINTR, ETIMEDOUT: the caller re-checks.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, tsp, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
