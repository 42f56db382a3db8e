// Connections between real processes with the shared-memory channel beside
// the socket: which calls take it, and peers that offer a bad channel or
// scribble a good one. (Every transport test also runs with the channel on
// and off; these check what is particular to it.)
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HostileChannelPeer.h"
#include "hwrt/Deadline.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "RawPeer.h"
#include "runtime/TestSupport.h"
#include "transport/channel/SharedChannel.h"
#include "transport/channel/SpinWait.h"
#include "transport/frames/Wire.h"
#include "transport/Runtime.h"
#include "transport/socket/SocketConnection.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using hwrt_test::PipeSignal;
using namespace android::hardware::transport::internal;
using namespace std::chrono_literals;
using peer_test::hostilePeer;
using peer_test::Offer;
namespace transport = android::hardware::transport;

enum Code : uint32_t {
    kEcho = 1,      // int32 -> int32 + 1
    kCallBack = 2,  // binder, int32 depth -> calls binder(kCallBack, this, depth - 1) while depth > 0; the depth reached
    kSum = 3,       // buffer -> the sum of its bytes (mod 2^32), and the buffer back
    kFd = 4,        // fd -> writes "x" to it
    kFdInReply = 5,       // -> the read end of a pipe holding "y"
    kCallBackWithFd = 6,  // binder -> calls binder(kFd, a pipe's write end), 1 when "x" arrived
    kLargeReply = 7,      // int32 n -> a buffer of n bytes (i * 7 + n)
    kCallBackLarge = 8,   // binder, int32 n -> calls binder(kSum, n bytes (i * 3)); the sum it answered
    kAnswerAndExit = 9,   // int32 -> int32 + 1, then the process exits at once
    kHold = 10,           // int32 ms -> sleeps that long, answers 0
    kGiveUpAnswerAndExit = 11,  // binder, int32 -> calls binder(kFd, a pipe's write end) for 200 ms at most, then
                                // int32 + 1 and the process exits at once
};

// In a server child: where kHold writes a byte as it starts holding (-1:
// nowhere); the write end of a pipe made before the child was forked.
int gHoldingFd = -1;

uint8_t patternByte(size_t i, size_t n) { return static_cast<uint8_t>(i * 7 + n); }

// True when fd becomes readable within timeout and one byte of it is c.
bool readsByte(int fd, char c, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    char got = 0;
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &got, 1) == 1 && got == c;
}

sp<IBinder> makeService() {
    return new FnBinder([](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           IBinder::TransactCallback cb) -> status_t {
        switch (code) {
            case kEcho: {
                int32_t v = 0;
                status_t err = data.readInt32(&v);
                return err != OK ? err : reply->writeInt32(v + 1);
            }
            case kCallBack: {
                sp<IBinder> peer;
                int32_t depth = 0;
                if (data.readStrongBinder(&peer) != OK || data.readInt32(&depth) != OK) return android::BAD_VALUE;
                if (depth <= 0) return reply->writeInt32(0);
                Parcel d, r;
                d.writeStrongBinder(makeService());
                d.writeInt32(depth - 1);
                status_t err = peer->transact(kCallBack, d, &r);
                int32_t reached = 0;
                if (err == OK) err = r.readInt32(&reached);
                return err != OK ? err : reply->writeInt32(reached + 1);
            }
            case kSum: {
                int32_t n = 0;
                size_t handle;
                const void* buffer = nullptr;
                if (data.readInt32(&n) != OK || n < 0 || data.readBuffer(static_cast<size_t>(n), &handle, &buffer) != OK)
                    return android::BAD_VALUE;
                uint32_t sum = 0;
                for (int32_t i = 0; i < n; ++i) sum += static_cast<const uint8_t*>(buffer)[i];
                reply->writeUint32(sum);
                size_t out;
                reply->writeBuffer(buffer, static_cast<size_t>(n), &out);
                cb(*reply);
                return OK;
            }
            case kFd: {
                int fd = -1;
                if (data.readFileDescriptor(&fd) != OK) return android::BAD_VALUE;
                return ::write(fd, "x", 1) == 1 ? OK : android::BAD_VALUE;
            }
            case kFdInReply: {
                int p[2];
                if (::pipe(p) != 0 || ::write(p[1], "y", 1) != 1) return android::NO_MEMORY;
                ::close(p[1]);
                return reply->writeFileDescriptor(p[0], true);
            }
            case kCallBackWithFd: {
                sp<IBinder> peer;
                int p[2];
                if (data.readStrongBinder(&peer) != OK || ::pipe(p) != 0) return android::BAD_VALUE;
                Parcel d, r;
                d.writeFileDescriptor(p[1]);
                status_t err = peer->transact(kFd, d, &r);
                const bool arrived = err == OK && readsByte(p[0], 'x', std::chrono::seconds(10));
                ::close(p[0]);
                ::close(p[1]);
                return err != OK ? err : reply->writeInt32(arrived ? 1 : 0);
            }
            case kLargeReply: {
                int32_t n = 0;
                if (data.readInt32(&n) != OK || n < 0) return android::BAD_VALUE;
                std::vector<uint8_t> bytes(static_cast<size_t>(n));
                for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = patternByte(i, bytes.size());
                size_t handle;
                status_t err = reply->writeBuffer(bytes.data(), bytes.size(), &handle);
                if (err == OK) cb(*reply);  // sent now: the buffer is referred to, not copied
                return err;
            }
            case kCallBackLarge: {
                sp<IBinder> peer;
                int32_t n = 0;
                if (data.readStrongBinder(&peer) != OK || data.readInt32(&n) != OK || n < 0) return android::BAD_VALUE;
                std::vector<uint8_t> bytes(static_cast<size_t>(n));
                for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
                Parcel d, r;
                d.writeInt32(n);
                size_t handle;
                d.writeBuffer(bytes.data(), bytes.size(), &handle);
                status_t err = peer->transact(kSum, d, &r);
                uint32_t sum = 0;
                if (err == OK) err = r.readUint32(&sum);
                return err != OK ? err : reply->writeUint32(sum);
            }
            case kHold: {
                int32_t ms = 0;
                if (data.readInt32(&ms) != OK || ms < 0) return android::BAD_VALUE;
                if (gHoldingFd >= 0 && ::write(gHoldingFd, "h", 1) != 1) return android::BAD_VALUE;
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return reply->writeInt32(0);
            }
            case kGiveUpAnswerAndExit: {
                sp<IBinder> peer;
                int32_t v = 0;
                int p[2];
                if (data.readStrongBinder(&peer) != OK || data.readInt32(&v) != OK || ::pipe(p) != 0)
                    return android::BAD_VALUE;
                {
                    android::hardware::ScopedCallDeadline deadline(200ms);
                    Parcel d, r;
                    d.writeFileDescriptor(p[1]);
                    if (peer->transact(kFd, d, &r) != android::TIMED_OUT) return android::BAD_VALUE;
                }
                reply->writeInt32(v + 1);
                cb(*reply);
                ::_exit(0);
            }
            case kAnswerAndExit: {
                int32_t v = 0;
                if (data.readInt32(&v) != OK) return android::BAD_VALUE;
                reply->writeInt32(v + 1);
                cb(*reply);
                ::_exit(0);
            }
            default:
                return android::UNKNOWN_TRANSACTION;
        }
    });
}

