// Processes killed with SIGKILL in the middle of calls, again and again:
// the service while callers wait in it, the client while the service works
// on its call (small and large replies). The survivor's callers fail with
// DEAD_OBJECT, nobody hangs, and the survivor holds no more descriptors or
// mappings after the cycles than after the first one, and goes on serving.
//
// Counts: HWRT_KILL_CYCLES cycles (default 16).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RawPeer.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"
#include "transport/channel/SharedChannel.h"

namespace {

using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using hwrt_test::PipeSignal;
using hwrt_test::TestThread;
using hwrt_test::waitUntil;
using android::hardware::transport::internal::channelEnabled;
namespace transport = android::hardware::transport;
using namespace std::chrono_literals;

enum Code : uint32_t {
    kEcho = 1,   // int32 -> int32 + 1
    kStall = 2,  // int32 reply size -> counts itself in, waits until released (or 20 s), then replies that many bytes
    kLast = 3,   // int32 -> int32 + 1, sent; then the process ends at once
    // int32 (and a descriptor, so that the call takes the socket) -> counts
    // itself in, waits until released (or 20 s), replies int32 + 1; the
    // handler whose reply is the board's `expected`-th sent ends the process.
    kHeldThenEnd = 4,
};

// Shared between this process and its children (an anonymous shared
// mapping made before the fork).
struct Board {
    std::atomic<int> inside{0};        // kStall handlers entered
    std::atomic<bool> release{false};  // kStall handlers may reply
    std::atomic<int> left{0};          // kStall handlers that replied
    std::atomic<int> expected{0};      // kHeldThenEnd: the replies to send before the process ends
    std::atomic<bool> gone{false};     // kHeldThenEnd: the service has ended
    // ServiceKilled: the cycle whose server the client process is to call
    // (at servicePath), and the last cycle it has finished.
    std::atomic<int> cycle{-1};
    std::atomic<int> finished{-1};
    char servicePath[108] = {};
};

Board* makeBoard() {
    void* p = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Board;
}

sp<IBinder> makeService(Board* board) {
    return new FnBinder([board](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                                IBinder::TransactCallback cb) -> status_t {
        int32_t v = 0;
        if (data.readInt32(&v) != OK) return android::BAD_VALUE;
        if (code == kEcho) return reply->writeInt32(v + 1);
        if (code == kLast) {
            reply->writeInt32(v + 1);
            cb(*reply);
            ::_exit(0);
        }
        if ((code != kStall && code != kHeldThenEnd) || v < 0) return android::UNKNOWN_TRANSACTION;
        board->inside.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!board->release.load() && std::chrono::steady_clock::now() < until) usleep(1000);
        if (code == kHeldThenEnd) {
            reply->writeInt32(v + 1);
            cb(*reply);  // in the socket when it returns
            if (board->left.fetch_add(1) + 1 == board->expected.load()) ::_exit(0);
            return OK;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(v), 0x5a);
        size_t handle;
        reply->writeInt32(v);
        reply->writeBuffer(bytes.data(), bytes.size(), &handle);
        cb(*reply);
        board->left.fetch_add(1);
        return OK;
    });
}

Child startServer(const std::string& path, Board* board) {
    return Child::serveAt(path, [&] { return makeService(board); });
}

status_t call(const sp<IBinder>& service, uint32_t code, int32_t v) {
    Parcel data, reply;
    data.writeInt32(v);
    return service->transact(code, data, &reply);
}

// What a process holds that a leak would make grow.
struct Holdings {
    int fds = 0;
    int mappings = 0;
};

// Descriptors, and mappings of channels (their memfd's name; other
// mappings come and go with threads and, under a sanitizer, its allocator).
Holdings holdingsOf(pid_t pid) {
    Holdings h;
    h.fds = peer_test::openFdsOf(pid);
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("hwrt-channel") != std::string::npos) ++h.mappings;
    }
    return h;
}

