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

// Makes a forked child start without the observers' state of its parent
// (whose other threads may hold its locks). Called once there is such state:
// the first frame of a thread, the control socket. (Not at load: in a child of
// a process that never had any, the replaced state would only be leaked.)
void registerForkHandler();

// Removes the control socket's file (done at exit; for a process that leaves
// with _exit).
void unlinkControlSocket();


}  // namespace observe
}  // namespace hardware
}  // namespace android
