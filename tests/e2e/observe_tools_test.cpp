// The observing tools on the built programs: a qbd-iris-service run with
// HWRT_FAULT and the client seeing the configured failure; qbd-iris monitor
// printing the calls a service receives and sends, decoded; a monitor of
// another user refused.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <hwrt/Deadline.h>
#include <hwrt/ServiceManager.h>

#include "ToolsFixture.h"


namespace {

using qbd::e2e::Clock;
using qbd::e2e::contains;
using qbd::e2e::readFile;
using qbd::e2e::RunResult;
using qbd::e2e::tool;
using qbd::e2e::waitFor;
constexpr int kFaultExit = 86;  // a process ended by exit-after

// The daemon and the tools of ToolsTest; the services' fault switches come
// from each one's own environment only.
class ObserveTools : public qbd::e2e::ToolsTest {
protected:
    void SetUp() override {
        unsetenv("HWRT_FAULT");
        ToolsTest::SetUp();
        mSockets = mDir + "/sockets";
    }

    // qbd-iris-service <instance> with the environment entries env.
    pid_t startService(const std::string& instance, const std::vector<std::string>& env = {}) {
        return ToolsTest::startService(instance, {}, env);
    }

    std::string mSockets;
};

// Each row: a service's HWRT_FAULT, the client calls made against it in turn
// with the exit code and a piece of the JSON line each must give.
TEST_F(ObserveTools, AServiceWithFaultSwitchesFailsItsClientsAsConfigured) {
    struct Call {
        std::vector<std::string> args;
        int exitCode;
        std::string piece;
    };
    struct Row {
        const char* fault;
        std::vector<Call> calls;
    };
    const Row rows[] = {
        {"fail:IIris.irisConfigureSet:FAILED_TRANSACTION",
         {{{"set", "1", "2"}, 5, "FAILED_TRANSACTION"}, {{"batch", "1", "2=5"}, 0, "\"output\":\"valid 1\""}}},
        // A client's "the service died" path, with the service alive.
        {"fail:IIris.irisConfigureGet:DEAD_OBJECT",
         {{{"get", "1"}, 4, "\"error\":\"dead\""}, {{"set", "1", "2"}, 0, "\"result\":0"}}},
        // interfaceChain (of the lookup) and set are the two calls.
        {"exit-after:2", {{{"set", "1", "2"}, 0, "\"result\":0"}}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        const std::string instance = "faulty" + std::to_string(n++);
        const pid_t service = startService(instance, {std::string("HWRT_FAULT=") + row.fault});
        ASSERT_GT(service, 0);
        for (const Call& c : row.calls) {
            std::vector<std::string> args{"--json", instance};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const RunResult r = run(args);
            EXPECT_EQ(r.exitCode, c.exitCode) << r;
            EXPECT_TRUE(contains(r.out, c.piece)) << c.piece << "\n" << r;
        }
        if (std::string(row.fault).compare(0, 10, "exit-after") == 0) {
            EXPECT_EQ(reap(service), kFaultExit);
            // It leaves no socket file behind.
            const std::string pid = std::to_string(service);
            for (const char* kind : {"/p", "/c"}) {
                const std::string pattern = mSockets + kind + pid + "-*";
                EXPECT_NE(std::system(("test -e " + pattern).c_str()), 0) << pattern;
            }
            EXPECT_TRUE(contains(readFile(mDir + "/service-" + instance + ".err"), "exit-after:2 reached"));
        }
    }
    // A delay shows in the client's time; a rule that does not parse is logged.
    const pid_t slow = startService("slow", {"HWRT_FAULT=delay:IIris.irisConfigureBatch:300ms,bogus"});
    ASSERT_GT(slow, 0);
    const auto began = Clock::now();
    const RunResult r = run({"slow", "batch", "1", "2=5"});
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(300));
    EXPECT_TRUE(contains(readFile(mDir + "/service-slow.err"), "HWRT_FAULT: 'bogus': not a rule"))
        << readFile(mDir + "/service-slow.err");
}

// A killed process cannot remove its control socket: the peers that notice
// its end remove it with its own socket.
TEST_F(ObserveTools, AKilledProcessControlSocketIsRemovedByItsPeers) {
    const pid_t killed = startService("killed");
    ASSERT_GT(killed, 0);
    const std::string control = mSockets + "/c" + std::to_string(killed) + "-*";
    EXPECT_EQ(std::system(("test -S " + control).c_str()), 0) << control;
    ::kill(killed, SIGKILL);
    EXPECT_EQ(reap(killed), -SIGKILL);
    EXPECT_TRUE(waitFor([&] { return std::system(("test -e " + control).c_str()) != 0; })) << control << " stays";
}

TEST_F(ObserveTools, MonitorPrintsTheCallsAServiceReceivesAndSendsDecoded) {
    ASSERT_GT(startService("mon"), 0);
    const pid_t monitor = start({tool("qbd-iris"), "--json", "monitor", "mon"}, "monitor");
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/monitor.out"), "\"event\":\"monitoring\""); }))
        << readFile(mDir + "/monitor.err");
    // A watcher, so that the service sends a callback when a value is set.
    const pid_t watcher = start({tool("qbd-iris"), "--json", "watch", "--count", "1", "mon"}, "watch");
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/watch.out"), "\"event\":\"registered\""); }));
    EXPECT_EQ(run({"mon", "set", "3", "10", "-20"}).exitCode, 0);
    EXPECT_EQ(run({"mon", "batch", "1", "2=5,6"}).exitCode, 0);
    EXPECT_EQ(reap(watcher), 0);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/monitor.out"), "irisConfigureBatch"); }));
    ::kill(monitor, SIGTERM);
    reap(monitor);
    const std::string out = readFile(mDir + "/monitor.out");
    const std::string uid = "\"callerUid\":" + std::to_string(::getuid());
    for (const std::string& piece : {
             std::string("\"direction\":\"received\""),
             uid,
             std::string("\"method\":\"irisConfigureSet\",\"code\":1"),
             std::string("\"args\":{\"type\":3,\"values\":[10,-20]}"),
             std::string("\"callStatus\":\"OK\",\"results\":{\"result\":0}"),
             std::string("\"args\":{\"type\":1,\"config\":\"2=5,6\"}"),
             std::string("\"results\":{\"result\":0,\"output\":\"valid 1\"}"),
             std::string("\"method\":\"registerCallback\""),
             std::string("\"args\":{\"callback\":\"object\"}"),
             // The callback the service sent to the watcher.
             std::string("\"direction\":\"sent\""),
             std::string("\"method\":\"onFeatureChanged\""),
             std::string("\"args\":{\"type\":3,\"values\":[10,-20]}"),
             std::string("\"method\":\"interfaceChain\""),
         }) {
        EXPECT_TRUE(contains(out, piece)) << piece << "\n" << out;
    }

    // The text form, stopping at its count.
    const pid_t text = start({tool("qbd-iris"), "monitor", "--count", "2", "mon"}, "text");
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/text.out"), "monitoring IIris/mon"); }));
    EXPECT_EQ(run({"mon", "get", "3"}).exitCode, 0);
    EXPECT_EQ(reap(text), 0);
    const std::string lines = readFile(mDir + "/text.out");
    EXPECT_TRUE(contains(lines, "IIris.irisConfigureGet(type=3, values=[]) -> OK (result=0, values=[10, -20])"))
        << lines;

    // No such service; bad arguments.
    EXPECT_EQ(run({"monitor", "nosuch"}).exitCode, 3);
    EXPECT_EQ(run({"monitor"}).exitCode, 2);
    EXPECT_EQ(run({"monitor", "--all", "mon"}).exitCode, 2);
    EXPECT_EQ(run({"monitor", "--count", "0", "mon"}).exitCode, 2);
}

