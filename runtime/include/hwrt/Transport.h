// The transport between processes over Unix-domain sockets.
//
// Every process that sends or receives a binder listens on a socket of its
// own in the socket folder, so that a reference to its objects can be handed
// to a third process. The folder is $HWRT_SOCKET_DIR, else
// $XDG_RUNTIME_DIR/hwrt, else /tmp/hwrt-<uid>; it is created private to the
// user (0700), and an existing one must be this user's with no access for
// others (else PERMISSION_DENIED, with a warning naming the fix). On the
// system bus (HWRT_BUS=system, docs/multi-user.md) the socket folder is
// peers/ in the daemon's folder ($HWRT_SOCKET_DIR, else /run/hwrt), and the
// daemon serves from the daemon's folder itself.
#pragma once

#include <sys/types.h>

#include <string>

#include "hwrt/Binder.h"
#include "hwrt/Errors.h"
#include "hwrt/Export.h"
#include "hwrt/RefBase.h"

namespace android {
namespace hardware {
namespace transport {

// The folder of this process's socket (and of every other process's).
HWRT_EXPORT std::string socketDir();
// Where the service manager daemon serves: socketDir() + "/servicemanager";
// on the system bus, servicemanager in the daemon's folder.
HWRT_EXPORT std::string serviceManagerSocketPath();

// Serves object as the context object of the socket at path: a process that
// connects there and asks for the context object gets a remote binder for it.
// Used by the service manager daemon. Incoming work runs on the process's
// binder threads (the thread pool is started).
HWRT_EXPORT status_t serveContextObject(const std::string& path, const sp<IBinder>& object);

// Serves object as the context object of listeningFd, a Unix stream socket
// that is already bound and listening (one passed by socket activation); the
// transport takes the fd over when it returns OK. BAD_VALUE when it is no
// such socket.
HWRT_EXPORT status_t serveContextObjectOn(int listeningFd, const sp<IBinder>& object);

// The context object of the process listening at path; null when nobody
// listens there (*err says why when given: NAME_NOT_FOUND, TIMED_OUT when it
// does not answer within 3 s, CONNECTION_LIMIT when it refuses this user
// more connections, PERMISSION_DENIED for a service manager socket served
// by another user than this one or root, or an unusable socket folder).
HWRT_EXPORT sp<IBinder> getContextObject(const std::string& path, status_t* err = nullptr);

// Removes this process's own socket file now. A normal exit does so by
// itself; a process that leaves with _exit (after a signal) calls this first.
HWRT_EXPORT void removeOwnSocket();

// The pid of the process that hosts a remote binder; -1 for a local one.
HWRT_EXPORT pid_t hostPid(const sp<IBinder>& binder);

}  // namespace transport
}  // namespace hardware
}  // namespace android
