// The system bus with real users: the test (as root) creates four users and
// a group, runs the daemon as the first, the sample service as the second,
// and clients as the third (allowed, through its group) and the fourth
// (refused), each a real process under its own uid. The users and the group
// are removed again when the suite ends.
//
// Skipped when the test does not run as root, or when the machine cannot
// add users.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/BaseBinder.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Support.h"
#include "hwrt/Transport.h"
#include "RawPeer.h"
#include "TestUsers.h"
#include "daemon_test_support.h"
#include "runtime/OtherUsersTools.h"
#include "runtime/SystemBusFolder.h"
#include "runtime/TestSupport.h"
#include "servicemanager/Bus.h"
#include "servicemanager/Internal.h"
#include "transport/connection/BpHwBinderImpl.h"
#include "transport/connection/Connection.h"

namespace {

namespace fs = std::filesystem;
using ::android::OK;
using ::android::status_t;
using ::android::hidl::manager::V1_0::defaultServiceManager;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace details = ::android::hardware::details;
using hwrt_test::Child;
using namespace daemon_test;

constexpr const char* kIris = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";
constexpr auto kPatience = seconds(20);
// How much slower the sanitizers' builds run what a bound on a figure
// measures (the ASan build is a Debug build too: qbd-iris list of 65536
// services takes 3.3-4.5 s there alone, 0.5-0.7 s in the plain build).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSlowBuild = 8;
#else
constexpr long kSlowBuild = 1;
#endif

using test_users::become;
using test_users::lookUp;
using test_users::run;
using test_users::User;

// Reduces an object to one line that a child can send back and a test can compare: "null", "broken
// ..." when asking for the descriptor fails, or "remote " or "local " followed by the descriptor.
std::string describe(const sp<IBase>& object) {
    if (object == nullptr) return "null";
    std::string d;
    Return<void> ret = object->interfaceDescriptor([&](const hidl_string& s) { d = s; });
    if (!ret.isOk()) return "broken " + ret.description();
    return (object->isRemote() ? "remote " : "local ") + d;
}

// The users of the whole suite.
struct Users {
    test_users::SuiteUsers suite{"qbdmu"};
    User daemon, service, client, refused;
    std::string group;
    bool ready = false;
};
// Allocated before any check can fail, so SetUp can read ready and why even when the setup stopped
// early.
Users* gUsers = nullptr;

// As systemd's ProtectProc=invisible does for a unit (the system bus's
// units have it): from here on this process, and what it execs, sees only
// its own user's processes in /proc. Root's, in a mount namespace of its own.
bool hideOtherUsersProcesses() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") == 0;
}

class MultiUser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gUsers = new Users;
        Users& u = *gUsers;
        u.ready = u.suite.addGroup("g", &u.group) && u.suite.addUser("d", &u.daemon) &&
                  u.suite.addUser("s", &u.service) && u.suite.addUser("c", &u.client, u.group) &&
                  u.suite.addUser("r", &u.refused);
    }

    static void TearDownTestSuite() {
        delete gUsers;
        gUsers = nullptr;
    }

    void SetUp() override {
        if (!gUsers->ready) GTEST_SKIP() << "multi-user tests skipped: " << gUsers->suite.why();
        for (const char* t : {"qbd-servicemanager", "qbd-iris-service"}) {
            if (access(tool(t).c_str(), X_OK) != 0) GTEST_SKIP() << tool(t) << " is not built";
        }
        // The other users run the tools from a copy they can reach.
        if (!tools().why().empty()) GTEST_SKIP() << tools().why();
        ASSERT_EQ(mFolder.make("/tmp/qbd-mu.XXXXXX", gUsers->daemon.uid, gUsers->daemon.gid), "");
        mRoot = mFolder.root();
        mBus = mFolder.bus();
        writePolicy("");
    }

    void TearDown() override {
        for (pid_t pid : mStarted) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        mFolder.remove();
    }

    std::string policyPath() const { return mRoot + "/policy.conf"; }
    void writePolicy(const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before a caller sends SIGHUP. It replaces the old content; to add a rule, write the old
        // text and the new one together.
        std::ofstream(policyPath()) << text;
        chmod(policyPath().c_str(), 0644);
    }

    static const hwrt_test::OtherUsersTools& tools() { return hwrt_test::OtherUsersTools::get(); }

    // Execs args as user, stdout and stderr to <stem>.out / .err.
    pid_t startAs(const User& user, std::vector<std::string> args, const std::string& stem) {
        const int out = open((mRoot + "/" + stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((mRoot + "/" + stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env = tools().environment();
        const std::vector<char*> argv = hwrt_test::pointersTo(args);
        const std::vector<char*> envp = hwrt_test::pointersTo(env);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out, 1);
            dup2(err, 2);
            if (mHideOtherUsersProcesses && !hideOtherUsersProcesses()) _exit(124);
            if (mFdLimit != 0) {
                const rlimit limit{mFdLimit, mFdLimit};
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
            }
            if (!become(user)) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(err);
        if (pid > 0) mStarted.push_back(pid);
        return pid;
    }

    std::string err(const std::string& stem) const { return readFile(mRoot + "/" + stem + ".err"); }

    int waitExit(pid_t pid, std::chrono::milliseconds limit = kPatience) {
        int status = 0;
        pid_t got = 0;
        // waitpid with WNOHANG gives 0 while the child still runs. When the limit passes, the
        // result is -1 and the pid stays in mStarted for TearDown.
        if (!hwrt_test::waitUntil([&] { return (got = waitpid(pid, &status, WNOHANG)) != 0; }, limit)) return -1;
        for (auto it = mStarted.begin(); it != mStarted.end(); ++it) {
            if (*it == pid) {
                mStarted.erase(it);
                break;
            }
        }
        // As a shell reports it: exit status 1 gives 1, death by SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t startDaemon(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {tools().tool("qbd-servicemanager"), "--system", "--policy", policyPath()};
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t pid = startAs(gUsers->daemon, args, "daemon");
        mDaemon = pid;
        const bool up = hwrt_test::waitUntil([&] { return contains(readFile(mRoot + "/daemon.out"), "serving at"); },
                                             kPatience);
        EXPECT_TRUE(up) << err("daemon");
        return up ? pid : -1;
    }

    pid_t startService(const std::string& instance) {
        const pid_t pid =
            startAs(gUsers->service, {tools().tool("qbd-iris-service"), "--wait-daemon", "0", instance},
                    "service-" + instance);
        EXPECT_TRUE(hwrt_test::waitUntil(
            [&] {
                const std::string text = err("service-" + instance);
                return contains(text, "serving") || contains(text, "cannot register");
            },
            kPatience));
        return pid;
    }

    // Runs body as user in a forked child; the line it returns.
    std::string askAs(const User& user, const std::function<std::string()>& body) {
        Report report;
        // become cannot be undone, so it happens in a forked child and the test itself stays root.
        // What body changes in memory is lost with the child; only the returned line comes back,
        // through report.
        Child child = Child::start([&]() -> int {
            if (!become(user)) {
                report.send("cannot become " + user.name);
                return 1;
            }
            report.send(body());
            return 0;
        });
        const std::string answer = report.receive(kPatience);
        child.wait(seconds(10));
        return answer;
    }

    // The socket a process of the bus listens on for its own objects.
    std::string ownSocketOf(pid_t pid) const {
        const std::string prefix = "p" + std::to_string(pid) + "-";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mBus + "/peers", ec))
            if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0) return e.path().string();
        return "";
    }

    hwrt_test::SystemBusFolder mFolder;
    std::string mRoot;
    std::string mBus;
    std::vector<pid_t> mStarted;
    pid_t mDaemon = -1;
    rlim_t mFdLimit = 0;  // non-zero: the descriptor limit (soft and hard) of the processes started
    bool mHideOtherUsersProcesses = false;  // the processes started see only their own user's in /proc
};

