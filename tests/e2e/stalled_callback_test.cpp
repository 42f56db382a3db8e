// A client whose callback stops answering (its process stopped with
// SIGSTOP, as a hung or hostile one would be): the sample service goes on
// serving everyone else. Before, each irisConfigureSet waited in the stopped
// callback for ever, and four of them held every binder thread.
#include <signal.h>

#include "ToolsFixture.h"

namespace qbd::e2e {
namespace {

class StalledCallback : public ToolsTest {};

TEST_F(StalledCallback, AStoppedCallbackHoldsNoCallerOfTheService) {
    ASSERT_GT(startService("s"), 0);  // four binder threads
    const pid_t watcher = start({tool("qbd-iris"), "watch", "s"}, "watch");
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(waitFor([&] { return contains(readFile(mDir + "/watch.out"), "event=\"registered\""); }))
        << readFile(mDir + "/watch.err");
    ASSERT_EQ(0, kill(watcher, SIGSTOP));

    // More calls at once than the service has threads.
    std::vector<pid_t> sets;
    for (int i = 0; i < 6; ++i) {
        sets.push_back(start({tool("qbd-iris"), "s", "set", "1", std::to_string(i)}, "set" + std::to_string(i)));
    }
    for (size_t i = 0; i < sets.size(); ++i) {
        EXPECT_EQ(kOk, reap(sets[i], kPatience)) << "set " << i << " (1000: still waiting after 10 s)\n"
                                                 << readFile(mDir + "/set" + std::to_string(i) + ".err");
    }
    const RunResult get = run({"s", "get", "1"});
    EXPECT_EQ(kOk, get.exitCode) << get;

    ASSERT_EQ(0, kill(watcher, SIGKILL));
    EXPECT_EQ(-SIGKILL, reap(watcher));
}

}  // namespace
}  // namespace qbd::e2e
