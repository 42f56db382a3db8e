// Peers that stall or lie, against real serving processes: third parties
// and "daemons" that never answer, peers that drip frames or declare huge
// ones, a user at the connection limit, names claimed in a hello, socket
// folders open to others, and socket files left by killed processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RawPeer.h"
#include "hwrt/Errors.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"

namespace {

using android::CONNECTION_LIMIT;
using android::FAILED_TRANSACTION;
using android::NAME_NOT_FOUND;
using android::OK;
using android::PERMISSION_DENIED;
using android::sp;
using android::status_t;
using android::TIMED_OUT;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::ProcessState;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using hwrt_test::PipeSignal;
using hwrt_test::waitUntil;
using peer_test::RawPeer;
namespace transport = android::hardware::transport;
namespace wire = peer_test::wire;
using Clock = std::chrono::steady_clock;

// kEcho, kIsAlive and kHold return BAD_VALUE when their argument is missing, and a code not listed
// here gets UNKNOWN_TRANSACTION.
enum Code : uint32_t {
    kEcho = 1,        // int32 -> int32 + 1
    kIsAlive = 2,     // binder -> int32 1 when it is alive
    kHold = 3,        // binder -> kept
    kGiveHeld = 4,    // -> the kept binder
    kSleep = 5,       // int32 ms: returns after that long
};

// The kept binder and its mutex live behind shared pointers captured by the handler, so they
// outlive this call. Two services made here do not share a slot, and a second kHold replaces the
// binder kept by the first.
sp<IBinder> makeService() {
    auto held = std::make_shared<sp<IBinder>>();
    auto mutex = std::make_shared<std::mutex>();  // guards *held
    return new FnBinder([held, mutex](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                                      IBinder::TransactCallback) -> status_t {
        // Declared ahead of the switch because kIsAlive has no braces of its own: C++ forbids
        // jumping to a later case past an initialised local.
        sp<IBinder> b;
        switch (code) {
            case kEcho: {
                int32_t v = 0;
                if (data.readInt32(&v) != OK) return android::BAD_VALUE;
                return reply->writeInt32(v + 1);
            }
            case kIsAlive:
                if (data.readStrongBinder(&b) != OK || b == nullptr) return android::BAD_VALUE;
                // Reports the reference as this process sees it. The third-party test relies on 0
                // coming back for an object whose owner never answered the acquire.
                return reply->writeInt32(b->isBinderAlive() ? 1 : 0);
            case kHold: {
                if (data.readStrongBinder(&b) != OK || b == nullptr) return android::BAD_VALUE;
                // Calls can run on several serving threads at once, and assigning an sp while
                // another thread copies it is a data race.
                std::lock_guard<std::mutex> lock(*mutex);
                *held = b;
                return OK;
            }
            case kGiveHeld: {
                std::lock_guard<std::mutex> lock(*mutex);
                // Before any kHold the slot is null, and that null is what gets written.
                return reply->writeStrongBinder(*held);
            }
            case kSleep: {
                int32_t ms = 0;
                data.readInt32(&ms);
                // Sleeps on the thread that serves the call, so that serving slot stays taken for
                // the whole time. The queueing test uses this with 4000 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return OK;
            }
            default:
                return android::UNKNOWN_TRANSACTION;
        }
    });
}

// A child serving makeService() at path; maxThreads 0: the default pool.
Child startServer(const std::string& path, size_t maxThreads = 0) {
    // Written to after serveContextObject() has succeeded, so the caller gets the child back with
    // its path ready for lookups. If serving fails the child returns 1, its write end closes, and
    // wait() yields something other than 'x'.
    PipeSignal ready;
    Child child = Child::start([&]() -> int {
        ready.keepWriteEnd();
        // Set before anything is served, so the pool has its size when the first call comes in.
        if (maxThreads) ProcessState::self()->setThreadPoolConfiguration(maxThreads, false);
        if (transport::serveContextObject(path, makeService()) != OK) return 1;
        ready.notify();
        android::hardware::joinRpcThreadpool();
        return 0;
    });
    ready.keepReadEnd();
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a Child.
    EXPECT_EQ('x', ready.wait()) << "the server child did not come up";
    return child;
}

// One round trip checked by value: 1 goes out and 2 must come back. A transport error is passed on
// unchanged, and a successful call with another number, say 3, becomes BAD_VALUE.
status_t echo(const sp<IBinder>& service) {
    Parcel data, reply;
    data.writeInt32(1);
    int32_t v = 0;
    status_t err = service->transact(kEcho, data, &reply);
    if (err == OK) err = reply.readInt32(&v);
    return err == OK && v == 2 ? OK : (err == OK ? android::BAD_VALUE : err);
}

// A client process that looks path up and calls it once; true when it got
// its answer within the timeout.
bool answersWithin(const std::string& path, std::chrono::milliseconds timeout) {
    // A new process has to connect from scratch, so the answer covers the lookup as well as the
    // call. A hang in either one shows up as a wait that does not return 0, not as a hung test.
    Child c = Child::start([&]() -> int {
        sp<IBinder> service = transport::getContextObject(path);
        return service && echo(service) == OK ? 0 : 1;
    });
    return c.wait(timeout) == 0;
}

// A listening socket of this test at path that never answers: it accepts
// nothing (acceptAndHold false), or accepts and keeps every connection.
class SilentListener {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once. Even when nothing accepts, the kernel completes connects into the backlog, and the
    // client is left waiting for bytes that never come.
    SilentListener(const std::string& path, bool acceptAndHold) : mPath(path) {
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // At most size - 1 bytes are copied into a zeroed struct, so the path stays
        // NUL-terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(mFd, 16);
        if (acceptAndHold) {
            // Polls in steps of 20 ms where a blocking accept would do, so that the thread notices
            // mStop and the destructor's join ends soon after it is set.
            mThread = std::thread([this] {
                while (!mStop.load()) {
                    pollfd p{mFd, POLLIN, 0};
                    if (::poll(&p, 1, 20) <= 0) continue;
                    const int c = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
                    std::lock_guard<std::mutex> lock(mMutex);
                    // Keeping the descriptor open is the point: closing it would give the client
                    // an end of file, which is an answer of a kind.
                    if (c >= 0) mHeld.push_back(c);
                }
            });
        }
    }
    ~SilentListener() {
        // The order matters: the flag ends the loop, the join ends the thread's use of mHeld and
        // mFd, and after that both can be closed without the lock.
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
        for (int c : mHeld) ::close(c);
        ::close(mFd);
        ::unlink(mPath.c_str());
    }

private:
    std::string mPath;
    int mFd = -1;
    std::atomic<bool> mStop{false};
    // Stays empty when acceptAndHold is false, hence the joinable() test before the join.
    std::thread mThread;
    std::mutex mMutex;  // guards mHeld
    std::vector<int> mHeld;
};

// SetUp asks for the test socket folder before a test body makes its first path or child.
class HostilePeers : public ::testing::Test {
protected:
    void SetUp() override { hwrt_test::socketDirForTests(); }
};

// ---- peers that never answer -------------------------------------------------

TEST_F(HostilePeers, AContextSocketThatNeverAnswersFailsTheLookupInBoundedTime) {
    struct Case {
        const char* what;
        bool acceptAndHold;
    } cases[] = {{"listens, never accepts", false}, {"accepts, never answers", true}};
    for (const Case& c : cases) {
        const std::string path = hwrt_test::uniqueSocketPath("silent");
        SilentListener silent(path, c.acceptAndHold);
        // The lookup runs in a child so that one that never returns fails the wait below. The
        // child's own bound of 8 s is shorter than the 20 s wait, so a lookup that takes 9 s is
        // reported as code 3 and not as a timeout.
        Child lookup = Child::start([&]() -> int {
            const auto start = Clock::now();
            status_t err = OK;
            sp<IBinder> got = transport::getContextObject(path, &err);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (got != nullptr) return 1;
            if (err != TIMED_OUT) return 2;
            return took < std::chrono::seconds(8) ? 0 : 3;
        });
        EXPECT_EQ(0, lookup.wait(std::chrono::seconds(20))) << c.what << ": the lookup (1 object, 2 status, 3 time)";
    }
}

TEST_F(HostilePeers, ThirdPartyReferencesToAStoppedProcessDoNotStopTheService) {
    const std::string servicePath = hwrt_test::uniqueSocketPath("svc");
    const std::string ownerPath = hwrt_test::uniqueSocketPath("owner");
    Child service = startServer(servicePath);
    Child owner = startServer(ownerPath);

    // Eight callers each hand the service an object of the owner, which is
    // stopped: it never accepts nor answers the service's acquire.
    constexpr int kCallers = 8;
    PipeSignal ready;
    // Nothing is written to this pipe. The callers wait for its end of file, which reaches all
    // eight together, while a single byte would wake one reader.
    PipeSignal go;
    std::vector<Child> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(Child::start([&]() -> int {
            ready.keepWriteEnd();
            // Each caller has to drop the write end it inherited; one copy left open anywhere
            // would keep the pipe from reading as closed.
            go.keepReadEnd();
            // Both lookups come before the ready byte, and so before the owner is stopped, as a
            // stopped process could not answer one.
            sp<IBinder> ownerObject = transport::getContextObject(ownerPath);
            sp<IBinder> svc = transport::getContextObject(servicePath);
            if (!ownerObject || !svc) return 10;
            ready.notify('r');
            if (go.wait(std::chrono::seconds(30)) != 0) return 11;  // closed: go
            Parcel data, reply;
            data.writeStrongBinder(ownerObject);
            if (svc->transact(kIsAlive, data, &reply) != OK) return 12;
            // Starts at -1 so that a reply without a number ends as code 13 and is not taken for a
            // dead binder.
            int32_t alive = -1;
            reply.readInt32(&alive);
            return alive == 0 ? 0 : 13;  // the service got a dead binder
        }));
    }
    ready.keepReadEnd();
    go.keepWriteEnd();
    // Counts one 'r' from each caller. The bytes carry no identity, so the number in the message
    // is how many had arrived, not which caller is late.
    for (int i = 0; i < kCallers; ++i) ASSERT_EQ('r', ready.wait()) << "caller " << i << " ready";
    // Stopped and not killed: its sockets stay open, so the service gets no sign of death and must
    // give up on the acquire by itself.
    ASSERT_TRUE(hwrt_test::stopProcess(owner.pid())) << "the owner did not stop";
    go.keepReadEnd();  // closes the write end: every caller calls now

