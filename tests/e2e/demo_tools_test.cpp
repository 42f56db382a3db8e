// The built tools, run for real: each test starts its own qbd-servicemanager
// in a private socket folder and, where it needs one, a qbd-iris-service, and
// execs qbd-iris against them, checking its JSON output and exit codes.
//
// Synchronisation is by condition only (a socket appears, `list` shows the
// instance, a line appears in a file, a process exits), each with a 10 s cap.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>

#include "ToolsFixture.h"

namespace {

using namespace qbd::e2e;

// Every method through the client, in an order where each step builds on the
// one before. Each row: arguments, exit code, pieces its JSON line holds.
TEST_F(ToolsTest, EveryMethodAnswersInJsonWithItsExitCode) {
    const pid_t service = startService("e2e");
    ASSERT_GT(service, 0);
    const std::string pid = std::to_string(service);
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> pieces;
    };
    const Row rows[] = {
        {{"e2e", "set", "1", "10", "-20", "0x1f"}, kOk, {"\"ok\":true", "\"method\":\"irisConfigureSet\"", "\"result\":0"}},
        {{"e2e", "get", "1"}, kOk, {"\"result\":0", "\"values\":[10,-20,31]"}},
        {{"e2e", "set", "1", "-2147483648", "2147483647"}, kOk, {"\"values\":[-2147483648,2147483647]"}},
        {{"e2e", "get", "1"}, kOk, {"\"values\":[-2147483648,2147483647]"}},
        // Nothing stored for the type: result 1 is the service's error.
        {{"e2e", "get", "99"}, kServiceError, {"\"ok\":false", "\"result\":1", "\"values\":[]"}},
        {{"e2e", "panel", "write", "--readback", "2", "0x10", "1", "0xfe", "255"}, kOk, {"\"result\":0", "\"data\":[1,254,255]"}},
        {{"e2e", "panel", "read", "2", "16", "3"}, kOk, {"\"flag1\":false", "\"data\":[1,254,255]"}},
        {{"e2e", "panel", "raw", "0", "2", "17", "0", "1"}, kOk, {"\"data\":[254]"}},
        // Past the end of the bank: out of range.
        {{"e2e", "panel", "read", "2", "255", "2"}, kServiceError, {"\"result\":2", "\"data\":[]"}},
        {{"e2e", "batch", "1", "2=5,6;3=7"}, kOk, {"\"result\":0", "\"output\":\"valid 2\""}},
        {{"e2e", "get", "2"}, kServiceError, {"\"result\":1"}},
        {{"e2e", "batch", "0", "2=5,6;3=7"}, kOk, {"\"output\":\"applied 2\""}},
        {{"e2e", "get", "2"}, kOk, {"\"values\":[5,6]"}},
        {{"e2e", "batch", "0", "4=1;oops"}, kServiceError, {"\"result\":3"}},
        {{"e2e", "register"}, kOk, {"\"method\":\"registerCallback\""}},
        {{"e2e", "register", "18446744073709551615"}, kOk, {"\"method\":\"registerCallback2\"", "\"id\":18446744073709551615"}},
        {{"e2e", "register", "--null", "7"}, kOk, {"\"null\":true"}},
        {{"info", "e2e"},
         kOk,
         {"\"descriptor\":\"vendor.ovanu.hardware.quenbright_display@1.0::IIris\"",
          "\"interfaceChain\":[\"vendor.ovanu.hardware.quenbright_display@1.0::IIris\",\"android.hidl.base@1.0::IBase\"]",
          "\"remote\":true", "\"hostPid\":" + pid, "\"pingMicros\":"}},
        {{"list"}, kOk, {"\"name\":\"e2e\"", "\"pid\":" + pid}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "--json");
        const RunResult r = run(args);
        std::string shown;
        for (const auto& a : row.args) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(r.exitCode, row.exitCode) << r;
        // One JSON object, on one line.
        EXPECT_EQ(r.out.front(), '{') << r;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r;
        for (const auto& piece : row.pieces) EXPECT_TRUE(contains(r.out, piece)) << piece << "\n" << r;
    }