// Holdings of pid once they have not changed for a while.
Holdings settledHoldingsOf(pid_t pid) {
    Holdings last = holdingsOf(pid);
    for (int stable = 0, i = 0; stable < 10 && i < 500; ++i) {
        usleep(10000);
        const Holdings now = holdingsOf(pid);
        stable = now.fds == last.fds && now.mappings == last.mappings ? stable + 1 : 0;
        last = now;
    }
    return last;
}

// Descriptors being set up or torn down at the moment of reading.
constexpr int kSlack = 3;

class KilledMidCall : public ::testing::Test {
protected:
    void SetUp() override {
        hwrt_test::socketDirForTests();
        mBoard = makeBoard();
        ASSERT_NE(nullptr, mBoard);
    }
    void TearDown() override {
        if (mBoard) ::munmap(mBoard, sizeof(Board));
    }
    Board* mBoard = nullptr;
};

// Callers on several threads wait in a service that is killed: each gets
// DEAD_OBJECT; the client process ends up holding what it held after the
// first cycle. (Every process is forked by this one, which never uses the
// runtime: a fork while runtime threads allocate can leave a sanitizer's
// allocator locked in the child.)
TEST_F(KilledMidCall, ServiceKilledWhileCallersWaitFailsEachWithDeadObject) {
    const int cycles = peer_test::countFromEnv("HWRT_KILL_CYCLES", 16);
    constexpr int kCallers = 3;
    Board* board = mBoard;
    // Exit codes: 1 no lookup, 2 a caller's status was not DEAD_OBJECT,
    // 3 a call after the death was not, 4 descriptors kept, 5 channel
    // mappings kept, 6 gave up waiting for the next cycle.
    Child client = Child::start([board, cycles]() -> int {
        Holdings first;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (!waitUntil([&] { return board->cycle.load() == cycle; }, 30s)) return 6;
            sp<IBinder> service = transport::getContextObject(board->servicePath);
            if (!service) return 1;
            std::vector<status_t> results(kCallers, OK);
            std::vector<TestThread> callers;
            for (int i = 0; i < kCallers; ++i) {
                // Small and large replies: inline and from the pool.
                callers.emplace_back([&, i] { results[i] = call(service, kStall, i == 0 ? 4 : 1 << 20); });
            }
            hwrt_test::joinAllFor(callers, "callers of the killed service", 30s);
            for (status_t r : results) {
                if (r != DEAD_OBJECT) return 2;
            }
            if (call(service, kEcho, 1) != DEAD_OBJECT) return 3;
            service.clear();
            if (cycle == 0) first = settledHoldingsOf(::getpid());
            board->finished = cycle;
        }
        const Holdings last = settledHoldingsOf(::getpid());
        std::printf("[ kill ] %d services killed mid-call: client descriptors %d -> %d, channel mappings %d -> %d\n",
                    cycles, first.fds, last.fds, first.mappings, last.mappings);
        std::fflush(stdout);
        if (last.fds > first.fds + kSlack) return 4;
        return last.mappings > first.mappings ? 5 : 0;
    });
    for (int cycle = 0; cycle < cycles; ++cycle) {
        board->inside = 0;
        const std::string path = hwrt_test::uniqueSocketPath("doomed");
        ASSERT_LT(path.size(), sizeof(board->servicePath));
        Child server = startServer(path, board);
        std::strncpy(board->servicePath, path.c_str(), sizeof(board->servicePath) - 1);
        board->cycle = cycle;
        ASSERT_TRUE(waitUntil([&] { return board->inside.load() == kCallers; }))
            << "callers in the service, cycle " << cycle;
        server.kill(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, server.wait("the killed server"));
        ASSERT_TRUE(waitUntil([&] { return board->finished.load() == cycle; }, 30s))
            << "the client's callers failing, cycle " << cycle;
    }
    EXPECT_EQ(0, client.wait("the client of the killed services"))
        << "2: a waiting caller did not get DEAD_OBJECT, 4: descriptors kept, 5: channel mappings kept";
}