// Captured calls replayed: the same replies exit 0; a changed one is
// reported and exits 5; a call that carried an object is shown and skipped.
// The runtime's own calls are decoded from the runtime's definition texts:
// getHashChain's digests (byte arrays in a vector) both as call's results and
// on the monitor's line, the manager's calls with the texts' names, and
// listChunk's inline texts, and debugDump, whose entries are written by
// hand, named with no values.
TEST_F(ObserveTools, TheRuntimesOwnCallsAreDecodedFromItsDefinitions) {
    ASSERT_GT(startService("own"), 0);
    const pid_t monitor = start({tool("qbd-iris"), "monitor", "--all"}, "own");
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/own.out"), "monitoring every process"); }))
        << readFile(mDir + "/own.err");
    const RunResult chain = run({"--json", "call", "own", "getHashChain"});
    ASSERT_EQ(chain.exitCode, 0) << chain;
    const std::string results = "\"results\":{\"hashchain\":[\"";
    const size_t at = chain.out.find(results);
    ASSERT_NE(at, std::string::npos) << chain;
    // Each digest as 64 hex digits, the interface's first.
    const std::string first = chain.out.substr(at + results.size(), 64);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << chain;
    EXPECT_EQ(chain.out.substr(at + results.size() + 64, 1), "\"") << chain;
    // A descriptor cannot be given from a command line.
    EXPECT_EQ(run({"call", "own", "debug", "1", "x"}).exitCode, 2);
    EXPECT_EQ(run({"list"}).exitCode, 0);
    // The manager's list, in chunks of inline text, from a client of its own.
    const pid_t lister = fork();
    ASSERT_GE(lister, 0);
    if (lister == 0) {
        size_t names = 0;
        const auto manager = ::android::hidl::manager::V1_0::defaultServiceManager();
        const bool ok = manager != nullptr && manager->list([&](const auto& all) { names = all.size(); }).isOk();
        _exit(ok && names == 2 ? 0 : 1);
    }
    EXPECT_EQ(reap(lister), 0);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/own.out"), "IServiceManager.listChunk"); }));
    ::kill(monitor, SIGTERM);
    reap(monitor);
    const std::string lines = readFile(mDir + "/own.out");
    for (const std::string& piece : {
             "IBase.getHashChain() -> OK (hashchain=[\"" + first + "\", \"",
             std::string("IServiceManager.get(descriptor=\"vendor.ovanu.hardware.quenbright_display@1.0::IIris\", "
                         "name=\"own\") -> OK (service=<object>)"),
             std::string("IServiceManager.debugDump() -> OK "),
             std::string("IServiceManager.listChunk(after=\"\") -> OK (names=[\"android.hidl.base@1.0::IBase/own\", "
                         "\"vendor.ovanu.hardware.quenbright_display@1.0::IIris/own\"], more=false)"),
         }) {
        EXPECT_TRUE(contains(lines, piece)) << piece << "\n" << lines;
    }
}