std::string lookUp(const char* descriptor, const char* instance) {
    // Meant to run inside askAs, so that the daemon sees that user as the caller. A failed call
    // yields its status text, such as one with EX_SECURITY, while a call that succeeds without an
    // object yields "null".
    Return<sp<IBase>> found = defaultServiceManager()->get(descriptor, instance);
    if (!found.isOk()) return found.description();
    return describe(found.valueUnchecked());
}

std::string listAll() {
    std::string all;
    Return<void> ret = defaultServiceManager()->list([&](const hidl_vec<hidl_string>& names) {
        // The ";" closes each name, so a search for ".../mu;" does not match a longer instance
        // name that starts with mu.
        for (const auto& n : names) all += std::string(n) + ";";
    });
    return ret.isOk() ? all : ret.description();
}

class Counter : public ::android::hidl::manager::V1_0::IServiceNotification {
public:
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
        ++count;
        return Void();
    }
    // Atomic because a notice may arrive on another thread while noticesOf reads the count.
    std::atomic<int> count{0};
};

// Subscribes to (descriptor, instance); the notices heard within a moment,
// or the refusal.
std::string noticesOf(const char* descriptor, const char* instance) {
    sp<Counter> counter = new Counter;
    Return<bool> ok = defaultServiceManager()->registerForNotifications(descriptor, instance, counter);
    if (!ok.isOk()) return ok.description();
    if (!ok.valueUnchecked()) return "refused";
    // Notices arrive on their own time, so "0" means none within 500 ms.
    std::this_thread::sleep_for(milliseconds(500));
    return std::to_string(counter->count.load());
}

TEST_F(MultiUser, TheDaemonsPolicyDecidesWhoRegistersAndWhoFinds) {
    const Users& u = *gUsers;
    // Two rules: the service's user may register exactly IIris/mu, and the group may find
    // instances whose names start with m. The comment line does not count as a rule, as the "3
    // rules" awaited after the reload shows.
    writePolicy(std::string("# the sample service, found by the group\n") + "allow register " + kIris +
                "/mu user=" + u.service.name + "\n" + "allow find " + kIris + "/m* group=" + u.group + "\n");
    ASSERT_GT(startDaemon(), 0);
    startService("mu");
    ASSERT_TRUE(contains(err("service-mu"), "serving IIris/mu")) << err("service-mu") << err("daemon");

    // A name the policy does not give the service's user.
    const pid_t other = startService("other");
    EXPECT_EQ(waitExit(other), 1);
    EXPECT_TRUE(contains(err("service-other"), "cannot register IIris/other: PERMISSION_DENIED"))
        << err("service-other");

    const std::string iris = std::string(kIris) + "/mu;";
    EXPECT_EQ(askAs(u.client, [] { return lookUp(kIris, "mu"); }), std::string("remote ") + kIris);
    EXPECT_TRUE(contains(askAs(u.client, listAll), iris));

    const std::string refused = askAs(u.refused, [] { return lookUp(kIris, "mu"); });
    EXPECT_TRUE(contains(refused, "EX_SECURITY")) << refused;
    EXPECT_TRUE(contains(refused, std::string("no rule 'allow find ") + kIris + "/mu user=" + u.refused.name + "'"))
        << refused;
    EXPECT_FALSE(contains(askAs(u.refused, listAll), iris)) << "list shows only what the caller may find";
    EXPECT_EQ(askAs(u.refused,
                    [] {
                        registerStubFactory();
                        return std::to_string(details::registerAsServiceInternal(new PeerService, "x"));
                    }),
              std::to_string(::android::PERMISSION_DENIED));

    // Notices only of names the subscriber may find; a subscription to a
    // name it may not find is refused.
    EXPECT_EQ(askAs(u.client, [] { return noticesOf(kIris, ""); }), "1");
    // "0" is a count, not a status text or "refused": the subscription was accepted and the notice
    // withheld. Naming the instance, as the next line does, is an error instead.
    EXPECT_EQ(askAs(u.refused, [] { return noticesOf(kIris, ""); }), "0");
    EXPECT_TRUE(contains(askAs(u.refused, [] { return noticesOf(kIris, "mu"); }), "EX_SECURITY"));

    // A reload that grants the refused user its lookup.
    writePolicy(readFile(policyPath()) + "allow find " + kIris + "/mu user=" + u.refused.name + "\n");
    // kill returns before the daemon has read the file again, so its log is awaited before the
    // next lookup. Two earlier rules and the new one make 3.
    kill(mDaemon, SIGHUP);
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return contains(err("daemon"), "policy: 3 rules"); }, kPatience))
        << err("daemon");
    EXPECT_EQ(askAs(u.refused, [] { return lookUp(kIris, "mu"); }), std::string("remote ") + kIris);

    // A malformed file is refused, and the policy in force stays.
    writePolicy("allow find nonsense\n");
    kill(mDaemon, SIGHUP);
    EXPECT_TRUE(hwrt_test::waitUntil(
        [&] { return contains(err("daemon"), "policy refused: " + policyPath() + ":1: a rule is"); }, kPatience))
        << err("daemon");
    // The file no longer holds the rule that allows this lookup, so success shows that the daemon
    // still uses the rules of the previous load.
    EXPECT_EQ(askAs(u.refused, [] { return lookUp(kIris, "mu"); }), std::string("remote ") + kIris);
}

TEST_F(MultiUser, NoUserCanReplaceOrImpersonateTheDaemon) {
    const Users& u = *gUsers;
    // An impostor, under another user, listening where the daemon belongs,
    // in a folder left open to all (with the processes' folder in it).
    ASSERT_EQ(chmod(mBus.c_str(), 01777), 0);
    ASSERT_EQ(mkdir((mBus + "/peers").c_str(), 0755), 0);
    ASSERT_EQ(chown((mBus + "/peers").c_str(), u.daemon.uid, u.daemon.gid), 0);
    ASSERT_EQ(chmod((mBus + "/peers").c_str(), 01777), 0);
    hwrt_test::PipeSignal listening;
    Child impostor = Child::start([&]() -> int {
        listening.keepWriteEnd();
        if (!become(u.refused)) return 1;
        sp<IBinder> fake = new hwrt_test::FnBinder(
            [](uint32_t, const ::android::hardware::Parcel&, ::android::hardware::Parcel*, uint32_t,
               IBinder::TransactCallback) { return OK; });
        const status_t err = ::android::hardware::transport::serveContextObject(mBus + "/servicemanager", fake);
        listening.notify(err == OK ? 'y' : 'n');
        for (;;) pause();
    });
    listening.keepReadEnd();
    ASSERT_EQ(listening.wait(), 'y');
    const std::string fooled = askAs(u.client, [] { return lookUp(kIris, "mu"); });
    EXPECT_TRUE(contains(fooled, "DEAD_OBJECT")) << fooled;
    impostor.kill();
    impostor.wait(seconds(10));
    unlink((mBus + "/servicemanager").c_str());

    ASSERT_GT(startDaemon(), 0);
    const std::string unlinked = askAs(u.refused, [this] {
        return unlink((mBus + "/servicemanager").c_str()) == 0 ? std::string("unlinked") : std::string(strerror(errno));
    });
    EXPECT_EQ(unlinked, strerror(EACCES)) << "the daemon's folder is closed to others once it serves";
    EXPECT_TRUE(fs::exists(mBus + "/servicemanager"));
}

// Creates what a squatter leaves at path: a listening socket (kept for as
// long as the calling process lives), a folder with a file in it, a
// symbolic link or a folder open to all. errno's text when it cannot.
std::string plant(const std::string& what, const std::string& path) {
    if (what == "socket") {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        // Open to all, as a live daemon's socket is: every connect reaches it.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(path.c_str(), 0777) != 0 ||
            listen(fd, 8) != 0)
            return strerror(errno);
        return "";
    }
    if (what == "folder") {
        if (mkdir(path.c_str(), 0755) != 0) return strerror(errno);
        std::ofstream(path + "/mine") << "x";
        return "";
    }
    if (what == "link") return symlink("/tmp", path.c_str()) == 0 ? "" : strerror(errno);
    if (what == "open folder") return mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0 ? "" : strerror(errno);
    return "unknown plant " + what;
}

