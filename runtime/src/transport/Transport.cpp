// The transport between processes (placeholder until the sockets land).
#include "hwrt/Transport.h"

#include <unistd.h>

#include <cstdlib>

namespace android {
namespace hardware {
namespace transport {

std::string socketDir() {
    if (const char* dir = getenv("HWRT_SOCKET_DIR"); dir && *dir) return dir;
    if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return std::string(xdg) + "/hwrt";
    return "/tmp/hwrt-" + std::to_string(getuid());
}

std::string serviceManagerSocketPath() { return socketDir() + "/servicemanager"; }

status_t serveContextObject(const std::string&, const sp<IBinder>&) { return INVALID_OPERATION; }

sp<IBinder> getContextObject(const std::string&, status_t* err) {
    if (err) *err = INVALID_OPERATION;
    return nullptr;
}

pid_t hostPid(const sp<IBinder>&) { return -1; }

}  // namespace transport
}  // namespace hardware
}  // namespace android