// Clients killed while the service works on their calls: the service's
// replies go nowhere, and afterwards it holds what it held after the first
// one and answers a new client. (This process never uses the runtime, as
// above.)
TEST_F(KilledMidCall, ClientKilledWhileItsCallRunsLeavesTheServiceNothing) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path, mBoard);
    const int cycles = peer_test::countFromEnv("HWRT_KILL_CYCLES", 16);
    Holdings first;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        mBoard->inside = 0;
        mBoard->left = 0;
        mBoard->release = false;
        constexpr int kThreads = 3;
        Child client = Child::start([&]() -> int {
            sp<IBinder> service = transport::getContextObject(path);
            if (!service) return 1;
            std::vector<TestThread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] { call(service, kStall, i == 0 ? 4 : 1 << 20); });
            }
            pause();
            return 0;
        });
        ASSERT_TRUE(waitUntil([&] { return mBoard->inside.load() == kThreads; })) << "calls in the service, cycle " << cycle;
        if (cycle == 0 && channelEnabled()) {
            EXPECT_EQ(1, holdingsOf(server.pid()).mappings) << "the client's channel, seen in the service's mappings";
        }
        client.kill(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, client.wait("the killed client"));
        mBoard->release = true;  // the replies now go to a process that is gone
        ASSERT_TRUE(waitUntil([&] { return mBoard->left.load() == kThreads; })) << "replies sent, cycle " << cycle;
        if (cycle == 0) first = settledHoldingsOf(server.pid());
    }
    const Holdings last = settledHoldingsOf(server.pid());
    std::printf("[ kill ] %d clients killed mid-call: service descriptors %d -> %d, mappings %d -> %d\n", cycles,
                first.fds, last.fds, first.mappings, last.mappings);
    std::fflush(stdout);
    EXPECT_LE(last.fds, first.fds + kSlack) << "descriptors kept per killed client";
    EXPECT_LE(last.mappings, first.mappings) << "mappings kept per killed client";
    Child fresh = Child::start([&]() -> int {
        sp<IBinder> service = transport::getContextObject(path);
        return service && call(service, kEcho, 1) == OK ? 0 : 1;
    });
    EXPECT_EQ(0, fresh.wait("a new client after the kills", 20s));
}

// A service that answers and ends at once (it crashes, or exits right after
// its last reply): the answer it sent reaches the caller, and the death comes
// after it, as on the socket, where the reply is read before the end of the
// stream. (On the channel the caller used to find the channel closed and
// return DEAD_OBJECT without taking the answer on its lane: about one call
// in 60-120 on two CPUs.)
TEST_F(KilledMidCall, AReplySentJustBeforeTheServiceEndsReachesTheCaller) {
    const int cycles = peer_test::countFromEnv("HWRT_KILL_CYCLES", 16);
    // Exit codes: 1 no lookup; 10 + cycle: the reply of that cycle was lost.
    Board* board = mBoard;
    Child client = Child::start([board, cycles]() -> int {
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (!waitUntil([&] { return board->cycle.load() == cycle; }, 30s)) return 6;
            sp<IBinder> service = transport::getContextObject(board->servicePath);
            if (!service) return 1;
            Parcel data, reply;
            data.writeInt32(cycle);
            int32_t got = -1;
            if (service->transact(kLast, data, &reply) != OK || reply.readInt32(&got) != OK || got != cycle + 1) {
                return 10 + cycle;
            }
            board->finished = cycle;
        }
        return 0;
    });
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::string path = hwrt_test::uniqueSocketPath("last");
        ASSERT_LT(path.size(), sizeof(board->servicePath));
        Child server = startServer(path, board);
        std::strncpy(board->servicePath, path.c_str(), sizeof(board->servicePath) - 1);
        board->cycle = cycle;
        EXPECT_EQ(0, server.wait("the server that ends after its reply"));
        if (!waitUntil([&] { return board->finished.load() == cycle; }, 30s)) break;
    }
    EXPECT_EQ(0, client.wait("the client")) << "10 + n: the reply of cycle n was lost";
}