// A server child's life: serves makeService() at path (threads: the pool's
// size; 0 for the default), telling ready when it does.
int serveService(const std::string& path, PipeSignal& ready, size_t threads = 0) {
    ready.keepWriteEnd();
    if (threads != 0) android::hardware::configureRpcThreadpool(threads, true);
    if (transport::serveContextObject(path, makeService()) != OK) return 1;
    ready.notify();
    android::hardware::joinRpcThreadpool();
    return 0;
}

Child startServer(const std::string& path, size_t threads = 0) {
    PipeSignal ready;
    Child child = Child::start([&] { return serveService(path, ready, threads); });
    ready.keepReadEnd();
    EXPECT_EQ('x', ready.wait()) << "the server child did not come up";
    return child;
}

class ChannelConnection : public ::testing::Test {
protected:
    void SetUp() override { hwrt_test::socketDirForTests(); }
};

status_t echo(const sp<IBinder>& service, int32_t v, int32_t* out) {
    Parcel data, reply;
    data.writeInt32(v);
    status_t err = service->transact(kEcho, data, &reply);
    return err != OK ? err : reply.readInt32(out);
}

// A server child and its service, called once; conn: the connection to it,
// its channel set up when the channel is on (null, and a failure, when not).
struct Served {
    Child server;
    sp<IBinder> service;
    sp<SocketConnection> conn;
};

// Connects to the server child serving at path and calls it once.
Served connectServed(Child server, const std::string& path) {
    Served s{std::move(server), transport::getContextObject(path), nullptr};
    int32_t v = 0;
    if (s.service == nullptr || echo(s.service, 1, &v) != OK) {
        ADD_FAILURE() << "the service does not answer";
        return s;
    }
    s.conn = Runtime::get().peer(s.server.pid());
    if (s.conn && channelEnabled() && !hwrt_test::waitUntil([&] { return s.conn->usesChannel(); })) {
        ADD_FAILURE() << "channel not set up";
        s.conn = nullptr;
    }
    return s;
}

Served startServed(size_t threads = 0) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    return connectServed(startServer(path, threads), path);
}

// With the channel on, the connection sets it up and small, large, nested
// and concurrent calls give the right answers; calls with a descriptor take
// the socket in between. With it off (HWRT_CHANNEL=socket) the same calls
// work on the socket alone.
TEST_F(ChannelConnection, CallsOfEveryKindGetTheirAnswers) {
    Served served = startServed();
    ASSERT_NE(nullptr, served.conn);
    Child& server = served.server;
    const sp<IBinder>& service = served.service;
    const sp<SocketConnection>& conn = served.conn;
    EXPECT_EQ(channelEnabled(), conn->usesChannel());
    int32_t v = 0;

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                int32_t out = 0;
                if (echo(service, t * 1000 + i, &out) != OK || out != t * 1000 + i + 1) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());

    // Larger than a mailbox, than the part of the pool that stays resident, and in between.
    for (size_t n : {size_t(100), size_t(8000), size_t(300000), size_t(1) << 20, size_t(9) << 20}) {
        std::vector<uint8_t> bytes(n);
        uint32_t expected = 0;
        for (size_t i = 0; i < n; ++i) expected += bytes[i] = static_cast<uint8_t>(i * 13 + n);
        Parcel data, reply;
        data.writeInt32(static_cast<int32_t>(n));
        size_t handle;
        data.writeBuffer(bytes.data(), n, &handle);
        ASSERT_EQ(OK, service->transact(kSum, data, &reply)) << n;
        uint32_t sum = 0;
        size_t back;
        const void* echoed = nullptr;
        ASSERT_EQ(OK, reply.readUint32(&sum));
        ASSERT_EQ(OK, reply.readBuffer(n, &back, &echoed));
        EXPECT_EQ(expected, sum) << n;
        EXPECT_EQ(0, std::memcmp(echoed, bytes.data(), n)) << n;
    }

    // Calls back and forth inside one call, on threads that started no pool:
    // each runs on the thread that waits.
    Parcel data, reply;
    data.writeStrongBinder(makeService());
    data.writeInt32(5);
    ASSERT_EQ(OK, service->transact(kCallBack, data, &reply));
    int32_t reached = 0;
    ASSERT_EQ(OK, reply.readInt32(&reached));
    EXPECT_EQ(5, reached);

    // A descriptor takes the socket; the next call the channel again.
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    Parcel fdData, fdReply;
    fdData.writeFileDescriptor(p[1]);
    ASSERT_EQ(OK, service->transact(kFd, fdData, &fdReply));
    char c = 0;
    EXPECT_EQ(1, ::read(p[0], &c, 1));
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(OK, echo(service, 7, &v));
    EXPECT_EQ(8, v);
    EXPECT_EQ(channelEnabled(), conn->usesChannel());
    server.kill();
    EXPECT_NE(-1, server.wait(10s)) << "server child";
}