    // The hash chain: two 32-byte digests in hex, the root's last.
    const RunResult info = run({"--json", "info", "e2e"});
    EXPECT_TRUE(contains(info.out, "ec7fd79ed02dfa85bc499426adae3ebe23ef0524f3cd6957139324b83b18ca4c\"]")) << info;
}

// Whatever bytes a string holds (strings from a service are untrusted), the
// JSON line stays valid (escaped controls, U+FFFD for broken UTF-8) and the
// text form shows no raw control characters. The batch's config is echoed
// in both forms, so it carries the bytes here.
TEST_F(ToolsTest, OutputStaysCleanWhateverTheBytes) {
    ASSERT_GT(startService("esc"), 0);
    const std::string nasty = std::string("\x01\x1b[31m\xff\"\\") + "\xc3\xa9";
    const RunResult json = run({"--json", "esc", "batch", "1", nasty});
    EXPECT_EQ(json.exitCode, kServiceError) << json;
    EXPECT_TRUE(contains(json.out, "\"config\":\"\\u0001\\u001b[31m\\ufffd\\\"\\\\\xc3\xa9\"")) << json;
    for (char c : json.out.substr(0, json.out.size() - 1)) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << json;

    const RunResult text = run({"esc", "batch", "1", nasty});
    EXPECT_EQ(text.exitCode, kServiceError) << text;
    EXPECT_FALSE(contains(text.out, "\x1b")) << text;
    EXPECT_TRUE(contains(text.out, "\\x1b[31m")) << text;
}

TEST_F(ToolsTest, BadArgumentsExitWith2AndCallNothing) {
    // No service runs: a command that got past argument checking would exit
    // with 3 instead.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"inst"},
        {"inst", "frobnicate"},
        {"inst", "set"},
        {"inst", "set", "x"},
        {"inst", "set", "1", "2147483648"},
        {"inst", "set", "1", "-2147483649"},
        {"inst", "set", "1", "12abc"},
        {"inst", "set", "1", "0x"},
        {"inst", "get"},
        {"inst", "panel"},
        {"inst", "panel", "read", "0", "0"},
        {"inst", "panel", "read", "0", "0", "256"},
        {"inst", "panel", "write", "0", "0"},
        {"inst", "panel", "raw", "2", "0", "0", "0", "0"},
        {"inst", "panel", "read", "--readback", "0", "0", "1"},
        {"inst", "batch", "1"},
        {"inst", "batch", "x", "1=2"},
        {"inst", "register", "-1"},
        {"inst", "register", "1", "2"},
        {"inst", "set", "--count", "1", "1"},
        {"watch"},
        {"watch", "--count", "0", "inst"},
        {"watch", "--count"},
        {"watch", "--id", "x", "inst"},
        {"info"},
        {"info", "a", "b"},
        {"list", "extra"},
        {"--bogus", "list"},
        {"--json=1", "list"},
        {"help", "nosuchcommand"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const RunResult r = run(args);
        EXPECT_EQ(r.exitCode, kBadArguments) << r;
        EXPECT_FALSE(r.err.empty()) << r;
        std::vector<std::string> json = args;
        json.insert(json.begin(), "--json");
        const RunResult j = run(json);
        EXPECT_EQ(j.exitCode, kBadArguments) << j;
        EXPECT_TRUE(contains(j.out, "\"error\":\"bad-arguments\"")) << j;
    }
    // Help is not an error.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"help"}, {"help", "watch"}, {"inst", "panel", "--help"}, {"watch", "--help"}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.exitCode, kOk) << r;
        EXPECT_TRUE(contains(r.out, "usage:")) << r;
    }
    EXPECT_TRUE(contains(run({"--help"}).out, "exit status"));
}

