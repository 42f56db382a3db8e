// Socket helpers shared by the endpoints (listeners, connect) and the socket
// connection: status mapping, addresses, the socket folder, socket options.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <string>

#include "hwrt/Errors.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

status_t errnoToStatus(int e);
// False when path does not fit a Unix socket address.
bool fillAddress(const std::string& path, sockaddr_un* addr);
// Creates dir private to this user, or checks that an existing one is a
// directory owned by this user.
status_t ensureSocketDir(const std::string& dir);
// Socket options of every connection: the send timeout and the send buffer.
void setSendTimeout(int fd);

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
