// The two small systemd protocols a daemon or a service needs, spoken
// directly (no libsystemd): sockets passed by socket activation, and
// readiness notices to the service manager. Outside systemd both do nothing.
#pragma once

#include <string>
#include <vector>

#include "hwrt/Export.h"

namespace android {
namespace hardware {
namespace systemd {

// The listening sockets systemd passed to this process (LISTEN_FDS, for this
// pid per LISTEN_PID), from fd 3 on, each marked close-on-exec. The LISTEN_*
// variables are removed so that children do not take them as theirs: call it
// early in main, before other threads read the environment. Empty when none
// were passed (or the variables are for another process).
HWRT_EXPORT std::vector<int> takeListenFds();

// Sends state ("READY=1", "STOPPING=1", "STATUS=...", lines joined by '\n')
// to the socket in NOTIFY_SOCKET. True when it was sent; false when
// NOTIFY_SOCKET is not set or the send failed.
HWRT_EXPORT bool notify(const std::string& state);

}  // namespace systemd
}  // namespace hardware
}  // namespace android