// A lookup whose service is stopped, made with a 1 s deadline: the manager
// answers, the service it names does not, and the caller gets TIMED_OUT. The
// monitor's record of the call the caller sent says so too (not the
// manager's OK), with the time the caller waited.
TEST_F(ObserveTools, ALookupThatTimesOutResolvingTheServiceIsRecordedAsTimedOut) {
    const pid_t service = startService("halted");
    ASSERT_GT(service, 0);
    int ready[2], go[2], result[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(go));
    ASSERT_EQ(0, ::pipe(result));
    const pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        ::close(result[0]);
        const char* iris = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";
        const auto manager = ::android::hidl::manager::V1_0::defaultServiceManager();
        // Made its own and its control socket, for the monitor to attach to.
        if (manager == nullptr || !manager->get(iris, "absent").isOk()) _exit(1);
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(2);
        ::android::hardware::ScopedCallDeadline deadline(std::chrono::seconds(1));
        const auto got = manager->get(iris, "halted");
        const int status = got.status().transactionError();
        if (::write(result[1], &status, sizeof(status)) != sizeof(status)) _exit(3);
        // The record goes out on the monitor's own thread: kept alive until
        // the monitor has shown it.
        _exit(::read(go[0], &c, 1) == 1 ? 0 : 4);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(result[1]);
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    const pid_t monitor = start({tool("qbd-iris"), "--json", "monitor", "--all", "--caller-pid",
                                 std::to_string(client), "--method", "IServiceManager.get"},
                                "halted-monitor");
    const std::string out = mDir + "/halted-monitor.out";
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"event\":\"monitoring\""); })) << readFile(out);
    ASSERT_TRUE(contains(readFile(out), std::to_string(client))) << "not attached to the client: " << readFile(out);
    ASSERT_EQ(0, ::kill(service, SIGSTOP));
    ASSERT_TRUE(waitFor([&] {
        const std::string stat = readFile("/proc/" + std::to_string(service) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close, 3, ") T") == 0;
    })) << "the service did not stop";
    c = 'g';
    ASSERT_EQ(1, ::write(go[1], &c, 1));
    int status = 0;
    ASSERT_EQ(ssize_t(sizeof(status)), ::read(result[0], &status, sizeof(status)));
    ::kill(service, SIGCONT);
    EXPECT_EQ(::android::TIMED_OUT, status);
    const std::string sentMark = "\"direction\":\"sent\"";
    EXPECT_TRUE(waitFor([&] { return contains(readFile(out), sentMark); })) << readFile(out);
    ASSERT_EQ(1, ::write(go[1], &c, 1));
    EXPECT_EQ(0, reap(client));
    ::kill(monitor, SIGTERM);
    reap(monitor);
    for (int fd : {ready[0], go[1], result[0]}) ::close(fd);
    const std::string lines = readFile(out);
    const size_t at = lines.find(sentMark);
    ASSERT_NE(at, std::string::npos) << "no record of the call the client sent: " << lines;
    const std::string sent = lines.substr(lines.rfind('\n', at) + 1, lines.find('\n', at) - lines.rfind('\n', at) - 1);
    EXPECT_TRUE(contains(sent, "\"name\":\"halted\"")) << sent;
    EXPECT_TRUE(contains(sent, "\"status\":\"TIMED_OUT\"")) << sent;
    EXPECT_FALSE(contains(sent, "callStatus")) << "a reply the caller never got is shown: " << sent;
    const std::string latencyKey = "\"latencyMicros\":";
    const size_t latency = sent.find(latencyKey);
    ASSERT_NE(latency, std::string::npos) << sent;
    EXPECT_GE(std::atof(sent.c_str() + latency + latencyKey.size()), 900000.0) << "not the time the caller waited: " << sent;
}

