// Which bus a process is on, and the rules of its socket folders.
//
// The user bus (the default) is one user's: its folder is private to that
// user (0700) and so is every socket in it. The system bus
// (HWRT_BUS=system) is shared by every user of the machine. Its folder
// (/run/hwrt, or HWRT_SOCKET_DIR) is the daemon's: it belongs to the
// daemon's user, who alone may write in it (0755), so that nobody else can
// put anything where the daemon serves (servicemanager) or keep it from
// starting. Beside the daemon's socket, the folder peers/ (sticky and
// world-writable, 1777, like /tmp) holds every other process's socket: each
// may put its own there, none may unlink or rename another's. The sockets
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

// HWRT_SOCKET_DIR as an absolute folder, or "" when unset or empty. A
// relative folder is made absolute from the working directory the first
// time this process sees that value, with a warning (another process, with
// another working directory, would take it for another folder); a later
// chdir does not move the process's sockets.
std::string socketDirSetting();

// The system bus's folder when no HWRT_SOCKET_DIR says otherwise.
constexpr const char* kSystemSocketDir = "/run/hwrt";
// The folder of the processes' sockets, inside the system bus's folder.
constexpr const char* kSystemPeersFolder = "peers";
// The daemon's socket, inside the system bus's folder.
constexpr const char* kSystemDaemonSocketName = "servicemanager";

// The system bus's folder, the daemon's: HWRT_SOCKET_DIR, else
// kSystemSocketDir.
std::string systemSocketDir();
// systemSocketDir() + "/peers": where every process's socket goes.
std::string systemPeersDir();
// systemSocketDir() + "/servicemanager": where the daemon serves.
std::string systemDaemonSocketPath();

// Checks that dir may serve as the system bus's folder of process sockets:
// a directory (not a symbolic link) of root or the daemon's user (see
// trustsDaemon), either sticky or writable by its owner only. OK, or
// NAME_NOT_FOUND / PERMISSION_DENIED with *why naming the folder and the fix.
status_t checkSystemSocketDir(const std::string& dir, std::string* why);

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