// Frames of a call on a lane that cannot take the channel (a descriptor,
// more than the pool holds) travel on the socket and still reach the thread
// waiting on the lane, in order, from several threads at once: a reply, and
// a nested call the service makes inside the call.
// (The pool holds the largest payload a frame takes: here the pool takes
// payloads up to 1 MiB only, in this process and the service it forks.)
TEST_F(ChannelConnection, FramesOfALaneCallThatTakeTheSocketReachItsWaitingThread) {
    constexpr size_t kLimit = size_t(1) << 20;
    struct PoolLimit {
        PoolLimit() { setChannelPoolLimit(kLimit); }
        ~PoolLimit() { setChannelPoolLimit(kPoolSize); }
    } limit;
    Served served = startServed();
    ASSERT_NE(nullptr, served.conn);
    const sp<IBinder>& service = served.service;

    constexpr int32_t kBeyondPool = int32_t(kLimit + (1 << 20));
    struct Case {
        const char* what;
        Code code;
        int rounds;
        std::function<status_t(const Parcel& reply)> check;
    };
    const Case cases[] = {
        {"a reply with a descriptor", kFdInReply, 30,
         [](const Parcel& r) {
             int fd = -1;
             if (r.readFileDescriptor(&fd) != OK) return android::BAD_VALUE;
             return readsByte(fd, 'y', 10s) ? OK : android::BAD_VALUE;
         }},
        {"a nested call with a descriptor", kCallBackWithFd, 30,
         [](const Parcel& r) {
             int32_t arrived = 0;
             return r.readInt32(&arrived) == OK && arrived == 1 ? OK : android::BAD_VALUE;
         }},
        {"a reply larger than the pool", kLargeReply, 2,
         [](const Parcel& r) {
             size_t handle;
             const void* buffer = nullptr;
             if (r.readBuffer(size_t(kBeyondPool), &handle, &buffer) != OK) return android::BAD_VALUE;
             for (size_t i = 0; i < size_t(kBeyondPool); i += 4093)
                 if (static_cast<const uint8_t*>(buffer)[i] != patternByte(i, size_t(kBeyondPool))) return android::BAD_VALUE;
             return OK;
         }},
        {"a nested call larger than the pool", kCallBackLarge, 2,
         [](const Parcel& r) {
             uint32_t sum = 0, expected = 0;
             for (size_t i = 0; i < size_t(kBeyondPool); ++i) expected += static_cast<uint8_t>(i * 3);
             return r.readUint32(&sum) == OK && sum == expected ? OK : android::BAD_VALUE;
         }},
    };
    for (const Case& c : cases) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < c.rounds; ++i) {
                    Parcel data, reply;
                    if (c.code == kCallBackWithFd || c.code == kCallBackLarge) data.writeStrongBinder(makeService());
                    if (c.code == kLargeReply || c.code == kCallBackLarge) data.writeInt32(kBeyondPool);
                    const status_t st = service->transact(c.code, data, &reply);
                    if (st != OK || c.check(reply) != OK) {
                        ADD_FAILURE() << c.what << ": " << st;
                        ++wrong;
                    }
                    // Between them, calls that take the lane.
                    int32_t out = 0;
                    if (echo(service, i, &out) != OK || out != i + 1) ++wrong;
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(0, wrong.load()) << c.what;
    }
    EXPECT_EQ(channelEnabled(), served.conn->usesChannel());
    served.server.kill();
    EXPECT_NE(-1, served.server.wait(10s)) << "server child";
}

// Fields of /proc/<pid>/status in bytes (RssShmem: the shared memory the
// process has touched, its channels' pools among it; RssAnon: its private
// memory); 0 when it cannot be read.
size_t statusBytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return 0;
}

// kSum with n bytes: the sum the service read and the bytes it sent back
// are checked.
void sumChecked(const sp<IBinder>& service, size_t n) {
    SCOPED_TRACE("payload of " + std::to_string(n) + " bytes");
    std::vector<uint8_t> bytes(n);
    uint32_t expected = 0;
    for (size_t i = 0; i < n; ++i) expected += bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 16));
    Parcel data, reply;
    data.writeInt32(static_cast<int32_t>(n));
    size_t handle;
    data.writeBuffer(bytes.data(), n, &handle);
    ASSERT_EQ(OK, service->transact(kSum, data, &reply));
    uint32_t sum = 0;
    const void* echoed = nullptr;
    ASSERT_EQ(OK, reply.readUint32(&sum));
    ASSERT_EQ(OK, reply.readBuffer(n, &handle, &echoed));
    EXPECT_EQ(expected, sum) << "the service read other bytes than were sent";
    EXPECT_EQ(0, std::memcmp(echoed, bytes.data(), n)) << "the reply brought other bytes back";
}

