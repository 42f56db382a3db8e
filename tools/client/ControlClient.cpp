// Finding and opening control sockets.
#include "ControlClient.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <hwrt/Transport.h>

namespace qbd {
namespace cli {

namespace {

// Applies to each wait for a byte of the answer, not to the whole line.
constexpr int kAnswerMillis = 2000;

// Accepts one to ten digits between the c and the dash. Other entries of the folder, "." and ".."
// included, fail here and are passed over.
bool parsePid(const std::string& name, pid_t* pid) {
    // c<pid>-<nonce>
    if (name.size() < 4 || name[0] != 'c') return false;
    const size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 1 || dash > 11) return false;
    long v = 0;
    for (size_t i = 1; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + (name[i] - '0');
    }
    // Zero must not get through, because kill with pid 0 addresses the caller's own process group
    // instead of one process.
    if (v <= 0 || v > 0x7fffffffL) return false;
    *pid = static_cast<pid_t>(v);
    return true;
}

// One line (without its '\n'), read byte by byte so nothing after it is taken.
bool readLine(int fd, std::string* line) {
    line->clear();
    // A line that has no newline within 64 characters fails, so a peer cannot make it grow without
    // end.
    while (line->size() < 64) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kAnswerMillis) <= 0) return false;
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        *line += c;
    }
    return false;
}

}  // namespace

std::vector<ControlEndpoint> controlEndpoints() {
    std::vector<ControlEndpoint> found;
    const std::string dir = ::android::hardware::transport::socketDir();
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened means no endpoints, not an error.
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        pid_t pid;
        if (!parsePid(e->d_name, &pid)) continue;
        // Only ESRCH proves that the process is gone. EPERM means that it lives under another
        // user, so its socket stays in the list.
        if (::kill(pid, 0) != 0 && errno == ESRCH) continue;  // a stale socket of a dead process
        found.push_back({pid, dir + "/" + e->d_name});
    }
    ::closedir(d);
    // Directory order is arbitrary. Sockets with the same pid may still come in either order.
    std::sort(found.begin(), found.end(), [](const ControlEndpoint& a, const ControlEndpoint& b) {
        return a.pid < b.pid;
    });
    return found;
}

std::vector<ControlEndpoint> controlEndpointsOf(pid_t pid) {
    std::vector<ControlEndpoint> all = controlEndpoints();
    all.erase(std::remove_if(all.begin(), all.end(), [pid](const ControlEndpoint& e) { return e.pid != pid; }),
              all.end());
    return all;
}

// Each failure after the socket is created closes it; on success the caller owns the descriptor
// and has to close it.
int openControl(const std::string& path, const std::string& request, std::string* why) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as the field is refused too, since the copy below includes the closing NUL.
    if (path.size() >= sizeof(addr.sun_path)) {
        *why = "socket path too long";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        *why = std::string("cannot connect: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    const std::string line = request + "\n";
    std::string answer;
    // MSG_NOSIGNAL turns a peer that has already closed into an error instead of a SIGPIPE that
    // would end the process. A partial send also counts as no answer.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) ||
        !readLine(fd, &answer)) {
        *why = "no answer";
        ::close(fd);
        return -1;
    }
    // The space is part of the match, so a bare "ok" is refused. The rest of the line is dropped,
    // and whatever follows it stays unread in the socket.
    if (answer.compare(0, 3, "ok ") != 0) {
        *why = answer == "denied" ? "denied: the process belongs to another user" : "refused (" + answer + ")";
        ::close(fd);
        return -1;
    }
    return fd;
}

// Appends to *out, so bytes already there count toward limit. The timeout starts anew with each
// wait, and the socket stays open whatever the result.
bool readAll(int fd, std::string* out, size_t limit, int timeoutMs) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // Tested before appending, so *out never exceeds the limit: with a limit of 10 and 8 bytes
        // held, 2 more fit and 3 fail.
        if (out->size() + size_t(n) > limit) return false;
        out->append(buf, size_t(n));
    }
}

}  // namespace cli
}  // namespace qbd
