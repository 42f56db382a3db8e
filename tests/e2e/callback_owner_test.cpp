// The sample service serves each user its own share of callbacks: a user
// holds at most IrisModel::kMaxCallbacksPerUser registrations and one more
// fails, while another user still registers; and registerCallback2's ids
// belong to the process that registered them, so another user (or another
// process of the same user) can neither drop nor take over a registration.
//
// The daemon and qbd-iris-service run as root on a system bus; the clients
// are forked children that become unprivileged uids (the kernel's
// credentials of their connections are what the service goes by). Skipped
// when not root.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <IrisModel.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

#include "ToolsFixture.h"
#include "runtime/SystemBusFolder.h"
#include "runtime/TestSupport.h"

namespace qbd::e2e {
namespace {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::vendor::ovanu::hardware::quenbright_display::sample::IrisModel;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;

constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;
constexpr const char* kInstance = "cb";

// Records the types it is told of.
class Listener : public IIrisCallback {
public:
    Return<void> onFeatureChanged(int32_t type, const hidl_vec<int32_t>&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTypes.push_back(type);
        return Void();
    }
    bool heard(int32_t type) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (int32_t t : mTypes) {
            if (t == type) return true;
        }
        return false;
    }

private:
    mutable std::mutex mMutex;  // guards mTypes
    std::vector<int32_t> mTypes;
};

// Sets type and tells whether listener heard of it (a prompt callback has
// its notice when the set returns; the wait covers a loaded machine).
bool setAndHear(const sp<IIris>& iris, const sp<Listener>& listener, int32_t type) {
    if (iris->irisConfigureSet(type, {1}).withDefault(-1) != IrisModel::kOk) return false;
    return hwrt_test::waitUntil([&] { return listener->heard(type); }, std::chrono::seconds(5));
}

bool become(uid_t uid) { return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0; }

class CallbackOwners : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users (CI runs as root)";
        for (const char* t : {"qbd-servicemanager", "qbd-iris-service"}) {
            if (!fileExists(tool(t))) GTEST_SKIP() << tool(t) << " is not built";
        }
        ASSERT_EQ(mFolder.make("/tmp/qbd-cbo.XXXXXX"), "");
        mRoot = mFolder.root();
        const std::string policy = mRoot + "/policy.conf";
        std::ofstream(policy) << "allow find vendor.ovanu.hardware.quenbright_display@1.0::IIris/" << kInstance
                              << " *\n";
        chmod(policy.c_str(), 0644);
        ASSERT_GT(start({tool("qbd-servicemanager"), "--system", "--policy", policy}, "daemon"), 0);
        ASSERT_TRUE(waitFor([&] { return contains(readFile(mRoot + "/daemon.out"), "serving at"); }))
            << readFile(mRoot + "/daemon.err");
        ASSERT_GT(start({tool("qbd-iris-service"), "--wait-daemon", "10", kInstance}, "service"), 0);
        ASSERT_TRUE(waitFor([&] { return contains(readFile(mRoot + "/service.err"), "serving"); }))
            << readFile(mRoot + "/service.err");
    }

    void TearDown() override {
        for (pid_t pid : mStarted) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        mFolder.remove();
    }

    pid_t start(const std::vector<std::string>& args, const std::string& stem) {
        const pid_t pid = spawn(args, mRoot + "/" + stem + ".out", mRoot + "/" + stem + ".err");
        if (pid > 0) mStarted.push_back(pid);
        return pid;
    }

    // A child that becomes uid, looks the service up and runs body on it;
    // its exit code is body's (100: could not become uid, 101: no service).
    static hwrt_test::Child client(uid_t uid, const std::function<int(const sp<IIris>&)>& body) {
        return hwrt_test::Child::start([uid, body]() -> int {
            if (!become(uid)) return 100;
            const sp<IIris> iris = IIris::getService(kInstance);
            if (iris == nullptr) return 101;
            return body(iris);
        });
    }

    // What a child wrote to <mRoot>/<name>.
    std::string answer(const std::string& name) const { return readFile(mRoot + "/" + name); }
    std::string path(const std::string& name) const { return mRoot + "/" + name; }

    hwrt_test::SystemBusFolder mFolder;
    std::string mRoot;
    std::vector<pid_t> mStarted;
};