// Requests and replies around where the pool's resident part ends (where the
// pool ended before it held a frame's largest payload) and as large as a
// frame takes, one after another and from threads at once (several lanes
// share the pool): every byte arrives both ways. On the channel they take
// the pool (its pages are touched on both sides: a payload on the socket
// would touch none).
TEST_F(ChannelConnection, CallsAroundThePoolsLimitsAndAtTheFrameLimitCarryTheirBytesBothWays) {
    Served served = startServed();
    ASSERT_NE(nullptr, served.conn);
    const size_t largest = kMaxPayload - 4096;  // the call's own words beside the buffer, in both directions
    for (size_t n : {kPoolKeptSize - kPoolBlock, kPoolKeptSize - 8, kPoolKeptSize, kPoolKeptSize + 8,
                     kPoolKeptSize + kPoolBlock + 1, size_t(32) << 20, largest}) {
        sumChecked(served.service, n);
    }
    if (channelEnabled()) {
        EXPECT_GT(statusBytes(::getpid(), "RssShmem"), 2 * largest - (8 << 20)) << "the largest did not take the pool";
        EXPECT_GT(statusBytes(served.server.pid(), "RssShmem"), 2 * largest - (8 << 20)) << "in the service";
    }
    std::vector<std::thread> threads;
    for (size_t n : {largest / 2, size_t(20) << 20, kPoolKeptSize + 8})
        threads.emplace_back([&, n] { sumChecked(served.service, n); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(channelEnabled(), served.conn->usesChannel());
    served.server.kill();
    EXPECT_NE(-1, served.server.wait(10s)) << "server child";
}

// After calls of the frame limit each way, both processes hold that much in
// the channel's pools and in the block kept for the next large payload;
// once the connection has been idle a while both give it back, down to the
// pool's resident part.
TEST_F(ChannelConnection, ThePoolsAndTheKeptBlockGiveTheirPagesBackOnceIdle) {
    if (!channelEnabled()) GTEST_SKIP() << "no channel";
    Served served = startServed();
    ASSERT_NE(nullptr, served.conn);
    const pid_t service = served.server.pid();
    const size_t largest = kMaxPayload - 4096;
    sumChecked(served.service, largest);
    const size_t shmemCaller = statusBytes(::getpid(), "RssShmem"), shmemService = statusBytes(service, "RssShmem");
    const size_t anonService = statusBytes(service, "RssAnon");
    EXPECT_GT(shmemCaller, 2 * largest - (8 << 20));
    EXPECT_GT(shmemService, 2 * largest - (8 << 20));
    // Given back within a few housekeeping rounds after the idle time.
    const size_t kept = 2 * kPoolKeptSize + (4 << 20);  // both pools' resident parts, the mailboxes, slack
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return statusBytes(::getpid(), "RssShmem") < kept; }, 15s))
        << statusBytes(::getpid(), "RssShmem") << " bytes of shared memory left here";
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return statusBytes(service, "RssShmem") < kept; }, 15s))
        << statusBytes(service, "RssShmem") << " bytes of shared memory left in the service";
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return statusBytes(service, "RssAnon") + largest / 2 < anonService; }, 15s))
        << "the service keeps its receive block: " << statusBytes(service, "RssAnon") << " bytes against "
        << anonService;
    // And the next one maps it afresh.
    sumChecked(served.service, largest);
    served.server.kill();
    EXPECT_NE(-1, served.server.wait(10s)) << "server child";
}

// A service that answers and exits at once: its answer reaches the caller,
// even when the connection's end is noticed before the caller has taken it
// (the end races the answer; each round is a fresh service).
TEST_F(ChannelConnection, AnAnswerSentJustBeforeTheServiceExitsReachesTheCaller) {
    constexpr int kRounds = 20;
    // Every server child is forked before this process has threads (see
    // Child::startHeld), and released in its round.
    struct Held {
        std::string path = hwrt_test::uniqueSocketPath("svc");
        PipeSignal go, ready;
        Child child;
    } held[kRounds];
    for (Held& h : held) {
        h.child = Child::startHeld(h.go, [&h] { return serveService(h.path, h.ready); });
        h.ready.keepReadEnd();
    }
    for (int round = 0; round < kRounds; ++round) {
        Held& h = held[round];
        h.go.notify();
        ASSERT_EQ('x', h.ready.wait()) << "the server child did not come up, round " << round;
        Served served = connectServed(std::move(h.child), h.path);
        ASSERT_NE(nullptr, served.conn);
        Parcel data, reply;
        data.writeInt32(round);
        ASSERT_EQ(OK, served.service->transact(kAnswerAndExit, data, &reply)) << "round " << round;
        int32_t out = 0;
        EXPECT_EQ(OK, reply.readInt32(&out));
        EXPECT_EQ(round + 1, out);
        EXPECT_EQ(0, served.server.wait(10s)) << "server child, round " << round;
    }
}

