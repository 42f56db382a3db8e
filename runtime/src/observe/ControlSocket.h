// The process's control socket (c<pid>-<nonce>, beside its own socket): the
// way in for qbd-iris waits and monitor. Protocol in hwrt/Observe.h.
#pragma once

#include <string>

namespace android {
namespace hardware {
namespace observe {

// Called once the process has its own socket dir/ownName: reads the fault
// switches and starts listening on the control socket (once per process; a
// forked child starts its own). Failures only cost the observability.
void processSocketReady(const std::string& dir, const std::string& ownName);

}  // namespace observe
}  // namespace hardware
}  // namespace android