// Nobody can keep the daemon from starting: by design nobody but the
// daemon's user may write where it serves, and whatever another user left
// there while the folder was open to all (as a sticky 1777 folder was) is
// replaced at the daemon's start; the bus then serves as ever.
TEST_F(MultiUser, NoUserCanKeepTheDaemonFromStarting) {
    const Users& u = *gUsers;
    writePolicy(std::string("allow register ") + kIris + "/mu user=" + u.service.name + "\n" + "allow find " + kIris +
                "/mu user=" + u.client.name + "\n");
    struct Squat {
        const char* what;
        mode_t busMode;     // the daemon's folder, its user's, as found at the start
        const char* entry;  // where the squatter plants
        const char* plant;
        bool planted;  // whether the folder lets it
    };
    const std::vector<Squat> squats = {
        {"a socket where the daemon serves, in the daemon's folder", 0755, "servicemanager", "socket", false},
        {"a folder where the process sockets go, in the daemon's folder", 0755, "peers", "open folder", false},
        {"a live socket where the daemon serves, in a folder open to all", 01777, "servicemanager", "socket", true},
        {"a folder with a file in it where the daemon serves", 01777, "servicemanager", "folder", true},
        {"a symbolic link where the daemon serves", 01777, "servicemanager", "link", true},
        {"a folder open to all where the process sockets go", 01777, "peers", "open folder", true},
        {"a live socket where the process sockets go", 01777, "peers", "socket", true},
    };
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.what);
        std::error_code ec;
        fs::remove_all(mBus, ec);
        ASSERT_EQ(mkdir(mBus.c_str(), 0755), 0);
        ASSERT_EQ(chown(mBus.c_str(), u.daemon.uid, u.daemon.gid), 0);
        ASSERT_EQ(chmod(mBus.c_str(), squat.busMode), 0);
        const std::string entry = mBus + "/" + squat.entry;

        hwrt_test::PipeSignal planted;
        Child squatter = Child::start([&]() -> int {
            planted.keepWriteEnd();
            if (!become(u.refused)) return 1;
            planted.notify(plant(squat.plant, entry).empty() ? 'y' : 'n');
            for (;;) pause();
        });
        planted.keepReadEnd();
        ASSERT_EQ(planted.wait(), squat.planted ? 'y' : 'n');

        ASSERT_GT(startDaemon(), 0) << err("daemon");
        startService("mu");
        EXPECT_TRUE(contains(err("service-mu"), "serving IIris/mu")) << err("service-mu") << err("daemon");
        EXPECT_EQ(askAs(u.client, [] { return lookUp(kIris, "mu"); }), std::string("remote ") + kIris)
            << err("daemon");

        // What serves is the daemon's, and its folder is its own again.
        struct stat st;
        ASSERT_EQ(lstat((mBus + "/servicemanager").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, u.daemon.uid);
        ASSERT_EQ(lstat(mBus.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(lstat((mBus + "/peers").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, u.daemon.uid);
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        const std::string again = askAs(u.refused, [this] {
            return mkdir((mBus + "/servicemanager2").c_str(), 0755) == 0 ? std::string("made") : strerror(errno);
        });
        EXPECT_EQ(again, strerror(EACCES));

        squatter.kill();
        squatter.wait(seconds(10));
        for (pid_t pid : std::vector<pid_t>(mStarted)) {
            kill(pid, SIGTERM);
            waitExit(pid);
        }
    }
}

// A process of another user killed with -9 leaves its sockets in peers/
// (its own and its control socket), which only their user and the daemon
// (peers/ is its folder, sticky) may remove. The daemon does, once the
// process is gone: when its connection to it ends, and when it starts.
TEST_F(MultiUser, TheDaemonRemovesTheSocketsOfEveryUsersKilledProcesses) {
    writePolicy("allow register " + std::string(kIris) + "/* user=" + gUsers->service.name + "\n");
    auto exists = [](const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    };
    auto controlOf = [](const std::string& own) {
        const size_t slash = own.rfind('/');
        return own.substr(0, slash + 1) + "c" + own.substr(slash + 2);
    };
    auto killedService = [&](const std::string& instance, bool daemonFirst) {
        const pid_t service = startService(instance);
        std::string own;
        EXPECT_TRUE(hwrt_test::waitUntil([&] { return !(own = ownSocketOf(service)).empty(); }, kPatience));
        EXPECT_TRUE(exists(controlOf(own))) << controlOf(own);
        if (daemonFirst) {
            kill(mDaemon, SIGKILL);
            waitExit(mDaemon);
        }
        kill(service, SIGKILL);
        waitExit(service);
        return own;
    };

    ASSERT_GT(startDaemon(), 0);
    const std::string whileServing = killedService("killed", false);
    EXPECT_TRUE(hwrt_test::waitUntil(
        [&] { return !exists(whileServing) && !exists(controlOf(whileServing)); }, seconds(10)))
        << whileServing << " of uid " << gUsers->service.uid << " is still there";

    const std::string whileNoDaemon = killedService("swept", true);
    ASSERT_TRUE(exists(whileNoDaemon)) << "a socket of a process killed with -9 was removed by nobody";
    ASSERT_GT(startDaemon(), 0);
    EXPECT_FALSE(exists(whileNoDaemon)) << "the daemon's start left it";
    EXPECT_FALSE(exists(controlOf(whileNoDaemon)));
}

// Processes of other users that made their sockets in peers/ and never
// talked to the daemon: those killed with -9 leave them behind, and so does
// one whose pid a live process has now (a socket there that nobody listens
// on). The daemon's sweep, now and then, removes these and leaves the live
// process's sockets, and what is no socket though named like one. Once as
// the daemon sees other users' processes in /proc, once as under the
// system unit, which hides them (it then tells a live one by kill() alone).
TEST_F(MultiUser, TheDaemonsSweepRemovesOnlyStaleSocketsOfEveryUser) {
    const Users& u = *gUsers;
    const std::string peers = mBus + "/peers";
    auto exists = [&](const std::string& name) {
        struct stat st;
        return lstat((peers + "/" + name).c_str(), &st) == 0;
    };
    auto nameOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    auto controlOf = [](const std::string& own) { return "c" + own.substr(1); };
    // A process of user with its own socket (and control socket) in peers/.
    auto socketHolder = [&](const User& user) {
        hwrt_test::PipeSignal made;
        Child c = Child::start([&]() -> int {
            made.keepWriteEnd();
            if (!become(user)) return 1;
            ::android::hardware::transport::getContextObject(peers + "/nobody");  // makes the own socket
            made.notify();
            for (;;) pause();
        });
        made.keepReadEnd();
        EXPECT_EQ(made.wait(kPatience), 'x');
        return c;
    };
    // Whether this machine lets the daemon's /proc be hidden.
    Child probe = Child::start([] { return hideOtherUsersProcesses() ? 0 : 1; });
    const bool canHide = probe.wait() == 0;

    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "other users' processes hidden from the daemon" : "the daemon sees every process");
        if (hidden && !canHide) {
            std::printf("cannot mount a /proc that hides other users' processes: that case is not run\n");
            continue;
        }
        mHideOtherUsersProcesses = hidden;
        ASSERT_GT(startDaemon({"--sweep-every", "1"}), 0);
        ASSERT_TRUE(hwrt_test::waitUntil([&] { return exists(""); }, kPatience));

        Child live = socketHolder(u.service);
        const std::string liveSocket = nameOf(ownSocketOf(live.pid()));
        std::vector<std::string> stale;
        pid_t deadPid = 0;
        for (const User* user : {&u.service, &u.client}) {
            Child killed = socketHolder(*user);
            const std::string own = nameOf(ownSocketOf(killed.pid()));
            deadPid = killed.pid();
            killed.kill(SIGKILL);
            killed.wait();
            stale.push_back(own);
            stale.push_back(controlOf(own));
        }
        // A killed process's socket whose pid is the live one's now, the
        // hidden name of a socket its process was killed at before it could
        // unlink it, a plain file and a link named like sockets of a gone
        // process: the client's.
        const std::string reused = "p" + std::to_string(live.pid()) + "-deadbeef";
        const std::string hidden = ".l" + std::to_string(deadPid) + "-beef00";
        const std::string plain = "p" + std::to_string(deadPid) + "-abc";
        const std::string link = "p" + std::to_string(deadPid) + "-abd";
        Child planter = Child::start([&]() -> int {
            if (!become(u.client)) return 1;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", peers.c_str(), reused.c_str());
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
            close(s);
            chmod(addr.sun_path, 0666);  // as the bus's sockets are
            std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", peers.c_str(), hidden.c_str());
            const int h = socket(AF_UNIX, SOCK_STREAM, 0);
            if (h < 0 || bind(h, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
            close(h);
            const int f = open((peers + "/" + plain).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (f < 0) return 3;
            close(f);
            return symlink((peers + "/" + liveSocket).c_str(), (peers + "/" + link).c_str()) == 0 ? 0 : 4;
        });
        ASSERT_EQ(planter.wait(), 0);
        stale.push_back(reused);
        stale.push_back(hidden);
        for (const std::string& name : stale) ASSERT_TRUE(exists(name)) << name;

        for (const std::string& name : stale)
            EXPECT_TRUE(hwrt_test::waitUntil([&] { return !exists(name); }, kPatience))
                << name << " is still there: " << err("daemon");
        for (const std::string& name : {liveSocket, controlOf(liveSocket), plain, link})
            EXPECT_TRUE(exists(name)) << name << " was removed";
        // Its start sweeps too, and leaves the live process's sockets.
        kill(mDaemon, SIGTERM);
        EXPECT_EQ(waitExit(mDaemon), 0);
        ASSERT_GT(startDaemon(), 0);
        for (const std::string& name : {liveSocket, controlOf(liveSocket), plain, link})
            EXPECT_TRUE(exists(name)) << name << " was removed at the daemon's start";
        kill(mDaemon, SIGTERM);
        EXPECT_EQ(waitExit(mDaemon), 0);
        for (const std::string& name : {plain, link}) unlink((peers + "/" + name).c_str());
    }
}

// The owner of the processes' folder may unlink any socket in it, sticky or
// not: a process puts its socket only in one of root or the daemon's user.
TEST_F(MultiUser, AProcessRefusesAProcessesFolderOfAnotherUser) {
    const Users& u = *gUsers;
    writePolicy(std::string("allow find ") + kIris + "/mu user=" + u.client.name + "\n");
    ASSERT_GT(startDaemon(), 0);
    EXPECT_TRUE(contains(askAs(u.client, [] { return lookUp(kIris, "mu"); }), "null"));
    ASSERT_EQ(chown((mBus + "/peers").c_str(), u.refused.uid, u.refused.gid), 0);
    const std::string refused = askAs(u.client, [] { return lookUp(kIris, "mu"); });
    EXPECT_TRUE(contains(refused, "PERMISSION_DENIED")) << refused;
}

TEST_F(MultiUser, AUserOverItsQuotaIsRefusedWhileOthersAreServed) {
    const Users& u = *gUsers;
    writePolicy(std::string("allow register ") + kIris + "/mu user=" + u.service.name + "\n" + "allow find " +
                kIris + "/mu user=" + u.client.name + "\n" + "allow register " + kPeer + "/* user=" + u.client.name +
                "\n");
    ASSERT_GT(startDaemon({"--max-registrations", "2", "--max-subscriptions", "1"}), 0);
    const std::string results = askAs(u.client, [] {
        registerStubFactory();
        sp<IBase> s = new PeerService;
        std::string r;
        for (const char* name : {"a", "b", "c"}) r += std::to_string(details::registerAsServiceInternal(s, name)) + " ";
        return r;
    });
    EXPECT_EQ(results, "0 0 " + std::to_string(::android::QUOTA_EXCEEDED) + " ");
    const std::string subscriptions = askAs(u.client, [] {
        sp<Counter> first = new Counter;
        sp<Counter> second = new Counter;
        Return<bool> a = defaultServiceManager()->registerForNotifications(kIris, "mu", first);
        Return<bool> b = defaultServiceManager()->registerForNotifications(kIris, "mu", second);
        return (a.isOk() ? std::string("ok") : a.description()) + " " + (b.isOk() ? "ok" : b.description());
    });
    EXPECT_TRUE(contains(subscriptions, "ok Status(-5, EX_ILLEGAL_STATE): 'uid ")) << subscriptions;
    EXPECT_TRUE(contains(subscriptions, "has 1 subscriptions, the most one user may have")) << subscriptions;
    startService("mu");
    EXPECT_TRUE(contains(err("service-mu"), "serving IIris/mu")) << err("service-mu");
    EXPECT_EQ(askAs(u.client, [] { return lookUp(kIris, "mu"); }), std::string("remote ") + kIris);
}

// ---- a flood of connections or of requests from other users ----------------

namespace wire = ::android::hardware::transport::internal;

// A connection to path made without waiting: -1 when the listener does not
// take it now (its backlog is full) or is gone.
int connectNow(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The first frame's type on fd within limit; 0 for none (closed, or silence).
uint16_t firstFrameType(int fd, std::chrono::milliseconds limit) {
    wire::FrameHeader h{};
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got < sizeof(h)) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return 0;
        const ssize_t n = recv(fd, reinterpret_cast<char*>(&h) + got, sizeof(h) - got, 0);
        if (n <= 0) return 0;
        got += size_t(n);
    }
    return h.magic == wire::kFrameMagic ? h.type : 0;
}

// Opens connections to path as long as they are accepted (greeted with a
// hello), up to most: the descriptors held.
std::vector<int> holdConnections(const std::string& path, size_t most) {
    std::vector<int> held;
    int failures = 0;
    while (held.size() < most && failures < 3) {
        const int fd = connectNow(path);
        if (fd < 0) {
            ++failures;
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        if (firstFrameType(fd, milliseconds(500)) != wire::kHello) {
            close(fd);
            ++failures;
            continue;
        }
        failures = 0;
        held.push_back(fd);
    }
    return held;
}

// Clock ticks process pid has run (user and system); -1 when unknown.
long cpuTicksOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) stime = std::atol(f.c_str());
    }
    return utime + stime;
}

