// The charging and refunding of the memory frames from other processes hold
// (see FrameBudget.h for the bounds).
#include "FrameBudget.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kDefaultTotalMiB = 256;
constexpr size_t kMinTotalMiB = 16;
constexpr size_t kMaxTotalMiB = 1024 * 1024;

// Adds bytes to counter unless that passes limit; *before: what it held.
bool addWithin(std::atomic<size_t>& counter, size_t bytes, size_t limit, size_t* before = nullptr) {
    size_t now = counter.load(std::memory_order_relaxed);
    do {
        if (now >= limit || bytes > limit - now) return false;
    } while (!counter.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    if (before) *before = now;
    return true;
}

void subtract(std::atomic<size_t>& counter, size_t bytes) {
    size_t now = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(now, now - std::min(now, bytes), std::memory_order_relaxed)) {
    }
}

}  // namespace

size_t FrameBudget::configuredTotal() {
    const char* v = std::getenv("HWRT_FRAME_MEMORY_MB");
    if (v == nullptr || *v == '\0') return kDefaultTotalMiB * kMiB;
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(v, &end, 10);
    if (*end != '\0' || mib < kMinTotalMiB || mib > kMaxTotalMiB) {
        details::logWarning("hwrt", std::string("HWRT_FRAME_MEMORY_MB=") + v + " is not a number of MiB from " +
                                        std::to_string(kMinTotalMiB) + " to " + std::to_string(kMaxTotalMiB) +
                                        ": using " + std::to_string(kDefaultTotalMiB));
        return kDefaultTotalMiB * kMiB;
    }
    return static_cast<size_t>(mib) * kMiB;
}

FrameBudget::FrameBudget(size_t total) : mTotal(total), mPerUser(total / 2), mReserve(total / 16) {}

FrameAccount& FrameBudget::accountOf(uid_t uid) {
    std::lock_guard<std::mutex> lock(mAccountsMutex);
    return mAccounts.try_emplace(uid, 0).first->second;
}

bool FrameBudget::charge(FrameAccount& account, size_t bytes) {
    if (bytes == 0) return true;
    size_t before = 0;
    if (!addWithin(account, bytes, mPerUser, &before)) return false;
    // Whether this user stays light is judged on its own account: a user
    // holding little may take from the reserve that heavy ones leave alone.
    const bool light = before + bytes <= kLightUserBytes;
    if (!addWithin(mHeld, bytes, light ? mTotal : mTotal - mReserve)) {
        subtract(account, bytes);
        return false;
    }
    return true;
}

void FrameBudget::refund(FrameAccount& account, size_t bytes) {
    if (bytes == 0) return;
    subtract(account, bytes);
    subtract(mHeld, bytes);
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
