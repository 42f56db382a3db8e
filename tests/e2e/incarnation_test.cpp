// Service incarnations, with the built tools: `list` and `info` show the
// number the daemon gave the registration and when it began, a service
// killed and started again is a new incarnation, and `watch` follows it
// there, registering its callback again.
#include <signal.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ToolsFixture.h"

namespace {

using namespace qbd::e2e;

// The number after "\"incarnation\":" in a JSON line, 0 when there is none.
uint64_t incarnationIn(const std::string& json) {
    const std::string key = "\"incarnation\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return 0;
    return std::stoull(json.substr(at + key.size()));
}

// The lines of a file that hold piece, in order.
std::vector<std::string> linesWith(const std::string& text, const std::string& piece) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (contains(line, piece)) found.push_back(line);
    }
    return found;
}

class IncarnationTest : public ToolsTest {
protected:
    // Kills the service with SIGKILL and waits until the manager has
    // forgotten it.
    void killService(pid_t service, const std::string& instance) {
        ASSERT_EQ(kill(service, SIGKILL), 0);
        ASSERT_EQ(reap(service), -SIGKILL);
        RunResult last;
        ASSERT_TRUE(waitFor([&] { return (last = run({"--json", instance, "get", "1"})).exitCode == kNoService; }))
            << "the manager still lists the killed service\n"
            << last;
    }
};

TEST_F(IncarnationTest, ListAndInfoShowTheIncarnationAndARestartChangesIt) {
    const pid_t service = startService("r");
    ASSERT_GT(service, 0);
    const RunResult list = run({"--json", "list"});
    ASSERT_EQ(list.exitCode, kOk) << list;
    const uint64_t first = incarnationIn(list.out);
    EXPECT_GT(first, 0u) << list;
    EXPECT_TRUE(contains(list.out, "\"since\":\"20")) << list;
    const RunResult info = run({"--json", "info", "r"});
    ASSERT_EQ(info.exitCode, kOk) << info;
    EXPECT_EQ(incarnationIn(info.out), first) << info;
    // The text form has the same fields.
    const RunResult text = run({"info", "r"});
    EXPECT_TRUE(contains(text.out, "incarnation=" + std::to_string(first) + " since=\"")) << text;
    // Calls do not begin a new incarnation.
    ASSERT_EQ(run({"r", "set", "1", "2"}).exitCode, kOk);
    EXPECT_EQ(incarnationIn(run({"--json", "info", "r"}).out), first);

    killService(service, "r");
    ASSERT_GT(startService("r"), 0);
    const RunResult again = run({"--json", "list"});
    const uint64_t second = incarnationIn(again.out);
    EXPECT_GT(second, first) << again;
    EXPECT_EQ(incarnationIn(run({"--json", "info", "r"}).out), second);
    // Another service has its own.
    ASSERT_GT(startService("other"), 0);
    const RunResult both = run({"--json", "info", "other"});
    EXPECT_GT(incarnationIn(both.out), second) << both;
}