// Percent of one CPU each of pids used over window.
std::vector<double> cpuPercentOver(const std::vector<pid_t>& pids, milliseconds window) {
    std::vector<long> before;
    for (pid_t p : pids) before.push_back(cpuTicksOf(p));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> percent;
    for (size_t i = 0; i < pids.size(); ++i)
        percent.push_back(100.0 * double(cpuTicksOf(pids[i]) - before[i]) / double(sysconf(_SC_CLK_TCK)) / seconds);
    return percent;
}

long p99Of(std::vector<long> samples) {
    if (samples.empty()) return -1;
    std::sort(samples.begin(), samples.end());
    return samples[(samples.size() * 99 + 99) / 100 - 1];
}

// As the caller: count lookups of IIris/mu through the daemon (within
// atMost), each followed by a call on the service found; "<daemon p99 ms> <service p99
// ms> <failures>", or what went wrong first.
std::string timedLookupsAndCalls(int count, milliseconds atMost) {
    std::vector<long> lookups, calls;
    int failures = 0;
    std::string first;
    const auto end = std::chrono::steady_clock::now() + atMost;
    for (int i = 0; i < count && std::chrono::steady_clock::now() < end; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        Return<sp<IBase>> found = defaultServiceManager()->get(kIris, "mu");
        const auto t1 = std::chrono::steady_clock::now();
        lookups.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
        if (!found.isOk() || found.valueUnchecked() == nullptr) {
            ++failures;
            if (first.empty()) first = found.isOk() ? "not found" : found.description();
            continue;
        }
        Return<void> pinged = found.valueUnchecked()->ping();
        calls.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t1).count());
        if (!pinged.isOk()) {
            ++failures;
            if (first.empty()) first = pinged.description();
        }
    }
    char line[256];
    std::snprintf(line, sizeof(line), "%.1f %.1f %d %s", p99Of(lookups) / 1000.0, p99Of(calls) / 1000.0, failures,
                  first.c_str());
    return line;
}