TEST_F(ToolsTest, NoSuchServiceExitsWith3) {
    const std::vector<std::vector<std::string>> cases = {
        {"--json", "nosuch", "get", "1"},
        {"--json", "nosuch", "set", "1", "2"},
        {"--json", "info", "nosuch"},
        {"--json", "watch", "nosuch"},
        // An instance named like a command, after "--".
        {"--json", "--", "list", "get", "1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        const RunResult r = run(args);
        EXPECT_EQ(r.exitCode, kNoService) << r;
        EXPECT_TRUE(contains(r.out, "\"error\":\"no-service\"")) << r;
    }
    const RunResult list = run({"--json", "list"});
    EXPECT_EQ(list.exitCode, kOk) << list;
}

TEST_F(ToolsTest, WatchSeesTheCallbackThatSetTriggers) {
    ASSERT_GT(startService("w"), 0);
    const pid_t watcher = start({tool("qbd-iris"), "--json", "watch", "--count", "1", "w"}, "watch");
    ASSERT_GT(watcher, 0);
    const std::string out = mDir + "/watch.out";
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"event\":\"registered\""); }))
        << readFile(out) << readFile(mDir + "/watch.err");

    const RunResult set = run({"--json", "w", "set", "5", "1", "2"});
    ASSERT_EQ(set.exitCode, kOk) << set;
    EXPECT_EQ(reap(watcher), kOk) << readFile(out) << readFile(mDir + "/watch.err");
    const std::string lines = readFile(out);
    EXPECT_TRUE(contains(lines, "{\"event\":\"onFeatureChanged\",\"instance\":\"w\",\"type\":5,\"values\":[1,2]}"))
        << lines;

    // Two watchers, one keyed by id: a batch reaches both.
    const pid_t a = start({tool("qbd-iris"), "--json", "watch", "--count", "2", "w"}, "a");
    const pid_t b = start({tool("qbd-iris"), "--json", "watch", "--count", "2", "--id", "9", "w"}, "b");
    ASSERT_TRUE(waitFor([&] {
        return contains(readFile(mDir + "/a.out"), "registered") && contains(readFile(mDir + "/b.out"), "registered");
    }));
    ASSERT_EQ(run({"w", "batch", "0", "6=1;7=2,3"}).exitCode, kOk);
    for (const auto& [pid, name] : {std::pair<pid_t, std::string>{a, "a"}, {b, "b"}}) {
        EXPECT_EQ(reap(pid), kOk) << name;
        const std::string got = readFile(mDir + "/" + name + ".out");
        EXPECT_TRUE(contains(got, "\"type\":6,\"values\":[1]")) << got;
        EXPECT_TRUE(contains(got, "\"type\":7,\"values\":[2,3]")) << got;
    }
}

// --passthrough loads the implementation library into qbd-iris itself: it
// answers with no service registered, and says the object is in-process.
// The sample library answers only its configured instance names.
TEST_F(ToolsTest, PassthroughAnswersFromTheClientsOwnProcess) {
    const RunResult set = run({"--json", "--passthrough", "default", "set", "1", "5"});
    EXPECT_EQ(set.exitCode, kOk) << set;
    EXPECT_TRUE(contains(set.out, "\"result\":0")) << set;
    const RunResult info = run({"--json", "--passthrough", "info", "default"});
    EXPECT_EQ(info.exitCode, kOk) << info;
    EXPECT_TRUE(contains(info.out, "\"remote\":false")) << info;
    // Without it, the same name is no service at all.
    EXPECT_EQ(run({"--json", "default", "set", "1", "5"}).exitCode, kNoService);
    // A name the library is not configured for is none either, until it is.
    EXPECT_EQ(run({"--json", "--passthrough", "pt", "set", "1", "5"}).exitCode, kNoService);
    setenv("QBD_SAMPLE_INSTANCES", "pt", 1);
    const RunResult configured = run({"--json", "--passthrough", "pt", "set", "1", "5"});
    unsetenv("QBD_SAMPLE_INSTANCES");
    EXPECT_EQ(configured.exitCode, kOk) << configured;
}

