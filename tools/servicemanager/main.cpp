// qbd-servicemanager: the service manager daemon of one user's processes.
//
// Serves the manager at the transport's service-manager socket (in the
// folder $HWRT_SOCKET_DIR, else the user's runtime folder) until SIGTERM or
// SIGINT, then removes its sockets and exits 0. It says what it does on
// standard error, one line each (serving, registered, dropped, cut off,
// stopping). With --list it prints the registrations of the daemon that is
// running instead.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hwrt/Errors.h"
#include "hwrt/ProcessState.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Transport.h"
#include "servicemanager/Internal.h"

namespace {

using android::sp;
using android::hardware::IBinder;
using android::hardware::details::LocalServiceManager;
namespace transport = android::hardware::transport;

constexpr size_t kBinderThreads = 4;

// One line on standard error per thing the daemon does.
void report(const char* what) {
    std::fprintf(stderr, "qbd-servicemanager: %s\n", what);
    std::fflush(stderr);
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: qbd-servicemanager [--list]\n"
                 "  Serves the service manager at %s\n"
                 "  (folder: $HWRT_SOCKET_DIR, else the user's runtime folder).\n"
                 "  --list  print the running daemon's registrations: name, descriptor,\n"
                 "          registering pid and the service's interface chain\n",
                 transport::serviceManagerSocketPath().c_str());
}

int list(const std::string& path) {
    sp<IBinder> binder = transport::getContextObject(path);
    if (binder == nullptr) {
        std::fprintf(stderr, "qbd-servicemanager: no daemon at %s\n", path.c_str());
        return 1;
    }
    sp<android::hidl::manager::V1_0::IServiceManager> sm =
        android::hardware::details::makeServiceManagerProxy(binder);
    auto ret = sm->debugDump([](const std::vector<android::hidl::manager::V1_0::IServiceManager::Entry>& entries) {
        for (const auto& e : entries) {
            std::string chain;
            for (const std::string& d : e.chain) chain += (chain.empty() ? "" : ",") + d;
            std::printf("%s\t%s\tpid %d\t%s\n", e.name.c_str(), e.descriptor.c_str(), e.pid, chain.c_str());
        }
    });
    if (!ret.isOk()) {
        std::fprintf(stderr, "qbd-servicemanager: %s\n", ret.description().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = transport::serviceManagerSocketPath();
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) return list(path);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc != 1) {
        usage(stderr);
        return 2;
    }

    // The termination signals are blocked before any thread starts, so that
    // every thread inherits the mask and only the sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-reply must not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    if (transport::getContextObject(path) != nullptr) {
        std::fprintf(stderr, "qbd-servicemanager: a daemon is already serving at %s\n", path.c_str());
        return 1;
    }

    // Several binder threads: one client's slow request (a chain asked of a
    // third process's object) does not hold up the others.
    android::hardware::configureRpcThreadpool(kBinderThreads, false);
    sp<LocalServiceManager> manager = new LocalServiceManager();
    manager->setEventLog([](const std::string& line) { report(line.c_str()); });
    android::status_t err = transport::serveContextObject(path, android::hardware::details::makeServiceManagerStub(manager));
    if (err != android::OK) {
        std::fprintf(stderr, "qbd-servicemanager: cannot serve at %s: %s\n", path.c_str(),
                     android::statusToString(err).c_str());
        return 1;
    }
    std::printf("qbd-servicemanager: serving at %s\n", path.c_str());
    std::fflush(stdout);
    report(("serving at " + path + " (pid " + std::to_string(getpid()) + ")").c_str());

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    // New clients find no socket from here on; the binder threads go on with
    // what they serve until the process ends. The runtime's objects are never
    // destroyed, so returning from main under them is safe, and it runs the
    // exit handlers (this process's own socket is removed; leak checks run).
    ::unlink(path.c_str());
    report((std::string("stopping on ") + strsignal(sig)).c_str());
    return 0;
}