    // Gives the eight calls time to reach the service, so that the next client is served while
    // they wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    EXPECT_TRUE(answersWithin(servicePath, std::chrono::seconds(5))) << "another client while the eight wait";
    for (int i = 0; i < kCallers; ++i)
        EXPECT_EQ(0, callers[static_cast<size_t>(i)].wait(std::chrono::seconds(20)))
            << "caller " << i << " (12: call failed, 13: object not dead)";
    // Counted from after the 100 ms pause and printed for information; the limits checked are
    // those of the waits.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("[ third party ] %d calls naming a stopped process: all answered after %lld ms\n", kCallers,
                static_cast<long long>(took.count()));
    std::fflush(stdout);
    // A stopped process acts on no signal but SIGKILL until it is continued.
    owner.kill(SIGCONT);
}

TEST_F(HostilePeers, PeersDrippingFramesDoNotHoldTheLoopers) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    // One serving slot: two loopers in all, which dripping peers would
    // hold if a looper waited for the rest of a frame.
    Child service = startServer(path, 1);
    // Four times the number of loopers, so waiting on half-sent frames would tie up both of them.
    constexpr int kDrippers = 8;
    std::vector<std::unique_ptr<RawPeer>> drippers;
    for (int i = 0; i < kDrippers; ++i) {
        drippers.push_back(std::make_unique<RawPeer>(path));
        ASSERT_TRUE(drippers.back()->ok());
        ASSERT_TRUE(drippers.back()->hello());
        wire::FrameHeader h = RawPeer::header(wire::kTransaction);
        // One byte each 5 ms is about 200 a second. In the 30 s given to the client that makes
        // some 6000 of the 100000 bytes, so no frame completes while it measures.
        h.payloadSize = 100000;  // never completed
        ASSERT_TRUE(drippers.back()->bytes(&h, sizeof(h)));
    }
    // A client measures its fastest round trip of 30 while the peers drip.
    Child client = Child::start([&]() -> int {
        sp<IBinder> svc = transport::getContextObject(path);
        if (!svc) return 1;
        // The fastest trip is judged, not the average: a loaded machine makes some trips slow, but
        // held loopers would make each of them slow.
        auto fastest = std::chrono::microseconds::max();
        for (int i = 0; i < 30; ++i) {
            const auto start = Clock::now();
            if (echo(svc) != OK) return 2;
            fastest = std::min(fastest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
            // Thirty pauses of 3 ms spread the calls over at least 90 ms, which spans many of the
            // 5 ms drip rounds.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        std::printf("[ drip ] %d dripping peers: fastest of 30 round trips %lld us\n", kDrippers,
                    static_cast<long long>(fastest.count()));
        // A looper that waits on a dripping peer holds it for up to 20 ms;
        // with both held, no round trip would be faster than that.
        return fastest < std::chrono::milliseconds(10) ? 0 : 3;
    });
    std::atomic<bool> stop{false};
    // Started after the client was forked, so the child is not copied from a process in which this
    // thread is running.
    std::thread drip([&] {
        while (!stop.load()) {
            for (auto& d : drippers) d->bytes("x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int code = client.wait(std::chrono::seconds(30));
    // The thread uses stop and drippers by reference, and destroying a thread that was not joined
    // terminates the process. So the exit code is kept first, the thread is ended next, and the
    // check comes last.
    stop.store(true);
    drip.join();
    EXPECT_EQ(0, code) << "the client (2: a call failed, 3: slowed down by the dripping peers)";
}

TEST_F(HostilePeers, FramesDeclaredHugeCostOnlyTheBytesThatArriveWithinTheBudget) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child service = startServer(path);
    // Shows the service is up and lets it do its first-call work before the baseline is read, so
    // that work is not counted as growth.
    ASSERT_TRUE(answersWithin(path, std::chrono::seconds(10)));
    const long before = peer_test::residentKiB(service.pid());

    // Sixteen connections each declare a 64 MiB frame and send all of it
    // but the last byte (1 GiB in all, if the service took it).
    constexpr size_t kPeers = 16;
    constexpr size_t kDeclared = wire::kMaxPayload;
    // One block of 1 MiB is sent over and over, so this process does not need 64 MiB for each
    // peer.
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    std::vector<std::unique_ptr<RawPeer>> peers;
    // Printed and not checked: the test judges memory and service to others, not how many peers
    // were dropped.
    size_t cutOff = 0;
    for (size_t i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<RawPeer>(path));
        RawPeer& p = *peers.back();
        ASSERT_TRUE(p.ok());
        // Turns a send that the service no longer reads into a failure after 10 s, where it would
        // otherwise block without end.
        timeval tv{10, 0};
        ::setsockopt(p.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        p.hello();
        wire::FrameHeader h = RawPeer::header(wire::kTransaction);
        h.payloadSize = static_cast<uint32_t>(kDeclared);
        bool sent = p.bytes(&h, sizeof(h));
        // Leaving out the last byte keeps the frame incomplete, so it cannot be dispatched and
        // released. For 64 MiB that is 63 full chunks and one of 1048575 bytes. A failed send ends
        // the loop early.
        for (size_t left = kDeclared - 1; sent && left > 0;) {
            const size_t n = std::min(left, chunk.size());
            sent = p.bytes(chunk.data(), n);
            left -= n;
        }
        if (!sent) ++cutOff;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = peer_test::residentKiB(service.pid());
    std::printf("[ memory ] %zu frames of 64 MiB less a byte: service %ld KiB before, %ld KiB after; %zu cut off\n",
                kPeers, before, after, cutOff);
    std::fflush(stdout);
    // The values are in KiB, so the bound is 400 MiB, well below the 1024 MiB that sixteen
    // retained frames would take.
    EXPECT_LT(after - before, 400L * 1024) << "resident memory grew past the frame budget";
    // The peers are still in scope here, so those not cut off remain connected while the new
    // client is served.
    EXPECT_TRUE(answersWithin(path, std::chrono::seconds(10))) << "another client meanwhile";
}

TEST_F(HostilePeers, APeerThatDoesNotReadIsCutOffWithinTheSendTimeout) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child service = startServer(path);
    RawPeer deaf(path);
    ASSERT_TRUE(deaf.ok());
    // With this limit a send fails after a second without progress, which is how the loop below
    // learns that the service has stopped reading.
    timeval tv{1, 0};
    ::setsockopt(deaf.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const int small = 4096;
    ::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(deaf.hello());
    // Requests whose answers it never reads, until the service stops reading
    // them too (its answers fill both socket buffers).
    std::vector<uint8_t> asks;
    // Packs 256 header-only requests with ids 1 to 256 into one buffer. The loop below sends that
    // same buffer repeatedly, so the ids recur.
    for (uint64_t id = 1; id <= 256; ++id) {
        wire::FrameHeader h = RawPeer::header(wire::kGetContext);
        h.id = id;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
        asks.insert(asks.end(), b, b + sizeof(h));
    }
    const auto start = Clock::now();
    // The work is in the condition: it ends at the first failed send, or at the first check after
    // 10 s.
    while (Clock::now() - start < std::chrono::seconds(10) && deaf.bytes(asks.data(), asks.size())) {
    }
    EXPECT_TRUE(answersWithin(path, std::chrono::seconds(5))) << "another client while the service's send is stuck";
    // Still reading nothing, it sees the service shut the connection down.
    pollfd p{deaf.fd(), POLLRDHUP, 0};
    // Polling for a hang-up learns of the cut-off without reading. A read would drain the answers
    // and let the service's stuck send go on.
    const int rc = ::poll(&p, 1, 15000);
    // Counted from the first batch, so it includes filling the buffers and the other client's call
    // above.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_TRUE(rc == 1 && (p.revents & (POLLRDHUP | POLLHUP))) << "the peer that does not read is cut off";
    std::printf("[ deaf ] a peer that reads nothing is cut off after %lld ms\n", static_cast<long long>(took.count()));
    std::fflush(stdout);
}

TEST_F(HostilePeers, FramesQueuedForABusyServiceCountAgainstTheBudget) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child service = startServer(path, 1);
    ASSERT_TRUE(answersWithin(path, std::chrono::seconds(10)));
    const long before = peer_test::residentKiB(service.pid());
    // The one serving slot is busy for a while...
    Child sleeper = Child::start([&]() -> int {
        sp<IBinder> svc = transport::getContextObject(path);
        if (!svc) return 1;
        Parcel data, reply;
        // Long enough to outlast the 300 ms pause below and keep the slot taken while the flood is
        // being sent.
        data.writeInt32(4000);
        return svc->transact(kSleep, data, &reply) == OK ? 0 : 2;
    });
    // Without this pause the flood could reach the service before the sleeping call has taken the
    // slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // ...while a peer sends whole 8 MiB calls, 512 MiB in all, which queue.
    RawPeer flood(path);
    ASSERT_TRUE(flood.ok());
    timeval tv{10, 0};
    ::setsockopt(flood.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ASSERT_TRUE(flood.hello());
    // The frames must name a node the service really has, so that they are complete calls that
    // wait for a free slot.
    const uint64_t node = flood.contextNode();
    ASSERT_NE(0u, node);
    std::vector<uint8_t> payload(8u << 20, 0x5a);
    int sent = 0;
    // Counts frames sent in full: if the header or payload of the third one fails, sent stays at
    // 2. Reaching 64 means the whole 512 MiB was taken, which the check below counts as not being
    // cut off.
    for (; sent < 64; ++sent) {
        wire::FrameHeader h = RawPeer::header(wire::kTransaction);
        h.node = node;
        // One-way calls need no reply, so the peer can send the next without waiting for the one
        // before.
        h.txnFlags = IBinder::FLAG_ONEWAY;
        h.payloadSize = static_cast<uint32_t>(payload.size());
        if (!flood.bytes(&h, sizeof(h)) || !flood.bytes(payload.data(), payload.size())) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = peer_test::residentKiB(service.pid());
    std::printf("[ memory ] %d queued frames of 8 MiB sent: service %ld KiB before, %ld KiB after\n", sent, before,
                after);
    std::fflush(stdout);
    EXPECT_LT(after - before, 400L * 1024) << "resident memory grew past the frame budget";
    EXPECT_LT(sent, 64) << "the flooding peer was not cut off";
    // Cutting off the flooding connection must not disturb a call that another connection already
    // has running.
    EXPECT_EQ(0, sleeper.wait(std::chrono::seconds(20))) << "the call in progress";
}

// ---- limits and identities ---------------------------------------------------

TEST_F(HostilePeers, TheConnectionLimitReachesTheCallerAsItsOwnStatus) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child service = startServer(path);
    std::vector<std::unique_ptr<RawPeer>> peers;
    // The limit counts connections, not finished greetings: these peers send no hello of their
    // own, and the lookup after the 128th is the one to be refused.
    for (size_t i = 0; i < 128; ++i) {
        peers.push_back(std::make_unique<RawPeer>(path));
        ASSERT_TRUE(peers.back()->ok());
        wire::FrameHeader h;
        std::vector<uint8_t> rest;
        // A connect succeeds as soon as the kernel queues it. Reading the service's hello proves
        // the service itself has taken this connection before the next one is made.
        ASSERT_TRUE(peers.back()->nextFrame(&h, &rest) && h.type == wire::kHello) << "connection " << i;
    }
    Child refused = Child::start([&]() -> int {
        status_t err = OK;
        sp<IBinder> got = transport::getContextObject(path, &err);
        if (got != nullptr) return 1;
        return err == CONNECTION_LIMIT ? 0 : 2;
    });
    EXPECT_EQ(0, refused.wait(std::chrono::seconds(20))) << "the refused lookup (1 got an object, 2 other status)";
    peers.clear();
    // Retried because the service notices the closed connections in its own time; each attempt is
    // a new client process.
    EXPECT_TRUE(waitUntil([&] { return answersWithin(path, std::chrono::seconds(10)); }))
        << "room again once the connections closed";
}

TEST_F(HostilePeers, ASocketNameClaimedInAHelloIsNotRelayedUnlessItIsThePeersOwn) {
    const std::string servicePath = hwrt_test::uniqueSocketPath("svc");
    const std::string victimPath = hwrt_test::uniqueSocketPath("victim");
    Child service = startServer(servicePath);
    Child victim = startServer(victimPath);
    // The victim's own socket: p<pid>-<hex> in the folder.
    std::string victimName;
    ASSERT_TRUE(waitUntil([&] {
        // The trailing dash makes the pid match whole: "p123-" does not fit a socket of process
        // 1234.
        const std::string prefix = "p" + std::to_string(victim.pid()) + "-";
        if (DIR* d = ::opendir(hwrt_test::socketDirForTests().c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) victimName = e->d_name;
            ::closedir(d);
        }
        return !victimName.empty();
    })) << "the victim's own socket";

    // A raw peer claims the victim's name and hands the service an object.
    RawPeer liar(servicePath);
    ASSERT_TRUE(liar.ok());
    ASSERT_TRUE(liar.hello(victimName));
    const uint64_t node = liar.contextNode();
    ASSERT_NE(0u, node);
    Parcel image;
    // This parcel supplies payload bytes laid out as for a real object. The object entry that goes
    // with them is written by hand below, because the peer speaks the wire format directly.
    image.writeStrongBinder(new FnBinder([](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) {
        return OK;
    }));
    Parcel::WireImage wi;
    ASSERT_EQ(OK, image.wireImage(&wi));
    std::vector<uint8_t> payload;
    for (const iovec& v : wi.iov)
        payload.insert(payload.end(), static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
    wire::WireObject object{};
    // Says that the object lives with the sender, so the service has to link it to this
    // connection, the one that gave the victim's name.
    object.kind = wire::kSenderNode;
    object.node = 1;
    object.key = 0x1234;
    wire::FrameHeader h = RawPeer::header(wire::kTransaction);
    h.code = kHold;
    h.node = node;
    // The reply loop below finds its answer by this id.
    h.id = 2;
    h.objectCount = 1;
    h.objectsSize = sizeof(object);
    h.payloadSize = static_cast<uint32_t>(payload.size());
    // A frame is the header, then the object entries, then the payload. The counts and sizes set
    // above must agree with these three parts.
    std::vector<uint8_t> bytes(sizeof(h) + sizeof(object));
    std::memcpy(bytes.data(), &h, sizeof(h));
    std::memcpy(bytes.data() + sizeof(h), &object, sizeof(object));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    ASSERT_TRUE(liar.bytes(bytes.data(), bytes.size()));
    wire::FrameHeader r;
    std::vector<uint8_t> rest;
    // Frames of other types or ids are skipped. If the connection ends first, nextFrame() fails
    // and answered stays false.
    bool answered = false;
    while (!answered && liar.nextFrame(&r, &rest)) answered = r.type == wire::kReply && r.id == 2;
    ASSERT_TRUE(answered && static_cast<status_t>(r.code) == OK) << "the service kept the liar's object";

    // Another client asks for it: the service cannot say where it lives.
    Child client = Child::start([&]() -> int {
        sp<IBinder> svc = transport::getContextObject(servicePath);
        if (!svc) return 1;
        Parcel data, reply;
        // The whole call is expected to fail, so the client gets an error and not a binder that
        // leads to the victim's socket.
        const status_t err = svc->transact(kGiveHeld, data, &reply);
        return err == FAILED_TRANSACTION ? 0 : 2;
    });
    EXPECT_EQ(0, client.wait(std::chrono::seconds(20))) << "the handover (2: the claimed name was relayed)";
}

// A child in a socket folder of its own (HWRT_SOCKET_DIR), with its standard
// error in a file; body's result is its exit code.
int inOwnFolder(mode_t mode, const std::function<int(const std::string& dir, const std::string& errFile)>& body,
                uid_t owner = static_cast<uid_t>(-1)) {
    // A separate process keeps the changed environment and the redirected standard error away from
    // the other tests. Codes 90 and 91 mark failed setup, apart from the smaller codes the bodies
    // return.
    Child c = Child::start([&]() -> int {
        std::string tmpl = "/tmp/hwrt-own-XXXXXX";
        // Replaces the X's in the string's own buffer and creates the folder with mode 0700; the
        // mode wanted is set afterwards by chmod, which the umask does not affect.
        if (!::mkdtemp(&tmpl[0])) return 90;
        const std::string dir = tmpl;
        ::chmod(dir.c_str(), mode);
        // An owner of -1 means to leave it as it is. The same value as the group tells chown not
        // to change the group.
        if (owner != static_cast<uid_t>(-1) && ::chown(dir.c_str(), owner, static_cast<gid_t>(-1)) != 0) return 91;
        ::setenv("HWRT_SOCKET_DIR", dir.c_str(), 1);
        // Placed beside the folder and not in it, as in /tmp/hwrt-own-Ab12Cd.stderr, so that it is
        // not among the entries the runtime finds there.
        const std::string errFile = dir + ".stderr";
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        const int code = body(dir, errFile);
        std::string cleanup = "rm -rf '" + dir + "' '" + errFile + "'";
        (void)!std::system(cleanup.c_str());
        return code;
    });
    return c.wait(std::chrono::seconds(30));
}

// Gives an empty string when the file cannot be opened, so a search for the expected message then
// fails as if nothing had been printed.
std::string fileText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

TEST_F(HostilePeers, ASocketFolderOthersCanEnterIsRefusedWithTheFix) {
    struct Case {
        mode_t mode;
        uid_t owner;
        status_t expected;
        const char* advice;  // in the message
    };
    // Each refused mode opens the folder in a different way: 0777 to everyone, 0750 to the group,
    // 0701 by bare search permission for others.
    std::vector<Case> cases = {
        {0700, static_cast<uid_t>(-1), OK, nullptr},
        {0777, static_cast<uid_t>(-1), PERMISSION_DENIED, "chmod 700 "},
        {0750, static_cast<uid_t>(-1), PERMISSION_DENIED, "chmod 700 "},
        {0701, static_cast<uid_t>(-1), PERMISSION_DENIED, "chmod 700 "},
    };
    // Giving a folder away needs root. The mode is right here and the owner wrong, so the advice
    // must name the owner instead of chmod.
    if (::geteuid() == 0) cases.push_back({0700, 12345, PERMISSION_DENIED, "belongs to uid 12345"});
    for (const Case& c : cases) {
        const int code = inOwnFolder(c.mode, [&](const std::string& dir, const std::string& errFile) -> int {
            const status_t err = transport::serveContextObject(dir + "/svc", makeService());
            if (err != c.expected) return 1;
            if (c.advice) {
                const std::string text = fileText(errFile);
                // The message must name the folder as well as the remedy, so that the user knows
                // where to apply it.
                if (text.find(dir) == std::string::npos || text.find(c.advice) == std::string::npos) return 2;
            }
            return 0;
        }, c.owner);
        EXPECT_EQ(0, code) << "folder mode 0" << std::oct << c.mode << std::dec << " owner " << c.owner
                           << " (1: status, 2: message without the folder or the fix)";
    }
}

TEST_F(HostilePeers, AServiceManagerSocketServedByAnotherUserIsNotTrusted) {
    // Needs a second user: only root can become one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor as another user";
    const int code = inOwnFolder(0700, [](const std::string& dir, const std::string& errFile) -> int {
        // An impostor listening at the daemon's name as uid 12345 (the
        // kernel's credentials of a listener are taken at listen()).
        PipeSignal listening;
        // Asked for inside the child, after HWRT_SOCKET_DIR was set, so that it follows the new
        // folder.
        const std::string path = transport::serviceManagerSocketPath();
        Child impostor = Child::start([&]() -> int {
            listening.keepWriteEnd();
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
            // Binding comes first because uid 12345 may not create files in root's 0700 folder.
            // Listening comes after the change of user, so that the kernel records 12345 and not
            // root.
            if (::setresuid(12345, 12345, 12345) != 0 || ::listen(fd, 8) != 0) return 2;
            listening.notify();
            // Keeps the socket listening without accepting, so the client has nothing but the
            // listener's credentials to judge by.
            for (;;) ::pause();
        });
        listening.keepReadEnd();
        // If bind, setresuid or listen fails, the impostor exits, the pipe closes and this ends as
        // setup code 10.
        if (listening.wait() != 'x') return 10;
        status_t err = OK;
        if (transport::getContextObject(path, &err) != nullptr) return 11;
        if (err != PERMISSION_DENIED) return 12;
        if (fileText(errFile).find("uid 12345") == std::string::npos) return 13;
        (void)dir;
        return 0;
    });
    EXPECT_EQ(0, code) << "10 setup, 11 trusted the impostor, 12 other status, 13 no warning naming its uid";
}

TEST_F(HostilePeers, SocketFilesOfKilledProcessesAreRemovedAndNothingElse) {
    const int code = inOwnFolder(0700, [](const std::string& dir, const std::string&) -> int {
        // Processes that made their own socket and were killed with -9.
        auto makeSocketAndWait = [&dir](bool cleanExit) {
            PipeSignal made;
            Child c = Child::start([&]() -> int {
                made.keepWriteEnd();
                transport::getContextObject(dir + "/nobody");  // makes the own socket
                made.notify();
                if (cleanExit) std::exit(0);  // the runtime's exit handler runs
                for (;;) ::pause();
            });
            made.keepReadEnd();
            made.wait();
            return c;
        };
        auto ownSocketOf = [&dir](pid_t pid) {
            const std::string prefix = "p" + std::to_string(pid) + "-";
            std::string found;
            if (DIR* d = ::opendir(dir.c_str())) {
                while (dirent* e = ::readdir(d))
                    if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) found = e->d_name;
                ::closedir(d);
            }
            return found;
        };
        auto exists = [&dir](const std::string& name) {
            struct stat st;
            return ::lstat((dir + "/" + name).c_str(), &st) == 0;
        };
        std::vector<std::string> stale;
        for (int i = 0; i < 3; ++i) {
            Child c = makeSocketAndWait(false);
            stale.push_back(ownSocketOf(c.pid()));
            c.kill(9);
            c.wait();
        }
        // Each also left its control socket, c<pid>-<hex>.
        auto controlOf = [](const std::string& own) { return "c" + own.substr(1); };
        for (const std::string& s : stale)
            if (s.empty() || !exists(s) || !exists(controlOf(s))) return 10;
        // One whose own socket is gone already (removed while the process
        // was ending): its control socket is left alone in the folder.
        if (::unlink((dir + "/" + stale[1]).c_str()) != 0) return 10;
        Child clean = makeSocketAndWait(true);
        const pid_t cleanPid = clean.pid();
        if (clean.wait() != 0) return 11;
        if (!ownSocketOf(cleanPid).empty()) return 12;  // a clean exit removes its own socket

        Child alive = makeSocketAndWait(false);
        const std::string live = ownSocketOf(alive.pid());
        // Things that are no stale socket, even when named like one.
        const std::string regular = "p999999-abc";
        const std::string link = stale[2] + "0";
        ::close(::open((dir + "/" + regular).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (::symlink((dir + "/" + stale[2]).c_str(), (dir + "/" + link).c_str()) != 0) return 13;

        // One who finds a socket nobody answers on removes it...
        status_t err = OK;
        if (transport::getContextObject(dir + "/" + stale[0], &err) != nullptr || err != NAME_NOT_FOUND) return 14;
        if (exists(stale[0]) || exists(controlOf(stale[0]))) return 15;
        // ...and the service manager's start sweeps the rest.
        if (transport::serveContextObject(transport::serviceManagerSocketPath(), makeService()) != OK) return 16;
        if (exists(stale[2]) || exists(controlOf(stale[1])) || exists(controlOf(stale[2]))) return 17;
        if (!exists(live) || !exists(controlOf(live)) || !exists(regular) || !exists(link)) return 18;

        // A process that sees a peer die removes the peer's socket at once.
        PipeSignal connected;
        Child client = Child::start([&]() -> int {
            connected.keepWriteEnd();
            if (transport::getContextObject(transport::serviceManagerSocketPath()) == nullptr) return 1;
            connected.notify();
            for (;;) ::pause();
        });
        connected.keepReadEnd();
        if (connected.wait() != 'x') return 19;
        const std::string clientSocket = ownSocketOf(client.pid());
        if (clientSocket.empty()) return 19;
        client.kill(9);
        client.wait();
        if (!waitUntil([&] { return !exists(clientSocket); }, std::chrono::seconds(5))) return 20;
        return 0;
    });
    EXPECT_EQ(0, code) << "10 setup, 12 clean exit left its socket, 15 refused socket kept, 17 sweep kept a "
                          "stale one, 18 sweep removed what is no stale socket, 20 a dead peer's socket kept";
}

}  // namespace