// Prints what timedLookupsAndCalls reported under what, and checks that
// nothing failed and both p99s stay below boundMs.
void expectAnsweredWithin(const std::string& what, const std::string& result, double boundMs) {
    std::printf("%s: p99 %s (lookup ms, call ms, failures)\n", what.c_str(), result.c_str());
    std::fflush(stdout);
    double lookupP99 = 1e9, callP99 = 1e9;
    int failures = -1;
    std::istringstream(result) >> lookupP99 >> callP99 >> failures;
    EXPECT_EQ(failures, 0) << what << ": " << result;
    EXPECT_LT(lookupP99, boundMs) << what << ": " << result;
    EXPECT_LT(callP99, boundMs) << what << ": " << result;
}

// Ten users each take as many connections as they can get to the daemon
// and to the service, both with the descriptor limit of a systemd unit
// (1024, here as hard limit too). A user with none is still served at once,
// and the flood costs the two processes no CPU.
TEST_F(MultiUser, AUserWithNoConnectionIsServedWhileTenUsersHoldAllTheyCanGet) {
    const Users& u = *gUsers;
    constexpr int kFlooders = 10;
    std::vector<User> flooders;
    const std::string& stem = u.suite.stem();
    for (int i = 0; i < kFlooders; ++i) {
        User f;
        f.name = stem + "f" + std::to_string(i);
        ASSERT_TRUE(lookUp(&f) || test_users::add(&f)) << "useradd " << f.name;
        flooders.push_back(f);
    }
    struct Cleanup {
        std::vector<User>& users;
        ~Cleanup() {
            for (const User& f : users) test_users::remove(f);
        }
    } cleanup{flooders};
    writePolicy(std::string("allow register ") + kIris + "/mu user=" + u.service.name + "\n" + "allow find " + kIris +
                "/mu group=" + u.group + "\n");
    mFdLimit = 1024;
    ASSERT_GT(startDaemon(), 0);
    const pid_t service = startService("mu");
    ASSERT_TRUE(contains(err("service-mu"), "serving IIris/mu")) << err("service-mu");
    mFdLimit = 0;
    const std::string servicePath = ownSocketOf(service);
    ASSERT_FALSE(servicePath.empty());

    std::vector<Child> flood;
    std::vector<std::unique_ptr<Report>> held;
    for (const User& f : flooders) {
        held.push_back(std::make_unique<Report>());
        Report* report = held.back().get();
        const std::string daemonPath = mBus + "/servicemanager";
        flood.push_back(Child::start([&f, report, daemonPath, servicePath]() -> int {
            if (!become(f)) return 1;
            const rlimit many{8192, 8192};
            setrlimit(RLIMIT_NOFILE, &many);
            const std::vector<int> atDaemon = holdConnections(daemonPath, 600);
            const std::vector<int> atService = holdConnections(servicePath, 600);
            report->send(std::to_string(atDaemon.size()) + " " + std::to_string(atService.size()));
            for (;;) pause();
        }));
    }
    std::string counts;
    for (auto& r : held) counts += r->receive(seconds(60)) + "; ";
    std::printf("connections held (daemon service) per flooding user: %s\n", counts.c_str());
    std::fflush(stdout);

    const std::vector<double> cpu = cpuPercentOver({mDaemon, service}, milliseconds(2000));
    std::printf("CPU while flooded: daemon %.1f%%, service %.1f%%\n", cpu[0], cpu[1]);
    std::fflush(stdout);
    EXPECT_LT(cpu[0], 20.0) << "the daemon spins on its flooded listener";
    EXPECT_LT(cpu[1], 20.0) << "the service spins on its flooded listener";

    // The figure asked for is 100 ms; the bound leaves room for a loaded machine.
    expectAnsweredWithin("a user without connections, 100 lookups and calls while flooded",
                         askAs(u.client, [] { return timedLookupsAndCalls(100, seconds(20)); }), 250.0);
    for (Child& c : flood) c.kill();
}

// Where unread requests go: an object of the process at path (node 0: its
// context object), with the key to take a reference to it.
struct Target {
    std::string path;
    uint64_t node = 0;
    uint64_t key = 0;
};

// Connects to the target again and again while deadline allows; says
// hello, sends more requests (calls of no method, each answered with an
// error) than their answers take room in the socket, though fewer than the
// user's queue quota, never reads an answer, and waits to be cut off. The number of connections it was cut off on.
int pipelineUnread(const Target& target, std::chrono::steady_clock::time_point deadline) {
    int cutOff = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        peer_test::RawPeer peer(target.path);
        uint64_t node = 0;
        if (peer.ok() && peer.hello()) {
            if (target.node == 0) {
                node = peer.contextNode();
            } else {
                wire::FrameHeader acquire = peer_test::RawPeer::header(wire::kAcquire);
                acquire.id = 7;
                acquire.node = target.node;
                acquire.aux = target.key;
                wire::FrameHeader r{};
                std::vector<uint8_t> rest;
                bool answered = false;
                if (peer.frame(acquire))
                    while (!answered && peer.nextFrame(&r, &rest)) answered = r.type == wire::kReply && r.id == 7;
                if (answered && r.code == 0) node = target.node;
            }
        }
        if (node == 0) {
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        ::android::hardware::Parcel request;
        request.writeInt32(1);
        ::android::hardware::Parcel::WireImage image;
        std::vector<uint8_t> payload;
        if (request.wireImage(&image) == OK)
            for (const iovec& v : image.iov)
                payload.insert(payload.end(), static_cast<const uint8_t*>(v.iov_base),
                               static_cast<const uint8_t*>(v.iov_base) + v.iov_len);
        std::vector<uint8_t> batch;
        for (uint64_t id = 100; id < 100 + 6000; ++id) {
            wire::FrameHeader h = peer_test::RawPeer::header(wire::kTransaction);
            h.id = id;
            h.node = node;
            h.code = 0x00fffff0;
            h.payloadSize = uint32_t(payload.size());
            const auto* b = reinterpret_cast<const uint8_t*>(&h);
            batch.insert(batch.end(), b, b + sizeof(h));
            batch.insert(batch.end(), payload.begin(), payload.end());
        }
        if (!peer.bytes(batch)) {
            ++cutOff;
            continue;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{peer.fd(), POLLRDHUP, 0};
        if (left.count() > 0 && poll(&p, 1, int(left.count())) == 1) ++cutOff;
    }
    return cutOff;
}

// One user sends requests to the daemon and to the service and never reads
// the answers; another user's lookups and calls are answered meanwhile as
// on a quiet bus.
TEST_F(MultiUser, AUserThatNeverReadsItsAnswersDelaysNoOtherUser) {
    const Users& u = *gUsers;
    writePolicy(std::string("allow register ") + kIris + "/mu user=" + u.service.name + "\n" + "allow find " + kIris +
                "/mu group=" + u.group + "\n" + "allow find " + kIris + "/mu user=" + u.refused.name + "\n");
    ASSERT_GT(startDaemon(), 0);
    const pid_t service = startService("mu");
    ASSERT_TRUE(contains(err("service-mu"), "serving IIris/mu")) << err("service-mu");
    const std::string servicePath = ownSocketOf(service);
    ASSERT_FALSE(servicePath.empty());

    // The unread requests go to the daemon's context object and to the
    // service's object, as the flooding user finds it.
    const Target atDaemon{mBus + "/servicemanager"};
    const std::string found = askAs(u.client, [] {
        Return<sp<IBase>> iris = defaultServiceManager()->get(kIris, "mu");
        if (!iris.isOk() || iris.valueUnchecked() == nullptr) return std::string("not found");
        sp<IBinder> binder = details::remoteBinderOf(iris.valueUnchecked().get());
        if (binder == nullptr || binder->remoteBinder() == nullptr) return std::string("not remote");
        return std::to_string(binder->remoteBinder()->impl().node) + " " +
               std::to_string(binder->remoteBinder()->impl().key);
    });
    Target atService{servicePath};
    std::istringstream(found) >> atService.node >> atService.key;
    ASSERT_NE(atService.node, 0u) << found;

    Report cutOff;
    const auto floodEnd = std::chrono::steady_clock::now() + seconds(12);
    Child flooder = Child::start([&]() -> int {
        if (!become(u.client)) return 1;
        int counts[2] = {};
        std::thread daemonFlood([&] { counts[0] = pipelineUnread(atDaemon, floodEnd); });
        counts[1] = pipelineUnread(atService, floodEnd);
        daemonFlood.join();
        cutOff.send(std::to_string(counts[0]) + " " + std::to_string(counts[1]));
        return 0;
    });
    std::this_thread::sleep_for(milliseconds(1500));  // the flood under way
    // The figure asked for is 10 ms; the bound leaves room for a loaded machine.
    expectAnsweredWithin("another user, 300 lookups and calls while one user pipelines unread requests",
                         askAs(u.refused, [] { return timedLookupsAndCalls(300, seconds(8)); }), 100.0);
    const std::string cut = cutOff.receive(seconds(40));
    std::printf("connections of the unread requests cut off (daemon service): %s\n", cut.c_str());
    int cutAtDaemon = 0, cutAtService = 0;
    std::istringstream(cut) >> cutAtDaemon >> cutAtService;
    EXPECT_GT(cutAtDaemon, 0) << "the daemon never cut off the user that does not read";
    EXPECT_GT(cutAtService, 0) << "the service never cut off the user that does not read";
    flooder.wait(seconds(30));
}

}  // namespace

