// The memory that frames from other processes may hold in this process:
// every frame received (on a socket or a channel lane) is charged from its
// first byte until it has been served, or its reply taken by the caller.
//
// Two bounds: a total for the process (HWRT_FRAME_MEMORY_MB, see
// docs/settings.md) and a share per user of the sending processes (half the
// total), so one user cannot take it all and many users together cannot
// take more than the total. The last sixteenth of the total is kept for
// users that hold little (at most kLightUserBytes): while others hold the
// rest, a user with a few calls in flight is still served.
//
// Lock-free: a charge and a refund are a few atomic operations, so a small
// call costs no lock for its accounting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "BudgetCharge.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// The bytes charged to one user of the sending processes.
using FrameAccount = std::atomic<size_t>;

class FrameBudget {
public:
    // A user holding at most this much may use the reserve.
    static constexpr size_t kLightUserBytes = 1024 * 1024;

    explicit FrameBudget(size_t total);
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

    // The total HWRT_FRAME_MEMORY_MB sets: 256 MiB unless it names a number
    // of MiB from 16 to 1048576.
    static size_t configuredTotal();

    // User uid's account; it lives as long as the budget, so a connection
    // looks its peer's up once.
    FrameAccount& accountOf(uid_t uid);
    // False, charging nothing, when bytes more would pass the account's
    // share or the process's total.
    bool charge(FrameAccount& account, size_t bytes);
    void refund(FrameAccount& account, size_t bytes);

    size_t total() const { return mTotal; }
    size_t perUser() const { return mPerUser; }
    size_t held() const { return mHeld.load(std::memory_order_relaxed); }

private:
    const size_t mTotal;
    const size_t mPerUser;
    const size_t mReserve;
    std::atomic<size_t> mHeld{0};
    std::mutex mAccountsMutex;  // guards mAccounts (the map; each account is atomic)
    std::unordered_map<uid_t, FrameAccount> mAccounts;  // entries stay: connections refer to them
};

// Bytes charged to an account while the frame they belong to lives.
using FrameCharge = BudgetCharge<FrameBudget, FrameAccount>;

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
