// What each thread of this process is doing in the transport right now: the
// calls it waits in (sent, reply not yet there) and the transactions it
// serves, innermost last. Kept always (a deadlock is there before anyone
// asks), without a lock per call: each thread writes its own frames under a
// sequence word that the reporter checks; reported on the control socket
// ("waits", hwrt/Observe.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace android {
namespace hardware {
namespace observe {

class WaitGraph {
public:
    enum Kind : uint8_t { kWaiting = 1, kServing = 2 };

    // The calling thread starts waiting on (or serving a call of) peer; the
    // frame ends with pop(). chain: the call chain (0 for oneway).
    static void push(Kind kind, pid_t peer, uint32_t code, uint64_t chain, std::string_view descriptor);
    static void pop();

    // The text answer to "waits" (format in hwrt/Observe.h), with every
    // thread that has a frame.
    static std::string report();

    // In a forked child (the only thread left): starts with no frames.
    static void forgetAfterFork();
};

}  // namespace observe
}  // namespace hardware
}  // namespace android