TEST_F(CallbackOwners, AUserPastItsQuotaIsRefusedAndAnotherUserStillRegisters) {
    // A tries well past both the per-user quota and the model's old shared
    // limit of 256, and stays alive holding what it got.
    constexpr size_t kAttempts = 300;
    hwrt_test::PipeSignal ready;
    hwrt_test::PipeSignal go;
    // Made here, writable by A: the test's folder is root's.
    const std::string report = path("a.txt");
    std::ofstream(report).close();
    ASSERT_EQ(chmod(report.c_str(), 0666), 0);
    hwrt_test::Child a = client(kUserA, [&](const sp<IIris>& iris) -> int {
        ready.keepWriteEnd();
        go.keepReadEnd();
        sp<Listener> listener = new Listener;
        const bool first = iris->registerCallback2(1, listener).isOk();
        size_t added = 0;
        size_t refused = 0;
        int32_t code = 0;
        for (size_t i = 0; i < kAttempts; ++i) {
            Return<void> r = iris->registerCallback(listener);
            if (r.isOk()) {
                ++added;
            } else {
                ++refused;
                code = r.status().exceptionCode();
            }
        }
        // At the quota, replacing its own registration needs no room.
        const bool replaced = iris->registerCallback2(1, new Listener).isOk();
        std::ofstream(report) << "first=" << first << " added=" << added << " refused=" << refused
                              << " code=" << code << " replaced=" << replaced;
        ready.notify();
        return go.wait(std::chrono::seconds(60)) == 'x' ? 0 : 1;
    });
    ready.keepReadEnd();
    go.keepWriteEnd();
    ASSERT_EQ(ready.wait(std::chrono::seconds(60)), 'x') << "user A registered";
    const size_t quota = IrisModel::kMaxCallbacksPerUser;
    EXPECT_EQ(answer("a.txt"), "first=1 added=" + std::to_string(quota - 1) +
                                   " refused=" + std::to_string(kAttempts - (quota - 1)) +
                                   " code=" + std::to_string(Status::EX_ILLEGAL_STATE) + " replaced=1");

    // While A holds its share, B registers and is told of a change.
    hwrt_test::Child b = client(kUserB, [](const sp<IIris>& iris) -> int {
        sp<Listener> listener = new Listener;
        if (!iris->registerCallback(listener).isOk()) return 1;
        return setAndHear(iris, listener, 5) ? 0 : 2;
    });
    EXPECT_EQ(b.wait("user B's client"), 0) << "1: B's registration refused, 2: B was not told of its change";
    go.notify();
    EXPECT_EQ(a.wait("user A's client"), 0);
}

TEST_F(CallbackOwners, AnIdBelongsToTheProcessThatRegisteredIt) {
    hwrt_test::PipeSignal ready;
    hwrt_test::PipeSignal go;
    hwrt_test::Child owner = client(kUserA, [&](const sp<IIris>& iris) -> int {
        ready.keepWriteEnd();
        go.keepReadEnd();
        sp<Listener> listener = new Listener;
        if (!iris->registerCallback2(7, listener).isOk()) return 1;
        ready.notify();
        if (go.wait(std::chrono::seconds(60)) != 'x') return 2;
        return setAndHear(iris, listener, 6) ? 0 : 3;
    });
    ready.keepReadEnd();
    go.keepWriteEnd();
    ASSERT_EQ(ready.wait(std::chrono::seconds(30)), 'x') << "the owner registered id 7";

    // Another user drops and takes id 7: it gets a registration of its own.
    hwrt_test::Child other = client(kUserB, [](const sp<IIris>& iris) -> int {
        sp<Listener> listener = new Listener;
        if (!iris->registerCallback2(7, nullptr).isOk() || !iris->registerCallback2(7, listener).isOk()) return 1;
        return setAndHear(iris, listener, 8) ? 0 : 2;
    });
    EXPECT_EQ(other.wait("the other user's client"), 0);
    // Another process of the owner's own user drops id 7: its own, none.
    hwrt_test::Child sibling = client(kUserA, [](const sp<IIris>& iris) -> int {
        return iris->registerCallback2(7, nullptr).isOk() ? 0 : 1;
    });
    EXPECT_EQ(sibling.wait("the owner's sibling process"), 0);

    go.notify();
    EXPECT_EQ(owner.wait("the owner"), 0) << "3: the owner's callback was dropped or taken over";
}

}  // namespace
}  // namespace qbd::e2e