// A service calls back (by the socket: the call carries a descriptor), gives
// up on that call after 200 ms while the caller still serves it, answers the
// caller's call and exits at once. The caller serves the call back until the
// connection has ended: its own call's answer, which came before the end
// (on the lane, or by the socket), must be what the call returns, not the
// end of the connection. (On a machine so loaded that the call back comes
// after the end, it is dropped unserved: the answer must stand all the same.)
TEST_F(ChannelConnection, AnAnswerThatCameWhileACallBackWasServedStandsWhenTheConnectionEnds) {
    Served served = startServed();
    ASSERT_NE(nullptr, served.conn);
    const sp<SocketConnection> conn = served.conn;
    std::atomic<bool> calledBack{false}, sawTheEnd{false};
    sp<IBinder> callback = new FnBinder([&](uint32_t code, const Parcel&, Parcel*, uint32_t,
                                            IBinder::TransactCallback) -> status_t {
        if (code != kFd) return android::UNKNOWN_TRANSACTION;
        calledBack = true;
        sawTheEnd = hwrt_test::waitUntil([&] { return conn->isDead(); }, 20s);
        return OK;
    });
    Parcel data, reply;
    data.writeStrongBinder(callback);
    data.writeInt32(41);
    ASSERT_EQ(OK, served.service->transact(kGiveUpAnswerAndExit, data, &reply));
    int32_t out = 0;
    EXPECT_EQ(OK, reply.readInt32(&out));
    EXPECT_EQ(42, out);
    EXPECT_TRUE(!calledBack.load() || sawTheEnd.load()) << "the call back was served until the connection ended";
    EXPECT_EQ(0, served.server.wait(10s)) << "server child";
}

// Keeps this process (and the children it forks meanwhile) on the first two
// CPUs it may use, for the object's lifetime.
class OnTwoCpus {
public:
    OnTwoCpus() {
        ::sched_getaffinity(0, sizeof(mSaved), &mSaved);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c) {
            if (CPU_ISSET(c, &mSaved)) {
                CPU_SET(c, &two);
                ++taken;
            }
        }
        ::sched_setaffinity(0, sizeof(two), &two);
        refreshCpuAffinity();
    }
    ~OnTwoCpus() {
        ::sched_setaffinity(0, sizeof(mSaved), &mSaved);
        refreshCpuAffinity();
    }

private:
    cpu_set_t mSaved;
};

// More threads than the channel has lanes, all calling on one connection
// at once: every call is answered, and each thread gets its turn (the
// callers beyond the lanes wait in line for one instead of taking the
// socket, where a call takes ten times as long). On two CPUs, this process
// and the service: with many, a thread that the kernel leaves alone on a
// CPU makes more calls than the rest whatever the transport does.
TEST_F(ChannelConnection, ThreadsBeyondTheLanesOfOneConnectionTakeTurns) {
    OnTwoCpus pinning;
    Served served = startServed();
    ASSERT_NE(nullptr, served.conn);
    constexpr int kThreads = int(kLanesPerSide) * 2 + 6;
    std::atomic<int> ready{0}, wrong{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<int> calls(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; !stop.load(); ++i) {
                int32_t out = 0;
                if (echo(served.service, i, &out) != OK || out != i + 1) {
                    ++wrong;
                    return;
                }
                ++calls[t];
            }
        });
    }
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return ready.load() == kThreads; }));
    go = true;
    std::this_thread::sleep_for(1s);
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
    // Nobody starves, and the turns are even: all but a few threads within
    // a factor of 2 of the median one. (A thread the kernel runs more than
    // the others may make several times the median on a loaded machine.)
    std::vector<int> sorted = calls;
    std::sort(sorted.begin(), sorted.end());
    const int median = sorted[kThreads / 2];
    const auto near = std::count_if(sorted.begin(), sorted.end(), [&](int n) { return n * 2 >= median && n <= median * 2; });
    std::string spread;
    for (int n : sorted) spread += std::to_string(n) + " ";
    EXPECT_GE(sorted.front() * 3, median) << "calls per thread: " << spread;
    EXPECT_GE(near * 10, kThreads * 9) << "calls per thread: " << spread;
    served.server.kill();
    EXPECT_NE(-1, served.server.wait(10s)) << "server child";
}

// A call still gets through while every lane is held by a call its service
// keeps (a slow or stuck service): it waits in line only briefly, then takes
// the socket, and is answered long before the held calls.
TEST_F(ChannelConnection, ACallGetsThroughWhileEveryLaneIsHeld) {
    if (!channelEnabled()) GTEST_SKIP() << "no lanes without the channel";
    constexpr int kHeld = int(kLanesPerSide);
    int holding[2];
    ASSERT_EQ(0, ::pipe(holding));
    gHoldingFd = holding[1];  // the server child's
    Served served = startServed(kHeld + 4);
    gHoldingFd = -1;
    ::close(holding[1]);
    ASSERT_NE(nullptr, served.conn);
    std::atomic<int> answered{0};
    std::vector<std::thread> holders;
    for (int t = 0; t < kHeld; ++t) {
        holders.emplace_back([&] {
            Parcel data, reply;
            data.writeInt32(4000);
            EXPECT_EQ(OK, served.service->transact(kHold, data, &reply));
            ++answered;
        });
    }
    // Each holder's call took a lane (nobody else calls meanwhile).
    for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(readsByte(holding[0], 'h', 10s)) << "holder " << i << " is held";
    int32_t out = 0;
    EXPECT_EQ(OK, echo(served.service, 41, &out));
    EXPECT_EQ(42, out);
    EXPECT_EQ(0, answered.load()) << "the call waited for a held lane";
    {
        // A call whose deadline comes first, while it waits in line, is
        // given up unsent: the service never holds it.
        android::hardware::ScopedCallDeadline soon(std::chrono::steady_clock::now() + 2ms);
        Parcel data, reply;
        data.writeInt32(0);
        EXPECT_EQ(android::TIMED_OUT, served.service->transact(kHold, data, &reply));
    }
    EXPECT_FALSE(readsByte(holding[0], 'h', 300ms)) << "the call given up in line was sent";
    for (std::thread& t : holders) t.join();
    ::close(holding[0]);
    served.server.kill();
    EXPECT_NE(-1, served.server.wait(10s)) << "server child";
}

