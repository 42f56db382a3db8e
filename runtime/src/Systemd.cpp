// Socket activation and readiness notices. Both protocols are a few lines:
// environment variables and fds from 3 on for the first, one datagram to a
// Unix socket for the second. Speaking them here keeps libhwrt free of a
// dependency that the library would need at run time everywhere, systemd or
// not.
#include "hwrt/Systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace systemd {

namespace {

constexpr int kFirstPassedFd = 3;

// A decimal number that fits an int and has nothing after it; -1 otherwise.
long parseCount(const char* s) {
    if (s == nullptr || *s == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0) return -1;
    return v;
}

}  // namespace

std::vector<int> takeListenFds() {
    const long pid = parseCount(std::getenv("LISTEN_PID"));
    const long count = parseCount(std::getenv("LISTEN_FDS"));
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    std::vector<int> fds;
    if (pid != long(::getpid()) || count <= 0) return fds;
    // A count past any fd this process could have is not from systemd.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit > 0 && count > limit - kFirstPassedFd) return fds;
    for (int fd = kFirstPassedFd; fd < kFirstPassedFd + int(count); ++fd) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) continue;  // not open after all
        fds.push_back(fd);
    }
    return fds;
}

bool notify(const std::string& state) {
    const char* where = std::getenv("NOTIFY_SOCKET");
    if (where == nullptr || *where == '\0') return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::strlen(where);
    // An absolute path, or "@name" for a name in the abstract namespace.
    if ((where[0] != '/' && where[0] != '@') || length >= sizeof(addr.sun_path)) {
        logMessage(LogLevel::Warning, "hwrt", std::string("NOTIFY_SOCKET='") + where + "' is not a socket address");
        return false;
    }
    std::memcpy(addr.sun_path, where, length);
    if (where[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent;
    do sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addrLen);
    while (sent < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    if (sent != ssize_t(state.size())) {
        logMessage(LogLevel::Warning, "hwrt",
                   "cannot notify systemd at " + std::string(where) + ": " + std::strerror(error));
        return false;
    }
    return true;
}

}  // namespace systemd
}  // namespace hardware
}  // namespace android
