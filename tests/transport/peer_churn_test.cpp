// Peers that come and go, against a real serving process: raw connections
// that close at every step of the setup, clients that exit or are killed at
// random moments while they hand the service objects. Afterwards the
// service holds no more descriptors than before and still serves.
//
// Counts: HWRT_CHURN_CYCLES raw cycles (default 2000), HWRT_CHURN_CLIENTS
// client processes (default 320).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <vector>

#include "RawPeer.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using hwrt_test::PipeSignal;
using hwrt_test::waitUntil;
using peer_test::RawPeer;
namespace transport = android::hardware::transport;
namespace wire = peer_test::wire;

enum Code : uint32_t {
    kEcho = 1,  // int32 -> int32 + 1
    kHold = 2,  // binder -> kept until its process dies
};

// Keeps what clients hand over until their process dies, as a registry does.
class Holder : public IBinder::DeathRecipient {
public:
    void hold(const sp<IBinder>& b) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (b->linkToDeath(this, nullptr, 0) == OK) mHeld.push_back(b);
    }
    void binderDied(const android::wp<IBinder>& who) override {
        std::lock_guard<std::mutex> lock(mMutex);
        for (size_t i = 0; i < mHeld.size(); ++i) {
            if (mHeld[i].get() == who.unsafe_get()) {
                mHeld.erase(mHeld.begin() + static_cast<long>(i));
                return;
            }
        }
    }

private:
    std::mutex mMutex;  // guards mHeld
    std::vector<sp<IBinder>> mHeld;
};

Child startServer(const std::string& path) {
    PipeSignal ready;
    Child child = Child::start([&]() -> int {
        ready.keepWriteEnd();
        sp<Holder> holder = new Holder;
        sp<IBinder> service = new FnBinder([holder](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                                                    IBinder::TransactCallback) -> status_t {
            if (code == kEcho) {
                int32_t v = 0;
                if (data.readInt32(&v) != OK) return android::BAD_VALUE;
                return reply->writeInt32(v + 1);
            }
            if (code == kHold) {
                sp<IBinder> b;
                if (data.readStrongBinder(&b) != OK || b == nullptr) return android::BAD_VALUE;
                holder->hold(b);
                usleep(2000);  // as a registry's bookkeeping would: the loopers are busy now and then
                return OK;
            }
            return android::UNKNOWN_TRANSACTION;
        });
        if (transport::serveContextObject(path, service) != OK) return 1;
        ready.notify();
        android::hardware::joinRpcThreadpool();
        return 0;
    });
    ready.keepReadEnd();
    EXPECT_EQ('x', ready.wait()) << "the server child did not come up";
    return child;
}

// A client process: looks the service up, calls it, waits for go (the
// whole batch at once), hands the service an object of its own; then, when
// exitAtOnce, its last frame and the end of its stream leave together.
int clientBody(const std::string& path, bool exitAtOnce, PipeSignal* go) {
    go->keepReadEnd();
    sp<IBinder> service = transport::getContextObject(path);
    if (!service) return 10;
    Parcel data, reply;
    data.writeInt32(1);
    if (service->transact(kEcho, data, &reply) != OK) return 11;
    Parcel give, none;
    give.writeStrongBinder(new FnBinder([](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) {
        return OK;
    }));
    go->wait();
    if (exitAtOnce) {
        service->transact(kHold, give, &none, IBinder::FLAG_ONEWAY);
        ::_exit(0);
    }
    return service->transact(kHold, give, &none) == OK ? 0 : 12;
}

bool serviceAnswers(const std::string& path) {
    Child c = Child::start([&]() -> int {
        sp<IBinder> service = transport::getContextObject(path);
        if (!service) return 1;
        Parcel data, reply;
        data.writeInt32(41);
        int32_t v = 0;
        if (service->transact(kEcho, data, &reply) != OK || reply.readInt32(&v) != OK) return 2;
        return v == 42 ? 0 : 3;
    });
    return c.wait(std::chrono::seconds(20)) == 0;
}

// The server's descriptor count once it has settled (no change for a while).
int settledFds(pid_t pid) {
    int last = peer_test::openFdsOf(pid);
    for (int stable = 0, i = 0; stable < 10 && i < 500; ++i) {
        usleep(10000);
        const int now = peer_test::openFdsOf(pid);
        stable = now == last ? stable + 1 : 0;
        last = now;
    }
    return last;
}

// A few descriptors of slack: connections being accepted or closed at the
// moment the count is read.
constexpr int kSlack = 3;

class PeerChurn : public ::testing::Test {
protected:
    void SetUp() override { hwrt_test::socketDirForTests(); }
};

