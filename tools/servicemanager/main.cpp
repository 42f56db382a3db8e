// qbd-servicemanager: the service manager daemon of one user's processes.
//
// Serves the manager at the transport's service-manager socket (in the
// folder $HWRT_SOCKET_DIR, else the user's runtime folder) until SIGTERM or
// SIGINT, then removes its sockets and exits 0. Now and then it removes the
// sockets killed processes left in the processes' folder (on the system
// bus, those of every user's). It says what it does on
// standard error, one line each (serving, registered, dropped, cut off,
// stopping). With --list it prints the registrations of the daemon that is
// running instead.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../common/Activation.h"
#include "../common/Printable.h"
#include "../common/ToolVersion.h"
#include "hwrt/Errors.h"
#include "hwrt/Log.h"
#include "hwrt/ProcessState.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Transport.h"
#include "servicemanager/Bus.h"
#include "servicemanager/Internal.h"
#include "transport/socket/SocketFolders.h"
#include "transport/socket/Sockets.h"

namespace {

using android::sp;
using android::hardware::IBinder;
using android::hardware::LogLevel;
using android::hardware::details::LocalServiceManager;
namespace transport = android::hardware::transport;

constexpr size_t kBinderThreads = 4;
// How often the processes' folder is swept of stale sockets, by default
// (seconds), and at most.
constexpr size_t kDefaultSweepSeconds = 60;
constexpr size_t kMostSweepSeconds = 86400;

// One line on standard error per thing the daemon does, with its priority
// for the journal; what came from elsewhere (a name, a policy file's text)
// is escaped.
void report(const std::string& what, LogLevel level = LogLevel::Info) {
    android::hardware::writeProgramLine(level, "qbd-servicemanager: " + qbd::tools::printable(what));
}

// Whether two descriptors are one file (a terminal, or the journal's stream
// under systemd, which hands a service one stream for both).
bool sameFile(int a, int b) {
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: qbd-servicemanager [--system [--policy FILE]...] [--max-registrations N]\n"
                 "                          [--max-name-bytes N] [--max-subscriptions N]\n"
                 "                          [--sweep-every SECONDS]\n"
                 "       qbd-servicemanager [--system] --list\n"
                 "       qbd-servicemanager --version | --help\n"
                 "  Serves the service manager at $HWRT_SOCKET_DIR/servicemanager (the user bus:\n"
                 "  the folder defaults to the user's runtime folder).\n"
                 "  --system               serve the system bus, for every user of the machine, at\n"
                 "                         %s/servicemanager (HWRT_SOCKET_DIR overrides the folder;\n"
                 "                         only the daemon's user writes there, the processes' sockets\n"
                 "                         go to peers/ in it)\n"
                 "  --policy FILE          the system bus's access policy (repeatable; re-read on\n"
                 "                         SIGHUP); without one only root and the daemon's user may\n"
                 "                         register or find anything\n"
                 "  --max-registrations N  registrations one user may hold (default %zu)\n"
                 "  --max-name-bytes N     bytes of names and descriptors one user's registrations\n"
                 "                         may hold (default %zu)\n"
                 "  --max-subscriptions N  notification subscriptions one user may have (default %zu)\n"
                 "  --sweep-every SECONDS  how often the sockets that killed processes left in the\n"
                 "                         processes' folder are removed (every user's on the system\n"
                 "                         bus; 1 to %zu, default %zu; also at start)\n"
                 "  --list                 print the running daemon's registrations: name, descriptor,\n"
                 "                         registering pid and the service's interface chain\n"
                 "exit status: 0 stopped by SIGTERM or SIGINT (or --list printed); 1 cannot serve (another\n"
                 "  daemon answers, an unusable folder, a refused policy) or --list found no daemon;\n"
                 "  2 bad arguments.\n",
                 android::hardware::details::kSystemSocketDir, LocalServiceManager::Quotas().registrations,
                 LocalServiceManager::Quotas().nameBytes, LocalServiceManager::Quotas().subscriptions,
                 kMostSweepSeconds, kDefaultSweepSeconds);
}

bool parseCount(const char* s, size_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v == 0 || v > (1ull << 31)) return false;
    *out = size_t(v);
    return true;
}

// Loads the policy files into manager; false (and the old policy stays)
// when one of them is refused.
bool loadPolicy(const std::vector<std::string>& files, LocalServiceManager* manager) {
    auto policy = std::make_shared<android::hardware::details::Policy>();
    std::string error;
    if (policy->load(files, &error) != android::OK) {
        report("policy refused: " + error, LogLevel::Error);
        return false;
    }
    const size_t rules = policy->size();
    manager->setPolicy(std::move(policy));
    report("policy: " + std::to_string(rules) + " rules from " + std::to_string(files.size()) + " files");
    return true;
}