// ---- names: who may hold them, and what they cost ------------------------

// A service with only the root interface in its chain.
class RootOnlyService : public IBase {};

std::string registered(status_t status) { return ::android::statusToString(status); }

// A child of user that runs body (the line it sends back is returned) and
// then stays, holding what it registered, until it is killed.
std::string holdAs(const User& user, const std::function<std::string()>& body, Child* holder) {
    Report report;
    *holder = Child::start([&]() -> int {
        if (!become(user)) {
            report.send("cannot become " + user.name);
            return 1;
        }
        report.send(body());
        for (;;) pause();
    });
    return report.receive(kPatience);
}

TEST_F(MultiUser, NobodyTakesOrBlocksANameWithoutItsRule) {
    const Users& u = *gUsers;
    // The client's user may register its own interface under any name, the
    // service's user the display's, and the refused user nothing.
    writePolicy(std::string("allow register ") + kIris + "/mu user=" + u.service.name + "\n" + "allow register " +
                kPeer + "/* user=" + u.client.name + "\n" + "allow find " + kIris + "/mu group=" + u.group + "\n");
    ASSERT_GT(startDaemon(), 0);

    // The root interface alone needs a rule naming it: the refused user
    // cannot hold android.hidl.base@1.0::IBase/<any name>.
    const std::string rootOnly = askAs(u.refused, [] {
        return registered(details::registerAsServiceInternal(new RootOnlyService, "mu"));
    });
    EXPECT_EQ(rootOnly, registered(::android::PERMISSION_DENIED));
    const std::string rootOnlyByClient = askAs(u.client, [] {
        return registered(details::registerAsServiceInternal(new RootOnlyService, "mu"));
    });
    EXPECT_EQ(rootOnlyByClient, registered(::android::PERMISSION_DENIED)) << "its rule names IPeer, not the root";

    // A user with a rule of its own under the name holds the name's root
    // entry first: the display service is not kept from its own descriptor.
    Child squatter;
    EXPECT_EQ(holdAs(u.client,
                     [] {
                         registerStubFactory();
                         return registered(details::registerAsServiceInternal(new PeerService, "mu"));
                     },
                     &squatter),
              registered(OK));
    startService("mu");
    EXPECT_TRUE(contains(err("service-mu"), "serving IIris/mu")) << err("service-mu") << err("daemon");
    EXPECT_EQ(askAs(u.client, [] { return lookUp(kIris, "mu"); }), std::string("remote ") + kIris);
    // The root entry stays with the one that held it first.
    const std::string root = askAs(gUsers->daemon, [] { return lookUp(IBase::descriptor, "mu"); });
    EXPECT_EQ(root, std::string("remote ") + kPeer);

    // A reload gives IPeer/mu to the service's user instead: the old holder
    // blocks it no more.
    writePolicy(std::string("allow register ") + kIris + "/mu user=" + u.service.name + "\n" + "allow register " +
                kPeer + "/mu user=" + u.service.name + "\n");
    kill(mDaemon, SIGHUP);
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return contains(err("daemon"), "policy: 2 rules"); }, kPatience));
    EXPECT_EQ(askAs(u.service,
                    [] {
                        registerStubFactory();
                        return registered(details::registerAsServiceInternal(new PeerService, "mu"));
                    }),
              registered(OK));
    squatter.kill();
    squatter.wait(seconds(10));
}

TEST_F(MultiUser, QuotasCountWhatAUserReallyHolds) {
    const Users& u = *gUsers;
    writePolicy("allow register testpkg@1.0::*/* user=" + u.client.name + "\n");
    ASSERT_GT(startDaemon({"--max-registrations", "5"}), 0);
    const std::string quota = std::to_string(::android::QUOTA_EXCEEDED);

    // Chains [D_k, IBase] under one name: each takes the name's root entry
    // from the one before, which goes on holding D_(k-1): all are held.
    const auto registerChains = [] {
        std::string r;
        for (int k = 0; k < 8; ++k) {
            const std::string d = "testpkg@1.0::IQ" + std::to_string(k);
            registerStubFactory(d);
            r += std::to_string(details::registerAsServiceInternal(new PeerService(d), "q")) + " ";
        }
        return r;
    };
    const std::string held = "0 0 0 0 0 " + quota + " " + quota + " " + quota + " ";
    EXPECT_EQ(askAs(u.client, registerChains), held) << err("daemon");
    // What went with its process counts no more: the same again.
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return askAs(gUsers->daemon, listAll).empty(); }, kPatience));
    EXPECT_EQ(askAs(u.client, registerChains), held) << err("daemon");
}

TEST_F(MultiUser, NameBytesAreCountedPerUser) {
    const Users& u = *gUsers;
    writePolicy("allow register testpkg@1.0::*/* user=" + u.client.name + "\n" + "allow register testpkg@1.0::*/* user=" +
                u.service.name + "\n");
    // A registration of IPeer under a one-letter name holds 18 + 29 (its
    // chain) + 19 + 30 (its two entries) = 96 bytes of names.
    ASSERT_GT(startDaemon({"--max-name-bytes", "200"}), 0);
    const std::string quota = std::to_string(::android::QUOTA_EXCEEDED);
    const auto registerAll = [](const std::vector<std::string>& names) {
        return [names] {
            registerStubFactory();
            sp<IBase> s = new PeerService;
            std::string r;
            for (const std::string& name : names) r += std::to_string(details::registerAsServiceInternal(s, name)) + " ";
            return r;
        };
    };
    // The third name is over; registering a held name again replaces it and
    // costs nothing more; a longer name costs more; another user has its own
    // share.
    EXPECT_EQ(askAs(u.client, registerAll({"a", "b", "c", "a", "b", "bb"})), "0 0 " + quota + " 0 0 " + quota + " ");
    EXPECT_EQ(askAs(u.service, registerAll({"x", "y"})), "0 0 ");
}

// Users made for one test, removed again at its end.
class ExtraUsers {
public:
    ExtraUsers(const std::string& stem, int count) {
        for (int i = 0; i < count; ++i) {
            User user;
            user.name = stem + std::to_string(i);
            if (!test_users::add(&user)) return;
            users.push_back(user);
        }
    }
    ~ExtraUsers() {
        for (const User& user : users) test_users::remove(user);
    }
    std::vector<User> users;
};