TEST_F(ObserveTools, ReplayReportsEveryReplyThatDiffersFromTheCapture) {
    ASSERT_GT(startService("cap"), 0);
    const std::string file = mDir + "/calls.qbd";
    // set, get and register: each run is interfaceChain and the call.
    const pid_t capture = start({tool("qbd-iris"), "capture", "--count", "6", "-o", file, "cap"}, "capture");
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/capture.out"), "monitoring IIris/cap"); }));
    EXPECT_EQ(run({"cap", "set", "7", "1", "2"}).exitCode, 0);
    EXPECT_EQ(run({"cap", "get", "7"}).exitCode, 0);
    EXPECT_EQ(run({"cap", "register"}).exitCode, 0);
    EXPECT_EQ(reap(capture), 0) << readFile(mDir + "/capture.err");
    EXPECT_TRUE(contains(readFile(mDir + "/capture.out"), "captured 6: ")) << readFile(mDir + "/capture.out");

    const RunResult same = run({"replay", file, "cap"});
    EXPECT_EQ(same.exitCode, 0) << same;
    EXPECT_TRUE(contains(same.out, "6 calls: 5 same, 0 differ, 1 skipped")) << same;
    EXPECT_TRUE(contains(same.out, "registerCallback(callback=<object>) -> OK") &&
                contains(same.out, "skipped, it carries an object"))
        << same;

    // A get alone, whose answer then changes.
    const std::string getOnly = mDir + "/get.qbd";
    EXPECT_EQ(run({"cap", "set", "8", "1"}).exitCode, 0);
    const pid_t second = start({tool("qbd-iris"), "capture", "--count", "2", "-o", getOnly, "cap"}, "capture2");
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/capture2.out"), "monitoring IIris/cap"); }));
    EXPECT_EQ(run({"cap", "get", "8"}).exitCode, 0);
    EXPECT_EQ(reap(second), 0);
    EXPECT_EQ(run({"cap", "set", "8", "2"}).exitCode, 0);
    const RunResult differs = run({"--json", "replay", getOnly, "cap"});
    EXPECT_EQ(differs.exitCode, 5) << differs;
    EXPECT_TRUE(contains(differs.out,
                         "\"event\":\"differs\",\"call\":2,\"method\":\"IIris.irisConfigureGet\","
                         "\"recorded\":\"OK (result=0, values=[1])\",\"now\":\"OK (result=0, values=[2])\""))
        << differs;
    EXPECT_TRUE(contains(differs.out, "\"ok\":false,\"calls\":2,\"same\":1,\"differ\":1")) << differs;

    // Not a capture; no such service; bad arguments.
    EXPECT_EQ(run({"replay", mDir + "/capture.out", "cap"}).exitCode, 1);
    EXPECT_EQ(run({"replay", file, "nosuch"}).exitCode, 3);
    EXPECT_EQ(run({"capture", "cap"}).exitCode, 2);
    EXPECT_EQ(run({"replay", file}).exitCode, 2);
}