TEST_F(PeerChurn, RawConnectionsClosedAtEveryStepOfTheSetupLeaveNoDescriptor) {
    const std::string path = hwrt_test::uniqueSocketPath("churn");
    Child server = startServer(path);
    ASSERT_TRUE(serviceAnswers(path)) << "the service before the churn";
    const int before = settledFds(server.pid());

    const int cycles = peer_test::countFromEnv("HWRT_CHURN_CYCLES", 2000);
    int refused = 0;
    for (int i = 0; i < cycles; ++i) {
        RawPeer peer(path);
        ASSERT_TRUE(peer.ok()) << "connect, cycle " << i;
        wire::FrameHeader h;
        std::vector<uint8_t> rest;
        switch (i % 5) {
            case 0:  // the usual introduction, then gone
                peer.hello();
                if (!peer.nextFrame(&h, &rest) || h.type != wire::kHello) ++refused;
                break;
            case 1:  // gone before saying anything
                break;
            case 2: {  // hello and a request in one write, gone before the answer
                wire::FrameHeader hello = RawPeer::header(wire::kHello);
                hello.code = wire::kProtocolVersion;
                wire::FrameHeader ask = RawPeer::header(wire::kGetContext);
                ask.id = 1;
                uint8_t both[2 * sizeof(wire::FrameHeader)];
                std::memcpy(both, &hello, sizeof(hello));
                std::memcpy(both + sizeof(hello), &ask, sizeof(ask));
                peer.bytes(both, sizeof(both));
                break;
            }
            case 3: {  // hello and half of the next header
                peer.hello();
                wire::FrameHeader half = RawPeer::header(wire::kTransaction);
                peer.bytes(&half, sizeof(half) / 2);
                break;
            }
            case 4:  // hello, read the answer to a request, gone
                peer.hello();
                {
                    wire::FrameHeader ask = RawPeer::header(wire::kGetContext);
                    ask.id = 7;
                    peer.frame(ask);
                    while (peer.nextFrame(&h, &rest, std::chrono::seconds(5)) && h.type != wire::kReply) {
                    }
                }
                break;
        }
    }
    int after = settledFds(server.pid());
    waitUntil([&] { return (after = peer_test::openFdsOf(server.pid())) <= before + kSlack; });
    std::printf("[ churn ] %d raw cycles: server descriptors %d before, %d after (%d hellos missing)\n", cycles,
                before, after, refused);
    std::fflush(stdout);
    EXPECT_LE(after, before + kSlack) << "descriptors left open by " << cycles << " raw cycles";
    EXPECT_TRUE(serviceAnswers(path)) << "a new client after the churn";
}

TEST_F(PeerChurn, ClientsThatExitOrAreKilledAtRandomMomentsLeaveNoDescriptor) {
    const std::string path = hwrt_test::uniqueSocketPath("churn");
    Child server = startServer(path);
    ASSERT_TRUE(serviceAnswers(path)) << "the service before the churn";
    const int before = settledFds(server.pid());

    const int clients = peer_test::countFromEnv("HWRT_CHURN_CLIENTS", 320);
    std::mt19937 random(12345);
    constexpr int kBatch = 32;
    int killed = 0;
    for (int done = 0; done < clients; done += kBatch) {
        std::vector<Child> batch;
        PipeSignal go;
        for (int i = 0; i < kBatch && done + i < clients; ++i) {
            const bool exitAtOnce = random() % 2 == 0;
            batch.push_back(Child::start([&]() -> int { return clientBody(path, exitAtOnce, &go); }));
        }
        go.keepWriteEnd();
        usleep(30000);  // most of them are up by then
        go.keepReadEnd();  // closing the write end: every client of the batch goes on at once
        // Some are killed somewhere between start-up and their last call.
        for (Child& c : batch) {
            if (random() % 3 == 0) {
                usleep(random() % 4000);
                c.kill(SIGKILL);
                ++killed;
            }
        }
        for (Child& c : batch) {
            const int code = c.wait(std::chrono::seconds(20));
            ASSERT_NE(-1, code) << "a client process did not end";
        }
    }
    int after = settledFds(server.pid());
    waitUntil([&] { return (after = peer_test::openFdsOf(server.pid())) <= before + kSlack; });
    std::printf("[ churn ] %d clients (%d killed): server descriptors %d before, %d after\n", clients, killed, before,
                after);
    std::fflush(stdout);
    EXPECT_LE(after, before + kSlack) << "descriptors left open by " << clients << " client processes";
    EXPECT_TRUE(serviceAnswers(path)) << "a new client after the churn";
}

}  // namespace
