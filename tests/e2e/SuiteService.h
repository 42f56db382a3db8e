// One qbd-servicemanager and one service for a whole suite: the daemon in a
// private socket folder, the service a forked child of the test process that
// registers with it. Both are started from SetUpTestSuite, before the test
// process has any thread (a child forked from a process with threads could
// inherit a lock another thread held). Lookups never fall back on loading
// the package's passthrough library: the suites hold the package's objects
// themselves.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ToolsFixture.h"
#include "runtime/TestSupport.h"

namespace qbd::e2e {

class SuiteService {
public:
    // Makes the folder from folderTemplate ("/tmp/qbd-x.XXXXXX"), starts the
    // daemon there and waits for its socket, then forks the service:
    // registerService(dir) in the child, a non-zero return its exit code. Not
    // up() when any step failed (daemonErrors() may say why).
    void start(const std::string& folderTemplate, const std::function<int(const std::string& dir)>& registerService) {
        if (!fileExists(tool("qbd-servicemanager"))) return;
        std::string folder = folderTemplate;
        if (mkdtemp(folder.data()) == nullptr) return;
        mDir = folder;
        const std::string sockets = mDir + "/sockets";
        if (mkdir(sockets.c_str(), 0700) != 0) return;
        setenv("HWRT_SOCKET_DIR", sockets.c_str(), 1);
        setenv("HWRT_PASSTHROUGH_PATH", "", 1);
        unsetenv("HWRT_SERVICE_MANAGER");
        mDaemon = spawn({tool("qbd-servicemanager")}, mDir + "/daemon.out", mDir + "/daemon.err");
        if (mDaemon <= 0 || !waitFor([&] { return fileExists(sockets + "/servicemanager"); })) return;
        const std::string dir = mDir;
        mService = std::make_unique<hwrt_test::Child>(
            hwrt_test::Child::serve([dir, registerService] { return registerService(dir); }));
    }

    // Stops the service and then the daemon, each expected to exit 0, and
    // removes the folder. what names the service in failures.
    void stop(const std::string& what) {
        if (mService != nullptr) {
            EXPECT_EQ(mService->stop(what), 0);
            mService.reset();
        }
        if (mDaemon > 0) {
            kill(mDaemon, SIGTERM);
            EXPECT_EQ(waitExit(mDaemon, kPatience), 0) << daemonErrors();
            mDaemon = -1;
        }
        if (!mDir.empty()) std::filesystem::remove_all(mDir);
        mDir.clear();
    }

    bool up() const { return mService != nullptr; }
    const std::string& dir() const { return mDir; }
    std::string daemonErrors() const { return readFile(mDir + "/daemon.err"); }

private:
    std::string mDir;
    pid_t mDaemon = -1;
    std::unique_ptr<hwrt_test::Child> mService;
};

}  // namespace qbd::e2e
