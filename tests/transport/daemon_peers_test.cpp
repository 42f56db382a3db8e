// The service manager daemon against peers that stall, die, or come and go:
// the built qbd-servicemanager and qbd-iris-service, exec'd in a private
// socket folder per test, and forked children that use the runtime.
//
// The test process itself never touches the transport, so that every child
// is forked from a process with a fresh runtime and makes its own first
// choice of manager.
//
// Counts can be raised for longer local runs: DAEMON_PEERS_REGISTRATIONS
// (notices to stalled subscribers), DAEMON_PEERS_LIST (names listed),
// DAEMON_PEERS_KILLS (kill storm).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/BaseBinder.h"
#include "hwrt/Deadline.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Support.h"
#include "hwrt/Transport.h"
#include "daemon_test_support.h"
#include "runtime/TestSupport.h"
#include "servicemanager/Internal.h"

// Each test runs in a fixture that makes a private folder, puts its settings in the environment,
// and starts the tools with posix_spawn. Work on the transport is done by those tools and by
// forked children; the test judges it from outside, by exit statuses, log files, the printed list,
// descriptors under /proc and socket file names. Forked children share no memory with the test, so
// they signal readiness by one character through a PipeSignal and send results as text through a
// Report. The settings have to be in place before a process starts, because it inherits them then.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::android::OK;
using ::android::status_t;
using ::android::hidl::manager::V1_0::defaultServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace details = ::android::hardware::details;
using hwrt_test::Child;
using namespace daemon_test;

// An upper limit, not a delay: the waits that use it poll and return as soon as their condition
// holds, so only a failing run takes the full 20 seconds.
constexpr auto kPatience = seconds(20);

// Reads a positive count from the environment. Unset, empty, non-numeric, zero and negative values
// all give the fallback; strtol stops at the first character that is no digit, so "50x" counts as
// 50 and "x50" as 0, which means the fallback.
size_t countSetting(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? size_t(n) : fallback;
}