// ---- hostile peers ----------------------------------------------------------

// A datagram socket bound at a path: a bystander (a log or notification
// socket, say) that a hostile peer connects its "doorbell" to.
struct Bystander {
    explicit Bystander(const std::string& at) : path(at) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Bystander() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
    std::string path;
    int fd = -1;
};


// Bad offers (not sealed, a doorbell that is not one) and a peer that
// scribbles the channel it set up get cut off, while another client's calls
// go on being answered.
TEST_F(ChannelConnection, HostilePeersAreCutOffAndOthersServed) {
    if (!channelEnabled()) GTEST_SKIP() << "the channel is off";
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    // Set by this process when the hostile peers are done; in shared memory.
    auto* stop = static_cast<std::atomic<bool>*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(stop));
    new (stop) std::atomic<bool>(false);
    // Every child is forked before this process serves (and so has threads).
    PipeSignal goodGo;
    Child good = Child::startHeld(goodGo, [&]() -> int {
        sp<IBinder> service = transport::getContextObject(path);
        if (!service) return 1;
        const auto until = std::chrono::steady_clock::now() + 60s;
        for (int32_t calls = 0; !stop->load() && std::chrono::steady_clock::now() < until; ++calls) {
            int32_t v = 0;
            if (echo(service, calls, &v) != OK || v != calls + 1) return 2;
            if (calls > 2000) std::this_thread::sleep_for(1ms);
        }
        return stop->load() ? 0 : 3;
    });
    const Offer offers[] = {Offer::kUnsealed, Offer::kNotADoorbell, Offer::kScribbled};
    constexpr size_t kBad = sizeof(offers) / sizeof(offers[0]);
    PipeSignal badGo[kBad];
    std::vector<Child> bad;
    for (size_t i = 0; i < kBad; ++i) {
        const Offer offer = offers[i];
        bad.push_back(Child::startHeld(badGo[i], [&path, offer] { return hostilePeer(path, offer); }));
    }
    ASSERT_EQ(OK, transport::serveContextObject(path, makeService()));
    android::hardware::ProcessState::self()->startThreadPool();
    goodGo.notify();
    for (size_t i = 0; i < kBad; ++i) {
        badGo[i].notify();
        EXPECT_EQ(0, bad[i].wait(30s)) << "hostile peer " << static_cast<int>(offers[i]);
    }
    stop->store(true);
    EXPECT_EQ(0, good.wait(10s)) << "the well-behaved client's calls";
    ::munmap(stop, 4096);
}

// A sealed memfd of another size than this build's channel is the offer of
// a peer built with another geometry (the 8 MiB pools of before, say): safe
// to look at, not a channel to map. It is declined with no answer, as when
// the channel is off, and the peer's calls are answered on the socket.
TEST_F(ChannelConnection, AnOfferOfAnotherGeometryIsDeclinedAndCallsTakeTheSocket) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    ASSERT_EQ(OK, transport::serveContextObject(path, makeService()));
    android::hardware::ProcessState::self()->startThreadPool();
    const struct {
        const char* what;
        size_t size;
    } cases[] = {
        {"the geometry of 8 MiB pools", kPoolOffset + 2 * kPoolBlock * 128},
        {"half this build's", kMappingSize / 2},
        {"one page", 4096},
        {"a page more than this build's", kMappingSize + 4096},
    };
    for (const auto& c : cases) {
        peer_test::RawPeer peer(path);
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(peer.hello("other-geometry"));
        const int memfd = ::memfd_create("other", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(memfd, 0);
        ASSERT_EQ(0, ::ftruncate(memfd, static_cast<off_t>(c.size)));
        ASSERT_EQ(0, ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));
        int bell[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM, 0, bell));
        FrameHeader offer = peer_test::RawPeer::header(kChannel);
        offer.fdCount = 2;
        ASSERT_TRUE(peer.frame(offer, {}, {}, {memfd, bell[1]}));
        ::close(memfd);
        ::close(bell[1]);
        bool channelAnswer = false;
        for (uint64_t id = 5; id < 8; ++id) {
            FrameHeader ask = peer_test::RawPeer::header(kGetContext);
            ask.id = id;
            ASSERT_TRUE(peer.frame(ask)) << c.what;
            FrameHeader r;
            std::vector<uint8_t> rest;
            bool answered = false;
            while (!answered && peer.nextFrame(&r, &rest)) {
                channelAnswer |= r.type == kChannel;
                answered = r.type == kReply && r.id == id;
            }
            EXPECT_TRUE(answered) << c.what << ": call " << id << " unanswered (the connection was cut)";
        }
        EXPECT_FALSE(channelAnswer) << c.what << ": the offer was answered";
        EXPECT_FALSE(peer_test::closedNow(peer)) << c.what;
        ::close(bell[0]);
    }
}

// The channel mappings process pid holds.
int channelMappingsOf(pid_t pid) {
    std::FILE* maps = std::fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    if (maps == nullptr) return -1;
    int n = 0;
    char line[512];
    while (std::fgets(line, sizeof(line), maps)) n += std::strstr(line, "/memfd:hwrt-channel") != nullptr;
    std::fclose(maps);
    return n;
}

