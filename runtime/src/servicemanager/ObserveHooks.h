// What the service-manager side of the runtime asks of the observers
// (observe/ defines it; servicemanager/ includes nothing of observe/), as
// transport/ObserveHooks.h does for the transport.
#pragma once

namespace android {
namespace hardware {
namespace observe {

// Leaves the process at once with _exit(status), as after a crash but
// leaving no socket files behind: the control socket's and the process's
// own.
[[noreturn]] void exitLeavingNoSocketFiles(int status);

}  // namespace observe
}  // namespace hardware
}  // namespace android
