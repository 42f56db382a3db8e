// Stale socket files in the socket folder: each process's own socket is
// p<pid>-<hex>, and its control socket (observe/ControlSocket.h)
// c<pid>-<hex>, both bound first at a hidden name .l<pid>-<hex> (Sockets.cpp
// listenAt); a process killed before it could unlink them leaves them
// behind. Such a file is removed when its process is gone, or when nobody
// listens on it any more. Only sockets of this user, only names of those
// forms, only in the folder itself (fstatat/unlinkat on the folder, never
// following a link). The one exception is the system bus's daemon, owner of
// the sticky folder all users share (peers/): it also removes other users'
// stale sockets, since nobody else may (the sticky bit lets only a file's
// owner and the folder's owner unlink it) and a user whose process was
// killed may never come back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Sockets.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// The pid a socket's name embeds; 0 when name is none of p<pid>-<hex>,
// c<pid>-<hex> and .l<pid>-<hex>.
pid_t pidOfName(const char* name) {
    const char* digits = name[0] == '.' && name[1] == 'l' ? name + 2 : name + 1;
    if (name[0] != 'p' && name[0] != 'c' && digits != name + 2) return 0;
    const char* p = digits;
    long pid = 0;
    while (*p >= '0' && *p <= '9' && pid <= 0x7fffffff) pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p != '-' || pid <= 0 || pid > 0x7fffffff) return 0;
    ++p;
    if (*p == '\0') return 0;
    for (; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return 0;
    return static_cast<pid_t>(pid);
}

// Set by the system bus's daemon: it looks after every user's sockets in
// the shared folder it owns.
std::atomic<bool> gEveryUser{false};

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie nobody has reaped yet: either way it serves nothing.
bool processEnded(pid_t pid) {
    if (processGone(pid)) return true;
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    // Missing while kill() finds the process: another user's process hidden
    // from this one (hidepid, systemd's ProtectProc=invisible), or one that
    // has just gone.
    if (f == nullptr) return errno == ENOENT && processGone(pid);
    char line[512];
    const bool read = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    // "pid (comm) S ...": the state follows the last ')' (comm may hold one).
    const char* close = std::strrchr(line, ')');
    return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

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

enum class Look { kRemoved, kKept, kNotOurs };

// Whether this process looks after every user's sockets in the folder: it
// is the daemon, and the folder is its user's and sticky, one where many
// users put their sockets and only this one may remove theirs.
bool sweepsEveryUserIn(int dirFd) {
    if (!gEveryUser.load(std::memory_order_relaxed)) return false;
    struct stat folder;
    return ::fstat(dirFd, &folder) == 0 && folder.st_uid == ::geteuid() && (folder.st_mode & S_ISVTX) != 0;
}

// A process binds its socket and listens on it a moment later, and a connect
// in between is refused too: a socket whose process lives counts as stale on
// a refused connect only once it is older than that moment can last.
constexpr time_t kListenAfterBindSeconds = 2;

bool olderThanItsListen(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st.st_ctim.tv_sec >= kListenAfterBindSeconds;
}

// probe: a process that is still there is asked with a connect whether it
// listens (else only its end is looked at).
Look removeIfStaleAt(int dirFd, const std::string& dir, const char* name, bool refused, bool probe = true) {
    const pid_t pid = pidOfName(name);
    if (pid == 0 || pid == ::getpid()) return Look::kNotOurs;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Look::kNotOurs;
    if (!S_ISSOCK(st.st_mode)) return Look::kNotOurs;
    const bool ours = st.st_uid == ::geteuid();
    if (!ours && !sweepsEveryUserIn(dirFd)) return Look::kNotOurs;
    // Its process has ended; or it lives (or its pid is another process's
    // now) and nobody listens there. A connect refused at another user's
    // socket counts only as the probe's does.
    const bool stale = processEnded(pid) || (ours && refused) ||
                       (olderThanItsListen(st) && (refused || (probe && refusesConnections(dir + "/" + name))));
    if (!stale) return Look::kKept;
    ::unlinkat(dirFd, name, 0);
    // The process's control socket goes by the same rule (a process that
    // still lives may be ending: its control socket refuses too, or the
    // daemon's start sweep finds it later).
    if (name[0] == 'p') removeIfStaleAt(dirFd, dir, ("c" + std::string(name + 1)).c_str(), false, probe);
    return Look::kRemoved;
}

Look removeIfStaleIn(const std::string& dir, const std::string& name, bool refused, bool probe) {
    if (name.find('/') != std::string::npos) return Look::kNotOurs;
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return Look::kNotOurs;
    const Look look = removeIfStaleAt(dirFd, dir, name.c_str(), refused, probe);
    ::close(dirFd);
    return look;
}

// Peers' sockets to look at again, with one thread doing it. The state is
// made per process: a fork()ed child must not touch its parent's (whose
// mutex another thread may have held at the fork).
struct LaterLooks {
    explicit LaterLooks(pid_t owner) : pid(owner) {}
    const pid_t pid;  // the process this state belongs to
    struct Entry {
        std::string dir, name;
        std::chrono::steady_clock::time_point firstSeen;
    };
    std::mutex mutex;  // guards entries, running
    std::vector<Entry> entries;
    bool running = false;
};

constexpr auto kLookAgainFor = std::chrono::seconds(5);
constexpr auto kLookAgainEvery = std::chrono::milliseconds(20);
constexpr size_t kMaxLaterLooks = 4096;

std::atomic<LaterLooks*> gLaterLooks{nullptr};

LaterLooks& laterLooks() {
    const pid_t self = ::getpid();
    for (;;) {
        LaterLooks* current = gLaterLooks.load(std::memory_order_acquire);
        if (current != nullptr && current->pid == self) return *current;
        // First use in this process (a child leaves its parent's copy alone).
        LaterLooks* fresh = new LaterLooks(self);
        if (gLaterLooks.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
}

void lookAgainLoop(LaterLooks* looks) {
    std::unique_lock<std::mutex> lock(looks->mutex);
    while (!looks->entries.empty()) {
        std::vector<LaterLooks::Entry> entries;
        entries.swap(looks->entries);
        lock.unlock();
        std::this_thread::sleep_for(kLookAgainEvery);
        const auto now = std::chrono::steady_clock::now();
        std::vector<LaterLooks::Entry> again;
        for (auto& e : entries) {
            if (removeIfStaleIn(e.dir, e.name, false, false) != Look::kKept) continue;
            if (now - e.firstSeen < kLookAgainFor) again.push_back(std::move(e));
        }
        lock.lock();
        for (auto& e : again) looks->entries.push_back(std::move(e));
    }
    looks->running = false;
}

}  // namespace

void removeStaleSocketsOfEveryUser(bool everyUser) { gEveryUser.store(everyUser, std::memory_order_relaxed); }

void removeIfStale(const std::string& dir, const std::string& name, bool refused) {
    removeIfStaleIn(dir, name, refused, true);
}

void removeWhenPeerGone(const std::string& dir, const std::string& name) {
    if (removeIfStaleIn(dir, name, false, true) != Look::kKept) return;
    LaterLooks& looks = laterLooks();
    std::lock_guard<std::mutex> lock(looks.mutex);
    if (looks.entries.size() >= kMaxLaterLooks) return;  // the daemon's start sweep catches the rest
    looks.entries.push_back({dir, name, std::chrono::steady_clock::now()});
    if (looks.running) return;
    looks.running = true;
    std::thread(lookAgainLoop, &looks).detach();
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