// A service its fault switches make slow: --timeout (or HWRT_CALL_TIMEOUT)
// ends each command at the deadline with exit 8, whatever the command; a
// long enough one lets the call through.
TEST_F(ToolsTest, TimeoutEndsEveryCommandThatWaitsTooLong) {
    constexpr int kTimedOutExit = 8;
    setenv("HWRT_FAULT", "delay:*:1s", 1);  // the root operations (info, describe) too
    const pid_t service = startService("slow");
    unsetenv("HWRT_FAULT");
    ASSERT_GT(service, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"--timeout", "300ms", "slow", "get", "1"},
        {"--json", "--timeout=300ms", "slow", "set", "1", "2"},
        {"info", "slow", "--timeout", "300ms"},
        {"--timeout", "300ms", "describe", "slow"},
    };
    for (const auto& args : commands) {
        const auto start = Clock::now();
        const RunResult r = run(args);
        EXPECT_EQ(r.exitCode, kTimedOutExit) << r;
        EXPECT_TRUE(contains(r.err, "in time (--timeout)")) << r;
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900)) << r;
    }
    setenv("HWRT_CALL_TIMEOUT", "300ms", 1);
    const RunResult bySetting = run({"slow", "get", "1"});
    unsetenv("HWRT_CALL_TIMEOUT");
    EXPECT_EQ(bySetting.exitCode, kTimedOutExit) << bySetting;

    const RunResult patient = run({"--json", "--timeout", "5s", "slow", "set", "1", "2"});
    EXPECT_EQ(patient.exitCode, kOk) << patient;
    for (const char* bad : {"5", "0s", "-1s", "soon"}) {
        const RunResult r = run({"--timeout", bad, "slow", "get", "1"});
        EXPECT_EQ(r.exitCode, kBadArguments) << r;
    }
    EXPECT_EQ(run({"slow", "get", "1", "--timeout"}).exitCode, kBadArguments);
}

// Under the journal (standard error is the stream JOURNAL_STREAM names)
// every line the three tools write starts with its priority, failures with
// <3>, the daemon's warnings (a running service's name taken over) with <4>;
// the daemon, whose standard output is that stream too, says that it serves
// once.
TEST_F(ToolsTest, UnderTheJournalEveryLineOfTheToolsHasItsPriority) {
    const std::string log = mDir + "/journal.log";
    const std::string folder = mDir + "/journal-sockets";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // One stream for standard output and error, named by JOURNAL_STREAM, as
    // systemd gives a unit; each program runs with it in turn.
    const std::string asUnit = "exec >>'" + log + "' 2>&1; export JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr); ";
    const std::string script =
        asUnit + "HWRT_SOCKET_DIR='" + folder + "' '" + tool("qbd-servicemanager") + "' & daemon=$!; " +
        "for i in $(seq 100); do [ -S '" + folder + "/servicemanager' ] && break; sleep 0.05; done; " +
        "HWRT_SOCKET_DIR='" + folder + "' '" + tool("qbd-servicemanager") + "'; " +  // another: refused
        "HWRT_SOCKET_DIR='" + folder + "' '" + tool("qbd-iris") + "' nosuch get 1; " +
        "'" + tool("qbd-iris") + "' --timeout soon nosuch get 1; " +
        "'" + tool("qbd-iris-service") + "' --bogus; " +
        // A second service under a running one's name: the daemon warns.
        "export HWRT_SOCKET_DIR='" + folder + "'; '" + tool("qbd-iris-service") + "' twice & first=$!; " +
        "for i in $(seq 100); do grep -q 'serving IIris/twice' '" + log + "' && break; sleep 0.05; done; " +
        "'" + tool("qbd-iris-service") + "' twice & second=$!; " +
        "for i in $(seq 100); do grep -q 'which is still running' '" + log + "' && break; sleep 0.05; done; " +
        "kill $first $second; wait $first $second; kill $daemon; wait $daemon";
    const std::string file = mDir + "/as-unit.sh";
    {
        std::ofstream out(file);
        out << script << "\n";
    }
    ASSERT_NE(std::system(("sh '" + file + "'").c_str()), -1);
    const std::string text = readFile(log);
    size_t serving = 0;
    size_t failures = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << "no priority: " << line;
        if (contains(line, "qbd-servicemanager: serving")) ++serving;
        if (line.compare(0, 3, "<3>") == 0) ++failures;
    }
    EXPECT_EQ(serving, 1u) << text;
    EXPECT_TRUE(contains(text, "<3>qbd-servicemanager: a daemon is already serving at")) << text;
    EXPECT_TRUE(contains(text, "<3>qbd-iris: no service")) << text;
    EXPECT_TRUE(contains(text, "<3>qbd-iris: --timeout needs a duration")) << text;
    EXPECT_TRUE(contains(text, "<3>qbd-iris-service: unknown option '--bogus'")) << text;
    EXPECT_TRUE(contains(text, "<6>qbd-servicemanager: stopping on")) << text;
    EXPECT_TRUE(contains(text, "<6>qbd-iris-service: serving IIris/twice")) << text;
    EXPECT_TRUE(contains(text, "<4>qbd-servicemanager: registration of")) << text;
    EXPECT_EQ(failures, 4u) << text;
}

