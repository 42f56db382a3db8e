// The memory that frames from other processes may hold in a service, with
// real users on the system bus (every socket open to all): the test (as
// root) adds a service user, a client user and eight users with no rights,
// runs the service as the first and hand-written peers as the others, and
// reads the service's peak resident memory.
//
// Skipped when the test does not run as root, or when the machine cannot
// add users.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RawPeer.h"
#include "TestUsers.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace transport = android::hardware::transport;
namespace wire = peer_test::wire;
using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::PipeSignal;
using peer_test::RawPeer;
using test_users::User;
using namespace std::chrono_literals;

constexpr size_t kAttackers = 8;
constexpr long kMiB = 1024;  // in KiB

enum Code : uint32_t {
    kEcho = 1,   // int32 -> int32 + 1
    kSleep = 2,  // int32 ms: returns after that long
};

struct Users {
    test_users::SuiteUsers suite{"qbdfm"};
    User service, client;
    std::vector<User> attackers = std::vector<User>(kAttackers);
    bool ready = false;
};
Users* gUsers = nullptr;

class FrameMemoryUsers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gUsers = new Users;
        Users& u = *gUsers;
        bool added = u.suite.addUser("s", &u.service) && u.suite.addUser("c", &u.client);
        for (size_t i = 0; i < kAttackers; ++i) added = added && u.suite.addUser("a" + std::to_string(i), &u.attackers[i]);
        u.ready = added;
    }

    static void TearDownTestSuite() {
        delete gUsers;
        gUsers = nullptr;
    }

    void SetUp() override {
        if (!gUsers->ready) GTEST_SKIP() << "frame memory tests skipped: " << gUsers->suite.why();
        char tmpl[] = "/tmp/qbd-fm.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        ASSERT_EQ(chmod(mRoot.c_str(), 0755), 0);
        const std::string bus = mRoot + "/bus";
        ASSERT_EQ(mkdir(bus.c_str(), 0755), 0);
        // The processes' folder, as the daemon makes it.
        const std::string peers = bus + "/peers";
        ASSERT_EQ(mkdir(peers.c_str(), 0755), 0);
        ASSERT_EQ(chmod(peers.c_str(), 01777), 0);
        setenv("HWRT_BUS", "system", 1);
        setenv("HWRT_SOCKET_DIR", bus.c_str(), 1);
        mPath = peers + "/svc";
    }

    void TearDown() override {
        unsetenv("HWRT_BUS");
        std::error_code ec;
        if (!mRoot.empty()) fs::remove_all(mRoot, ec);
    }

    // The service, as its user, with threads binder threads.
    Child startService(size_t threads) {
        PipeSignal ready;
        Child child = Child::start([&]() -> int {
            ready.keepWriteEnd();
            if (!test_users::become(gUsers->service)) return 126;
            android::hardware::ProcessState::self()->setThreadPoolConfiguration(threads, false);
            sp<IBinder> service = new hwrt_test::FnBinder(
                [](uint32_t code, const Parcel& data, Parcel* reply, uint32_t, IBinder::TransactCallback) -> status_t {
                    int32_t v = 0;
                    if (data.readInt32(&v) != OK) return android::BAD_VALUE;
                    if (code == kSleep) std::this_thread::sleep_for(std::chrono::milliseconds(v));
                    return code == kEcho ? reply->writeInt32(v + 1) : OK;
                });
            if (transport::serveContextObject(mPath, service) != OK) return 1;
            ready.notify();
            android::hardware::joinRpcThreadpool();
            return 0;
        });
        ready.keepReadEnd();
        EXPECT_EQ('x', ready.wait()) << "the service did not come up";
        return child;
    }

    // A process of user that calls the service once (code, argument v); 0
    // when it got the answer.
    Child callAs(const User& user, Code code, int32_t v) {
        return Child::start([this, &user, code, v]() -> int {
            if (!test_users::become(user)) return 126;
            sp<IBinder> service = transport::getContextObject(mPath);
            if (!service) return 1;
            Parcel data, reply;
            data.writeInt32(v);
            int32_t got = 0;
            if (service->transact(code, data, &reply) != OK) return 2;
            return code != kEcho || (reply.readInt32(&got) == OK && got == v + 1) ? 0 : 3;
        });
    }

    std::string mRoot;
    std::string mPath;
};

// Peak resident memory of process pid in KiB.
long peakKiB(pid_t pid) { return peer_test::statusKiB(pid, "VmHWM"); }