// Whole milliseconds, rounded down, on the steady clock, so that a change of the wall clock during
// a test does not disturb the limits checked against it.
long msSince(Clock::time_point start) {
    return long(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

int fdCount(pid_t pid) { return hwrt_test::countEntries("/proc/" + std::to_string(pid) + "/fd"); }

int threadCount(pid_t pid) { return hwrt_test::countEntries("/proc/" + std::to_string(pid) + "/task"); }

// ---- inside a child -------------------------------------------------------

class CountingSubscriber : public IServiceNotification {
public:
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
        ++count;
        return Void();
    }
    // Atomic because the child's own code polls it while notices are still being delivered.
    std::atomic<size_t> count{0};
};

// pause() returns after a handled signal, hence the loop. Being noreturn, it can end a lambda
// declared to return int without a return statement. A child that calls it stays until it is
// killed, which keeps its registrations or subscriptions alive.
[[noreturn]] void sleepForever() {
    for (;;) pause();
}

// ---- the fixture ----------------------------------------------------------

class DaemonPeers : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves SetUp early and the test body does not run, but TearDown still does,
        // with mRoot empty.
        for (const char* t : {"qbd-servicemanager", "qbd-iris-service"}) {
            if (access(tool(t).c_str(), X_OK) != 0) GTEST_SKIP() << tool(t) << " is not built (QBD_BUILD_TOOLS=OFF?)";
        }
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qbd-peers.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        mSockets = mRoot + "/sockets";
        ASSERT_EQ(mkdir(mSockets.c_str(), 0700), 0);
        setenv("HWRT_SOCKET_DIR", mSockets.c_str(), 1);
        setenv("HWRT_PASSTHROUGH_PATH", "", 1);
        // Values from the shell that runs the tests would otherwise be inherited by the tools and
        // children started later.
        unsetenv("HWRT_SERVICE_MANAGER");
        unsetenv("HWRT_TRACE_FILE");
        unsetenv("HWRT_TRACE_TAGS");
    }

    // Ends and reaps whatever waitExit has not already taken off mSpawned. This comes before the
    // folder is deleted, as those processes may still be writing their output there. Forked Child
    // objects are not in the list.
    void TearDown() override {
        for (pid_t pid : mSpawned) {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // With an error_code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        // Empty when SetUp skipped the test or could not make the folder.
        if (!mRoot.empty()) fs::remove_all(mRoot, ec);
    }

    // The path inside the private folder where clients look for the manager. SilentListener binds
    // to it to stand in for a daemon, so the two cannot be used at the same time.
    std::string managerSocket() const { return mSockets + "/servicemanager"; }

    // Starts a tool with stdout and stderr to files <stem>.out / <stem>.err.
    pid_t spawn(const std::vector<std::string>& args, const std::string& stem) {
        // The actions run in the new process, in the order they were added, before the program
        // starts; this process's own descriptors are untouched.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // O_TRUNC means that a second process started with the same stem would wipe the first
        // one's output. For this reason startDaemon and listed put a running number into theirs.
        posix_spawn_file_actions_addopen(&actions, 1, (mRoot + "/" + stem + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (mRoot + "/" + stem + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The pointers refer to the strings in args, which outlive the call. The casts only
        // satisfy the signature, and the list must end with a null pointer.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so the first argument must be a usable path. It
        // returns the error number itself and does not report through errno.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << args[0];
        // Only real pids may enter the list: TearDown passes each to kill(), and kill(-1, ...)
        // would signal every process this user may signal.
        if (rc == 0) mSpawned.push_back(pid);
        return rc == 0 ? pid : -1;
    }

    // Reads the file afresh at each call, so polling it shows what the process has written up to
    // now.
    std::string err(const std::string& stem) const { return readFile(mRoot + "/" + stem + ".err"); }

    // Exit status, 128 + signal, or -1 when it did not end within limit.
    int waitExit(pid_t pid, Clock::duration limit = kPatience) {
        int status = 0;
        pid_t got = 0;
        // With WNOHANG, waitpid gives 0 while the process runs. Both the pid and -1 (an error,
        // such as no such child) end the polling; the check below tells them apart.
        const bool ended = hwrt_test::waitUntil([&] { return (got = waitpid(pid, &status, WNOHANG)) != 0; },
                                                std::chrono::duration_cast<milliseconds>(limit));
        if (!ended || got != pid) return -1;
        // Once reaped, the pid may be given to an unrelated process, so it must leave the list
        // before TearDown sends its signals.
        for (auto it = mSpawned.begin(); it != mSpawned.end(); ++it) {
            if (*it == pid) {
                mSpawned.erase(it);
                break;
            }
        }
        // A process that exits with 1 gives 1; one ended by SIGKILL, signal 9, gives 128 + 9 =
        // 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Starts a daemon and waits until it says it serves.
    pid_t startDaemon() {
        // The first daemon of a test logs to daemon0.err, a name that several tests read directly;
        // one started after a restart logs to daemon1.err.
        const std::string stem = "daemon" + std::to_string(mDaemons++);
        const pid_t pid = spawn({tool("qbd-servicemanager")}, stem);
        const bool up = hwrt_test::waitUntil([&] { return contains(readFile(mRoot + "/" + stem + ".out"), "serving at"); },
                                             kPatience);
        // ASSERT macros cannot be used in a function that returns a value, so a failure is
        // recorded here and -1 returned. Callers stop the test by asserting a pid above 0.
        EXPECT_TRUE(up) << "the daemon did not say it serves; stderr:\n" << err(stem);
        return up ? pid : -1;
    }

    // What `qbd-servicemanager --list` prints.
    std::string listed() {
        // Every call runs a new process with its own output file. A run that fails or does not end
        // in time gives an empty string, so a caller polling for a name just tries again.
        const std::string stem = "list" + std::to_string(mLists++);
        const pid_t pid = spawn({tool("qbd-servicemanager"), "--list"}, stem);
        if (waitExit(pid) != 0) return "";
        return readFile(mRoot + "/" + stem + ".out");
    }

    // Waits until the daemon lists name; the time that took, or -1.
    long msUntilListed(const std::string& name, Clock::duration limit = kPatience) {
        // The time covers the runs of the list tool as well, so it is an upper estimate. The tab
        // closes the name column: looking for "peers" does not match a service called "peers2".
        const auto start = Clock::now();
        const bool found = hwrt_test::waitUntil([&] { return contains(listed(), name + "\t"); },
                                                std::chrono::duration_cast<milliseconds>(limit));
        return found ? msSince(start) : -1;
    }

    std::vector<std::string> socketFiles() const {
        std::vector<std::string> names;
        // With the error_code, a folder that cannot be opened gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mSockets, ec)) names.push_back(e.path().filename().string());
        return names;
    }

    bool hasSocketOf(pid_t pid) const {
        for (const std::string& n : socketFiles()) {
            // rfind with position 0 tests the prefix only. The dash after the number matters: for
            // pid 12 the prefix is "p12-", which "p123-..." does not start with.
            if (n.rfind("p" + std::to_string(pid) + "-", 0) == 0) return true;
        }
        return false;
    }

    std::string mRoot;
    std::string mSockets;
    // Processes started by spawn and not yet reaped.
    std::vector<pid_t> mSpawned;
    int mDaemons = 0;
    int mLists = 0;
};

// A socket that accepts connections and never answers: a hung daemon.
class SilentListener {
public:
    // Nothing calls accept(): the kernel completes connections into the listen queue by itself, so
    // a client connects and sends without an error and then waits for an answer. The object must
    // exist before the client starts, and bind fails if the path is already there.
    explicit SilentListener(const std::string& path) {
        mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure is zeroed and one byte less than its size is copied, so the path always
        // ends with a null; a longer path is cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
        EXPECT_EQ(listen(mFd, 64), 0);
    }
    // Closing does not remove the socket file. Whoever wants to bind the path again must unlink it
    // first.
    ~SilentListener() { close(mFd); }

private:
    int mFd = -1;
};

// ---- notifications --------------------------------------------------------

TEST_F(DaemonPeers, SubscribersThatDoNotReadAreCutOffWithoutDelayingRegistrations) {
    const size_t registrations = countSetting("DAEMON_PEERS_REGISTRATIONS", 4000);
    const pid_t daemon = startDaemon();
    ASSERT_GT(daemon, 0);

    // Three subscribers that stop reading (stopped processes), one that reads.
    auto subscribe = [](hwrt_test::PipeSignal& ready, const sp<CountingSubscriber>& counter) {
        Return<bool> ok = defaultServiceManager()->registerForNotifications(kPeer, "", counter);
        ready.notify(ok.isOk() && ok.valueUnchecked() ? 'y' : 'n');
    };
    std::vector<Child> stalled;
    for (int i = 0; i < 3; ++i) {
        hwrt_test::PipeSignal ready;
        stalled.push_back(Child::start([&]() -> int {
            // A session of its own: whoever watches the test's process group
            // does not see it stop.
            setsid();
            ready.keepWriteEnd();
            sp<CountingSubscriber> counter = new CountingSubscriber;
            subscribe(ready, counter);
            sleepForever();
        }));
        ready.keepReadEnd();
        ASSERT_EQ(ready.wait(), 'y') << "subscriber " << i;
        ASSERT_GT(stalled.back().pid(), 0);
        if (std::getenv("DAEMON_PEERS_NOSTOP") == nullptr) {
            ASSERT_TRUE(hwrt_test::stopProcess(stalled.back().pid())) << "subscriber " << i << " did not stop";
        }
    }
    hwrt_test::PipeSignal readerReady;
    Report readerHeard;
    Child reader = Child::start([&] {
        readerReady.keepWriteEnd();
        sp<CountingSubscriber> counter = new CountingSubscriber;
        subscribe(readerReady, counter);
        hwrt_test::waitUntil([&] { return counter->count >= registrations; }, std::chrono::seconds(30));
        readerHeard.send(std::to_string(counter->count.load()));
        return 0;
    });
    readerReady.keepReadEnd();
    ASSERT_EQ(readerReady.wait(), 'y');

    Report timing;
    Child registrant = Child::start([&]() -> int {
        registerStubFactory();
        sp<IBase> service = new PeerService;
        long slowest = 0;
        const auto start = Clock::now();
        for (size_t i = 0; i < registrations; ++i) {
            const auto before = Clock::now();
            if (details::registerAsServiceInternal(service, "n" + std::to_string(i)) != OK) return 1;
            slowest = std::max(slowest, msSince(before));
        }
        timing.send(std::to_string(slowest) + " " + std::to_string(msSince(start)));
        sleepForever();
    });
    const std::string times = timing.receive(seconds(150));
    ASSERT_FALSE(times.empty()) << "the registrations did not end";
    long slowest = 0;
    long total = 0;
    std::istringstream(times) >> slowest >> total;
    std::printf("%zu registrations with 3 stopped subscribers: %ld ms in all, slowest %ld ms\n", registrations, total,
                slowest);
    // A registration that waited for a subscriber would take the transport's
    // send timeout (5 s; it was 30 s).
    EXPECT_LT(slowest, 2000) << "a registration waited for a subscriber";

    EXPECT_EQ(readerHeard.receive(seconds(120)), std::to_string(registrations))
        << "the reading subscriber (pid " << reader.pid() << ")\n"
        << err("daemon0").substr(err("daemon0").find("cut off") == std::string::npos ? 0 : err("daemon0").find("cut off"), 1000);
    for (Child& c : stalled) {
        // Cut off by the daemon (its queue of notices for that subscriber
        // is full) or by the transport under it (what waits to be sent
        // there is not taken).
        const std::string line = "cut off subscriber pid " + std::to_string(c.pid());
        const std::string transportLine = "cut off process " + std::to_string(c.pid()) + " ";
        EXPECT_TRUE(hwrt_test::waitUntil(
            [&] { return contains(err("daemon0"), line) || contains(err("daemon0"), transportLine); }, seconds(10)))
            << line << "\n" << err("daemon0").substr(0, 2000);
        kill(c.pid(), SIGCONT);
        c.kill();
    }
    registrant.kill();
}

// ---- a daemon that never answers -------------------------------------------

TEST_F(DaemonPeers, ADaemonThatNeverAnswersFailsLookupsInBoundedTimeOnEveryThread) {
    // Bound before the child is forked, so that its first lookup already finds a listener.
    SilentListener hung(managerSocket());
    // The answer timeout in milliseconds plus 3 seconds for scheduling and for the later start of
    // the second lookup.
    const long bound = long(details::kDaemonAnswerTimeout.count()) + 3000;

    Report result;
    Child child = Child::start([&] {
        long a = -1;
        long b = -1;
        sp<IBase> foundA;
        sp<IBase> foundB;
        const auto start = Clock::now();
        std::thread first([&] {
            foundA = details::getRawServiceInternal(kPeer, "x", false, false);
            a = msSince(start);
        });
        // The second lookup starts while the first waits: it must not queue
        // behind it.
        std::this_thread::sleep_for(milliseconds(500));
        std::thread second([&] {
            // Counted from the same start as the first lookup. With a timeout of T ms, a lookup
            // that waits on its own ends near T + 500, within the bound of T + 3000; one queued
            // behind the first would end near 2T.
            foundB = details::getRawServiceInternal(kPeer, "y", false, false);
            b = msSince(start);
        });
        // The threads write plain variables. Only after both joins may this thread read them, and
        // the registration below is then timed without a lookup running beside it.
        first.join();
        second.join();
        registerStubFactory();
        const auto registering = Clock::now();
        const status_t status = details::registerAsServiceInternal(new PeerService, "x");
        const long r = msSince(registering);
        // Five fields separated by spaces, read back in this order by the test. The last is "null"
        // only if neither lookup returned a service.
        result.send(std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(r) + " " +
                    std::to_string(status) + " " + (foundA == nullptr && foundB == nullptr ? "null" : "found"));
        return 0;
    });
    const std::string text = result.receive(seconds(60));
    ASSERT_FALSE(text.empty()) << "the lookups did not end";
    long a = 0, b = 0, r = 0;
    int status = 0;
    std::string found;
    std::istringstream(text) >> a >> b >> r >> status >> found;
    std::printf("lookups against a silent daemon ended after %ld and %ld ms; registration after %ld ms\n", a, b, r);
    EXPECT_LT(a, bound);
    EXPECT_LT(b, bound) << "the second lookup waited behind the first";
    EXPECT_LT(r, bound);
    EXPECT_EQ(status, ::android::DEAD_OBJECT);
    EXPECT_EQ(found, "null");
    EXPECT_EQ(child.wait(seconds(10)), 0);
}

// What a client's lookup says when its daemon cannot answer it: a call
// deadline nearer than the daemon's answer time is kept (TIMED_OUT at the
// deadline, as for any call), and a daemon socket nobody serves is this
// process's own finding (isDeadObject(), nothing "reported by the callee").
// A stopped daemon (SIGSTOP) and a hung one look alike: the silent listener.
TEST_F(DaemonPeers, ALookupTheDaemonCannotAnswerEndsAtTheCallersDeadlineWithTheTransportsOwnStatus) {
    Report result;
    std::string text;
    {
        SilentListener hung(managerSocket());
        Child child = Child::start([&] {
            ::android::hardware::ScopedCallDeadline deadline(milliseconds(500));
            const auto start = Clock::now();
            auto got = defaultServiceManager()->get(kPeer, "x");
            const long took = msSince(start);
            result.send(std::to_string(took) + " " + std::to_string(got.status().transactionError()) + " " +
                        (got.status().fromPeer() ? "peer" : "own"));
            return 0;
        });
        text = result.receive(seconds(30));
        EXPECT_EQ(child.wait(seconds(10)), 0);
    }
    ASSERT_FALSE(text.empty()) << "the lookup did not end";
    long took = 0;
    int error = 0;
    std::string origin;
    std::istringstream(text) >> took >> error >> origin;
    EXPECT_LT(took, long(details::kDaemonAnswerTimeout.count()) - 1000) << "the call's deadline was not kept";
    EXPECT_EQ(error, ::android::TIMED_OUT);
    EXPECT_EQ(origin, "own");

    // The listener is closed: its socket file stays, as a killed daemon's does.
    ASSERT_TRUE(fs::exists(managerSocket()));
    Report stale;
    Child child = Child::start([&] {
        auto got = defaultServiceManager()->get(kPeer, "x");
        stale.send(std::string(got.isDeadObject() ? "dead" : "not-dead") + " " + got.description());
        return 0;
    });
    const std::string said = stale.receive(seconds(30));
    EXPECT_EQ(child.wait(seconds(10)), 0);
    EXPECT_EQ(said.rfind("dead ", 0), 0u) << said;
    EXPECT_FALSE(contains(said, "reported by the callee")) << said;
    EXPECT_TRUE(contains(said, managerSocket())) << said;
}

// ---- a service that does not answer ----------------------------------------

// The daemon answers a lookup of a stopped service (SIGSTOP) at once, naming
// it; the client must reach the service itself to take the object. A call
// deadline nearer than the transport's answer time (3 s) is kept: the lookup
// ends with TIMED_OUT at the deadline and hands out no binder, and leaves
// nothing behind, so the same client's next lookup works once the service
// goes on. Without a deadline the answer time ends the wait, and the object
// comes as a dead one (get the service again).
TEST_F(DaemonPeers, ALookupOfAStoppedServiceEndsAtTheCallersDeadlineAndALaterOneWorks) {
    ASSERT_GT(startDaemon(), 0);
    hwrt_test::PipeSignal registered;
    Child service = Child::start([&]() -> int {
        setsid();  // whoever watches the test's process group does not see it stop
        registered.keepWriteEnd();
        registerStubFactory();
        sp<IBase> object = new PeerService;
        registered.notify(details::registerAsServiceInternal(object, "stopped") == OK ? 'y' : 'n');
        sleepForever();
    });
    registered.keepReadEnd();
    ASSERT_EQ(registered.wait(), 'y');

    hwrt_test::PipeSignal stopped;
    hwrt_test::PipeSignal resumed;
    Report quiet;
    Report timedOut;
    Report undeadlined;
    Report recovered;
    Child client = Child::start([&]() -> int {
        stopped.keepReadEnd();
        resumed.keepReadEnd();
        // Its connection to the daemon and its threads are there before it
        // is counted.
        auto absent = defaultServiceManager()->get(kPeer, "absent");
        if (!absent.isOk()) return 2;
        auto counts = [] { return std::to_string(fdCount(getpid())) + " " + std::to_string(threadCount(getpid())); };
        const std::string baseline = counts();
        quiet.send(baseline);
        if (stopped.wait(seconds(30)) != 'y') return 3;
        std::string line;
        for (int attempt = 0; attempt < 2; ++attempt) {
            ::android::hardware::ScopedCallDeadline deadline(seconds(1));
            const auto start = Clock::now();
            auto got = defaultServiceManager()->get(kPeer, "stopped");
            line += std::to_string(msSince(start)) + " " + std::to_string(got.status().transactionError()) + " " +
                    (got.isOk() ? "binder" : "none") + " ";
        }
        // What the lookups held goes once the connection they cut is torn
        // down.
        hwrt_test::waitUntil([&] { return counts() == baseline; }, seconds(5));
        timedOut.send(line + counts());
        {
            const auto start = Clock::now();
            auto got = defaultServiceManager()->get(kPeer, "stopped");
            const bool dead = got.isOk() && got.valueUnchecked() != nullptr && got.valueUnchecked()->ping().isDeadObject();
            undeadlined.send(std::to_string(msSince(start)) + " " + (dead ? "dead" : "not-dead"));
        }
        if (resumed.wait(seconds(30)) != 'y') return 4;
        ::android::hardware::ScopedCallDeadline deadline(seconds(1));
        auto got = defaultServiceManager()->get(kPeer, "stopped");
        std::string works = "no-binder";
        if (got.isOk() && got.valueUnchecked() != nullptr) {
            std::string descriptor;
            const bool pinged = got.valueUnchecked()->ping().isOk();
            const bool described =
                got.valueUnchecked()->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk();
            works = pinged && described && descriptor == kPeer ? "works" : "calls-fail";
        }
        recovered.send(works);
        return 0;
    });
    stopped.keepWriteEnd();
    resumed.keepWriteEnd();

    const std::string before = quiet.receive(seconds(30));
    ASSERT_FALSE(before.empty()) << "the client did not start";
    ASSERT_TRUE(hwrt_test::stopProcess(service.pid())) << "the service did not stop";
    stopped.notify('y');

    const std::string afterTimeouts = timedOut.receive(seconds(30));
    ASSERT_FALSE(afterTimeouts.empty()) << "the lookups did not end";
    std::istringstream fields(afterTimeouts);
    for (int attempt = 0; attempt < 2; ++attempt) {
        long took = 0;
        int error = 0;
        std::string handed;
        fields >> took >> error >> handed;
        std::printf("lookup %d of the stopped service with a 1 s deadline: %ld ms, status %d\n", attempt, took, error);
        EXPECT_LT(took, 2500) << "lookup " << attempt << " waited past its deadline";
        EXPECT_EQ(error, ::android::TIMED_OUT) << "lookup " << attempt;
        EXPECT_EQ(handed, "none") << "lookup " << attempt;
    }
    std::string counts;
    std::getline(fields >> std::ws, counts);
    EXPECT_EQ(counts, before) << "descriptors and threads of the client (before: " << before << ")";

    const std::string withoutDeadline = undeadlined.receive(seconds(30));
    long took = 0;
    std::string dead;
    std::istringstream(withoutDeadline) >> took >> dead;
    std::printf("lookup of the stopped service without a deadline: %ld ms, %s\n", took, dead.c_str());
    EXPECT_GE(took, 2500) << withoutDeadline;
    EXPECT_EQ(dead, "dead") << withoutDeadline;

    kill(service.pid(), SIGCONT);
    resumed.notify('y');
    EXPECT_EQ(recovered.receive(seconds(30)), "works");
    EXPECT_EQ(client.wait(seconds(30)), 0);
    service.kill();
}

// A client that talks to a service already looks up another of its objects
// with a short deadline while the service is slow (stopped for longer than
// the deadline): the lookup ends with TIMED_OUT, but the service is not cut
// off, so the client's proxy of it still works and no death notice comes;
// once the service goes on, the lookup works.
TEST_F(DaemonPeers, AShortLookupOfASlowServicesSecondObjectKeepsItsFirstAlive) {
    ASSERT_GT(startDaemon(), 0);
    hwrt_test::PipeSignal registered;
    Child service = Child::start([&]() -> int {
        setsid();
        registered.keepWriteEnd();
        registerStubFactory();
        sp<IBase> first = new PeerService;
        sp<IBase> second = new PeerService;
        const bool ok = details::registerAsServiceInternal(first, "first") == OK &&
                        details::registerAsServiceInternal(second, "second") == OK;
        registered.notify(ok ? 'y' : 'n');
        sleepForever();
    });
    registered.keepReadEnd();
    ASSERT_EQ(registered.wait(), 'y');

    class Deaths : public ::android::hardware::hidl_death_recipient {
    public:
        void serviceDied(uint64_t, const ::android::wp<IBase>&) override { ++count; }
        std::atomic<int> count{0};
    };
    hwrt_test::PipeSignal linked;
    hwrt_test::PipeSignal stopped;
    Report result;
    Child client = Child::start([&]() -> int {
        linked.keepWriteEnd();
        stopped.keepReadEnd();
        auto first = defaultServiceManager()->get(kPeer, "first");
        if (!first.isOk() || first.valueUnchecked() == nullptr) return 2;
        sp<IBase> proxy = first.valueUnchecked();
        sp<Deaths> deaths = new Deaths;
        if (!proxy->linkToDeath(deaths, 1).withDefault(false) || !proxy->ping().isOk()) return 3;
        linked.notify('y');
        if (stopped.wait(seconds(30)) != 'y') return 4;
        std::string line;
        {
            ::android::hardware::ScopedCallDeadline deadline(milliseconds(100));
            auto got = defaultServiceManager()->get(kPeer, "second");
            line += std::to_string(got.status().transactionError()) + " " + (got.isOk() ? "binder" : "none");
        }
        const bool firstWorks = proxy->ping().isOk();
        auto second = defaultServiceManager()->get(kPeer, "second");
        const bool secondWorks = second.isOk() && second.valueUnchecked() != nullptr && second.valueUnchecked()->ping().isOk();
        line += std::string(firstWorks ? " first-works" : " first-fails") + (secondWorks ? " second-works" : " second-fails") +
                " " + std::to_string(deaths->count.load());
        result.send(line);
        return 0;
    });
    linked.keepReadEnd();
    stopped.keepWriteEnd();
    ASSERT_EQ(linked.wait(), 'y');
    ASSERT_TRUE(hwrt_test::stopProcess(service.pid())) << "the service did not stop";
    stopped.notify('y');
    // The client's lookup gives up after 100 ms; the service goes on later.
    std::this_thread::sleep_for(milliseconds(500));
    kill(service.pid(), SIGCONT);

    const std::string got = result.receive(seconds(30));
    std::printf("client: %s\n", got.c_str());
    EXPECT_EQ(got, std::to_string(::android::TIMED_OUT) + " none first-works second-works 0");
    EXPECT_EQ(client.wait(seconds(30)), 0);
    service.kill();
}

// ---- start-up and restarts ---------------------------------------------------

struct RestartCase {
    // Becomes the end of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    int signal;  // how the first daemon ends
};

class DaemonRestart : public DaemonPeers, public ::testing::WithParamInterface<RestartCase> {};

// The test starts a second daemon but never asks the owners to register again, so the names return
// only through what the running processes do themselves. Both a tool and a forked child holding
// two names are checked.
TEST_P(DaemonRestart, EveryRegistrationComesBackWithItsChain) {
    const pid_t first = startDaemon();
    ASSERT_GT(first, 0);
    const pid_t service = spawn({tool("qbd-iris-service"), "peers"}, "service");
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return contains(err("service"), "serving IIris/peers"); }, kPatience))
        << err("service");
    hwrt_test::PipeSignal registered;
    Child twoNames = Child::start([&]() -> int {
        registered.keepWriteEnd();
        registerStubFactory();
        // One object under two names: finding both again shows that each registration is restored,
        // not just one for each object.
        sp<IBase> s = new PeerService;
        const bool ok = details::registerAsServiceInternal(s, "one") == OK &&
                        details::registerAsServiceInternal(s, "two") == OK;
        registered.notify(ok ? 'y' : 'n');
        sleepForever();
    });
    registered.keepReadEnd();
    ASSERT_EQ(registered.wait(), 'y');

    kill(first, GetParam().signal);
    // The first daemon has to be gone before the next one starts in the same folder. Any way of
    // ending is accepted here; -1 means that it still runs.
    ASSERT_NE(waitExit(first), -1);
    ASSERT_GT(startDaemon(), 0);
    const long found = msUntilListed("peers");
    std::printf("after a restart (%s) the sample service was listed again after %ld ms\n", GetParam().name, found);
    EXPECT_GE(found, 0) << err("service");
    EXPECT_LT(found, 5000);
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return contains(err("service"), "re-registered IIris/peers"); }, seconds(5)))
        << err("service");

    // The last column of a list row: the descriptors from the service's own interface down to the
    // base, joined by commas.
    const std::string chain = std::string(kPeer) + "," + IBase::descriptor;
    EXPECT_TRUE(hwrt_test::waitUntil(
        [&] {
            // Both rows are looked for in a single listing, so they must be present at the same
            // time and carry the pid of the process that first registered them.
            const std::string now = listed();
            return contains(now, "one\t" + std::string(kPeer) + "\tpid " + std::to_string(twoNames.pid()) +
                                     "\t" + chain) &&
                   contains(now, "two\t" + std::string(kPeer) + "\tpid " + std::to_string(twoNames.pid()) +
                                     "\t" + chain);
        },
        seconds(5)))
        << listed();
    (void)service;
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonRestart,
                         ::testing::Values(RestartCase{"SIGTERM", SIGTERM}, RestartCase{"SIGKILL", SIGKILL}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });

