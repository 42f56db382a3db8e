// qbd-servicemanager: the service manager daemon of one user's processes.
//
// Serves the manager at the transport's service-manager socket (in the
// folder $HWRT_SOCKET_DIR, else the user's runtime folder) until SIGTERM or
// SIGINT, then removes the socket and exits 0. With --list it prints the
// registrations of the daemon that is running instead.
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
#include "../common/Activation.h"
#include "../common/ToolVersion.h"

namespace {

using android::sp;
using android::hardware::IBinder;
using android::hardware::details::LocalServiceManager;
namespace transport = android::hardware::transport;

constexpr size_t kBinderThreads = 4;

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: qbd-servicemanager [--list | --version | --help]\n"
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
    if (qbd::tools::printVersionIfAsked(argc, argv, "qbd-servicemanager")) return 0;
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

    // Under socket activation systemd holds the socket: there is no other
    // daemon to look for, and the socket file is not this process's to remove.
    const int passed = qbd::tools::passedListenSocket("qbd-servicemanager", path);
    if (passed == qbd::tools::kUnusablePassedSocket) return 1;
    if (passed == qbd::tools::kNoPassedSocket && transport::getContextObject(path) != nullptr) {
        std::fprintf(stderr, "qbd-servicemanager: a daemon is already serving at %s\n", path.c_str());
        return 1;
    }

    // Several binder threads: one client's slow request (a chain asked of a
    // third process's object) does not hold up the others.
    android::hardware::configureRpcThreadpool(kBinderThreads, false);
    sp<LocalServiceManager> manager = new LocalServiceManager();
    sp<IBinder> stub = android::hardware::details::makeServiceManagerStub(manager);
    android::status_t err = passed >= 0 ? transport::serveContextObjectOn(passed, stub)
                                        : transport::serveContextObject(path, stub);
    if (err != android::OK) {
        std::fprintf(stderr, "qbd-servicemanager: cannot serve at %s: %s\n", path.c_str(),
                     android::statusToString(err).c_str());
        return 1;
    }
    std::printf("qbd-servicemanager: serving at %s\n", path.c_str());
    std::fflush(stdout);
    qbd::tools::notifyReady("serving at " + path);

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    qbd::tools::notifyStopping();
    if (passed == qbd::tools::kNoPassedSocket) ::unlink(path.c_str());
    std::fprintf(stderr, "qbd-servicemanager: stopped by signal %d\n", sig);
    std::fflush(stderr);
    // Binder threads may still be serving: leave without running static
    // destructors under them.
    _exit(0);
}