// Several threads of one client wait on the socket of one connection; the
// service answers them all and ends. The client does not read (it is
// stopped) until the service is gone; then, while its answers wait in the
// socket, another of its threads sends a call, which finds the service gone.
// That call fails with DEAD_OBJECT, and it alone: every answer the service
// sent reaches its caller, and the connection ends once the end of the
// stream is read. (A failed send used to end the whole connection at once,
// failing the waiting calls whose answers were in the socket.) The calls
// carry a descriptor, so that they take the socket even with the channel on.
// (This process never uses the runtime, as above.)
TEST_F(KilledMidCall, ACallThatFindsTheServiceGoneLeavesTheAnswersItSentToTheirCallers) {
    const int cycles = peer_test::countFromEnv("HWRT_KILL_CYCLES", 16);
    constexpr int kCallers = 4;  // the service's binder threads
    Board* board = mBoard;
    board->expected = kCallers;
    // Exit codes: 1 no lookup, 6 gave up waiting for the next cycle,
    // 10 + cycle: an answer of that cycle was lost, 40 + cycle: the call
    // made after the service had gone did not fail with DEAD_OBJECT.
    Child client = Child::start([board, cycles]() -> int {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        auto callWithFd = [fd](const sp<IBinder>& service, uint32_t code, int32_t v, int32_t* got) -> status_t {
            Parcel data, reply;
            data.writeInt32(v);
            data.writeFileDescriptor(fd);
            const status_t st = service->transact(code, data, &reply);
            if (st == OK && reply.readInt32(got) != OK) return android::BAD_VALUE;
            return st;
        };
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (!waitUntil([&] { return board->cycle.load() == cycle; }, 30s)) return 6;
            sp<IBinder> service = transport::getContextObject(board->servicePath);
            if (!service) return 1;
            std::atomic<int> lost{0};
            status_t late = OK;
            std::vector<TestThread> threads;
            for (int i = 0; i < kCallers; ++i) {
                threads.emplace_back([&, i] {
                    int32_t got = -1;
                    if (callWithFd(service, kHeldThenEnd, i, &got) != OK || got != i + 1) ++lost;
                });
            }
            threads.emplace_back([&] {
                while (!board->gone.load()) std::this_thread::yield();
                int32_t got = -1;
                late = callWithFd(service, kEcho, 0, &got);
            });
            hwrt_test::joinAllFor(threads, "the callers", 30s);
            if (lost.load() != 0) return 10 + cycle;
            if (late != DEAD_OBJECT) return 40 + cycle;
            board->finished = cycle;
        }
        return 0;
    });
    for (int cycle = 0; cycle < cycles; ++cycle) {
        board->inside = 0;
        board->left = 0;
        board->release = false;
        board->gone = false;
        const std::string path = hwrt_test::uniqueSocketPath("answers");
        ASSERT_LT(path.size(), sizeof(board->servicePath));
        Child server = startServer(path, board);
        std::strncpy(board->servicePath, path.c_str(), sizeof(board->servicePath) - 1);
        board->cycle = cycle;
        ASSERT_TRUE(waitUntil([&] { return board->inside.load() == kCallers; })) << "calls in the service, cycle " << cycle;
        ::kill(client.pid(), SIGSTOP);
        board->release = true;
        EXPECT_EQ(0, server.wait("the server that ends after its answers"));
        board->gone = true;
        ::kill(client.pid(), SIGCONT);
        if (!waitUntil([&] { return board->finished.load() == cycle; }, 30s)) break;
    }
    EXPECT_EQ(0, client.wait("the client")) << "10 + n: an answer of cycle n was lost; 40 + n: the late call of cycle "
                                               "n did not fail with DEAD_OBJECT";
}

}  // namespace
