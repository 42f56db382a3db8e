/*
 * Forks a child that serves a binder on a socket and connects to it, waiting for the child's pipe
 * signal first so that the socket is already being served.
 */
#include "package/ServiceProcess.h"

#include <hwrt/Errors.h>
#include <hwrt/ProcessState.h>
#include <hwrt/Transport.h>

namespace qbd_test {

ServiceProcess startServiceProcess(const std::function<android::sp<android::hardware::IBinder>()>& makeService) {
    namespace transport = android::hardware::transport;
    // Chosen before the fork, so that parent and child use the same path.
    const std::string path = hwrt_test::uniqueSocketPath("service");
    hwrt_test::PipeSignal ready;
    ServiceProcess out;
    out.child = hwrt_test::Child::start([&]() -> int {
        ready.keepWriteEnd();
        if (transport::serveContextObject(path, makeService()) != android::OK) return 1;
        ready.notify();
        android::hardware::joinRpcThreadpool();
        return 0;
    });
    ready.keepReadEnd();
    if (ready.wait() != 'x') return out;
    out.binder = transport::getContextObject(path);
    return out;
}

}  // namespace qbd_test