// The names listed whose instance starts with prefix; -1 when list fails.
long countListed(const std::string& prefix) {
    long count = 0;
    Return<void> ret = defaultServiceManager()->list([&](const hidl_vec<hidl_string>& names) {
        for (const auto& n : names) {
            const std::string s = n;
            const size_t slash = s.find('/');
            if (slash != std::string::npos && s.compare(slash + 1, prefix.size(), prefix) == 0) ++count;
        }
    });
    return ret.isOk() ? count : -1;
}

TEST_F(MultiUser, UsersWithManyNamesThatExitAreDroppedQuicklyWhileListAnswers) {
    constexpr int kUsers = 4;
    constexpr int kNames = 16384;
    ExtraUsers flooders("qbdmu" + std::to_string(getpid() % 100000) + "f", kUsers);
    ASSERT_EQ(flooders.users.size(), size_t(kUsers));
    std::string policy;
    for (const User& f : flooders.users) policy += std::string("allow register ") + kPeer + "/* user=" + f.name + "\n";
    writePolicy(policy);
    ASSERT_GT(startDaemon(), 0);

    // Each flooder registers its names under its own user and stays.
    std::vector<Child> holders(kUsers);
    std::vector<std::string> answers(kUsers);
    for (int i = 0; i < kUsers; ++i) {
        answers[i] = holdAs(flooders.users[i],
                            [i] {
                                registerStubFactory();
                                sp<IBase> s = new PeerService;
                                auto sm = defaultServiceManager();
                                for (int k = 0; k < kNames; ++k) {
                                    Return<bool> ok = sm->add("fl" + std::to_string(i) + "-" + std::to_string(k), s);
                                    if (!ok.isOk() || !ok.valueUnchecked()) {
                                        return "name " + std::to_string(k) + ": " + ok.description();
                                    }
                                }
                                return std::string("held");
                            },
                            &holders[i]);
        EXPECT_EQ(answers[i], "held") << err("daemon");
    }

    // Root lists while they go: every list answers, and their names are gone
    // soon after the last of them.
    hwrt_test::PipeSignal go;
    Report report;
    Child lister = Child::start([&]() -> int {
        go.keepReadEnd();
        const long listed = countListed("fl");
        report.send(std::to_string(listed));
        if (go.wait(seconds(60)) == 0) return 1;
        const auto start = std::chrono::steady_clock::now();
        long slowest = 0;
        for (;;) {
            const auto before = std::chrono::steady_clock::now();
            const long left = countListed("fl");
            const auto now = std::chrono::steady_clock::now();
            slowest = std::max(slowest, long(std::chrono::duration_cast<milliseconds>(now - before).count()));
            if (left <= 0 || now - start > seconds(60)) {
                report.send((left == 0 ? "gone after " : "still " + std::to_string(left) + " after ") +
                            std::to_string(std::chrono::duration_cast<milliseconds>(now - start).count()) +
                            " ms, slowest list " + std::to_string(slowest) + " ms");
                return 0;
            }
        }
    });
    go.keepWriteEnd();
    ASSERT_EQ(report.receive(kPatience), std::to_string(long(kUsers) * kNames * 2)) << "every entry listed";
    // The daemon's own listing (debugDump), as root, holds them all too.
    const std::string dump = mRoot + "/dump.txt";
    ASSERT_EQ(std::system((tool("qbd-servicemanager") + " --system --list >" + dump + " 2>&1").c_str()), 0)
        << readFile(dump).substr(0, 500);
    const std::string dumped = readFile(dump);
    EXPECT_EQ(std::count(dumped.begin(), dumped.end(), '\n'), long(kUsers) * kNames * 2);
    // qbd-iris groups them into one service per registration, at once.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system((tool("qbd-iris") + " --json list >" + dump + " 2>&1").c_str()), 0);
    const long listMs = long(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - before).count());
    const std::string services = readFile(dump);
    size_t grouped = 0;
    for (size_t at = services.find("\"registeredAs\""); at != std::string::npos;
         at = services.find("\"registeredAs\"", at + 1)) {
        ++grouped;
    }
    EXPECT_EQ(grouped, size_t(kUsers) * kNames);
    EXPECT_LT(listMs, 5000 * kSlowBuild) << "qbd-iris list of " << grouped << " services";
    for (Child& h : holders) h.kill();
    go.notify();
    for (Child& h : holders) h.wait(seconds(10));
    const std::string measured = report.receive(seconds(90));
    lister.wait(seconds(10));
    std::fprintf(stderr, "%d users x %d names dropped at exit: %s (qbd-iris list before: %ld ms)\n", kUsers, kNames,
                 measured.c_str(), listMs);
    long goneMs = -1;
    long slowestMs = -1;
    ASSERT_EQ(std::sscanf(measured.c_str(), "gone after %ld ms, slowest list %ld ms", &goneMs, &slowestMs), 2)
        << measured;
    // Generous bounds (a loaded machine, the build): the figure is measured
    // alone.
    EXPECT_LT(goneMs, 10000 * kSlowBuild) << measured;
    EXPECT_LT(slowestMs, 2000 * kSlowBuild) << measured;
    // The daemon tells the first few drops of each by name, the rest in one
    // line: a few lines per flooder, not one per name.
    auto countIn = [](const std::string& text, const std::string& what) {
        long n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string summary = " more registrations: their process ";
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return countIn(err("daemon"), summary) == kUsers; }, kPatience));
    const std::string log = err("daemon");
    EXPECT_EQ(countIn(log, "dropped " + std::to_string(kNames - 5) + summary), kUsers);
    EXPECT_EQ(countIn(log, "qbd-servicemanager: dropped "), kUsers * 6) << log.substr(0, 2000);
}

// ---- re-registration with a restarted daemon ------------------------------

// Where a process under test sends its systemd notices (NOTIFY_SOCKET).
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : mPath(path) {
        mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
        EXPECT_EQ(chmod(path.c_str(), 0666), 0);
    }
    ~NotifySocket() {
        close(mFd);
        unlink(mPath.c_str());
    }
    // Every notice that came so far, one per line.
    std::string received() {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(mFd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            mReceived.append(buf, size_t(n));
            mReceived += '\n';
        }
        return mReceived;
    }

private:
    const std::string mPath;
    int mFd = -1;
    std::string mReceived;
};

class Reregistration : public MultiUser {
protected:
    // The service registered IIris/mu under the policy with its rule; then
    // the daemon restarts under a policy without it.
    void startServiceAndRestartTheDaemonWithoutItsRule() {
        const Users& u = *gUsers;
        mAllowed = std::string("allow register ") + kIris + "/mu user=" + u.service.name + "\n" + "allow find " +
                   kIris + "/mu group=" + u.group + "\n";
        writePolicy(mAllowed);
        ASSERT_GT(startDaemon(), 0);
        setenv("NOTIFY_SOCKET", mNotify.c_str(), 1);
        mService = startService("mu");
        unsetenv("NOTIFY_SOCKET");
        unsetenv("HWRT_REREGISTER_TIMEOUT");
        ASSERT_TRUE(contains(err("service-mu"), "serving IIris/mu")) << err("service-mu");

        writePolicy("allow find " + std::string(kIris) + "/mu group=" + u.group + "\n");
        kill(mDaemon, SIGTERM);
        ASSERT_EQ(waitExit(mDaemon), 0);
        ASSERT_GT(startDaemon(), 0);
    }

    // How many times the service's log says the daemon refused it.
    size_t refusals() const {
        const std::string text = err("service-mu");
        size_t count = 0;
        for (size_t at = text.find("daemon refused"); at != std::string::npos; at = text.find("daemon refused", at + 1)) {
            ++count;
        }
        return count;
    }

    std::string mAllowed;
    const std::string mNotify = "/tmp/qbd-mu-notify-" + std::to_string(getpid());
    pid_t mService = -1;
};

