// qbd-iris monitor's filters (--method, --caller-pid, --uid) and the names
// of the service manager's own calls, run for real against the daemon and
// the sample service.
#include <unistd.h>

#include "ToolsFixture.h"

namespace {

using namespace qbd::e2e;

size_t callLines(const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("\"event\":\"call\""); at != std::string::npos; at = out.find("\"event\":\"call\"", at + 1)) ++n;
    return n;
}

TEST_F(ToolsTest, MonitorShowsOnlyTheCallsItsFiltersMatchAndNamesTheManagersCalls) {
    ASSERT_GT(startService("filt"), 0);
    const std::string uid = std::to_string(::getuid());
    struct Watch {
        const char* name;
        std::vector<std::string> args;  // after "--json monitor"
    };
    const Watch watches[] = {
        {"manager", {"--all", "--method", "IServiceManager.get", "--count", "1"}},
        {"set", {"--method", "irisConfigureSet", "--uid", uid, "--count", "1", "filt"}},
        {"nobody", {"--uid", std::to_string(::getuid() + 4242), "filt"}},
        {"pid1", {"--caller-pid", "1", "filt"}},
    };
    std::vector<pid_t> pids;
    for (const Watch& w : watches) {
        std::vector<std::string> args{tool("qbd-iris"), "--json", "monitor"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        pids.push_back(start(args, w.name));
        ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/" + w.name + ".out"), "\"event\":\"monitoring\""); }))
            << w.name << ": " << readFile(mDir + "/" + w.name + ".err");
    }
    EXPECT_EQ(run({"filt", "get", "1"}).exitCode, kServiceError);  // nothing stored: result 1
    EXPECT_EQ(run({"filt", "set", "1", "5"}).exitCode, kOk);
    EXPECT_EQ(reap(pids[0]), 0);
    EXPECT_EQ(reap(pids[1]), 0);

    const std::string manager = readFile(mDir + "/manager.out");
    EXPECT_EQ(callLines(manager), 1u) << manager;
    EXPECT_TRUE(contains(manager, "\"interface\":\"android.hidl.manager@1.0::IServiceManager\",\"method\":\"get\",\"code\":1"))
        << manager;
    EXPECT_TRUE(contains(manager, "\"args\":{\"descriptor\":\"vendor.ovanu.hardware.quenbright_display@1.0::IIris\","
                                  "\"name\":\"filt\"}"))
        << manager;
    EXPECT_TRUE(contains(manager, "\"results\":{\"service\":\"object\"}")) << manager;

    const std::string set = readFile(mDir + "/set.out");
    EXPECT_EQ(callLines(set), 1u) << set;
    EXPECT_TRUE(contains(set, "\"method\":\"irisConfigureSet\"")) << set;
    EXPECT_TRUE(contains(set, "\"callerUid\":" + uid)) << set;

    // The calls the others were shown by now; they match nothing.
    kill(pids[2], SIGTERM);
    kill(pids[3], SIGTERM);
    reap(pids[2]);
    reap(pids[3]);
    EXPECT_EQ(callLines(readFile(mDir + "/nobody.out")), 0u) << readFile(mDir + "/nobody.out");
    EXPECT_EQ(callLines(readFile(mDir + "/pid1.out")), 0u) << readFile(mDir + "/pid1.out");

    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"monitor", "--method", "", "filt"}, {"monitor", "--uid", "x", "filt"},
             {"monitor", "--caller-pid", "-1", "filt"}, {"monitor", "--caller-pid"}}) {
        EXPECT_EQ(run(bad).exitCode, kBadArguments) << bad[1];
    }
}

}  // namespace