TEST_F(DaemonPeers, AServiceStartedBeforeItsDaemonRegistersOnceItAnswers) {
    spawn({tool("qbd-iris-service"), "--wait-daemon", "30", "early"}, "service");
    // Gives the service time to start and try. Its log must not claim that it serves while no
    // daemon exists.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(contains(err("service"), "serving")) << err("service");
    ASSERT_GT(startDaemon(), 0);
    EXPECT_GE(msUntilListed("early"), 0) << err("service");
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return contains(err("service"), "serving IIris/early"); }, seconds(5)));
    EXPECT_TRUE(contains(err("service"), "registered IIris/early")) << err("service");
}

TEST_F(DaemonPeers, AServiceThatCannotRegisterSaysSoAndExits1) {
    struct Case {
        const char* what;
        bool silentDaemon;
    };
    for (const Case& c : {Case{"no daemon", false}, Case{"a daemon that never answers", true}}) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SilentListener> hung;
        // The listener must be bound before the service starts, or this case would be the same as
        // the one without a daemon.
        if (c.silentDaemon) hung.reset(new SilentListener(managerSocket()));
        const std::string stem = std::string("service-") + (c.silentDaemon ? "silent" : "none");
        const pid_t pid = spawn({tool("qbd-iris-service"), "--wait-daemon", "0", "lonely"}, stem);
        EXPECT_EQ(waitExit(pid, seconds(30)), 1);
        const std::string text = err(stem);
        // Exactly one newline: the failure is reported in a single line, not once for each
        // attempt.
        EXPECT_EQ(countOf(text, "\n"), 1u) << text;
        EXPECT_TRUE(contains(text, "qbd-iris-service: cannot register IIris/lonely")) << text;
        EXPECT_FALSE(contains(text, "serving")) << text;
        // Closing leaves the socket file behind, so it is unlinked as well. In the case without a
        // listener there is no file, and the failed unlink does no harm.
        hung.reset();
        unlink(managerSocket().c_str());
    }
}

