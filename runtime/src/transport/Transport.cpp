// The public face of the socket transport.
#include "hwrt/Transport.h"

#include <unistd.h>

#include <cstdlib>

#include "Runtime.h"
#include "connection/BpHwBinderImpl.h"
#include "socket/SocketFolders.h"

namespace android {
namespace hardware {
namespace transport {

using internal::Incoming;
using internal::Runtime;
using internal::SocketConnection;

std::string socketDir() {
    if (details::currentBus() == details::Bus::kSystem) return details::systemPeersDir();
    if (std::string dir = details::socketDirSetting(); !dir.empty()) return dir;
    if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return std::string(xdg) + "/hwrt";
    return "/tmp/hwrt-" + std::to_string(getuid());
}

std::string serviceManagerSocketPath() {
    // The system bus's daemon serves from a folder of its own, beside the
    // processes' folder.
    if (details::currentBus() == details::Bus::kSystem) return details::systemDaemonSocketPath();
    return socketDir() + "/servicemanager";
}

status_t serveContextObject(const std::string& path, const sp<IBinder>& object) {
    return Runtime::get().serveContext(path, object);
}

status_t serveContextObjectOn(int listeningFd, const sp<IBinder>& object) {
    return Runtime::get().serveContextOn(listeningFd, object);
}

// Returns null on failure, with the reason in err; err may be null.
sp<IBinder> getContextObject(const std::string& path, status_t* err) {
    Runtime& rt = Runtime::get();
    status_t st = OK;
    // Bounded: a process that accepts and never answers costs the caller
    // kAnswerTimeout, not its thread.
    const internal::Deadline deadline = std::chrono::steady_clock::now() + internal::kAnswerTimeout;
    // The same deadline goes to connect and to the request below, so the two steps share one time
    // limit instead of each getting its own.
    sp<SocketConnection> conn = rt.connect(path, &st, deadline);
    if (!conn) {
        if (st == ALREADY_EXISTS) {
            // The socket is this process's own.
            if (sp<IBinder> local = rt.contextObjectAt(path)) {
                if (err) *err = OK;
                return local;
            }
            st = NAME_NOT_FOUND;
        }
        if (err) *err = st;
        return nullptr;
    }
    Incoming reply;
    st = conn->request(internal::kGetContext, 0, 0, &reply, deadline);
    // An OK status must come with exactly one non-null object. The check also guards the return
    // below, which indexes binders[0] only while st is still OK.
    if (st == OK && (reply.binders.size() != 1 || reply.binders[0] == nullptr)) st = BAD_VALUE;
    if (err) *err = st;
    return st == OK ? reply.binders[0] : nullptr;
}

void removeOwnSocket() { internal::unlinkOwnSocket(); }

// Gives -1 for a null binder, for one without a remote side, and for a proxy that has no
// connection.
pid_t hostPid(const sp<IBinder>& binder) {
    if (binder == nullptr) return -1;
    BpHwBinder* remote = binder->remoteBinder();
    if (remote == nullptr || !remote->impl().conn) return -1;
    return remote->impl().conn->peerPid();
}

}  // namespace transport
}  // namespace hardware
}  // namespace android
