// Stale socket files in the socket folder: each process's own socket is
// p<pid>-<hex>; a process killed before it could unlink it leaves it behind.
// Such a file is removed when its process is gone, or when nobody listens
// on it any more. Only sockets of this user, only names of that form, only
// in the folder itself (fstatat/unlinkat on the folder, never following a
// link).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Sockets.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// The pid a process socket's name embeds; 0 when name is not p<pid>-<hex>.
pid_t pidOfName(const char* name) {
    if (name[0] != 'p') return 0;
    const char* p = name + 1;
    long pid = 0;
    while (*p >= '0' && *p <= '9' && pid <= 0x7fffffff) pid = pid * 10 + (*p++ - '0');
    if (p == name + 1 || *p != '-' || pid <= 0 || pid > 0x7fffffff) return 0;
    ++p;
    if (*p == '\0') return 0;
    for (; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return 0;
    return static_cast<pid_t>(pid);
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True when a connect to path is refused (nobody listens there).
bool refusesConnections(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return false;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    const bool refused = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED;
    ::close(s);
    return refused;
}

void removeIfStaleAt(int dirFd, const std::string& dir, const char* name, bool refused) {
    const pid_t pid = pidOfName(name);
    if (pid == 0 || pid == ::getpid()) return;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return;
    if (!processGone(pid) && !refused && !refusesConnections(dir + "/" + name)) return;
    ::unlinkat(dirFd, name, 0);
}

}  // namespace

void removeIfStale(const std::string& dir, const std::string& name, bool refused) {
    if (name.find('/') != std::string::npos) return;
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    removeIfStaleAt(dirFd, dir, name.c_str(), refused);
    ::close(dirFd);
}

void sweepStaleSockets(const std::string& dir) {
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (d == nullptr) {
        if (listFd >= 0) ::close(listFd);
        ::close(dirFd);
        return;
    }
    while (dirent* e = ::readdir(d)) removeIfStaleAt(dirFd, dir, e->d_name, false);
    ::closedir(d);
    ::close(dirFd);
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