// ---- a name taken over ------------------------------------------------------------

// A second service registering a name a running one holds takes it over (the
// same user may replace its service), and the daemon says so in its log.
TEST_F(DaemonPeers, ANameTakenFromARunningServiceIsLogged) {
    const pid_t daemon = startDaemon();
    ASSERT_GT(daemon, 0);
    const pid_t first = spawn({tool("qbd-iris-service"), "shared"}, "first");
    // The first service must be listed before the second starts; otherwise either could register
    // first, and the log line expected below names them in a fixed order.
    ASSERT_GE(msUntilListed("shared"), 0) << err("first");
    const pid_t second = spawn({tool("qbd-iris-service"), "shared"}, "second");
    const std::string expected = "by pid " + std::to_string(second) + " replaces that of pid " + std::to_string(first) +
                                 ", which is still running";
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return contains(err("daemon0"), expected); }, seconds(10)))
        << "the daemon's log:\n" << err("daemon0");
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return contains(listed(), "pid " + std::to_string(second)); }, seconds(10)))
        << "the list shows the new owner:\n" << listed();
}

// ---- list ---------------------------------------------------------------------

TEST_F(DaemonPeers, ListWorksAtAnyNumberOfRegistrations) {
    const size_t names = countSetting("DAEMON_PEERS_LIST", 5000);
    ASSERT_GT(startDaemon(), 0);
    hwrt_test::PipeSignal registered;
    Child registrant = Child::start([&]() -> int {
        registered.keepWriteEnd();
        registerStubFactory();
        sp<IBase> s = new PeerService;
        for (size_t i = 0; i < names; ++i) {
            if (details::registerAsServiceInternal(s, "n" + std::to_string(i)) != OK) {
                registered.notify('n');
                return 1;
            }
        }
        registered.notify('y');
        sleepForever();
    });
    registered.keepReadEnd();
    ASSERT_EQ(registered.wait(seconds(120)), 'y');

    Report listing;
    Child lister = Child::start([&] {
        size_t count = 0;
        size_t distinct = 0;
        Return<void> ret = defaultServiceManager()->list([&](const hidl_vec<hidl_string>& all) {
            count = all.size();
            // Sorting puts equal entries side by side, so unique() can count the different ones.
            // For a, a, b the count is 3 and distinct 2; only a list without repeats gives two
            // equal numbers.
            std::vector<std::string> sorted(all.begin(), all.end());
            std::sort(sorted.begin(), sorted.end());
            distinct = size_t(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
        });
        // A failed call sends its description in place of the numbers, which then shows up in the
        // failed comparison.
        listing.send(ret.isOk() ? std::to_string(count) + " " + std::to_string(distinct) : ret.description());
        return 0;
    });
    // Every name under both descriptors of its chain.
    const std::string expected = std::to_string(2 * names);
    // With the default of 5000 names this is "10000 10000": the total and the number of different
    // entries.
    EXPECT_EQ(listing.receive(seconds(60)), expected + " " + expected);
    EXPECT_EQ(lister.wait(), 0);
}

// ---- a kill storm ---------------------------------------------------------------

TEST_F(DaemonPeers, ServicesKilledWhileRegisteringLeaveNothingInTheDaemon) {
    const size_t kills = countSetting("DAEMON_PEERS_KILLS", 100);
    const pid_t daemon = startDaemon();
    ASSERT_GT(daemon, 0);
    auto registerAndStay = [](const std::string& name, hwrt_test::PipeSignal* registered) -> int {
        registerStubFactory();
        sp<IBase> s = new PeerService;
        const status_t status = details::registerAsServiceInternal(s, name);
        // Reported only after the registration has returned, so a 'y' means that the daemon has
        // accepted the name. A null pointer stands for a round in which nobody waits for the
        // result.
        if (registered != nullptr) registered->notify(status == OK ? 'y' : 'n');
        sleepForever();
    };
    // One full lifetime first, so that what the daemon allocates once (its
    // threads' descriptors) is in the baseline.
    {
        Child warm = Child::start([&]() -> int { return registerAndStay("warm", nullptr); });
        ASSERT_GE(msUntilListed("warm"), 0);
        warm.kill();
        ASSERT_TRUE(hwrt_test::waitUntil([&] { return !contains(listed(), "warm\t"); }, kPatience));
    }
    // Taken once the warm-up service is no longer listed, so that its connection does not raise
    // the baseline.
    const int before = fdCount(daemon);
    // A fixed seed gives the same sequence of delays in every run, though the moment a kill lands
    // at still depends on scheduling.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 50000);
    for (size_t i = 0; i < kills; ++i) {
        // Every other one is killed within 50 ms of its registration's
        // success, the others at any moment of their start.
        const bool afterRegistering = i % 2 == 0;
        hwrt_test::PipeSignal registered;
        Child c = Child::start([&]() -> int {
            registered.keepWriteEnd();
            // Rounds with an even number pass the pipe and wait for 'y' before the delay begins;
            // in odd rounds the delay begins right after the fork, so the kill may come before,
            // during or after the registration.
            return registerAndStay("storm" + std::to_string(i), afterRegistering ? &registered : nullptr);
        });
        registered.keepReadEnd();
        if (afterRegistering) {
            EXPECT_EQ(registered.wait(), 'y') << "registration " << i;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        c.kill();
        c.wait(seconds(10));
    }
    int after = -1;
    const bool settled = hwrt_test::waitUntil(
        [&] {
            // A result of -1 fails the lower limit below, so a daemon that died in the storm does
            // not pass as one that holds few descriptors.
            after = fdCount(daemon);
            // Fewer is fine: a connection the daemon held before (a probe,
            // a looked-up tool) may have closed meanwhile.
            return after >= 0 && after <= before;
        },
        seconds(20));
    std::printf("kill storm: %zu services killed within 50 ms of registering or while registering; daemon fds %d before, %d after\n", kills,
                before, after);
    EXPECT_TRUE(settled) << "the daemon holds " << after << " descriptors, " << before << " before the storm";
    std::string left;
    EXPECT_TRUE(hwrt_test::waitUntil(
        [&] {
            left = listed();
            return !contains(left, "storm");
        },
        seconds(20)))
        << left;
}

// ---- idle clients -------------------------------------------------------------

// A field of /proc/<pid>/status in KiB (VmSize, ...); -1 when unknown.
long statusKiB(pid_t pid, const std::string& field) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// Clients keep their lookup connection for their whole life: the daemon maps
// no channel for any of them, and idle clients cost it little address space
// (a channel is about 17 MiB; a malloc arena per serving thread 64 MiB).
TEST_F(DaemonPeers, IdleClientsCostTheDaemonNoChannelAndLittleAddressSpace) {
    constexpr int kClients = 20;
    const pid_t daemon = startDaemon();
    ASSERT_GT(daemon, 0);
    auto lookUpAndStay = [](hwrt_test::PipeSignal* done) -> int {
        done->keepWriteEnd();
        auto sm = defaultServiceManager();
        const bool ok = sm != nullptr && sm->get("vendor.example.idle@1.0::IIdle", "default").isOk();
        done->notify(ok ? 'y' : 'n');
        sleepForever();
    };
    hwrt_test::PipeSignal warmDone;
    Child warm = Child::start([&] { return lookUpAndStay(&warmDone); });
    warmDone.keepReadEnd();
    ASSERT_EQ('y', warmDone.wait());
    const long before = statusKiB(daemon, "VmSize");
    std::vector<hwrt_test::PipeSignal> done(kClients);
    std::vector<Child> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Child::start([&, i] { return lookUpAndStay(&done[i]); }));
        done[i].keepReadEnd();
    }
    for (int i = 0; i < kClients; ++i) ASSERT_EQ('y', done[i].wait()) << "client " << i;
    const long after = statusKiB(daemon, "VmSize");
    int channels = 0;
    std::istringstream maps(readFile("/proc/" + std::to_string(daemon) + "/maps"));
    for (std::string line; std::getline(maps, line);) channels += line.find("/memfd:hwrt-channel") != std::string::npos;
    std::printf("idle clients: the daemon's address space %ld KiB with one, %ld KiB with %d more (%ld KiB each)\n", before,
                after, kClients, (after - before) / kClients);
    EXPECT_EQ(0, channels) << "channel mappings in the daemon";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator reserves its own address space.)
    EXPECT_LT(after - before, 32 * 1024) << "KiB of address space for " << kClients << " idle clients";