int list(const std::string& path) {
    sp<IBinder> binder = transport::getContextObject(path);
    if (binder == nullptr) {
        report("no daemon at " + path, LogLevel::Error);
        return 1;
    }
    sp<android::hidl::manager::V1_0::IServiceManager> sm =
        android::hardware::details::makeServiceManagerProxy(binder);
    auto ret = sm->debugDump([](const std::vector<android::hidl::manager::V1_0::IServiceManager::Entry>& entries) {
        // A daemon may be anyone's: what it sends is escaped.
        using qbd::tools::printable;
        for (const auto& e : entries) {
            std::string chain;
            for (const std::string& d : e.chain) chain += (chain.empty() ? "" : ",") + printable(d);
            std::printf("%s\t%s\tpid %d\t%s\n", printable(e.name).c_str(), printable(e.descriptor).c_str(), e.pid,
                        chain.c_str());
        }
    });
    if (!ret.isOk()) {
        report(ret.description(), LogLevel::Error);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qbd::tools::printVersionIfAsked(argc, argv, "qbd-servicemanager")) return 0;
    bool system = false;
    bool listOnly = false;
    std::vector<std::string> policyFiles;
    LocalServiceManager::Quotas quotas;
    size_t sweepSeconds = kDefaultSweepSeconds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--system") {
            system = true;
        } else if (arg == "--list") {
            listOnly = true;
        } else if (arg == "--policy" && hasValue) {
            policyFiles.push_back(argv[++i]);
        } else if (arg == "--max-registrations" && hasValue && parseCount(argv[i + 1], &quotas.registrations)) {
            ++i;
        } else if (arg == "--max-name-bytes" && hasValue && parseCount(argv[i + 1], &quotas.nameBytes)) {
            ++i;
        } else if (arg == "--max-subscriptions" && hasValue && parseCount(argv[i + 1], &quotas.subscriptions)) {
            ++i;
        } else if (arg == "--sweep-every" && hasValue && parseCount(argv[i + 1], &sweepSeconds) &&
                   sweepSeconds <= kMostSweepSeconds) {
            ++i;
        } else {
            report("bad argument '" + arg + "'", LogLevel::Error);
            usage(stderr);
            return 2;
        }
    }
    if (!policyFiles.empty() && !system) {
        report("--policy is for the system bus (--system)", LogLevel::Error);
        return 2;
    }
    // Before anything of the runtime runs: the bus decides the folder.
    if (system) setenv("HWRT_BUS", "system", 1);
    const std::string path = transport::serviceManagerSocketPath();
    if (listOnly) return list(path);

    // One malloc arena for every thread: the daemon's calls are rare and
    // small, and each further arena a thread that serves a client makes
    // reserves 64 MiB of address space.
    mallopt(M_ARENA_MAX, 1);

    // The termination signals are blocked before any thread starts, so that
    // every thread inherits the mask and only the sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);  // reload the policy
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away mid-reply must not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    if (system) {
        std::string why;
        if (android::hardware::details::prepareSystemSocketDir(android::hardware::details::systemSocketDir(), &why) !=
            android::OK) {
            report(why, LogLevel::Error);
            return 1;
        }
    }
    // Under socket activation systemd holds the socket: there is no other
    // daemon to look for, and the socket file is not this process's to remove.
    const int passed = qbd::tools::passedListenSocket("qbd-servicemanager", path);
    if (passed == qbd::tools::kUnusablePassedSocket) return 1;
    if (passed == qbd::tools::kNoPassedSocket && transport::getContextObject(path) != nullptr) {
        report("a daemon is already serving at " + path, LogLevel::Error);
        return 1;
    }

    // The system bus's processes' folder is this user's, and nobody else may
    // remove what other users' killed processes leave there.
    if (system) transport::internal::removeStaleSocketsOfEveryUser(true);

    // Several binder threads: one client's slow request (a chain asked of a
    // third process's object) does not hold up the others.
    android::hardware::configureRpcThreadpool(kBinderThreads, false);
    sp<LocalServiceManager> manager = new LocalServiceManager();
    manager->setEventLog([](LogLevel level, const std::string& line) { report(line, level); });
    manager->setQuotas(quotas);
    if (system) {
        // Deny by default: an empty policy until the files are read.
        manager->setPolicy(std::make_shared<android::hardware::details::Policy>());
        if (!loadPolicy(policyFiles, manager.get())) return 1;
    }
    sp<IBinder> stub = android::hardware::details::makeServiceManagerStub(manager);
    android::status_t err = passed >= 0 ? transport::serveContextObjectOn(passed, stub)
                                        : transport::serveContextObject(path, stub);
    if (err != android::OK) {
        report("cannot serve at " + path + ": " + android::statusToString(err), LogLevel::Error);
        return 1;
    }
    // For scripts that wait for it on standard output; when that is where
    // standard error goes too (a terminal, the journal), the line below
    // says it once.
    if (!sameFile(STDOUT_FILENO, STDERR_FILENO)) {
        std::printf("qbd-servicemanager: serving at %s\n", path.c_str());
        std::fflush(stdout);
    }
    report("serving " + std::string(system ? "the system bus" : "the user bus") + " at " + path + " (pid " +
           std::to_string(getpid()) + ")");
    qbd::tools::notifyReady("serving at " + path);

    // Between signals, the sweep: processes that never talked to the daemon
    // (whose end it would notice) leave sockets too. Serving its own socket
    // swept the folder already; a passed one did not.
    const std::string processesFolder = transport::socketDir();
    const std::chrono::seconds sweepEvery(sweepSeconds);
    auto nextSweep = std::chrono::steady_clock::now() + (passed >= 0 ? std::chrono::seconds(0) : sweepEvery);
    int sig = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextSweep) {
            transport::internal::sweepStaleSockets(processesFolder);
            nextSweep = std::chrono::steady_clock::now() + sweepEvery;
            continue;
        }
        const long long waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(nextSweep - now).count();
        const timespec timeout{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
        sig = sigtimedwait(&stopSignals, nullptr, &timeout);
        if (sig < 0) continue;  // the sweep's time (EAGAIN), or EINTR
        if (sig != SIGHUP) break;
        if (system) loadPolicy(policyFiles, manager.get());
    }
    // New clients find no socket from here on; the binder threads go on with
    // what they serve until the process ends. The runtime's objects are never
    // destroyed, so returning from main under them is safe, and it runs the
    // exit handlers (this process's own socket is removed; leak checks run).
    qbd::tools::notifyStopping();
    if (passed == qbd::tools::kNoPassedSocket) ::unlink(path.c_str());
    report(std::string("stopping on ") + strsignal(sig));
    return 0;
}