TEST_F(Reregistration, ARefusedServiceAsksAgainUntilTheDaemonTakesIt) {
    const Users& u = *gUsers;
    NotifySocket notices(mNotify);
    startServiceAndRestartTheDaemonWithoutItsRule();
    if (HasFatalFailure()) return;

    // Each refusal is logged with the daemon's reason, and asked again.
    const std::string reason = std::string("no rule 'allow register ") + kIris + "/mu user=" + u.service.name + "'";
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return refusals() >= 2; }, kPatience)) << err("service-mu");
    EXPECT_TRUE(contains(err("service-mu"), reason)) << err("service-mu");
    EXPECT_TRUE(hwrt_test::waitUntil(
        [&] { return contains(notices.received(), "STATUS=1 of this process's services not registered"); }, kPatience))
        << notices.received();
    EXPECT_TRUE(contains(notices.received(), reason)) << notices.received();

    // The rule comes back: the next try takes.
    writePolicy(mAllowed);
    kill(mDaemon, SIGHUP);
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return contains(err("service-mu"), "re-registered IIris/mu"); }, kPatience))
        << err("service-mu");
    EXPECT_TRUE(hwrt_test::waitUntil(
        [&] { return contains(notices.received(), "STATUS=registered again"); }, kPatience))
        << notices.received();
    EXPECT_EQ(askAs(u.client, [] { return lookUp(kIris, "mu"); }), std::string("remote ") + kIris);
    EXPECT_EQ(waitpid(mService, nullptr, WNOHANG), 0) << "the service goes on serving";
}

TEST_F(Reregistration, AServiceThatStaysUnregisteredExitsForItsSupervisor) {
    NotifySocket notices(mNotify);
    setenv("HWRT_REREGISTER_TIMEOUT", "1", 1);
    startServiceAndRestartTheDaemonWithoutItsRule();
    if (HasFatalFailure()) return;
    EXPECT_EQ(waitExit(mService), details::kUnregisteredExitStatus) << err("service-mu");
    EXPECT_TRUE(contains(err("service-mu"), "not registered with the restarted service manager daemon for 1 s"))
        << err("service-mu");
    EXPECT_TRUE(contains(notices.received(), "; exiting")) << notices.received();
}

// ---- names are plain text ----------------------------------------------

// Bytes that would steer a terminal or the direction of a line, or are not
// UTF-8 at all, each in a name.
const std::vector<std::pair<const char*, std::string>> kSteeringNames = {
    {"C1 NEL", "a\xc2\x85" "b"},
    {"C1 CSI", "\xc2\x9b" "31m"},
    {"right-to-left override", "a\xe2\x80\xae" "b"},
    {"left-to-right embedding", "\xe2\x80\xaa" "x"},
    {"left-to-right isolate", "\xe2\x81\xa6" "x"},
    {"pop directional isolate", "x\xe2\x81\xa9"},
    {"a stray byte", "bad\xff"},
    {"an overlong '/'", "a\xc0\xaf" "b"},
    {"a surrogate", "\xed\xa0\x80"},
    {"a cut sequence", "cut\xe2\x80"},
    {"ESC", "\x1b[2J"},
};

TEST_F(MultiUser, NamesAndDescriptorsArePlainText) {
    const Users& u = *gUsers;
    writePolicy("allow register testpkg@1.0::*/* user=" + u.client.name + "\n" + "allow register testpkg@1.0::I*/* user=" +
                u.client.name + "\n");
    ASSERT_GT(startDaemon(), 0);
    const std::string outcomes = askAs(u.client, [] {
        registerStubFactory();
        sp<IBase> s = new PeerService;
        std::string r;
        for (const auto& c : kSteeringNames) {
            r += std::string(c.first) + ": " + registered(details::registerAsServiceInternal(s, c.second)) + "; ";
            const std::string d = std::string("testpkg@1.0::I") + c.second;
            registerStubFactory(d);
            r += std::string(c.first) + " descriptor: " +
                 registered(details::registerAsServiceInternal(new PeerService(d), "x")) + "; ";
            Return<bool> subscribed = defaultServiceManager()->registerForNotifications(kPeer, c.second, new Counter);
            r += std::string(c.first) + " subscription: " +
                 (subscribed.isOk() ? (subscribed.valueUnchecked() ? "true" : "false") : subscribed.description()) +
                 "; ";
        }
        // Text that only looks unusual is a name like any other.
        r += "accented: " + registered(details::registerAsServiceInternal(s, "\xc3\xa9" "cran \xe6\x98\xbe")) + "; ";
        return r;
    });
    std::string expected;
    for (const auto& c : kSteeringNames) {
        expected += std::string(c.first) + ": BAD_VALUE; " + c.first + " descriptor: BAD_VALUE; " + c.first +
                    " subscription: false; ";
    }
    expected += "accented: OK; ";
    EXPECT_EQ(outcomes, expected) << err("daemon");
    const std::string lines = err("daemon");
    for (const auto& c : kSteeringNames) EXPECT_FALSE(contains(lines, c.second)) << c.first << ": " << lines;
}

// A daemon that answers debugDump with names it should never have taken (an
// older or a broken one): the tools print them escaped.
TEST_F(MultiUser, TheToolsPrintWhatADaemonSendsEscaped) {
    const Users& u = *gUsers;
    if (access(tool("qbd-iris").c_str(), X_OK) != 0) GTEST_SKIP() << tool("qbd-iris") << " is not built";
    hwrt_test::PipeSignal listening;
    Child daemon = Child::start([&]() -> int {
        listening.keepWriteEnd();
        if (!become(u.daemon)) return 1;
        std::string why;
        if (details::prepareSystemSocketDir(mBus, &why) != OK) return 1;
        sp<IBinder> fake = new hwrt_test::FnBinder([](uint32_t code, const ::android::hardware::Parcel&,
                                                      ::android::hardware::Parcel* reply, uint32_t,
                                                      IBinder::TransactCallback) -> status_t {
            if (code != details::kServiceManagerDebugDump) return ::android::UNKNOWN_TRANSACTION;
            ::android::hardware::writeToParcel(::android::hardware::Status::ok(), reply);
            reply->writeUint32(uint32_t(kSteeringNames.size()));
            for (const auto& c : kSteeringNames) {
                const std::string descriptor = std::string("testpkg@1.0::I") + c.second;
                reply->writeString(descriptor);
                reply->writeString(c.second);
                reply->writeUint32(1);
                reply->writeString(descriptor);
                reply->writeInt32(1);
            }
            return OK;
        });
        const status_t err = ::android::hardware::transport::serveContextObject(mBus + "/servicemanager", fake);
        listening.notify(err == OK ? 'y' : 'n');
        for (;;) pause();
    });
    listening.keepReadEnd();
    ASSERT_EQ(listening.wait(), 'y');

    // Run as another user: the copies that user can reach.
    const std::string daemonTool = tools().tool("qbd-servicemanager");
    const std::vector<std::vector<std::string>> commands = {
        {daemonTool, "--system", "--list"},
        {tools().tool("qbd-iris"), "list"},
        {tools().tool("qbd-iris"), "--json", "list"},
    };
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string stem = "tool" + std::to_string(i);
        const pid_t pid = startAs(u.client, commands[i], stem);
        EXPECT_EQ(waitExit(pid), 0) << commands[i][1] << ": " << err(stem);
        const std::string out = readFile(mRoot + "/" + stem + ".out");
        SCOPED_TRACE(commands[i][1] + " " + (commands[i].size() > 2 ? commands[i][2] : "") + ":\n" + out);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
                  commands[i][0] == daemonTool ? long(kSteeringNames.size()) : 1L);
        for (const auto& c : kSteeringNames) EXPECT_FALSE(contains(out, c.second)) << c.first;
        for (unsigned char ch : out) EXPECT_TRUE(ch >= 0x20 || ch == '\n' || ch == '\t') << int(ch);
        EXPECT_TRUE(contains(out, "a\\u202eb")) << "the override, escaped";
        EXPECT_TRUE(contains(out, "\\u009b31m")) << "the C1 control, escaped";
    }
    daemon.kill();
    daemon.wait(seconds(10));
}