// watch --count 2: one callback from the first incarnation, the service is
// killed and started again, and the second callback comes from the new
// incarnation, after the lines that say the service died and came back.
TEST_F(IncarnationTest, WatchFollowsARestartedServiceAndRegistersItsCallbackAgain) {
    pid_t service = startService("f");
    ASSERT_GT(service, 0);
    const pid_t watcher = start({tool("qbd-iris"), "--json", "watch", "--count", "2", "f"}, "watch");
    ASSERT_GT(watcher, 0);
    const std::string out = mDir + "/watch.out";
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"event\":\"registered\""); }))
        << readFile(out) << readFile(mDir + "/watch.err");
    const uint64_t first = incarnationIn(readFile(out));
    EXPECT_GT(first, 0u) << readFile(out);
    ASSERT_EQ(run({"f", "set", "1", "10"}).exitCode, kOk);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"type\":1,"); })) << readFile(out);

    killService(service, "f");
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"event\":\"serviceDied\""); })) << readFile(out);
    service = startService("f");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"event\":\"restarted\""); }))
        << "watch did not notice the new incarnation\n"
        << readFile(out) << readFile(mDir + "/watch.err");
    // Its callback is registered with the new service right after that line;
    // a set before then would find no callback to call, so set until one
    // reaches watch (it exits after printing it).
    auto secondCallback = [&] { return contains(readFile(out), "\"type\":2,"); };
    EXPECT_TRUE(waitFor([&] { return secondCallback() || (run({"f", "set", "2", "20"}), secondCallback()); }))
        << "no callback of the new incarnation reached watch\n"
        << readFile(out);
    EXPECT_EQ(reap(watcher), kOk) << readFile(out) << readFile(mDir + "/watch.err");

    const std::string lines = readFile(out);
    const std::vector<std::string> events = linesWith(lines, "\"event\"");
    ASSERT_EQ(events.size(), 5u) << lines;
    EXPECT_TRUE(contains(events[0], "\"event\":\"registered\"")) << lines;
    EXPECT_TRUE(contains(events[1], "{\"event\":\"onFeatureChanged\",\"instance\":\"f\",\"type\":1,\"values\":[10]}"))
        << lines;
    EXPECT_EQ(events[2], "{\"event\":\"serviceDied\",\"instance\":\"f\"}") << lines;
    EXPECT_TRUE(contains(events[3], "{\"event\":\"restarted\",\"instance\":\"f\",\"incarnation\":")) << lines;
    EXPECT_GT(incarnationIn(events[3]), first) << lines;
    EXPECT_TRUE(contains(events[3], "\"since\":\"20")) << lines;
    EXPECT_TRUE(contains(events[4], "{\"event\":\"onFeatureChanged\",\"instance\":\"f\",\"type\":2,\"values\":[20]}"))
        << lines;
}

// The daemon restarts under a running watch: the service registers again
// with the new daemon (a number of that daemon's), watch subscribes again and
// takes it for the service it follows, and a restart of the service after
// that is still followed.
TEST_F(IncarnationTest, WatchGoesOnFollowingAcrossADaemonRestart) {
    pid_t service = startService("d");
    ASSERT_GT(service, 0);
    const pid_t watcher = start({tool("qbd-iris"), "--json", "watch", "--count", "2", "d"}, "watch");
    ASSERT_GT(watcher, 0);
    const std::string out = mDir + "/watch.out";
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"event\":\"registered\""); })) << readFile(out);

    ASSERT_EQ(kill(mDaemon, SIGTERM), 0);
    ASSERT_EQ(reap(mDaemon), 0) << readFile(mDir + "/daemon.err");
    mServers.erase(mDaemon);
    const std::string socket = std::string(getenv("HWRT_SOCKET_DIR")) + "/servicemanager";
    mDaemon = startServer({tool("qbd-servicemanager")}, "daemon2");
    ASSERT_TRUE(waitFor([&] { return fileExists(socket) || exited(mDaemon); }) && !exited(mDaemon))
        << readFile(mDir + "/daemon2.err");
    ASSERT_TRUE(waitFor([&] { return contains(run({"--json", "list"}).out, "\"name\":\"d\""); }))
        << "the service did not register with the new daemon";
    ASSERT_EQ(run({"d", "set", "1", "10"}).exitCode, kOk);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"type\":1,"); })) << readFile(out);

    killService(service, "d");
    service = startService("d");
    ASSERT_GT(service, 0);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "\"event\":\"restarted\""); }))
        << "watch did not follow the service after the daemon restarted\n"
        << readFile(out) << readFile(mDir + "/watch.err");
    auto secondCallback = [&] { return contains(readFile(out), "\"type\":2,"); };
    EXPECT_TRUE(waitFor([&] { return secondCallback() || (run({"d", "set", "2", "20"}), secondCallback()); }))
        << readFile(out);
    EXPECT_EQ(reap(watcher), kOk) << readFile(out) << readFile(mDir + "/watch.err");
    // One restart only: the service's registration with the new daemon is
    // not one.
    const std::vector<std::string> restarts = linesWith(readFile(out), "\"event\":\"restarted\"");
    EXPECT_EQ(restarts.size(), 1u) << readFile(out);
}

}  // namespace
