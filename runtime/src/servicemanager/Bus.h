// Which bus a process is on, and the rules of its socket folder.
//
// The user bus (the default) is one user's: its folder is private to that
// user (0700) and so is every socket in it. The system bus
// (HWRT_BUS=system) is shared by every user of the machine: its folder
// (/run/hwrt, or HWRT_SOCKET_DIR) belongs to the daemon's user (or root) and
// is sticky and world-writable, like /tmp, so that every process may put its
// socket there and none may unlink or rename another's; the sockets in it
// are world-connectable (0666), and who may do what is the daemon's policy.
// docs/multi-user.md describes a whole deployment.
#pragma once

#include <sys/types.h>

#include <string>

#include "hwrt/Errors.h"

namespace android {
namespace hardware {
namespace details {

enum class Bus { kUser, kSystem };

// HWRT_BUS: "system", else (unset, "user") the user bus; anything else
// counts as the user bus, with a warning. Read each time.
Bus currentBus();

// The system bus's folder when no HWRT_SOCKET_DIR says otherwise.
constexpr const char* kSystemSocketDir = "/run/hwrt";

// The system bus's folder: HWRT_SOCKET_DIR, else kSystemSocketDir.
std::string systemSocketDir();

// Checks that dir may serve as the system bus's folder: a directory (not a
// symbolic link), either sticky or writable by its owner only. Its owner is
// the daemon's user (see trustsDaemon). OK, or NAME_NOT_FOUND /
// PERMISSION_DENIED with *why naming the folder and the fix.
status_t checkSystemSocketDir(const std::string& dir, std::string* why);

// The daemon's side: creates dir (sticky, 01777) when it is missing, checks
// that it belongs to root or this user, then checks it as above.
status_t prepareSystemSocketDir(const std::string& dir, std::string* why);

// The mode of a socket file this process makes: 0600 on the user bus, 0666
// on the system bus.
mode_t socketFileMode();

// Whether a daemon whose kernel credentials say uid is to be trusted: on the
// user bus this user or root; on the system bus root or the owner of the
// system folder (the daemon's user).
bool trustsDaemon(uid_t uid);

}  // namespace details
}  // namespace hardware
}  // namespace android
