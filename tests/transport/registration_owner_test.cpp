// A registration belongs to the process that makes it: the daemon refuses to
// register an object the registering process does not serve itself. Real
// processes: the built qbd-servicemanager in a private folder, an owner
// child that registers its own service, and a thief child that looks that
// service up and hands it (or the daemon's own object) to `add` under
// another name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/ServiceManager.h"
#include "hwrt/Support.h"
#include "hwrt/Transport.h"
#include "daemon_test_support.h"
#include "runtime/TestSupport.h"
#include "servicemanager/Internal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::android::OK;
using ::android::hidl::manager::V1_0::defaultServiceManager;
using std::chrono::seconds;
namespace details = ::android::hardware::details;
using hwrt_test::Child;
using namespace daemon_test;

constexpr auto kPatience = seconds(20);

// The outcome of an add, as text: "true", "false" or the failed status.
std::string added(const Return<bool>& ret) {
    if (!ret.isOk()) return ret.description();
    return ret.valueUnchecked() ? "true" : "false";
}

std::string lookUp(const char* name) {
    Return<sp<IBase>> found = defaultServiceManager()->get(kPeer, name);
    if (!found.isOk()) return found.description();
    if (found.valueUnchecked() == nullptr) return "null";
    return found.valueUnchecked()->isRemote() ? "remote" : "local";
}

class RegistrationOwner : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(tool("qbd-servicemanager").c_str(), X_OK) != 0) GTEST_SKIP() << "qbd-servicemanager is not built";
        char tmpl[] = "/tmp/qbd-owner.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        const std::string sockets = mRoot + "/sockets";
        ASSERT_EQ(mkdir(sockets.c_str(), 0700), 0);
        setenv("HWRT_SOCKET_DIR", sockets.c_str(), 1);
        setenv("HWRT_PASSTHROUGH_PATH", "", 1);
        setenv("HWRT_SERVICE_MANAGER", "daemon", 1);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (mRoot + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, (mRoot + "/daemon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const std::string path = tool("qbd-servicemanager");
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&mDaemon, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(hwrt_test::waitUntil([&] { return contains(readFile(mRoot + "/daemon.out"), "serving at"); },
                                         kPatience))
            << "the daemon to serve: " << readFile(mRoot + "/daemon.err");
    }

    void TearDown() override {
        if (mDaemon > 0) {
            kill(mDaemon, SIGKILL);
            hwrt_test::waitpidFor(mDaemon, kPatience, "the daemon");
        }
        unsetenv("HWRT_SERVICE_MANAGER");
        std::error_code ec;
        if (!mRoot.empty()) fs::remove_all(mRoot, ec);
    }

    std::string mRoot;
    pid_t mDaemon = -1;
};

TEST_F(RegistrationOwner, AnotherProcesssObjectHandedToAddIsRefused) {
    Report registered;
    Child owner = Child::serve([&]() -> int {
        registerStubFactory();
        static sp<IBase> service = new PeerService;  // served for the child's whole life
        const ::android::status_t err = details::registerAsServiceInternal(service, "own");
        registered.send(std::to_string(err));
        return err == OK ? 0 : 1;
    });
    ASSERT_EQ(registered.receive(kPatience), std::to_string(OK));

    Report report;
    Child thief = Child::start([&]() -> int {
        auto sm = defaultServiceManager();
        Return<sp<IBase>> found = sm->get(kPeer, "own");
        if (!found.isOk() || found.valueUnchecked() == nullptr) {
            report.send("lookup failed");
            return 1;
        }
        const sp<IBase> theirs = found.valueUnchecked();
        std::string line;
        // The owner's object under a new name, by add and by registerAsService.
        line += added(sm->add("stolen", theirs)) + "|";
        line += std::to_string(details::registerAsServiceInternal(theirs, "stolen2")) + "|";
        // ...and under the owner's own name: it may not take that either.
        line += added(sm->add("own", theirs)) + "|";
        // The daemon's own object.
        line += added(sm->add("manager", sp<IBase>(sm.get()))) + "|";
        line += lookUp("stolen") + "|" + lookUp("stolen2") + "|" + lookUp("own");
        report.send(line);
        return 0;
    });
    const std::string line = report.receive(kPatience);
    EXPECT_EQ(thief.wait("the thief"), 0);

    const std::string refusal = "EX_SECURITY";
    const std::string why = "may not register an object it does not serve itself";
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t bar = line.find('|', start);
        parts.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    ASSERT_EQ(parts.size(), 7u) << line;
    EXPECT_TRUE(contains(parts[0], refusal) && contains(parts[0], why)) << "add: " << parts[0];
    EXPECT_EQ(parts[1], std::to_string(::android::PERMISSION_DENIED)) << "registerAsService";
    EXPECT_TRUE(contains(parts[2], refusal) && contains(parts[2], why)) << "add under the owner's name: " << parts[2];
    EXPECT_TRUE(contains(parts[3], refusal) && contains(parts[3], why)) << "the daemon's own object: " << parts[3];
    EXPECT_EQ(parts[4], "null");
    EXPECT_EQ(parts[5], "null");
    EXPECT_EQ(parts[6], "remote") << "the owner's registration stays";
    EXPECT_EQ(owner.stop("the owner"), 0);
}

}  // namespace
