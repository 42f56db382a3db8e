// The lane waiter slots: holding, entering and leaving (see LaneWaiters.h).
#include "LaneWaiters.h"

#include <sched.h>

#include "../connection/Connection.h"
#include "SpinWait.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

static_assert(alignof(Waiter) > 1, "the busy bit is bit 0 of a Waiter's address");

void LaneWaiters::pause(unsigned* spins) {
    // The holder may have been preempted (one CPU): let it run.
    if (++*spins % 64 == 0) ::sched_yield();
    else cpuRelax();
}

Waiter* LaneWaiters::hold(Slot& slot) {
    // Sequentially consistent: the connection's end marks it dead, then
    // looks here, while a waiter enters, then looks at the dead flag; one of
    // the two sees the other.
    uintptr_t v = slot.word.load(std::memory_order_seq_cst);
    unsigned spins = 0;
    for (;;) {
        if (v == 0) return nullptr;
        if (v & kBusy) {
            pause(&spins);
            v = slot.word.load(std::memory_order_seq_cst);
            continue;
        }
        if (slot.word.compare_exchange_weak(v, v | kBusy, std::memory_order_seq_cst)) {
            return reinterpret_cast<Waiter*>(v);
        }
    }
}

Waiter* LaneWaiters::enter(size_t lane, Waiter* w) {
    Slot& slot = mSlots[lane];
    uintptr_t v = slot.word.load(std::memory_order_relaxed);
    unsigned spins = 0;
    for (;;) {
        if (v & kBusy) {  // a hand-off to the waiter we cover
            pause(&spins);
            v = slot.word.load(std::memory_order_relaxed);
            continue;
        }
        // Why seq_cst: the waiter's half of hold's pair: it enters here,
        // then looks at the connection's dead flag.
        if (slot.word.compare_exchange_weak(v, reinterpret_cast<uintptr_t>(w), std::memory_order_seq_cst)) {
            return reinterpret_cast<Waiter*>(v);
        }
    }
}

void LaneWaiters::leave(size_t lane, Waiter* w, Waiter* covered) {
    Slot& slot = mSlots[lane];
    unsigned spins = 0;
    uintptr_t expected = reinterpret_cast<uintptr_t>(w);
    while (!slot.word.compare_exchange_weak(expected, reinterpret_cast<uintptr_t>(covered),
                                            std::memory_order_seq_cst)) {
        // Busy: someone hands something to w right now.
        expected = reinterpret_cast<uintptr_t>(w);
        pause(&spins);
    }
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
