// qbd-iris-service: serves the sample in-memory IIris model under an instance
// name until SIGTERM or SIGINT.
//
//   qbd-iris-service [--threads N] <instance>
//
// This is how a service is written against the library: make the
// implementation, size the binder thread pool, publish the implementation
// with registerAsService and give the main thread to the pool. The service
// manager daemon (qbd-servicemanager) must be running for clients in other
// processes to find it.
//
// Stopping: SIGTERM and SIGINT are blocked in every thread and taken by one
// thread with sigwait, which flushes the trace file and ends the process with
// status 0. The process ends from that thread, without running static
// destructors, because the binder threads are still serving calls: tearing
// the runtime down under them would be a crash, not a clean stop. Clients see
// the service's death through their death notices.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <IrisModel.h>
#include <hwrt/Errors.h>
#include <hwrt/ProcessState.h>
#include <hwrt/Trace.h>

#include "../common/Activation.h"
#include "../common/ToolVersion.h"

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::vendor::ovanu::hardware::quenbright_display::sample::IrisModel;

namespace {

const char kUsage[] =
    "usage: qbd-iris-service [--threads N] <instance>\n"
    "       qbd-iris-service --version | --help\n"
    "Serves the sample IIris model as vendor.ovanu.hardware.quenbright_display@1.0::IIris/<instance>\n"
    "until SIGTERM or SIGINT (then exits with status 0).\n"
    "  --threads N   binder threads, the main thread included (1 to 64, default 4)\n"
    "exit status: 0 stopped by a signal; 1 could not register; 2 bad arguments.\n"
    "settings: HWRT_SOCKET_DIR (the service manager's socket folder), HWRT_TRACE_FILE,\n"
    "HWRT_TRACE_TAGS=0x800 (trace files); see settings.md in share/doc/quenbright-display.\n";

constexpr size_t kDefaultThreads = 4;
constexpr size_t kMaxThreads = 64;

bool parseThreads(const char* s, size_t* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 1 || v > long(kMaxThreads)) return false;
    *out = size_t(v);
    return true;
}

void blockStopSignals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask.
    sigset_t stopSignals;
    blockStopSignals(&stopSignals);

    if (qbd::tools::printVersionIfAsked(argc, argv, "qbd-iris-service")) return 0;
    size_t threads = kDefaultThreads;
    const char* instance = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--threads" || arg.rfind("--threads=", 0) == 0) {
            const char* value = arg == "--threads" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 10;
            if (value == nullptr || !parseThreads(value, &threads)) {
                std::fprintf(stderr, "qbd-iris-service: --threads needs a number from 1 to %zu\n", kMaxThreads);
                return 2;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "qbd-iris-service: unknown option '%s'\n%s", arg.c_str(), kUsage);
            return 2;
        } else if (instance == nullptr) {
            instance = argv[i];
        } else {
            std::fprintf(stderr, "qbd-iris-service: one instance name only\n%s", kUsage);
            return 2;
        }
    }
    if (instance == nullptr || *instance == '\0') {
        std::fprintf(stderr, "qbd-iris-service: no instance name given\n%s", kUsage);
        return 2;
    }

    ::android::hardware::configureRpcThreadpool(threads, true /* this thread joins the pool */);

    sp<IrisModel> model = new IrisModel();
    const status_t status = model->registerAsService(instance);
    if (status != OK) {
        std::fprintf(stderr, "qbd-iris-service: could not register IIris/%s: %s\n", instance,
                     ::android::statusToString(status).c_str());
        return 1;
    }
    std::printf("qbd-iris-service: serving IIris/%s (pid %d, %zu threads)\n", instance, int(getpid()), threads);
    std::fflush(stdout);
    qbd::tools::notifyReady(std::string("serving IIris/") + instance);

    std::thread([stopSignals] {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
        qbd::tools::notifyStopping();
        std::printf("qbd-iris-service: stopping on %s\n", strsignal(sig));
        std::fflush(stdout);
        ::android::hardware::trace::closeTraceFile();
        std::fflush(nullptr);
        _exit(0);
    }).detach();

    ::android::hardware::joinRpcThreadpool();
    // The pool only ends when the process shuts it down, which this service
    // never asks for.
    std::fprintf(stderr, "qbd-iris-service: the thread pool ended unexpectedly\n");
    return 1;
}
