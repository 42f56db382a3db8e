// Socket helpers shared by the endpoints (listeners, connect) and the socket
// connection: status mapping, addresses, the socket folder, socket options.
#pragma once

#include <sys/stat.h>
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
// directory owned by this user that no one else may enter or change (mode
// & 077 == 0): else PERMISSION_DENIED, with a warning that names the fix.
status_t ensureSocketDir(const std::string& dir);
// Makes fd (a fresh Unix stream socket) listen at path with the file mode
// given, the file appearing only once fd listens: it is bound at a hidden
// name beside path (".l" and random digits), set to mode, made to listen,
// then linked to path. Bound at path itself, it would refuse whoever came
// between the bind and the listen, and a refused connect marks a socket
// file as stale (its finder may remove it). 0, or the errno: EEXIST when a
// file is at path already (fd is then of no more use). When the hidden name
// does not fit a socket address, fd is bound at path as any socket is.
int listenAt(int fd, const std::string& path, mode_t mode, int backlog);
// Socket options of every connection: the send timeout and the send buffer.
void setSendTimeout(int fd);

// How long one frame's send may wait for a peer that does not read, in all.
std::chrono::milliseconds sendTimeout();

// A blocking socket connected to path; a listener whose backlog is full is
// tried again until deadline (TIMED_OUT). On failure *fd is -1 and *err
// holds the connect's errno.
status_t connectWithin(const std::string& path, std::chrono::steady_clock::time_point deadline, int* fd,
                       int* err);

// Stale socket files: those of processes that are gone, or that nobody
// listens on any more (a socket whose process lives: only once it is a few
// seconds old, since a fresh one may not listen yet). Only sockets of this
// user (and, see removeStaleSocketsOfEveryUser, of every user) named
// p<pid>-<hex> (a process's socket) or c<pid>-<hex> (its control socket) in
// dir are considered; links are never followed. Removing a process's socket
// removes its control socket too when that is stale.
//   removeIfStale: name (a file in dir) is removed when it is stale;
//     refused: a connect there was just refused.
//   removeWhenPeerGone: the socket of a peer whose connection just ended is
//     removed now if stale, else looked at again for a few seconds: a killed
//     process closes its connections before it is gone (and before its
//     listener is closed), so the first look often finds it still there.
//   sweepStaleSockets: every stale socket file in dir is removed.
void removeIfStale(const std::string& dir, const std::string& name, bool refused);
void removeWhenPeerGone(const std::string& dir, const std::string& name);
void sweepStaleSockets(const std::string& dir);
// For the system bus's daemon: from now on this process removes the stale
// sockets of every user too, in a sticky folder that belongs to its user
// (peers/); elsewhere only its own user's.
void removeStaleSocketsOfEveryUser(bool everyUser);

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
