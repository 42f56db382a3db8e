// Socket helpers shared by the endpoints and the socket connection.
#include "Sockets.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

constexpr int kSendTimeoutSeconds = 30;
constexpr int kSendBuffer = 1 << 20;

}  // namespace

status_t errnoToStatus(int e) {
    switch (e) {
        case ENOENT:
        case ECONNREFUSED:
            return NAME_NOT_FOUND;
        case EACCES:
        case EPERM:
            return PERMISSION_DENIED;
        case ENAMETOOLONG:
            return BAD_VALUE;
        default:
            return e > 0 ? -e : UNKNOWN_ERROR;
    }
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// Creates dir private to this user, or checks that an existing one is a
// directory owned by this user (anyone else could read our sockets' names
// and plant their own there).
status_t ensureSocketDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return OK;
    if (errno != EEXIST) return errnoToStatus(errno);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return errnoToStatus(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return PERMISSION_DENIED;
    return OK;
}

// Socket options of every connection: the send timeout, and room for a
// large frame in flight (as much as the system allows), so that a big
// payload crosses with few stalls.
void setSendTimeout(int fd) {
    timeval tv{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const int bytes = kSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