// A service killed outright: the watching clients get its death notice; one
// with --no-follow exits with 4, the other says so and goes on waiting for
// the service to come back. The manager then forgets the instance (exit 3).
TEST_F(ToolsTest, KilledServiceIsReportedAsDead) {
    const pid_t service = startService("k");
    ASSERT_GT(service, 0);
    const pid_t watcher = start({tool("qbd-iris"), "--json", "watch", "--no-follow", "k"}, "watch");
    const pid_t follower = start({tool("qbd-iris"), "--json", "watch", "k"}, "follow");
    const std::string out = mDir + "/watch.out";
    const std::string followed = mDir + "/follow.out";
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"deathNotices\":true"); })) << readFile(out);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(followed), "\"deathNotices\":true"); })) << readFile(followed);

    ASSERT_EQ(kill(service, SIGKILL), 0);
    EXPECT_EQ(reap(service), -SIGKILL);
    EXPECT_EQ(reap(watcher), kDead) << readFile(out) << readFile(mDir + "/watch.err");
    EXPECT_TRUE(contains(readFile(out), "{\"event\":\"serviceDied\",\"instance\":\"k\"}")) << readFile(out);
    EXPECT_TRUE(waitFor([&] { return contains(readFile(followed), "{\"event\":\"serviceDied\",\"instance\":\"k\"}"); }))
        << readFile(followed);
    EXPECT_FALSE(exited(follower)) << "watch ended instead of waiting for the service\n" << readFile(followed);

    RunResult last;
    EXPECT_TRUE(waitFor([&] { return (last = run({"--json", "k", "get", "1"})).exitCode == kNoService; })) << last;
}

// A service that refuses this user's connection, because the user already
// holds as many connections to it as it accepts, is not reported as dead: the
// refusal has its own message and exit code, and the service goes on serving
// once connections are closed.
TEST_F(ToolsTest, AConnectionRefusedAtTheLimitHasItsOwnExitCode) {
    const pid_t service = startService("full");
    ASSERT_GT(service, 0);
    // The service's socket, p<pid>-<nonce>, filled with connections of this
    // user that never say a word (more than the service accepts).
    const std::string sockets = std::getenv("HWRT_SOCKET_DIR");
    std::string socketPath;
    DIR* dir = opendir(sockets.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("p" + std::to_string(service) + "-", 0) == 0) socketPath = sockets + "/" + name;
    }
    closedir(dir);
    ASSERT_FALSE(socketPath.empty()) << "no socket of the service in " << sockets;
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
        held.push_back(fd);
    }
    for (const bool json : {false, true}) {
        const RunResult r = json ? run({"--json", "full", "get", "1"}) : run({"full", "get", "1"});
        EXPECT_EQ(r.exitCode, kConnectionLimit) << r;
        EXPECT_TRUE(contains(r.err, "refused the connection")) << r;
        EXPECT_FALSE(contains(r.err + r.out, "died")) << r;
        if (json) {
            EXPECT_TRUE(contains(r.out, "\"error\":\"connection-limit\"")) << r;
        }
    }
    for (int fd : held) close(fd);
    RunResult r;
    EXPECT_TRUE(waitFor([&] { return (r = run({"full", "set", "1", "2"})).exitCode == kOk; })) << r;
}

