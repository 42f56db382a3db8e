// A thread waiting for the answer to a request it sent on a connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "hwrt/Errors.h"
#include "Incoming.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// When a wait for a peer gives up; max() for never.
using Deadline = std::chrono::steady_clock::time_point;

// A thread of this side waiting for the reply to request id.
struct Waiter {
    uint64_t id = 0;
    uint64_t chain = 0;
    uint64_t acquires = 0;  // a kAcquire of this peer node (0: another request)
    Deadline deadline = Deadline::max();  // the reply is given up on (TIMED_OUT) then
    bool acceptsNested = false;
    bool waiting = false;  // blocked on cv
    bool done = false;
    status_t status = OK;
    Incoming reply;
    std::vector<Incoming> nested;  // transactions of our call chain, oldest first
    std::condition_variable cv;
    // In the connection's list of waiters (a call on the socket); a call
    // on a channel lane is found through the lane instead (LaneWaiters).
    Waiter* older = nullptr;
    Waiter* newer = nullptr;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