// Connections to the service manager's socket carry rare, small calls: the
// connecting side offers no channel, and the serving side declines one that
// is offered anyway (an older or hostile client), so that a daemon maps no
// channel per client. Any other socket still gets one.
TEST_F(ChannelConnection, TheServiceManagersSocketCarriesNoChannel) {
    if (!channelEnabled()) GTEST_SKIP() << "the channel is off";
    const std::string managerPath = transport::serviceManagerSocketPath();
    Child manager = startServer(managerPath);
    Served other = startServed();
    ASSERT_NE(nullptr, other.conn);
    const int mappedBefore = channelMappingsOf(::getpid());

    sp<IBinder> service = transport::getContextObject(managerPath);
    ASSERT_NE(nullptr, service);
    int32_t v = 0;
    ASSERT_EQ(OK, echo(service, 1, &v));
    EXPECT_EQ(2, v);
    const sp<SocketConnection> conn = Runtime::get().peer(manager.pid());
    ASSERT_NE(nullptr, conn);
    EXPECT_FALSE(conn->usesChannel());
    EXPECT_TRUE(other.conn->usesChannel());
    EXPECT_EQ(mappedBefore, channelMappingsOf(::getpid())) << "this process mapped a channel for the manager";

    // A client that offers one anyway: the offer gets no answer, its next
    // request does, and the manager has mapped nothing.
    peer_test::RawPeer peer(managerPath);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.hello("offers"));
    int memfd = -1;
    status_t err;
    std::unique_ptr<SharedChannel> ch = SharedChannel::create(&memfd, &err);
    ASSERT_NE(nullptr, ch);
    int bell[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM, 0, bell));
    FrameHeader offer = peer_test::RawPeer::header(kChannel);
    offer.fdCount = 2;
    ASSERT_TRUE(peer.frame(offer, {}, {}, {memfd, bell[1]}));
    ::close(memfd);
    ::close(bell[1]);
    FrameHeader ask = peer_test::RawPeer::header(kGetContext);
    ask.id = 5;
    ASSERT_TRUE(peer.frame(ask));
    FrameHeader r;
    std::vector<uint8_t> rest;
    bool answered = false, channelAnswer = false;
    while (!answered && peer.nextFrame(&r, &rest)) {
        channelAnswer |= r.type == kChannel;
        answered = r.type == kReply && r.id == 5;
    }
    EXPECT_TRUE(answered) << "the manager's socket cut off a client that offered a channel";
    EXPECT_FALSE(channelAnswer) << "the manager's socket took a channel";
    EXPECT_EQ(0, channelMappingsOf(manager.pid()));
    ::close(bell[0]);
}

// A "doorbell" that is a datagram socket connected to somebody else's
// socket would have the service send its rings there, under its own
// credentials: only one end of a socket pair is a doorbell, and an offer
// with anything else is refused like the other bad offers.
TEST_F(ChannelConnection, ADoorbellConnectedToAnotherSocketIsRefused) {
    if (!channelEnabled()) GTEST_SKIP() << "the channel is off";
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Bystander bystander(hwrt_test::uniqueSocketPath("bystander"));
    ASSERT_GE(bystander.fd, 0);
    PipeSignal go;  // forked before this process serves
    Child bad = Child::startHeld(go, [&] { return hostilePeer(path, Offer::kBorrowedDoorbell, bystander.path); });
    ASSERT_EQ(OK, transport::serveContextObject(path, makeService()));
    android::hardware::ProcessState::self()->startThreadPool();
    go.notify();
    EXPECT_EQ(0, bad.wait(30s)) << "the peer whose doorbell is connected to another socket (16: not cut off)";
}

// Calls of a well-behaved client over a time window: calls per second and
// the 99th percentile of their round trips.
struct Pace {
    double perSecond = 0;
    int64_t p99Us = 0;
};

bool measurePace(const sp<IBinder>& service, std::chrono::milliseconds window, Pace* pace) {
    std::vector<int64_t> ns;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    for (int32_t i = 0; now - start < window; ++i) {
        int32_t v = 0;
        if (echo(service, i, &v) != OK || v != i + 1) return false;
        const auto after = std::chrono::steady_clock::now();
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(after - now).count());
        now = after;
    }
    std::sort(ns.begin(), ns.end());
    pace->perSecond = ns.size() / std::chrono::duration<double>(now - start).count();
    pace->p99Us = ns[ns.size() * 99 / 100] / 1000;
    return true;
}