#endif
    for (Child& c : clients) c.kill();
    warm.kill();
}

// ---- stopping ---------------------------------------------------------------------

struct StopCase {
    // Also the end of the test's name, with the same limits as in RestartCase.
    const char* name;
    bool daemon;  // else the sample service
    int signal;
};

class ToolStop : public DaemonPeers, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ToolStop, EndsWithStatus0AndRemovesItsSockets) {
    const pid_t daemon = startDaemon();
    ASSERT_GT(daemon, 0);
    const pid_t service = spawn({tool("qbd-iris-service"), "stopping"}, "service");
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return contains(err("service"), "serving IIris/stopping"); }, kPatience))
        << err("service");
    const pid_t target = GetParam().daemon ? daemon : service;
    // Without a socket file before the signal, its absence afterwards would prove nothing.
    ASSERT_TRUE(hasSocketOf(target));

    kill(target, GetParam().signal);
    // Status 0 shows that the tool handled the signal and ended by itself. Killed by the default
    // action, it would give 143 for SIGTERM (128 + 15) or 130 for SIGINT (128 + 2).
    EXPECT_EQ(waitExit(target), 0) << err(GetParam().daemon ? "daemon0" : "service");
    EXPECT_FALSE(hasSocketOf(target));
    // The manager socket belongs to the daemon, so it is expected to go only when the daemon is
    // the one stopped.
    if (GetParam().daemon) {
        EXPECT_FALSE(fs::exists(managerSocket()));
    }
    const std::string text = err(GetParam().daemon ? "daemon0" : "service");
    EXPECT_TRUE(contains(text, "stopping on")) << text;
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolStop,
                         ::testing::Values(StopCase{"DaemonSIGTERM", true, SIGTERM},
                                           StopCase{"DaemonSIGINT", true, SIGINT},
                                           StopCase{"ServiceSIGTERM", false, SIGTERM},
                                           StopCase{"ServiceSIGINT", false, SIGINT}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