// Each of eight users opens two connections and sends all of a 60 MiB frame
// but its last byte (960 MiB in all, each user within its share): the
// process's total holds them to its size, and a user with nothing in flight
// is still served meanwhile.
TEST_F(FrameMemoryUsers, StalledFramesOfManyUsersStayWithinTheProcessTotal) {
    Child service = startService(4);
    ASSERT_EQ(0, callAs(gUsers->client, kEcho, 1).wait(20s));
    const long before = peakKiB(service.pid());

    constexpr size_t kFrame = 60u << 20;
    std::vector<std::unique_ptr<PipeSignal>> sent;
    std::vector<Child> attackers;
    for (const User& user : gUsers->attackers) {
        sent.push_back(std::make_unique<PipeSignal>());
        PipeSignal& done = *sent.back();
        attackers.push_back(Child::start([&]() -> int {
            done.keepWriteEnd();
            if (!test_users::become(user)) return 126;
            std::vector<uint8_t> chunk(1 << 20, 0x5a);
            std::vector<std::unique_ptr<RawPeer>> peers;
            int whole = 0;
            for (int i = 0; i < 2; ++i) {
                peers.push_back(std::make_unique<RawPeer>(mPath));
                RawPeer& p = *peers.back();
                if (!p.ok() || !p.hello()) continue;
                wire::FrameHeader h = RawPeer::header(wire::kTransaction);
                h.payloadSize = static_cast<uint32_t>(kFrame);
                bool ok = p.bytes(&h, sizeof(h));
                for (size_t left = kFrame - 1; ok && left > 0;) {
                    const size_t n = std::min(left, chunk.size());
                    ok = p.bytes(chunk.data(), n);
                    left -= n;
                }
                if (ok) ++whole;
            }
            done.notify(static_cast<char>('0' + whole));
            for (;;) pause();  // holds its connections until killed
        }));
        done.keepReadEnd();
    }
    int whole = 0;
    for (auto& done : sent) {
        const char c = done->wait(60s);
        EXPECT_NE(0, c) << "an attacker did not finish sending";
        if (c) whole += c - '0';
    }
    std::this_thread::sleep_for(200ms);
    const long peak = peakKiB(service.pid());
    std::printf("[ memory ] %zu users x 2 stalled frames of 60 MiB: %d sent whole; service peak %ld KiB (%ld before)\n",
                kAttackers, whole, peak, before);
    std::fflush(stdout);
    EXPECT_LT(peak, 512 * kMiB) << "the service's memory passed the process's frame total";
    EXPECT_EQ(0, callAs(gUsers->client, kEcho, 7).wait(20s)) << "a user with nothing in flight, meanwhile";
    for (Child& a : attackers) a.kill();
}

// While the one binder thread is busy, a user sends 60 KiB oneway calls
// (10000 would be 600 MiB): they queue within the user's share of frame
// memory, then its connection is cut off; the call in progress and the next
// user's call are answered.
TEST_F(FrameMemoryUsers, OneUsersQueuedCallsAreBoundedInBytes) {
    Child service = startService(1);
    ASSERT_EQ(0, callAs(gUsers->client, kEcho, 1).wait(20s));
    const long before = peakKiB(service.pid());
    Child sleeper = callAs(gUsers->client, kSleep, 4000);
    std::this_thread::sleep_for(300ms);

    PipeSignal sentCount;
    Child flood = Child::start([&]() -> int {
        sentCount.keepWriteEnd();
        if (!test_users::become(gUsers->attackers[0])) return 126;
        RawPeer p(mPath);
        if (!p.ok() || !p.hello()) return 1;
        const uint64_t node = p.contextNode();
        if (node == 0) return 2;
        std::vector<uint8_t> payload(60 * 1024, 0x5a);
        int sent = 0;
        for (; sent < 10000; ++sent) {
            wire::FrameHeader h = RawPeer::header(wire::kTransaction);
            h.node = node;
            h.txnFlags = IBinder::FLAG_ONEWAY;
            if (!p.frame(h, {}, payload)) break;
        }
        // Reports how many hundreds went out whole.
        sentCount.notify(static_cast<char>(1 + sent / 100));
        return sent < 10000 ? 0 : 3;
    });
    sentCount.keepReadEnd();
    const char hundreds = sentCount.wait(60s);
    EXPECT_EQ(0, flood.wait(30s)) << "the flooding connection was not cut off (3)";
    const long peak = peakKiB(service.pid());
    std::printf("[ memory ] a flood of 60 KiB oneway calls for a busy service: ~%d00 sent; service peak %ld KiB "
                "(%ld before)\n",
                hundreds - 1, peak, before);
    std::fflush(stdout);
    EXPECT_LT(peak, 300 * kMiB) << "queued calls passed the user's share of frame memory";
    EXPECT_EQ(0, sleeper.wait(20s)) << "the call in progress";
    EXPECT_EQ(0, callAs(gUsers->client, kEcho, 3).wait(20s)) << "the next user's call";
}

}  // namespace
