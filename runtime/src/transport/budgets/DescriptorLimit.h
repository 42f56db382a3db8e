// The process's descriptor limit, and how many connections from other
// processes it may hold within it.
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

// Descriptors one accepted connection may hold: its socket, and with the
// shared-memory channel its doorbell and the peer's.
constexpr size_t kDescriptorsPerConnection = 3;

// Raises the soft RLIMIT_NOFILE to the hard one (a service unit starts
// with 1024 as soft limit, whatever its hard one); the soft limit in force
// afterwards.
size_t raiseDescriptorLimit();

// The descriptors that frames from other processes may hold in a process
// whose descriptor limit is limit (DescriptorBudget): an eighth of it, at
// least 256 (but a quarter of a smaller limit).
size_t frameDescriptors(size_t limit);

// The connections from other processes a process whose descriptor limit
// is limit accepts in all: what the limit leaves after a reserve for the
// process's own use (its files, its connections to others: an eighth, at
// least 64) and frameDescriptors(limit), at kDescriptorsPerConnection
// each. At least 1.
size_t connectionCapacity(size_t limit);

// The descriptors of one user of the sending processes held in frames.
using DescriptorAccount = std::atomic<size_t>;

// Descriptors that frames from other processes hold here, from the read
// that brings them until the frame has been served (or its reply taken):
// a total, and half of it per sending user. Lock-free but for finding an
// account (once per connection).
class DescriptorBudget {
public:
    explicit DescriptorBudget(size_t total);
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;

    // User uid's account; it lives as long as the budget.
    DescriptorAccount& accountOf(uid_t uid);
    // False, charging nothing, when count more would pass the account's
    // share or the total.
    bool charge(DescriptorAccount& account, size_t count);
    void refund(DescriptorAccount& account, size_t count);
    size_t perUser() const { return mPerUser; }

private:
    const size_t mTotal;
    const size_t mPerUser;
    std::atomic<size_t> mHeld{0};
    std::mutex mAccountsMutex;  // guards mAccounts (the map; each account is atomic)
    std::unordered_map<uid_t, DescriptorAccount> mAccounts;  // entries stay: connections refer to them
};

// Descriptors charged to an account while the frame they came with lives.
using DescriptorCharge = BudgetCharge<DescriptorBudget, DescriptorAccount>;

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
