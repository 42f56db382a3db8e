// Socket helpers shared by the endpoints and the socket connection.
#include "Sockets.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "SocketFolders.h"
#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// A send that makes no progress for this long (a peer that does not read)
// fails, and the connection is closed.
constexpr int kSendTimeoutSeconds = 5;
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

int listenAt(int fd, const std::string& path, mode_t mode, int backlog) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return ENAMETOOLONG;
    const std::string folder = path.substr(0, path.rfind('/') + 1);  // empty: the working directory
    std::string hidden;
    sockaddr_un hiddenAddr;
    for (int attempt = 0; attempt < 8 && hidden.empty(); ++attempt) {
        uint32_t r = 0;
        if (::getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) r = static_cast<uint32_t>(attempt);
        // The pid in it lets the stale sweeps remove it when this process is
        // killed before the name is unlinked.
        char name[32];
        std::snprintf(name, sizeof(name), ".l%d-%06x", static_cast<int>(::getpid()), static_cast<unsigned>(r & 0xffffff));
        if (!fillAddress(folder + name, &hiddenAddr)) break;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&hiddenAddr), sizeof(hiddenAddr)) == 0) hidden = folder + name;
        else if (errno != EADDRINUSE) return errno;
    }
    if (hidden.empty()) {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return errno == EADDRINUSE ? EEXIST : errno;
        if (::chmod(path.c_str(), mode) == 0 && ::listen(fd, backlog) == 0) return 0;
        const int e = errno;
        ::unlink(path.c_str());
        return e;
    }
    int e = 0;
    if (::chmod(hidden.c_str(), mode) != 0 || ::listen(fd, backlog) != 0 || ::link(hidden.c_str(), path.c_str()) != 0)
        e = errno;
    ::unlink(hidden.c_str());
    return e;
}

// Creates dir private to this user, or checks that an existing one is a
// directory owned by this user (anyone else could read our sockets' names
// and plant their own there).
status_t ensureSocketDir(const std::string& dir) {
    if (hardware::details::currentBus() == hardware::details::Bus::kSystem) {
        std::string why;
        const status_t err = hardware::details::checkSystemSocketDir(dir, &why);
        if (err != OK) hardware::details::logWarning("hwrt", why);
        return err;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return OK;
    if (errno != EEXIST) return errnoToStatus(errno);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return errnoToStatus(errno);
    if (!S_ISDIR(st.st_mode)) {
        hardware::details::logWarning("hwrt", "socket folder " + dir + " is not a directory; remove it or set " +
                                                  "HWRT_SOCKET_DIR to a private folder");
        return PERMISSION_DENIED;
    }
    if (st.st_uid != geteuid()) {
        hardware::details::logWarning("hwrt", "socket folder " + dir + " belongs to uid " +
                                                  std::to_string(st.st_uid) + ", not to this user (uid " +
                                                  std::to_string(geteuid()) + "); remove it or set " +
                                                  "HWRT_SOCKET_DIR to a folder of your own");
        return PERMISSION_DENIED;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%03o", static_cast<unsigned>(st.st_mode & 0777));
        hardware::details::logWarning("hwrt", "socket folder " + dir + " is open to other users (mode " + mode +
                                                  "); fix: chmod 700 " + dir);
        return PERMISSION_DENIED;
    }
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

std::chrono::milliseconds sendTimeout() { return std::chrono::seconds(kSendTimeoutSeconds); }

status_t connectWithin(const std::string& path, std::chrono::steady_clock::time_point deadline, int* fd,
                       int* err) {
    *fd = -1;
    *err = 0;
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return BAD_VALUE;
    for (;;) {
        // Non-blocking, so that a full backlog says so (EAGAIN) instead of
        // holding the thread.
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) {
            *err = errno;
            return errnoToStatus(errno);
        }
        int rc;
        do rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
            *fd = s;
            return OK;
        }
        const int e = errno;
        ::close(s);
        if (e != EAGAIN) {
            *err = e;
            return errnoToStatus(e);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *err = e;
            return TIMED_OUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