// A capture holds the calls' arguments: it is made 0600 whatever the umask,
// and a symbolic link planted where it goes is refused, its target untouched.
TEST_F(ObserveTools, ACaptureIsPrivateAndNeverFollowsALink) {
    ASSERT_GT(startService("private-capture"), 0);
    const mode_t oldMask = ::umask(022);
    const std::string file = mDir + "/calls.qbd";
    const pid_t capture =
        start({tool("qbd-iris"), "capture", "--count", "2", "-o", file, "private-capture"}, "capture");
    ::umask(oldMask);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/capture.out"), "monitoring IIris/private-capture"); }));
    EXPECT_EQ(run({"private-capture", "set", "3", "1"}).exitCode, 0);
    EXPECT_EQ(reap(capture), 0) << readFile(mDir + "/capture.err");
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string target = mDir + "/target";
    std::ofstream(target) << "untouched";
    const std::string link = mDir + "/link.qbd";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const RunResult refused = run({"capture", "--count", "1", "-o", link, "private-capture"});
    EXPECT_EQ(refused.exitCode, 1) << refused;
    EXPECT_TRUE(contains(refused.err, "it is a symbolic link")) << refused;
    EXPECT_EQ(readFile(target), "untouched");
}

// The control socket answers only its own user (or root): a process of
// another user that reaches it is told "denied" (run as root only).
TEST_F(ObserveTools, AnotherUserCannotMonitorAService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const pid_t service = startService("private");
    ASSERT_GT(service, 0);
    std::string control;
    if (DIR* d = ::opendir(mSockets.c_str())) {
        const std::string prefix = "c" + std::to_string(service) + "-";
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) control = mSockets + "/" + e->d_name;
        ::closedir(d);
    }
    ASSERT_FALSE(control.empty());
    // Open the way in, so that only the credential check stands.
    ASSERT_EQ(::chmod(mDir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(mSockets.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(control.c_str(), 0666), 0);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, control.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
        // The answer may come (and the socket close) before the request is read.
        (void)!::send(fd, "monitor\n", 8, MSG_NOSIGNAL);
        char buf[32] = {};
        const ssize_t n = ::recv(fd, buf, sizeof(buf) - 1, MSG_WAITALL);
        (void)!::write(answer[1], buf, n > 0 ? size_t(n) : 0);
        ::_exit(0);
    }
    ::close(answer[1]);
    mStarted.push_back(child);
    EXPECT_EQ(reap(child), 0);
    char buf[32] = {};
    const ssize_t n = ::read(answer[0], buf, sizeof(buf) - 1);
    ::close(answer[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "denied\n");
}

}  // namespace
