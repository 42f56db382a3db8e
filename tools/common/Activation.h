// systemd integration of the daemon and the services: the socket passed by
// socket activation, and the readiness notices (READY=1 once serving,
// STOPPING=1 on the way out). Outside systemd nothing here does anything.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <hwrt/Log.h>
#include <hwrt/Systemd.h>

namespace qbd {
namespace tools {

constexpr int kNoPassedSocket = -1;
constexpr int kUnusablePassedSocket = -2;

// The listening socket systemd passed for path: its fd; kNoPassedSocket when
// none was passed; kUnusablePassedSocket (said on standard error) when more
// than one was, or it is bound elsewhere than path, where clients look.
inline int passedListenSocket(const char* program, const std::string& path) {
    const std::vector<int> fds = ::android::hardware::systemd::takeListenFds();
    if (fds.empty()) return kNoPassedSocket;
    if (fds.size() > 1) {
        ::android::hardware::writeProgramLine(::android::hardware::LogLevel::Error,
                                              std::string(program) + ": systemd passed " + std::to_string(fds.size()) +
                                                  " sockets; one (ListenStream=" + path + ") is expected");
        return kUnusablePassedSocket;
    }
    sockaddr_un addr{};
    socklen_t length = sizeof(addr);
    std::string bound;
    if (::getsockname(fds[0], reinterpret_cast<sockaddr*>(&addr), &length) == 0 && addr.sun_family == AF_UNIX &&
        length > offsetof(sockaddr_un, sun_path)) {
        bound.assign(addr.sun_path, strnlen(addr.sun_path, length - offsetof(sockaddr_un, sun_path)));
    }
    if (bound != path) {
        ::android::hardware::writeProgramLine(
            ::android::hardware::LogLevel::Error,
            std::string(program) + ": the socket systemd passed is at '" + bound +
                "', but clients look for the service manager at " + path +
                "; make ListenStream= and HWRT_SOCKET_DIR (or XDG_RUNTIME_DIR) agree");
        return kUnusablePassedSocket;
    }
    return fds[0];
}

// READY=1 with a status line; systemd then starts what waits for this unit.
inline void notifyReady(const std::string& status) {
    ::android::hardware::systemd::notify("READY=1\nSTATUS=" + status);
}

inline void notifyStopping() { ::android::hardware::systemd::notify("STOPPING=1"); }

}  // namespace tools
}  // namespace qbd
