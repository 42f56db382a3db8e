// The process's control socket (c<pid>-<nonce>, beside its own socket): the
// way in for qbd-iris waits and monitor. Protocol in hwrt/Observe.h. It is
// started by processSocketReady (transport/ObserveHooks.h).
#pragma once

#include <string>

#include "../servicemanager/ObserveHooks.h"

namespace android {
namespace hardware {
namespace observe {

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
