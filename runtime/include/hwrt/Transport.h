// The transport between processes over Unix-domain sockets.
//
// Every process that sends or receives a binder listens on a socket of its
// own in the socket folder, so that a reference to its objects can be handed
// to a third process. The folder is $HWRT_SOCKET_DIR, else
// $XDG_RUNTIME_DIR/hwrt, else /tmp/hwrt-<uid>; it is created private to the
// user (0700).
#pragma once

#include <sys/types.h>

#include <string>

#include "hwrt/Binder.h"
#include "hwrt/Errors.h"
#include "hwrt/RefBase.h"

namespace android {
namespace hardware {
namespace transport {

std::string socketDir();
// socketDir() + "/servicemanager"
std::string serviceManagerSocketPath();

// Serves object as the context object of the socket at path: a process that
// connects there and asks for the context object gets a remote binder for it.
// Used by the service manager daemon. Incoming work runs on the process's
// binder threads (the thread pool is started).
status_t serveContextObject(const std::string& path, const sp<IBinder>& object);

// The context object of the process listening at path; null when nobody
// listens there (*err says why when given).
sp<IBinder> getContextObject(const std::string& path, status_t* err = nullptr);

// The pid of the process that hosts a remote binder; -1 for a local one.
pid_t hostPid(const sp<IBinder>& binder);
// The uid of that process (the kernel's credentials of the connection);
// this process's own for a local binder.
uid_t hostUid(const sp<IBinder>& binder);

}  // namespace transport
}  // namespace hardware
}  // namespace android
