// What a service learns of its caller from IPCThreadState: uid, gid and
// supplementary groups, from the kernel's record of the caller's connection.
// A server child (root) answers with what it sees; client children run as
// other uids, gids and groups (set with setgroups/setgid/setuid, for ids that
// are in no user database, so only the kernel can tell them) and compare.
//
// Both sides use a system-bus style folder (its peers/ sticky, open to all) so that
// processes of different users can have their sockets in it. Skipped when
// not root.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "daemon_test_support.h"
#include "runtime/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::IPCThreadState;
using ::android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::FnBinder;
namespace transport = ::android::hardware::transport;

constexpr uint32_t kWhoAmI = 1;  // -> uid, gid, group count, groups

std::string text(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    std::sort(groups.begin(), groups.end());
    std::string s = "uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) + " groups=";
    for (gid_t g : groups) s += std::to_string(g) + ",";
    return s;
}

struct Identity {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

std::vector<gid_t> manyGroups() {
    // More than fit the first buffer the runtime offers the kernel.
    std::vector<gid_t> g;
    for (gid_t i = 0; i < 200; ++i) g.push_back(6000 + i);
    return g;
}

class CallerIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run callers under other uids and groups";
        char tmpl[] = "/tmp/qbd-ci.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        ASSERT_EQ(chmod(mRoot.c_str(), 0755), 0);
        const std::string bus = mRoot + "/bus";
        ASSERT_EQ(mkdir(bus.c_str(), 0755), 0);
        // The processes' folder, as the daemon makes it.
        ASSERT_EQ(mkdir((bus + "/peers").c_str(), 0755), 0);
        ASSERT_EQ(chmod((bus + "/peers").c_str(), 01777), 0);
        // Before this process (or a child) makes any socket.
        setenv("HWRT_BUS", "system", 1);
        setenv("HWRT_SOCKET_DIR", bus.c_str(), 1);
        mPath = bus + "/who";
    }

    void TearDown() override {
        unsetenv("HWRT_BUS");
        std::error_code ec;
        if (!mRoot.empty()) fs::remove_all(mRoot, ec);
    }

    std::string mRoot;
    std::string mPath;
};

TEST_F(CallerIdentity, AServiceSeesTheCallersUidGidAndGroupsFromTheKernel) {
    const std::string path = mPath;
    Child server = Child::serve([path]() -> int {
        sp<IBinder> who = new FnBinder([](uint32_t code, const Parcel&, Parcel* reply, uint32_t,
                                          IBinder::TransactCallback) -> status_t {
            if (code != kWhoAmI) return ::android::UNKNOWN_TRANSACTION;
            IPCThreadState* ipc = IPCThreadState::self();
            const std::vector<gid_t> groups = ipc->getCallingGroups();
            status_t err = reply->writeUint32(ipc->getCallingUid());
            if (err == OK) err = reply->writeUint32(ipc->getCallingGid());
            if (err == OK) err = reply->writeUint32(static_cast<uint32_t>(groups.size()));
            for (size_t i = 0; err == OK && i < groups.size(); ++i) err = reply->writeUint32(groups[i]);
            return err;
        });
        return transport::serveContextObject(path, who) == OK ? 0 : 1;
    });
    ASSERT_TRUE(hwrt_test::waitUntil([&] {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    })) << "the server's socket " << path;

    const std::vector<Identity> identities = {
        {"two groups", 4999, 5000, {5001, 5002}},
        {"no supplementary groups", 4998, 5003, {}},
        {"the primary group among the groups", 4997, 5004, {5004, 5005}},
        {"200 groups", 4996, 5006, manyGroups()},
    };
    for (const Identity& id : identities) {
        SCOPED_TRACE(id.what);
        daemon_test::Report report;
        Child client = Child::start([&]() -> int {
            if (setgroups(id.groups.size(), id.groups.data()) != 0 || setgid(id.gid) != 0 || setuid(id.uid) != 0) {
                report.send("cannot take the identity");
                return 1;
            }
            // Outside a call: this process's own ids.
            IPCThreadState* ipc = IPCThreadState::self();
            const std::string own = text(ipc->getCallingUid(), ipc->getCallingGid(), ipc->getCallingGroups());
            if (own != text(id.uid, id.gid, id.groups)) {
                report.send("own ids: " + own);
                return 1;
            }
            status_t err = OK;
            sp<IBinder> who = transport::getContextObject(path, &err);
            if (who == nullptr) {
                report.send("no server: " + ::android::statusToString(err));
                return 1;
            }
            Parcel data, reply;
            err = who->transact(kWhoAmI, data, &reply);
            uint32_t uid = 0, gid = 0, count = 0;
            if (err == OK) err = reply.readUint32(&uid);
            if (err == OK) err = reply.readUint32(&gid);
            if (err == OK) err = reply.readUint32(&count);
            std::vector<gid_t> groups;
            for (uint32_t i = 0; err == OK && i < count; ++i) {
                uint32_t g = 0;
                err = reply.readUint32(&g);
                groups.push_back(g);
            }
            report.send(err == OK ? text(uid, gid, groups) : "call failed: " + ::android::statusToString(err));
            return 0;
        });
        EXPECT_EQ(report.receive(std::chrono::seconds(20)), text(id.uid, id.gid, id.groups));
        EXPECT_EQ(client.wait("the client"), 0);
    }
    EXPECT_EQ(server.stop("the server"), 0);
}

}  // namespace
