// The control socket: one thread accepts, checks the peer's user, reads its
// one request line (within a time limit) and answers it.
#include "ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "../transport/ObserveHooks.h"
#include "../transport/Runtime.h"
#include "../transport/socket/Sockets.h"
#include "CallMonitor.h"
#include "FaultSwitches.h"
#include "WaitGraph.h"
#include "hwrt/Observe.h"
#include "hwrt/Transport.h"

namespace android {
namespace hardware {
namespace observe {

namespace {

// A client gets this long to send its request line, and to take the answer.
constexpr int kRequestMillis = 1000;

std::atomic<bool> gStarted{false};
// The control socket's path, unlinked at exit by the process that made it.
std::mutex* gPathMutex = new std::mutex;  // guards gPath, gPathPid
std::string* gPath = new std::string;
pid_t gPathPid = -1;

}  // namespace

void unlinkControlSocket() {
    std::lock_guard<std::mutex> lock(*gPathMutex);
    if (gPathPid == ::getpid() && !gPath->empty()) ::unlink(gPath->c_str());
}

void exitLeavingNoSocketFiles(int status) {
    unlinkControlSocket();
    transport::removeOwnSocket();
    ::_exit(status);
}

namespace {

void forkChild() {
    gStarted.store(false);
    gPathMutex = new std::mutex;
    gPath = new std::string;
    gPathPid = -1;
    WaitGraph::forgetAfterFork();
    CallMonitor::forgetAfterFork();
}

bool writeAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The request line, at most 64 bytes, within kRequestMillis; empty otherwise.
std::string readRequest(int fd) {
    std::string line;
    char buf[64];
    while (line.size() < sizeof(buf)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kRequestMillis) <= 0) return std::string();
        const ssize_t n = ::recv(fd, buf, sizeof(buf) - line.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        line.append(buf, size_t(n));
        const size_t nl = line.find('\n');
        if (nl != std::string::npos) return line.substr(0, nl);
    }
    return std::string();
}

void answer(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    const timeval limit{kRequestMillis / 1000, (kRequestMillis % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (cred.uid != ::geteuid() && cred.uid != 0) {
        writeAll(fd, "denied\n");
        return;
    }
    const std::string request = readRequest(fd);
    const std::string ok = "ok " + std::to_string(kControlVersion) + "\n";
    if (request == "waits") {
        writeAll(fd, ok + WaitGraph::report());
    } else if (request == "monitor" && gMonitorCount.load() >= kMaxMonitors) {
        writeAll(fd, "busy\n");  // each monitor costs a thread and a queue
    } else if (request == "monitor") {
        const timeval none{0, 0};  // the writer thread may wait; it is cut off by its queue's size
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
        const int kept = ::dup(fd);
        if (kept < 0) return;
        transport::internal::trackFd(kept);
        // Attached before it is told "ok", so that no call served after the
        // answer is missing from its records; the answer goes first.
        CallMonitor::attach(kept, ok);
    } else {
        writeAll(fd, "unknown\n");
    }
}

void acceptLoop(int listenFd) {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno != EINTR && errno != ECONNABORTED) ::usleep(100000);
                continue;
            }
            return;  // the socket is gone (a forked child closed its copy; never in the parent)
        }
        transport::internal::trackFd(fd);
        answer(fd);
        transport::internal::untrackFd(fd);
        ::close(fd);
    }
}

}  // namespace

void registerForkHandler() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, forkChild);
        return true;
    }();
    (void)registered;
}

void processSocketReady(const std::string& dir, const std::string& ownName) {
    registerForkHandler();
    FaultSwitches::loadSetting();
    if (gStarted.exchange(true)) return;
    static const bool registered = [] {
        std::atexit(unlinkControlSocket);
        return true;
    }();
    (void)registered;
    const std::string name = controlSocketName(ownName);
    const std::string path = dir + "/" + name;
    if (name.empty()) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(path.c_str());  // a stale one of a dead process with this pid and nonce
    if (transport::internal::listenAt(fd, path, 0600, 16) != 0) {
        ::close(fd);
        return;
    }
    transport::internal::trackFd(fd);
    {
        std::lock_guard<std::mutex> lock(*gPathMutex);
        *gPath = path;
        gPathPid = ::getpid();
    }
    std::thread(acceptLoop, fd).detach();
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
