// The descriptor limit at the transport's start, and the connections it
// leaves room for.
#include "DescriptorLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// Kept for the process itself: an eighth of the limit, at least this many.
constexpr size_t kLeastReserve = 64;

}  // namespace

size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited hard limit is still bounded by the kernel's nr_open; a
    // soft limit too large for size_t cannot be.
    return limit.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(limit.rlim_cur);
}

size_t frameDescriptors(size_t limit) {
    // Room for a few frames with the most descriptors a parcel carries
    // (64), unless the limit is small.
    return std::max(std::min<size_t>(256, limit / 4), limit / 8);
}

size_t connectionCapacity(size_t limit) {
    const size_t reserve = std::max(kLeastReserve, limit / 8) + frameDescriptors(limit);
    if (limit <= reserve + kDescriptorsPerConnection) return 1;
    return (limit - reserve) / kDescriptorsPerConnection;
}

DescriptorBudget::DescriptorBudget(size_t total) : mTotal(total), mPerUser(std::max<size_t>(1, total / 2)) {}

DescriptorAccount& DescriptorBudget::accountOf(uid_t uid) {
    std::lock_guard<std::mutex> lock(mAccountsMutex);
    return mAccounts.try_emplace(uid, 0).first->second;
}

bool DescriptorBudget::charge(DescriptorAccount& account, size_t count) {
    size_t held = mHeld.load(std::memory_order_relaxed);
    do {
        if (count > mTotal - std::min(held, mTotal)) return false;
    } while (!mHeld.compare_exchange_weak(held, held + count, std::memory_order_relaxed));
    size_t mine = account.load(std::memory_order_relaxed);
    do {
        if (count > mPerUser - std::min(mine, mPerUser)) {
            mHeld.fetch_sub(count, std::memory_order_relaxed);
            return false;
        }
    } while (!account.compare_exchange_weak(mine, mine + count, std::memory_order_relaxed));
    return true;
}

void DescriptorBudget::refund(DescriptorAccount& account, size_t count) {
    account.fetch_sub(count, std::memory_order_relaxed);
    mHeld.fetch_sub(count, std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