TEST_F(ToolsTest, ServiceStopsCleanlyOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        const std::string instance = "s" + std::to_string(sig);
        const pid_t service = startService(instance);
        ASSERT_GT(service, 0);
        ASSERT_EQ(run({instance, "set", "1", "1"}).exitCode, kOk);
        ASSERT_EQ(kill(service, sig), 0);
        EXPECT_EQ(reap(service), 0) << readFile(mDir + "/service-" + instance + ".err");
    }
    // Bad command lines of the service itself.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"a", "b"}, {"--threads", "0", "a"}, {"--threads", "x", "a"}, {"--nope", "a"}}) {
        std::vector<std::string> full = args;
        full.insert(full.begin(), tool("qbd-iris-service"));
        const pid_t pid = start(full, "bad-service");
        EXPECT_EQ(reap(pid), 2);
    }
}

int threadsOf(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// --threads N sets the binder threads, the main thread included: services
// started with 1, 3 and the default 4 differ by exactly that many threads.
TEST_F(ToolsTest, ThreadsOptionSetsTheBinderThreads) {
    const pid_t one = startService("t1", {"--threads", "1"});
    const pid_t three = startService("t3", {"--threads=3"});
    const pid_t four = startService("t4");
    ASSERT_GT(one, 0);
    ASSERT_GT(three, 0);
    ASSERT_GT(four, 0);
    for (const char* instance : {"t1", "t3", "t4"}) ASSERT_EQ(run({instance, "set", "1", "1"}).exitCode, kOk);
    EXPECT_TRUE(waitFor([&] {
        return threadsOf(three) - threadsOf(one) == 2 && threadsOf(four) - threadsOf(one) == 3;
    }))
        << "threads: " << threadsOf(one) << " with --threads 1, " << threadsOf(three) << " with 3, "
        << threadsOf(four) << " by default";
    for (const char* bad : {"65", "-1", "4x", ""}) {
        SCOPED_TRACE(std::string("--threads '") + bad + "'");
        const pid_t pid = start({tool("qbd-iris-service"), "--threads", bad, "b"}, "bad-threads");
        EXPECT_EQ(reap(pid), 2) << readFile(mDir + "/bad-threads.err");
    }
    const pid_t most = startService("t64", {"--threads", "64"});
    EXPECT_GT(most, 0) << "64 is allowed";
}

TEST_F(ToolsTest, ASecondDaemonIsRefusedAndTheFirstKeepsServing) {
    const pid_t service = startService("first");
    ASSERT_GT(service, 0);
    const pid_t second = start({tool("qbd-servicemanager")}, "second");
    EXPECT_EQ(reap(second), 1) << readFile(mDir + "/second.err");
    EXPECT_TRUE(fileExists(std::string(getenv("HWRT_SOCKET_DIR")) + "/servicemanager"))
        << "the refused daemon removed the first one's socket";
    EXPECT_EQ(run({"first", "set", "1", "1"}).exitCode, kOk) << "the first daemon still finds the service";
}

TEST_F(ToolsTest, ListPrintsEachRegistrationTabSeparated) {
    const pid_t service = startService("listed");
    ASSERT_GT(service, 0);
    const pid_t lister = start({tool("qbd-servicemanager"), "--list"}, "list");
    ASSERT_EQ(reap(lister), 0) << readFile(mDir + "/list.err");
    const std::string iris = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";
    const std::string chain = iris + ",android.hidl.base@1.0::IBase";
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(readFile(mDir + "/list.out"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string f; std::getline(cells, f, '\t');) fields.push_back(f);
        rows.push_back(fields);
    }
    // Name, descriptor, pid, chain: one row per descriptor of the chain.
    ASSERT_EQ(2u, rows.size()) << readFile(mDir + "/list.out");
    std::vector<std::string> descriptors;
    for (auto& row : rows) {
        ASSERT_EQ(4u, row.size()) << readFile(mDir + "/list.out");
        EXPECT_EQ("listed", row[0]);
        descriptors.push_back(row[1]);
        // The pid field is the number (the tool writes it as "pid <n>").
        std::string pid = row[2];
        if (pid.rfind("pid ", 0) == 0) pid = pid.substr(4);
        EXPECT_EQ(std::to_string(service), pid);
        EXPECT_EQ(chain, row[3]);
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ((std::vector<std::string>{"android.hidl.base@1.0::IBase", iris}), descriptors);
}

TEST_F(ToolsTest, TheDaemonStopsOnSigtermAndRemovesItsSocket) {
    const std::string socket = std::string(getenv("HWRT_SOCKET_DIR")) + "/servicemanager";
    ASSERT_TRUE(fileExists(socket));
    ASSERT_EQ(kill(mDaemon, SIGTERM), 0);
    EXPECT_EQ(reap(mDaemon), 0) << readFile(mDir + "/daemon.err");
    mServers.erase(mDaemon);
    EXPECT_FALSE(fileExists(socket)) << "the socket file was left behind";
}

// With the documented trace settings, the service and the client each write
// a JSON trace file, and the client's section of a call encloses the
// service's section of it.
TEST_F(ToolsTest, TraceFilesShowTheClientSectionAroundTheServerSection) {
    if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
    const std::string traces = mDir + "/traces";
    ASSERT_EQ(mkdir(traces.c_str(), 0700), 0);
    setenv("HWRT_TRACE_FILE", (traces + "/trace-%p.json").c_str(), 1);
    setenv("HWRT_TRACE_TAGS", "0x800", 1);
    const pid_t service = start({tool("qbd-iris-service"), "t"}, "service-t");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor([&] { return run({"t", "get", "1"}).exitCode == kServiceError; }));
    const RunResult set = run({"t", "set", "3", "4"});
    ASSERT_EQ(set.exitCode, kOk) << set;
    const RunResult get = run({"t", "get", "3"});
    ASSERT_EQ(get.exitCode, kOk) << get;
    ASSERT_EQ(kill(service, SIGTERM), 0);
    ASSERT_EQ(reap(service), 0);
    unsetenv("HWRT_TRACE_FILE");
    unsetenv("HWRT_TRACE_TAGS");

    const std::string serviceTrace = traces + "/trace-" + std::to_string(service) + ".json";
    ASSERT_TRUE(fileExists(serviceTrace)) << "no trace file named after the service's pid";
    const std::string cmd = "python3 '" + sourceDir() + "/tests/e2e/check_trace.py' --quiet" +
                            " --method irisConfigureSet --method irisConfigureGet '" + traces + "'/trace-*.json" +
                            " >'" + mDir + "/check.out' 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << readFile(mDir + "/check.out");

    // The merged file is made as the trace files are: private, never through
    // a symbolic link.
    const std::string merged = mDir + "/merged.json";
    const std::string link = mDir + "/link.json";
    const std::string target = mDir + "/target";
    std::ofstream(target) << "untouched";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const auto merge = [&](const std::string& out) {
        return std::system(("umask 022; python3 '" + sourceDir() + "/tests/e2e/check_trace.py' --quiet --merge '" +
                            out + "' '" + serviceTrace + "' >'" + mDir + "/merge.out' 2>&1")
                               .c_str());
    };
    merge(merged);
    struct stat st;
    ASSERT_EQ(lstat(merged.c_str(), &st), 0) << readFile(mDir + "/merge.out");
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(merged).rfind("[\n", 0), 0u);
    EXPECT_NE(merge(link), 0);
    EXPECT_TRUE(contains(readFile(mDir + "/merge.out"), "it is a symbolic link")) << readFile(mDir + "/merge.out");
    EXPECT_EQ(readFile(target), "untouched");
}

}  // namespace
