// qbd-iris-service: serves the sample in-memory IIris model under an instance
// name until SIGTERM or SIGINT.
//
//   qbd-iris-service [--threads N] [--wait-daemon SECONDS] <instance>
//
// This is how a service is written against the library: make the
// implementation, size the binder thread pool, publish the implementation
// with registerAsService. The service manager daemon (qbd-servicemanager)
// must be running for clients in other processes to find it: this service
// always uses the daemon (HWRT_SERVICE_MANAGER=daemon unless set otherwise),
// waits for one to answer for a while, and exits 1 when none takes its
// registration. Once registered, the runtime registers it again with a
// restarted daemon by itself.
//
// It says what it does on standard error, one line each: registered,
// re-registered, serving, stopping.
//
// Stopping: SIGTERM and SIGINT are blocked in every thread and taken by the
// main thread with sigwait, which returns from main with status 0 (exit
// handlers run: the trace file is flushed and the process's socket removed).
// The runtime's objects are never destroyed, so the binder threads may go on
// serving until the process ends; clients see the service's death through
// their death notices.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <IrisModel.h>
#include <hwrt/Errors.h>
#include <hwrt/Log.h>
#include <hwrt/ProcessState.h>
#include <hwrt/ServiceManager.h>
#include <hwrt/Trace.h>
#include <hwrt/Transport.h>

#include "../common/Activation.h"
#include "../common/ProgramLines.h"
#include "../common/ToolVersion.h"

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::LogLevel;
using ::vendor::ovanu::hardware::quenbright_display::sample::IrisModel;

namespace {

const char kUsage[] =
    "usage: qbd-iris-service [--threads N] [--wait-daemon SECONDS] <instance>\n"
    "       qbd-iris-service --version | --help\n"
    "Serves the sample IIris model as vendor.ovanu.hardware.quenbright_display@1.0::IIris/<instance>\n"
    "until SIGTERM or SIGINT (then exits with status 0).\n"
    "  --threads N            binder threads (1 to 64, default 4)\n"
    "  --wait-daemon SECONDS  how long to wait for the service manager daemon to answer\n"
    "                         (0 to 3600, default 10)\n"
    "exit status: 0 stopped by a signal; 1 could not register; 2 bad arguments.\n"
    "settings: HWRT_SOCKET_DIR (the service manager's socket folder), HWRT_TRACE_FILE,\n"
    "HWRT_TRACE_TAGS=0x800 (trace files); see docs/settings.md in share/doc/quenbright-display.\n";

constexpr long kDefaultThreads = 4;
constexpr long kMaxThreads = 64;
constexpr long kDefaultWaitSeconds = 10;
constexpr long kMaxWaitSeconds = 3600;

bool parseNumber(const char* s, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// One line on standard error per thing the service does, with its priority
// for the journal.
void report(const std::string& line, LogLevel level = LogLevel::Info) {
    ::android::hardware::writeProgramLine(level, "qbd-iris-service: " + line);
}

// A bad command line: the reason, then the usage.
int badArguments(const std::string& why, bool withUsage) {
    report(why, LogLevel::Error);
    if (withUsage) qbd::tools::writeProgramLines(LogLevel::Info, kUsage);
    return 2;
}

// Registers model, retrying while no daemon answers, until deadline.
status_t registerWithDaemon(const sp<IrisModel>& model, const std::string& instance,
                            std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const status_t status = model->registerAsService(instance);
        if (status != ::android::DEAD_OBJECT || std::chrono::steady_clock::now() >= deadline) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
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

    long threads = kDefaultThreads;
    long waitSeconds = kDefaultWaitSeconds;
    const char* instance = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const bool isThreads = arg == "--threads" || arg.rfind("--threads=", 0) == 0;
        const bool isWait = arg == "--wait-daemon" || arg.rfind("--wait-daemon=", 0) == 0;
        if (isThreads || isWait) {
            const std::string option = isThreads ? "--threads" : "--wait-daemon";
            const char* value = arg == option ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + option.size() + 1;
            const bool ok = value != nullptr && (isThreads ? parseNumber(value, 1, kMaxThreads, &threads)
                                                           : parseNumber(value, 0, kMaxWaitSeconds, &waitSeconds));
            if (!ok) {
                return badArguments(option + " needs a number from " + std::to_string(isThreads ? 1L : 0L) + " to " +
                                        std::to_string(isThreads ? kMaxThreads : kMaxWaitSeconds),
                                    false);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return badArguments("unknown option '" + arg + "'", true);
        } else if (instance == nullptr) {
            instance = argv[i];
        } else {
            return badArguments("one instance name only", true);
        }
    }
    if (instance == nullptr || *instance == '\0') return badArguments("no instance name given", true);

    // A service is there to be reached by other processes: never the
    // in-process manager, unless the user asks for it.
    setenv("HWRT_SERVICE_MANAGER", "daemon", 0);
    const std::string daemonPath = ::android::hardware::transport::serviceManagerSocketPath();
    const std::string name = std::string("IIris/") + instance;
    ::android::hardware::configureRpcThreadpool(size_t(threads), false);
    ::android::hardware::setReregistrationListener(
        [name, daemonPath](const std::string&, const std::string&, status_t status) {
            if (status == OK) {
                report("re-registered " + name + " with the restarted service manager daemon at " + daemonPath);
            } else {
                report("could not register " + name + " again with the restarted daemon at " + daemonPath + ": " +
                           ::android::statusToString(status),
                       LogLevel::Error);
            }
        });

    sp<IrisModel> model = new IrisModel();
    const status_t status =
        registerWithDaemon(model, instance, std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds));
    if (status != OK) {
        const std::string why = status == ::android::DEAD_OBJECT
                                    ? "no service manager daemon answers at " + daemonPath
                                    : ::android::statusToString(status);
        report("cannot register " + name + ": " + why, LogLevel::Error);
        return 1;
    }
    report("registered " + name + " with the service manager daemon at " + daemonPath);
    ::android::hardware::ProcessState::self()->startThreadPool();
    report("serving " + name + " (pid " + std::to_string(getpid()) + ", " + std::to_string(threads) + " threads)");
    qbd::tools::notifyReady("serving " + name);

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    qbd::tools::notifyStopping();
    report(std::string("stopping on ") + strsignal(sig));
    ::android::hardware::trace::closeTraceFile();
    return 0;
}
