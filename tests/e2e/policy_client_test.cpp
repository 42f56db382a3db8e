// qbd-iris against a system bus daemon with an access policy: a lookup the
// policy refuses ends with exit 6 and the daemon's message, which names the
// missing rule, in both output forms; an allowed lookup still works, and
// `list` shows only what the caller may find. A group rule is decided by
// the groups of the caller's process (the kernel's record), not by a user
// database.
//
// The daemon and the sample services run as root (this test's user); the
// client runs as the unprivileged uid 65534 in a forked child that drops its
// groups and ids before it execs qbd-iris (all three from a copy of the
// tools that uid 65534 can reach, runtime/OtherUsersTools.h). Skipped when
// not root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ToolsFixture.h"
#include "runtime/OtherUsersTools.h"
#include "runtime/SystemBusFolder.h"

namespace {

namespace fs = std::filesystem;
using qbd::e2e::Clock;
constexpr auto kPatience = std::chrono::seconds(20);

constexpr int kOk = 0;
constexpr int kRefused = 6;
constexpr uid_t kUnprivileged = 65534;
// A group no user database lists the client in: only the kernel's record of
// the client's process says it is a member.
constexpr gid_t kGroup = 4711;
constexpr const char* kIris = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";

using qbd::e2e::contains;
using qbd::e2e::readFile;
using qbd::e2e::tool;

// Waits as the shared helper does, with this file's longer patience.
bool waitFor(const std::function<bool()>& done, Clock::duration limit = kPatience) {
    return qbd::e2e::waitFor(done, limit);
}

// The name the daemon's messages use for a uid.
std::string userName(uid_t uid) {
    passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

struct ClientRun {
    int exit = -1;  // -1: did not end in time
    std::string out, err;
};

class PolicyClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as uid 65534 (CI runs as root)";
        for (const char* t : {"qbd-servicemanager", "qbd-iris-service", "qbd-iris"}) {
            if (access(tool(t).c_str(), X_OK) != 0) GTEST_SKIP() << tool(t) << " is not built";
        }
        // The unprivileged client runs the tools from a copy it can reach.
        if (!tools().why().empty()) GTEST_SKIP() << tools().why();
        ASSERT_EQ(mFolder.make("/tmp/qbd-pc.XXXXXX"), "");
        mRoot = mFolder.root();
        mBus = mFolder.bus();

        // Anyone may find "open"; only root and members of kGroup may find
        // "closed".
        const std::string policy = mRoot + "/policy.conf";
        std::ofstream(policy) << "allow find " << kIris << "/open *\n"
                              << "allow find " << kIris << "/closed group=" << kGroup << "\n";
        ASSERT_GT(start({tools().tool("qbd-servicemanager"), "--system", "--policy", policy}, "daemon", 0), 0);
        ASSERT_TRUE(waitFor([&] { return contains(readFile(mRoot + "/daemon.out"), "serving at"); }))
            << "the daemon to serve: " << readFile(mRoot + "/daemon.err");
        for (const char* instance : {"open", "closed"}) {
            const std::string stem = std::string("service-") + instance;
            ASSERT_GT(start({tools().tool("qbd-iris-service"), "--wait-daemon", "10", instance}, stem, 0), 0);
            ASSERT_TRUE(waitFor([&] { return contains(readFile(mRoot + "/" + stem + ".err"), "serving"); }))
                << "service " << instance << " to serve: " << readFile(mRoot + "/" + stem + ".err");
        }
    }

    void TearDown() override {
        for (pid_t pid : mStarted) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        mFolder.remove();
    }

    static const hwrt_test::OtherUsersTools& tools() { return hwrt_test::OtherUsersTools::get(); }