// Peers that wake the service's loopers for nothing (two ring their
// doorbells in a loop, two forge announcements in the channel's memory and
// ring whenever the service's sleeping word asks) are each cut off, as for
// a malformed frame; a well-behaved client keeps its pace meanwhile. Its
// pace is held against a control: a client of a second service that nobody
// attacks, measured in the same second, so that what the machine's load
// does to both is no part of the ratio (two quiet seconds of one client on a
// loaded machine differ by up to 6x). The quiet runs before and after are
// printed for scale.
TEST_F(ChannelConnection, PeersThatWakeTheServiceForNothingAreCutOff) {
    if (!channelEnabled()) GTEST_SKIP() << "the channel is off";
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    const std::string controlPath = hwrt_test::uniqueSocketPath("control");
    constexpr size_t kIdle = 4;
    struct Shared {
        std::atomic<int> waiting;  // clients done with their quiet run, waiting for the peers
        std::atomic<int> phase;    // 2: the peers have been let go
        std::atomic<int64_t> tookUs[kIdle];
        Pace quiet, attacked, quietAfter, control;
    };
    auto* shared = static_cast<Shared*>(::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(shared));
    new (shared) Shared{};
    Child controlServer = startServer(controlPath);  // before this process has threads
    // A client of the service at at: warms up, measures *before, waits for the
    // peers to be let go, measures *during, then *after (when not null).
    auto client = [shared](const std::string& at, Pace* before, Pace* during, Pace* after) {
        return [=]() -> int {
            sp<IBinder> service = transport::getContextObject(at);
            Pace warmUp;
            if (!service || !measurePace(service, 300ms, &warmUp) || !measurePace(service, 1s, before)) return 1;
            shared->waiting.fetch_add(1);
            while (shared->phase.load() != 2) std::this_thread::sleep_for(1ms);
            if (!measurePace(service, 1s, during)) return 2;
            return after == nullptr || measurePace(service, 1s, after) ? 0 : 3;
        };
    };
    PipeSignal goodGo, controlGo;
    Pace controlQuiet;  // written in the child only
    Child good = Child::startHeld(goodGo, client(path, &shared->quiet, &shared->attacked, &shared->quietAfter));
    Child control = Child::startHeld(controlGo, client(controlPath, &controlQuiet, &shared->control, nullptr));
    PipeSignal idleGo[kIdle];
    std::vector<Child> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        const Offer offer = i % 2 == 0 ? Offer::kRingsIdly : Offer::kForgesAnnouncements;
        std::atomic<int64_t>* took = &shared->tookUs[i];
        idle.push_back(Child::startHeld(idleGo[i], [&path, offer, took] { return hostilePeer(path, offer, "", took); }));
    }
    ASSERT_EQ(OK, transport::serveContextObject(path, makeService()));
    android::hardware::ProcessState::self()->startThreadPool();
    goodGo.notify();
    controlGo.notify();
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return shared->waiting.load() == 2; }, 30s)) << "the quiet runs";
    for (PipeSignal& go : idleGo) go.notify();
    shared->phase.store(2);
    for (size_t i = 0; i < kIdle; ++i) {
        EXPECT_EQ(0, idle[i].wait(30s)) << "idle waker " << i << " (20: never cut off)";
        EXPECT_LT(shared->tookUs[i].load(), 5000000) << "idle waker " << i << " cut off late";
    }
    EXPECT_EQ(0, good.wait(30s)) << "the well-behaved client's calls";
    EXPECT_EQ(0, control.wait(30s)) << "the control client's calls";
    const Pace& a = shared->attacked;
    const Pace& c = shared->control;
    std::printf("[ idle wakers ] cut off after %.1f, %.1f, %.1f, %.1f ms; the other client: %.0f calls/s, p99 %lld us; "
                "the control in the same second: %.0f calls/s, p99 %lld us: throughput x%.2f, p99 x%.2f (quiet "
                "before %.0f, after %.0f calls/s)\n",
                shared->tookUs[0].load() / 1000.0, shared->tookUs[1].load() / 1000.0, shared->tookUs[2].load() / 1000.0,
                shared->tookUs[3].load() / 1000.0, a.perSecond, static_cast<long long>(a.p99Us), c.perSecond,
                static_cast<long long>(c.p99Us), c.perSecond / std::max(a.perSecond, 1.0),
                double(std::max<int64_t>(a.p99Us, 1)) / double(std::max<int64_t>(c.p99Us, 1)),
                shared->quiet.perSecond, shared->quietAfter.perSecond);
    std::fflush(stdout);
    // A generous bound: peers that were not cut off cost the other client
    // 20x its pace.
    EXPECT_GT(a.perSecond, c.perSecond / 4) << "the other client's throughput while idle wakers were cut off";
    ::munmap(shared, sizeof(Shared));
}

// Eight peers each announce a call on every lane of their channel whose
// payload is the whole pool (8 MiB), to a service whose frame memory is
// 16 MiB (8 MiB per user): each message is refused before it is copied out,
// so the service's memory does not grow by even one of them.
TEST_F(ChannelConnection, PoolPayloadsAreChargedBeforeTheyAreCopied) {
    if (!channelEnabled()) GTEST_SKIP() << "the channel is off";
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    constexpr size_t kPeers = 8;
    PipeSignal serverGo, ready;
    Child server = Child::startHeld(serverGo, [&]() -> int {
        ::setenv("HWRT_FRAME_MEMORY_MB", "16", 1);
        return serveService(path, ready);
    });
    PipeSignal peerGo[kPeers];
    std::vector<Child> peers;
    for (PipeSignal& go : peerGo)
        peers.push_back(Child::startHeld(go, [&path] { return hostilePeer(path, Offer::kPoolOnEveryLane); }));
    ready.keepReadEnd();
    serverGo.notify();
    ASSERT_EQ('x', ready.wait()) << "the server child did not come up";
    const long before = peer_test::statusKiB(server.pid(), "VmHWM");
    for (PipeSignal& go : peerGo) go.notify();
    for (size_t i = 0; i < kPeers; ++i) EXPECT_EQ(0, peers[i].wait(30s)) << "peer " << i << " (16: not cut off)";
    const long after = peer_test::statusKiB(server.pid(), "VmHWM");
    std::printf("[ memory ] %zu peers x %zu lanes of 8 MiB pool payloads: service peak %ld KiB, %ld before\n", kPeers,
                kLanesPerSide, after, before);
    std::fflush(stdout);
    EXPECT_LT(after - before, 8 * 1024) << "a refused payload was copied out first";
    Served other = connectServed(std::move(server), path);
    int32_t v = 0;
    EXPECT_EQ(OK, other.service ? echo(other.service, 41, &v) : android::DEAD_OBJECT);
    EXPECT_EQ(42, v) << "another client meanwhile";
}

}  // namespace
