// The client side of the processes' control sockets (hwrt/Observe.h): which
// processes of the socket folder have one, and opening one with a request.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qbd {
namespace cli {

struct ControlEndpoint {
    pid_t pid;
    std::string path;
};

// Every c<pid>-<nonce> socket in the socket folder whose process is alive,
// ordered by pid.
std::vector<ControlEndpoint> controlEndpoints();
// Those of pid.
std::vector<ControlEndpoint> controlEndpointsOf(pid_t pid);

// Connects, sends request and reads the "ok" line. Returns the connected
// socket, or -1 with *why set ("denied", "no answer", ...).
int openControl(const std::string& path, const std::string& request, std::string* why);

// Reads what the socket sends until it closes, at most limit bytes and
// within timeoutMs; false when either runs out.
bool readAll(int fd, std::string* out, size_t limit, int timeoutMs);

}  // namespace cli
}  // namespace qbd
