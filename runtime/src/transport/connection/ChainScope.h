// Call chains: every two-way call carries the chain it belongs to, so that
// a call back into a waiting thread's call (a nested call) runs on that
// thread. Inline: a small call asks for its chain on both sides.
#pragma once

#include <cstdint>

#include "Random.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace chain {
// The chain of the transaction the thread serves (0: none), and the
// thread's own (0: not drawn yet).
inline thread_local uint64_t tServing = 0;
inline thread_local uint64_t tOwn = 0;
}  // namespace chain

// The call chain a call made by this thread belongs to: the chain of the
// transaction it is serving, else the thread's own.
inline uint64_t currentChain() {
    if (chain::tServing != 0) return chain::tServing;
    while (chain::tOwn == 0) chain::tOwn = randomU64();
    return chain::tOwn;
}

// A call of the thread's own chain was given up: its later calls start a
// new chain, so that what the far side sends back into the given-up call is
// not taken for theirs (it is refused instead: see abandonLocked).
inline void startNewOwnChain() {
    if (chain::tServing == 0) chain::tOwn = 0;
}

// In a forked child: the thread serves no call of the parent's any more.
inline void forgetServingChain() { chain::tServing = 0; }

class ChainScope {
public:
    explicit ChainScope(uint64_t chain) : mSaved(chain::tServing) { chain::tServing = chain; }
    ~ChainScope() { chain::tServing = mSaved; }

private:
    uint64_t mSaved;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