    // Execs args with stdout and stderr to <stem>.out / .err; as uid (and
    // gid) asUid with the supplementary groups given, unless asUid is 0.
    pid_t start(std::vector<std::string> args, const std::string& stem, uid_t asUid,
                const std::vector<gid_t>& groups = {}) {
        const int out = open((mRoot + "/" + stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((mRoot + "/" + stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env = tools().environment();
        const std::vector<char*> argv = hwrt_test::pointersTo(args);
        const std::vector<char*> envp = hwrt_test::pointersTo(env);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out, 1);
            dup2(err, 2);
            if (asUid != 0 &&
                (setgroups(groups.size(), groups.data()) != 0 || setgid(asUid) != 0 || setuid(asUid) != 0)) {
                _exit(126);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        close(err);
        if (pid > 0) mStarted.push_back(pid);
        return pid;
    }

    // Runs qbd-iris with args as the unprivileged user, to its end.
    ClientRun client(const std::vector<std::string>& args, const std::vector<gid_t>& groups = {}) {
        std::vector<std::string> argv = {tools().tool("qbd-iris")};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = start(argv, "client", kUnprivileged, groups);
        ClientRun run;
        int status = 0;
        if (pid <= 0 || !waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            ADD_FAILURE() << "qbd-iris to end";
            return run;
        }
        mStarted.erase(std::find(mStarted.begin(), mStarted.end(), pid));
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = readFile(mRoot + "/client.out");
        run.err = readFile(mRoot + "/client.err");
        return run;
    }

    hwrt_test::SystemBusFolder mFolder;
    std::string mRoot;
    std::string mBus;
    std::vector<pid_t> mStarted;
};

TEST_F(PolicyClient, ARefusedLookupSaysWhichRuleIsMissingAndExits6) {
    const std::string rule =
        "no rule 'allow find " + std::string(kIris) + "/closed user=" + userName(kUnprivileged) + "'";
    // Every command that looks the service up: a method, info, describe.
    const std::vector<std::vector<std::string>> lookups = {
        {"closed", "get", "1"}, {"info", "closed"}, {"describe", "closed"}};
    for (const auto& args : lookups) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const ClientRun text = client(args);
        EXPECT_EQ(text.exit, kRefused) << text.err;
        EXPECT_TRUE(contains(text.err, "qbd-iris: uid " + std::to_string(kUnprivileged) + " may not find"))
            << text.err;
        EXPECT_TRUE(contains(text.err, rule)) << text.err;

        std::vector<std::string> json = {"--json"};
        json.insert(json.end(), args.begin(), args.end());
        const ClientRun record = client(json);
        EXPECT_EQ(record.exit, kRefused) << record.err;
        EXPECT_TRUE(contains(record.out, "\"ok\":false")) << record.out;
        EXPECT_TRUE(contains(record.out, "\"error\":\"refused\"")) << record.out;
        EXPECT_TRUE(contains(record.out, "\"exit\":6")) << record.out;
        EXPECT_TRUE(contains(record.out, rule)) << record.out;
    }
}

TEST_F(PolicyClient, AnAllowedLookupWorksAndListShowsOnlyWhatTheCallerMayFind) {
    const ClientRun set = client({"open", "set", "1", "2"});
    EXPECT_EQ(set.exit, kOk) << set.err;

    const ClientRun list = client({"--json", "list"});
    EXPECT_EQ(list.exit, kOk) << list.err;
    EXPECT_TRUE(contains(list.out, "\"name\":\"open\"")) << list.out;
    EXPECT_FALSE(contains(list.out, "\"name\":\"closed\"")) << list.out;
}

TEST_F(PolicyClient, AGroupRuleMatchesTheGroupsTheCallersProcessHas) {
    const ClientRun member = client({"closed", "set", "1", "2"}, {kGroup});
    EXPECT_EQ(member.exit, kOk) << member.err;
    const ClientRun list = client({"--json", "list"}, {kGroup});
    EXPECT_TRUE(contains(list.out, "\"name\":\"closed\"")) << list.out;

    const ClientRun other = client({"closed", "set", "1", "2"}, {kGroup + 1});
    EXPECT_EQ(other.exit, kRefused) << other.err;
}

}  // namespace
