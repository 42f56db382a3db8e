// The threads of one connection that wait on a channel lane, one slot per
// lane: what reaches such a thread by the socket (a reply or a nested call
// that had to travel there, the connection's end) finds it here, without the
// connection's lock.
//
// A slot holds the lane's innermost waiter: a call made on the lane by the
// thread that serves a nested call there covers the waiter it was made in,
// and uncovers it when it leaves. Hand-off: the slot word holds the waiter's
// address and a busy bit. Whoever touches a waiter through its slot (a thread
// delivering to it, the connection's end, the waiting thread itself) sets
// the busy bit first and clears it afterwards; the waiting thread leaves only
// by exchanging its plain address for the waiter it covered, so it waits out
// a hand-off in progress, and nobody reaches its Waiter once it has left.
// A hand-off is short and takes no lock, so that wait is a few instructions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "SharedChannel.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

struct Waiter;

class LaneWaiters {
public:
    LaneWaiters() = default;
    LaneWaiters(const LaneWaiters&) = delete;
    LaneWaiters& operator=(const LaneWaiters&) = delete;

    // w starts waiting on lane; returns the waiter it covers (null for none),
    // to be given back to leave().
    Waiter* enter(size_t lane, Waiter* w);
    // w, the lane's waiter, leaves; covered becomes the lane's waiter again.
    // Returns once no hand-off to w is in progress.
    void leave(size_t lane, Waiter* w, Waiter* covered);

    // Runs fn(Waiter&) on lane's waiter while holding it; false when the lane
    // has none. fn returns whether it did what it came for.
    template <typename Fn>
    bool withWaiter(size_t lane, Fn&& fn);
    // The same for the first waiter of the lanes in mask (bit per lane) for
    // which fn returns true; the lane in *lane. False when none did.
    template <typename Fn>
    bool withFirst(uint64_t mask, Fn&& fn, size_t* lane);

private:
    static constexpr uintptr_t kBusy = 1;  // Waiters are aligned: bit 0 is free

    struct alignas(64) Slot {
        std::atomic<uintptr_t> word{0};
    };
    // The lane's waiter with its busy bit set; null when it has none.
    Waiter* hold(Slot& slot);
    static void release(Slot& slot, Waiter* w) { slot.word.store(reinterpret_cast<uintptr_t>(w), std::memory_order_release); }
    // Waits a moment for a hand-off in progress on another thread.
    static void pause(unsigned* spins);

    Slot mSlots[kLanes];
};

template <typename Fn>
bool LaneWaiters::withWaiter(size_t lane, Fn&& fn) {
    if (lane >= kLanes) return false;
    Waiter* w = hold(mSlots[lane]);
    if (w == nullptr) return false;
    const bool done = fn(*w);
    release(mSlots[lane], w);
    return done;
}

template <typename Fn>
bool LaneWaiters::withFirst(uint64_t mask, Fn&& fn, size_t* lane) {
    for (; mask != 0; mask &= mask - 1) {
        const size_t l = static_cast<size_t>(__builtin_ctzll(mask));
        if (withWaiter(l, fn)) {
            *lane = l;
            return true;
        }
    }
    return false;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
