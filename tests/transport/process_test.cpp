// The socket transport between real processes (fork): calls, caller
// identity, descriptors, callbacks inside calls, third-party objects, the
// thread pool, references across processes and the death of a peer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hwrt/Deadline.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "RawPeer.h"
#include "runtime/TestSupport.h"
// The framing and limits, for the scripted peer that sends what no runtime would.
#include "transport/Runtime.h"
#include "transport/connection/BpHwBinderImpl.h"
#include "transport/frames/SealedPayload.h"
#include "transport/frames/Wire.h"

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::NAME_NOT_FOUND;
using android::OK;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::IBinder;
using android::hardware::IPCThreadState;
using android::hardware::Parcel;
using android::hardware::ProcessState;
using hwrt_test::Child;
using hwrt_test::DeathCounter;
using hwrt_test::FnBinder;
using hwrt_test::PipeSignal;
using hwrt_test::waitUntil;
namespace transport = android::hardware::transport;

enum Code : uint32_t {
    kEcho = 1,          // int32 -> int32 + 1, caller pid, caller uid
    kCallBack = 2,      // binder, int32 -> calls binder(kEcho, int32) inside the call, its answer
    kBlock = 3,         // never answers; says so on the child's pipe
    kMakeObject = 4,    // -> a new object; the service counts those destroyed
    kDestroyed = 5,     // -> how many objects of kMakeObject are gone
    kFd = 6,            // fd, int32 n -> writes n bytes "x" to it; -> a pipe read end holding "pong"
    kHold = 7,          // binder -> keeps it
    kGiveAndDrop = 8,   // -> the kept binder, dropped right after the reply is sent
    kFdCount = 10,      // -> the service process's open descriptors
    kBig = 11,          // int32 n, buffer of n bytes, fd -> writes the bytes' sum (mod 256) to the fd;
                        // -> the same buffer back
    kBarrier = 9,       // int32 total: waits (10 s at most) for a partner inside unless it is the
                        // total-th caller; -> most callers seen inside at once
    kMark = 12,         // int32 -> counts one mark; -> the marks so far (objects of kMakeObject count too)
    kMarks = 13,        // -> the marks so far
    kMarkVia = 14,      // binder -> echoes through it and counts one mark when that works; -> the echo's status
    kLarge = 15,        // int32 n -> a buffer of n bytes
    kGive = 16,         // -> the kept binder, kept still
};

// The service a server child publishes.
struct ServiceState {
    // Raised by destruction callbacks, which run on whatever thread drops the last reference,
    // while kDestroyed may read it on another. Hence atomic.
    std::atomic<int> destroyed{0};
    std::atomic<int> marks{0};  // handler runs a hostile peer must never cause
    std::mutex mutex;  // guards held, inside, most
    // Used with mutex by kBarrier, which notifies it on each arrival.
    std::condition_variable cv;
    sp<IBinder> held;
    // Callers in kBarrier right now. It goes down again as each one leaves.
    int inside = 0;
    // Callers that have ever entered kBarrier. It is not reduced, so the last of the expected
    // callers can tell that no partner will follow.
    int arrived = 0;
    int most = 0;
    // Set in servers that a test blocks on purpose. When null, kBlock parks its thread without
    // telling anyone.
    PipeSignal* blocked = nullptr;
};

sp<IBinder> makeService(ServiceState* s, std::function<void()> onDestroy = {}) {
    return new FnBinder([s](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                            IBinder::TransactCallback cb) -> status_t {
        switch (code) {
            case kEcho: {
                int32_t v = 0;
                status_t err = data.readInt32(&v);
                if (err != OK) return err;
                reply->writeInt32(v + 1);
                reply->writeInt32(IPCThreadState::self()->getCallingPid());
                return reply->writeUint32(IPCThreadState::self()->getCallingUid());
            }
            case kCallBack: {
                sp<IBinder> target;
                int32_t v = 0;
                if (data.readStrongBinder(&target) != OK || data.readInt32(&v) != OK) return BAD_VALUE;
                Parcel d, r;
                d.writeInt32(v);
                status_t err = target->transact(kEcho, d, &r);
                if (err != OK) return err;
                int32_t got = 0;
                r.readInt32(&got);
                return reply->writeInt32(got);
            }
            case kBlock:
                if (s->blocked) s->blocked->notify('b');
                for (;;) ::pause();
            case kMakeObject:
                return reply->writeStrongBinder(new FnBinder(
                    [s](uint32_t c, const Parcel&, Parcel* r, uint32_t, IBinder::TransactCallback) {
                        if (c == kMark) ++s->marks;
                        return r->writeInt32(42);
                    },
                    [s] { ++s->destroyed; }));
            case kMark: {
                int32_t v = 0;
                status_t err = data.readInt32(&v);
                if (err != OK) return err;
                return reply->writeInt32(++s->marks);
            }
            case kMarks:
                return reply->writeInt32(s->marks.load());
            case kLarge: {
                int32_t n = 0;
                if (data.readInt32(&n) != OK || n < 0) return BAD_VALUE;
                std::vector<uint8_t> bytes(static_cast<size_t>(n), 0x6c);
                size_t handle;
                reply->writeBuffer(bytes.data(), bytes.size(), &handle);
                cb(*reply);  // sent while the bytes live
                return OK;
            }
            case kMarkVia: {
                sp<IBinder> via;
                status_t err = data.readStrongBinder(&via);
                if (err != OK) return err;
                Parcel d, r;
                d.writeInt32(1);
                err = via->transact(kEcho, d, &r);
                if (err == OK) ++s->marks;
                return reply->writeInt32(err);
            }
            case kDestroyed:
                return reply->writeInt32(s->destroyed.load());
            case kFdCount:
                return reply->writeInt32(hwrt_test::countOpenFds());
            case kBig: {
                int32_t n = 0;
                size_t handle;
                const void* buffer = nullptr;
                int fd = -1;
                if (data.readInt32(&n) != OK || n < 0 || data.readBuffer(static_cast<size_t>(n), &handle, &buffer) != OK ||
                    data.readFileDescriptor(&fd) != OK)
                    return BAD_VALUE;
                uint8_t sum = 0;
                for (int32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(buffer)[i]);
                if (::write(fd, &sum, 1) != 1) return BAD_VALUE;
                size_t out;
                reply->writeBuffer(buffer, static_cast<size_t>(n), &out);
                cb(*reply);  // sent while the request's memory still lives
                return OK;
            }
            case kFd: {
                int fd = -1;
                int32_t n = 0;
                if (data.readFileDescriptor(&fd) != OK || data.readInt32(&n) != OK) return BAD_VALUE;
                std::string bytes(static_cast<size_t>(n), 'x');
                if (::write(fd, bytes.data(), bytes.size()) != n) return BAD_VALUE;
                int p[2];
                if (::pipe2(p, O_CLOEXEC) != 0) return BAD_VALUE;
                (void)!::write(p[1], "pong", 4);
                ::close(p[1]);
                return reply->writeFileDescriptor(p[0], true);
            }
            case kHold: {
                sp<IBinder> b;
                status_t err = data.readStrongBinder(&b);
                if (err != OK) return err;
                std::lock_guard<std::mutex> lock(s->mutex);
                s->held = b;
                return OK;
            }
            case kGive: {
                std::lock_guard<std::mutex> lock(s->mutex);
                return reply->writeStrongBinder(s->held);
            }
            case kGiveAndDrop: {
                sp<IBinder> b;
                {
                    std::lock_guard<std::mutex> lock(s->mutex);
                    b = std::move(s->held);
                }
                reply->writeStrongBinder(b);
                cb(*reply);
                reply->reset();  // the sender's own references go at once
                b.clear();
                return OK;
            }
            case kBarrier: {
                int32_t total = 0;
                data.readInt32(&total);
                std::unique_lock<std::mutex> lock(s->mutex);
                ++s->inside;
                ++s->arrived;
                s->most = std::max(s->most, s->inside);
                s->cv.notify_all();
                s->cv.wait_for(lock, std::chrono::seconds(10),
                               [s, total] { return s->inside >= 2 || s->arrived >= total; });
                const int most = s->most;
                --s->inside;
                return reply->writeInt32(most);
            }
            default:
                return android::UNKNOWN_TRANSACTION;
        }
    }, std::move(onDestroy));
}

// A child that serves a service at path until SIGTERM (stop() gives its exit
// status: 0 when it stopped cleanly).
Child startServer(const std::string& path, PipeSignal* blocked = nullptr, size_t maxThreads = 0) {
    // Made before the fork, so that parent and child hold the two ends of the same pipe.
    PipeSignal ready;
    Child child = Child::serve([&]() -> int {
        ready.keepWriteEnd();
        if (blocked) blocked->keepWriteEnd();
        // The pool gets its size before the service is published, so no call is served under
        // another one. A maxThreads of 0 leaves the setting alone.
        if (maxThreads) ProcessState::self()->setThreadPoolConfiguration(maxThreads, false);
        // Left allocated on purpose: the handler points to it and may run until the process ends.
        auto* state = new ServiceState;
        state->blocked = blocked;
        if (transport::serveContextObject(path, makeService(state)) != OK) return 1;
        // Sent after serveContextObject has succeeded. Sent any earlier, a test could look the
        // path up before anything is there.
        ready.notify();
        return 0;
    });
    // A pipe reports its end when no write end is open any more. With the parent's copy closed, a
    // child that dies before notify can end the wait below.
    ready.keepReadEnd();
    EXPECT_EQ('x', ready.wait()) << "the server child did not come up";
    return child;
}

// A child B that serves at ownerPath and hands an object X of its own to the
// relay at relayPath to hold (kHold); its service's kDestroyed counts X's end.
Child startOwnerOfHeldObject(const std::string& ownerPath, const std::string& relayPath) {
    PipeSignal ready;
    Child owner = Child::serve([&]() -> int {
        ready.keepWriteEnd();
        auto* state = new ServiceState;
        if (transport::serveContextObject(ownerPath, makeService(state)) != OK) return 1;
        sp<IBinder> r = transport::getContextObject(relayPath);
        if (!r) return 2;
        {
            Parcel data, reply;
            data.writeStrongBinder(makeService(state, [state] { ++state->destroyed; }));
            if (r->transact(kHold, data, &reply) != OK) return 3;
        }
        ready.notify();
        return 0;
    });
    ready.keepReadEnd();
    EXPECT_EQ('x', ready.wait()) << "the owner child did not hand its object over";
    return owner;
}

// When the call itself fails, the outputs stay untouched. When a later read fails, pid and uid are
// still written, as 0 if they were not reached. Both are the caller's identity as the service saw
// it, not the service's own.
status_t echo(const sp<IBinder>& service, int32_t v, int32_t* out, pid_t* pid = nullptr, uid_t* uid = nullptr) {
    Parcel data, reply;
    data.writeInt32(v);
    status_t err = service->transact(kEcho, data, &reply);
    if (err != OK) return err;
    int32_t p = 0;
    uint32_t u = 0;
    err = reply.readInt32(out);
    if (err == OK) err = reply.readInt32(&p);
    if (err == OK) err = reply.readUint32(&u);
    if (pid) *pid = p;
    if (uid) *uid = u;
    return err;
}

// A failed call gives -1, which suits codes that do not answer with negative numbers. The argument
// is written for every code, and handlers that take none leave it unread.
int32_t askInt(const sp<IBinder>& service, uint32_t code, int32_t arg = 0) {
    Parcel data, reply;
    data.writeInt32(arg);
    int32_t v = -1;
    if (service->transact(code, data, &reply) != OK || reply.readInt32(&v) != OK) return -1;
    return v;
}

class Processes : public ::testing::Test {
protected:
    // Runs before the body of a test, so whatever it sets in this process is in place before the
    // first fork copies it.
    void SetUp() override { hwrt_test::socketDirForTests(); }
};

TEST_F(Processes, CallsCarryValuesDescriptorsAndTheCallersIdentity) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(nullptr, service);
    EXPECT_EQ(server.pid(), transport::hostPid(service));
    EXPECT_EQ(service, transport::getContextObject(path)) << "the same remote object again is the same binder";

    int32_t v = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    ASSERT_EQ(OK, echo(service, 41, &v, &pid, &uid));
    EXPECT_EQ(42, v);
    EXPECT_EQ(::getpid(), pid);
    EXPECT_EQ(::getuid(), uid);

    // Descriptors both ways.
    int p[2];
    ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
    Parcel data, reply;
    data.writeFileDescriptor(p[1]);
    data.writeInt32(3);
    ASSERT_EQ(OK, service->transact(kFd, data, &reply));
    // Eight zeroed bytes, so that the three or four read into them form a terminated string. The
    // service writes before it replies, so the data is already in the pipe when transact returns.
    char buf[8] = {};
    EXPECT_EQ(3, ::read(p[0], buf, sizeof(buf)));
    EXPECT_STREQ("xxx", buf);
    int got = -1;
    ASSERT_EQ(OK, reply.readFileDescriptor(&got));
    std::memset(buf, 0, sizeof(buf));
    EXPECT_EQ(4, ::read(got, buf, sizeof(buf)));
    EXPECT_STREQ("pong", buf);
    ::close(p[0]);
    ::close(p[1]);

    // Another process is told its own identity.
    Child client = Child::start([&]() -> int {
        // The child looks the service up for itself. A binder carried over the fork would be dead
        // in here, as a later test checks.
        sp<IBinder> s = transport::getContextObject(path);
        int32_t r = 0;
        pid_t cp = 0;
        uid_t cu = 0;
        if (!s || echo(s, 1, &r, &cp, &cu) != OK) return 1;
        return (r == 2 && cp == ::getpid() && cu == ::getuid()) ? 0 : 2;
    });
    EXPECT_EQ(0, client.wait("the client asking its identity"));

    // Starts as OK, so the comparison below also proves that the failed lookup filled it in.
    status_t err = OK;
    EXPECT_EQ(nullptr, transport::getContextObject(hwrt_test::uniqueSocketPath("nobody"), &err));
    EXPECT_EQ(NAME_NOT_FOUND, err);
    EXPECT_EQ(0, server.stop("the server"));
}

TEST_F(Processes, DescriptorsAndLargeBuffersStayWithTheirCallsUnderConcurrency) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(nullptr, service);
    // Failures are counted and checked after the join, because an ASSERT in a thread would leave
    // just that thread's function.
    std::atomic<int> bad{0};
    std::vector<hwrt_test::TestThread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                // Small and large (several read-ahead buffers' worth) frames interleaved.
                const size_t n = (i % 3 == 0) ? (1u << 20) + 13 : 1 + static_cast<size_t>(t * 7 + i);
                // Every third round has 1048576 + 13 = 1048589 bytes. The others have 1 + t * 7 +
                // i, from 2 (t 0, i 1) to 51 (t 3, i 29).
                std::vector<uint8_t> bytes(n);
                uint8_t sum = 0;
                for (size_t k = 0; k < n; ++k) {
                    // The pattern is shifted by t + i, so the large buffers that the four threads
                    // send in the same round all differ. One that reached the wrong caller fails
                    // the memcmp.
                    bytes[k] = static_cast<uint8_t>(k * 31 + t + i);
                    sum = static_cast<uint8_t>(sum + bytes[k]);
                }
                int p[2];
                if (::pipe2(p, O_CLOEXEC) != 0) {
                    ++bad;
                    return;
                }
                Parcel data, reply;
                size_t handle;
                data.writeInt32(static_cast<int32_t>(n));
                data.writeBuffer(bytes.data(), n, &handle);
                data.writeFileDescriptor(p[1]);
                const void* back = nullptr;
                uint8_t got = 0;
                // Whichever check fails, the round counts once. The sum is read from this round's
                // own pipe, so a right value shows that the server wrote to the descriptor that
                // came with this very call.
                if (service->transact(kBig, data, &reply) != OK || reply.readBuffer(n, &handle, &back) != OK ||
                    std::memcmp(back, bytes.data(), n) != 0 || ::read(p[0], &got, 1) != 1 || got != sum)
                    ++bad;
                ::close(p[0]);
                ::close(p[1]);
            }
        });
    }
    hwrt_test::joinAllFor(threads, "the callers sending descriptors and buffers", std::chrono::seconds(60));
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, server.stop("the server"));
}

TEST_F(Processes, AServiceCallsBackIntoAClientThatStartedNoThreadPool) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    Child client = Child::start([&]() -> int {
        sp<IBinder> s = transport::getContextObject(path);
        if (!s) return 1;
        // The thread that makes the call and then waits for its answer. The callback compares its
        // own thread with it.
        const std::thread::id me = std::this_thread::get_id();
        bool onCaller = false;
        // The callback refers to onCaller and me on this stack. That works because transact
        // returns after the nested call is over, while both are still in scope.
        sp<IBinder> callback = new FnBinder([&](uint32_t, const Parcel& d, Parcel* r, uint32_t,
                                                IBinder::TransactCallback) {
            onCaller = std::this_thread::get_id() == me;
            int32_t v = 0;
            d.readInt32(&v);
            return r->writeInt32(v * 10);
        });
        Parcel data, reply;
        data.writeStrongBinder(callback);
        data.writeInt32(7);
        if (s->transact(kCallBack, data, &reply) != OK) return 2;
        int32_t v = 0;
        if (reply.readInt32(&v) != OK || v != 70) return 3;
        // Exit status 4 means that the callback gave the right answer, 7 * 10 = 70, but ran on
        // some other thread than the waiting one.
        return onCaller ? 0 : 4;
    });
    EXPECT_EQ(0, client.wait("the client called back"));
    EXPECT_EQ(0, server.stop("the server"));
}

TEST_F(Processes, AThirdPartyObjectHandedOverAndDroppedAtOnceStaysUsable) {
    // B owns an object X that only C holds; C hands it to A (this process)
    // and drops it as soon as its reply is out. X must live on for A.
    const std::string relayPath = hwrt_test::uniqueSocketPath("relay");
    Child relay = startServer(relayPath);
    const std::string ownerPath = hwrt_test::uniqueSocketPath("owner");
    Child owner = startOwnerOfHeldObject(ownerPath, relayPath);

    sp<IBinder> relayService = transport::getContextObject(relayPath);
    ASSERT_NE(nullptr, relayService);
    sp<IBinder> object;
    {
        Parcel data, reply;
        ASSERT_EQ(OK, relayService->transact(kGiveAndDrop, data, &reply));
        ASSERT_EQ(OK, reply.readStrongBinder(&object));
    }
    ASSERT_NE(nullptr, object->remoteBinder());
    EXPECT_EQ(owner.pid(), transport::hostPid(object)) << "A talks to B directly";
    int32_t v = 0;
    pid_t caller = 0;
    ASSERT_EQ(OK, echo(object, 1, &v, &caller));
    EXPECT_EQ(2, v);
    EXPECT_EQ(::getpid(), caller);
    sp<IBinder> ownerService = transport::getContextObject(ownerPath);
    ASSERT_NE(nullptr, ownerService);
    EXPECT_EQ(0, askInt(ownerService, kDestroyed));
    object.clear();
    EXPECT_TRUE(waitUntil([&] { return askInt(ownerService, kDestroyed) == 1; }))
        << "X goes once its last holder lets go";
    EXPECT_EQ(0, relay.stop("the relay"));
    EXPECT_EQ(0, owner.stop("the owner"));
}

TEST_F(Processes, AThirdPartyOwnerTooSlowForTheCallersDeadlineStaysConnectedAndGetsItsReferenceBack) {
    // A (this process) talks to B already. C hands A an object X of B's while
    // B is stopped for longer than A's call deadline: the call ends with
    // TIMED_OUT, but B is slow only, so A's connection to it and A's proxy of
    // B stay. The reference B grants when it answers late goes back: X goes
    // once the last holder lets go.
    const std::string relayPath = hwrt_test::uniqueSocketPath("relay");
    Child relay = startServer(relayPath);
    const std::string ownerPath = hwrt_test::uniqueSocketPath("owner");
    Child owner = startOwnerOfHeldObject(ownerPath, relayPath);

    sp<IBinder> ownerService = transport::getContextObject(ownerPath);
    sp<IBinder> relayService = transport::getContextObject(relayPath);
    ASSERT_NE(nullptr, ownerService);
    ASSERT_NE(nullptr, relayService);
    sp<DeathCounter> deaths = new DeathCounter;
    ASSERT_EQ(OK, ownerService->linkToDeath(deaths));
    int32_t v = 0;
    ASSERT_EQ(OK, echo(ownerService, 1, &v));

    ASSERT_TRUE(hwrt_test::stopProcess(owner.pid())) << "the owner did not stop";
    {
        android::hardware::ScopedCallDeadline deadline(std::chrono::milliseconds(100));
        Parcel data, reply;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(android::TIMED_OUT, relayService->transact(kGive, data, &reply));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the wait outlived the deadline";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(owner.pid(), SIGCONT);

    EXPECT_EQ(OK, echo(ownerService, 2, &v)) << "the proxy of the slow owner died";
    EXPECT_EQ(3, v);
    EXPECT_EQ(0, deaths->count()) << "a death notice for an owner that is alive";
    {
        Parcel data, reply;
        sp<IBinder> object;
        ASSERT_EQ(OK, relayService->transact(kGiveAndDrop, data, &reply));
        ASSERT_EQ(OK, reply.readStrongBinder(&object));
        ASSERT_NE(nullptr, object);
        EXPECT_EQ(owner.pid(), transport::hostPid(object));
        EXPECT_EQ(OK, echo(object, 4, &v));
        EXPECT_EQ(5, v);
    }
    // Neither the relay nor this process holds X now; the late answer's
    // reference must not keep it.
    EXPECT_TRUE(waitUntil([&] { return askInt(ownerService, kDestroyed) == 1; }))
        << "X is still held (destroyed: " << askInt(ownerService, kDestroyed) << ")";
    EXPECT_EQ(0, deaths->count());
    EXPECT_EQ(0, relay.stop("the relay"));
    EXPECT_EQ(0, owner.stop("the owner"));
}

TEST_F(Processes, KillingTheServerEndsBlockedCallsAndNotifiesEachRecipientOnce) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    PipeSignal blocked;
    Child server = startServer(path, &blocked);
    blocked.keepReadEnd();
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(nullptr, service);
    sp<DeathCounter> r1 = new DeathCounter, r2 = new DeathCounter;
    ASSERT_EQ(OK, service->linkToDeath(r1));
    ASSERT_EQ(OK, service->linkToDeath(r2, reinterpret_cast<void*>(7)));

    constexpr int kThreads = 4;
    // Each thread writes its own element, so no lock is needed. The start value OK fails the later
    // check if a thread leaves its element alone.
    std::vector<status_t> results(kThreads, OK);
    std::vector<hwrt_test::TestThread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Parcel data, reply;
            results[i] = service->transact(kBlock, data, &reply);
        });
    }
    // All four calls have to be inside their handlers before the kill. Any earlier, the test might
    // catch a call on its way out and not one that waits for its answer.
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ('b', blocked.wait()) << "call " << i << " never arrived";
    server.kill(9);
    hwrt_test::joinAllFor(threads, "the calls blocked in the killed server");
    // The status of a process ended by a signal is 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(128 + 9, server.wait("the killed server"));
    for (status_t st : results) EXPECT_EQ(DEAD_OBJECT, st);
    EXPECT_TRUE(waitUntil([&] { return r1->count() == 1 && r2->count() == 1; }));
    EXPECT_FALSE(service->isBinderAlive());
    int32_t v;
    EXPECT_EQ(DEAD_OBJECT, echo(service, 1, &v));
    // A link to a binder that is already dead is refused, so the caller learns at once that no
    // notice will come.
    EXPECT_EQ(DEAD_OBJECT, service->linkToDeath(new DeathCounter));
    // Counted once more after a call and a link on the dead binder: neither may bring a second
    // notice.
    EXPECT_EQ(1, r1->count());
    EXPECT_EQ(1, r2->count());
    // The recipient is given a weak reference. This test still holds service, so promoting it must
    // give back the very same binder.
    EXPECT_EQ(service, r1->who().at(0).promote());
}

TEST_F(Processes, APeerThatDiesLeavesNoDescriptorBehind) {
    // In a fresh process, so that nothing of earlier tests is still closing.
    Child probe = Child::start([]() -> int {
        // The server is forked before this process starts runtime threads:
        // under a sanitizer, a fork while one of them allocates can leave
        // the allocator's lock held in the child for good.
        const std::string path = hwrt_test::uniqueSocketPath("svc");
        PipeSignal blocked;
        Child server = startServer(path, &blocked);
        blocked.keepReadEnd();
        transport::getContextObject(hwrt_test::uniqueSocketPath("nobody"));  // this runtime's own fds
        // Taken once the server's pipe and the runtime's own descriptors are open, since the
        // comparison at the end is for equality.
        const int before = hwrt_test::countOpenFds();
        {
            // The scope ends the binder and the parcels before the final count, so what is still
            // open then was left by the runtime and not by this test's own variables.
            sp<IBinder> service = transport::getContextObject(path);
            if (!service) return 1;
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return 2;
            Parcel data, reply;
            data.writeFileDescriptor(p[1]);
            data.writeInt32(1);
            // Descriptors go both ways: the request carries one and the reply brings one, which is
            // never read out here. So the count also covers a descriptor that a parcel received
            // and nobody took.
            if (service->transact(kFd, data, &reply) != OK) return 3;
            ::close(p[0]);
            ::close(p[1]);
            hwrt_test::TestThread caller([&] {
                Parcel d, r;
                service->transact(kBlock, d, &r);
            });
            // The call has to be in its handler when the server dies, so that the count covers a
            // connection with a call still open on it.
            if (blocked.wait() != 'b') return 4;
            server.kill(9);
            caller.joinFor("the call blocked in the killed server");
            if (server.wait("the killed server") != 128 + 9) return 6;
        }
        // The runtime may notice the death a little later than the wait above, hence the polling.
        if (!waitUntil([&] { return hwrt_test::countOpenFds() == before; })) {
            std::fprintf(stderr, "%d descriptors open, %d before\n", hwrt_test::countOpenFds(), before);
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(0, probe.wait("the process counting its descriptors"));
}

TEST_F(Processes, ObjectsHeldByAProcessThatExitsAreReleasedInTheirOwner) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(nullptr, service);
    PipeSignal holding;
    Child holder = Child::start([&]() -> int {
        holding.keepWriteEnd();
        sp<IBinder> s = transport::getContextObject(path);
        // Keeps all three objects alive past the loop. With o alone, each round would drop the
        // object of the one before.
        std::vector<sp<IBinder>> objects;
        for (int i = 0; i < 3; ++i) {
            Parcel data, reply;
            sp<IBinder> o;
            if (!s || s->transact(kMakeObject, data, &reply) != OK || reply.readStrongBinder(&o) != OK) return 1;
            objects.push_back(o);
        }
        holding.notify();
        // The holder never ends by itself. SIGKILL then takes it with the objects in hand and no
        // destructor runs, so the server has to give the references back when the connection goes.
        for (;;) ::pause();
    });
    holding.keepReadEnd();
    ASSERT_EQ('x', holding.wait());
    EXPECT_EQ(0, askInt(service, kDestroyed));
    holder.kill(9);
    EXPECT_EQ(128 + 9, holder.wait("the killed holder"));
    EXPECT_TRUE(waitUntil([&] { return askInt(service, kDestroyed) == 3; }));

    // And a holder that lets go while alive releases them too.
    {
        Parcel data, reply;
        sp<IBinder> o;
        ASSERT_EQ(OK, service->transact(kMakeObject, data, &reply));
        ASSERT_EQ(OK, reply.readStrongBinder(&o));
        int32_t v = 0;
        Parcel d, r;
        // These objects answer any code with 42. The call shows that the object is usable as long
        // as it is held.
        ASSERT_EQ(OK, o->transact(1, d, &r));
        ASSERT_EQ(OK, r.readInt32(&v));
        EXPECT_EQ(42, v);
    }
    // Three from the killed holder and this one make 4. The last references here, in o and in the
    // reply, went with the scope.
    EXPECT_TRUE(waitUntil([&] { return askInt(service, kDestroyed) == 4; }));
    EXPECT_EQ(0, server.stop("the server"));
}

TEST_F(Processes, EightClientsOfFourThreadsEachGetTheirOwnAnswers) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    std::vector<Child> clients;
    for (int c = 0; c < 8; ++c) {
        clients.push_back(Child::start([&, c]() -> int {
            sp<IBinder> s = transport::getContextObject(path);
            if (!s) return 1;
            std::atomic<int> bad{0};
            std::vector<hwrt_test::TestThread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < 200; ++i) {
                        // The number names its sender: client 2, thread 3, round 5 sends 2030005.
                        // As i stays below 200 and t below 4, no two calls share a value, and an
                        // answer given to the wrong caller cannot match v + 1.
                        const int32_t v = c * 1000000 + t * 10000 + i;
                        int32_t out = 0;
                        pid_t pid = 0;
                        if (echo(s, v, &out, &pid) != OK || out != v + 1 || pid != ::getpid()) ++bad;
                    }
                });
            }
            // A shorter limit than the 120 seconds the parent allows the whole client, so threads
            // that hang are noticed in the client first.
            hwrt_test::joinAllFor(threads, "a client's calling threads", std::chrono::seconds(100));
            return bad.load() == 0 ? 0 : 2;
        }));
    }
    for (auto& c : clients) EXPECT_EQ(0, c.wait("a client of four threads", std::chrono::seconds(120)));
    EXPECT_EQ(0, server.stop("the server"));
}

TEST_F(Processes, StartingThePoolAgainStartsNoMoreThreads) {
    Child probe = Child::start([]() -> int {
        // /proc/self/task has one entry per thread, named by number. Skipping names that start
        // with a dot leaves out "." and "..".
        auto threads = [] {
            int n = 0;
            if (DIR* d = ::opendir("/proc/self/task")) {
                while (dirent* e = ::readdir(d))
                    if (e->d_name[0] != '.') ++n;
                ::closedir(d);
            }
            return n;
        };
        ProcessState::self()->setThreadPoolConfiguration(2, false);
        ProcessState::self()->startThreadPool();
        const int first = threads();
        // Neither a second start nor setting the same size again may add a thread, so both run
        // before the second count.
        ProcessState::self()->startThreadPool();
        android::hardware::configureRpcThreadpool(2, false);
        return threads() == first && ProcessState::self()->getMaxThreads() == 2 ? 0 : 1;
    });
    EXPECT_EQ(0, probe.wait("the process starting its pool twice"));
}

TEST_F(Processes, ThePoolServesSeveralCallsAtOnceUpToItsMaximum) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path, nullptr, 2);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(nullptr, service);
    std::vector<int32_t> most(4, -1);
    std::vector<hwrt_test::TestThread> threads;
    // Each thread fills its own element. A failed call gives -1, which the check below reports
    // too.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { most[i] = askInt(service, kBarrier, 4); });
    hwrt_test::joinAllFor(threads, "the callers meeting in the server");
    // Two callers meet in the pool's two threads while the others queue. A 1 would mean that calls
    // ran one after another, a 3 that the pool grew past its maximum.
    for (int32_t m : most) EXPECT_EQ(2, m) << "two at once, never more";
    EXPECT_EQ(0, server.stop("the server"));
}

// ---- hostile peers ----------------------------------------------------------

using peer_test::RawPeer;
namespace wire = peer_test::wire;

// One entry of a frame's object table: the fixed WireObject, then the name without a terminator,
// then zero bytes if objectEntrySize asks for more. The name's length goes into a single byte, so
// 255 characters is the limit. The key stays zero; thirdPartyEntry fills it in.
std::vector<uint8_t> objectEntry(uint8_t kind, uint64_t node, const std::string& name = "", uint32_t pid = 0) {
    wire::WireObject o{};
    o.kind = kind;
    o.nameLength = static_cast<uint8_t>(name.size());
    o.pid = pid;
    o.node = node;
    std::vector<uint8_t> bytes(wire::objectEntrySize(name.size()), 0);
    std::memcpy(bytes.data(), &o, sizeof(o));
    std::memcpy(bytes.data() + sizeof(o), name.data(), name.size());
    return bytes;
}

// A parcel's wire image as one block of bytes.
std::vector<uint8_t> imageOf(const Parcel& p) {
    Parcel::WireImage image;
    std::vector<uint8_t> bytes;
    // A parcel that cannot be turned into an image gives an empty vector.
    if (p.wireImage(&image) != OK) return bytes;
    // The image comes as a list of memory pieces, which are joined here in their order.
    for (const iovec& v : image.iov) {
        const auto* at = static_cast<const uint8_t*>(v.iov_base);
        bytes.insert(bytes.end(), at, at + v.iov_len);
    }
    return bytes;
}

// The one int32 that kMark reads before it counts. The value itself does not matter to the
// handler. kBlock, which reads nothing, is sent the same image.
std::vector<uint8_t> markRequest() {
    Parcel p;
    p.writeInt32(1);
    return imageOf(p);
}

// The request of kMarkVia: one binder (the frame's single object entry).
std::vector<uint8_t> viaRequest() {
    Parcel p;
    // This binder is there to give the image its one object. What the server resolves is the table
    // entry sent along by markVia, so a case can point it at something else without touching the
    // image.
    p.writeStrongBinder(new FnBinder([](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) {
        return OK;
    }));
    return imageOf(p);
}

// What a hostile peer aims at in the server.
struct Targets {
    uint64_t context = 0;   // the server's context object, which any peer may ask for
    uint64_t notGiven = 0;  // an object the server gave this test process only
    // An object of a third process, as a peer that was given it would name it.
    pid_t ownerPid = 0;
    // The file name of the owner's socket, without its directory.
    std::string ownerName;
    uint64_t ownerNode = 0;
    // Goes with ownerNode: an entry with the right node and another key must arrive as a dead
    // object.
    uint64_t ownerKey = 0;
};

constexpr uint64_t kMarkId = 77;  // request id of the call that would reach a handler

// The header of an ordinary call that expects a reply, recognised by kMarkId. Oneway calls are
// made from it by setting the flag and an id of 0.
wire::FrameHeader markHeader(uint64_t node, uint32_t code = kMark) {
    wire::FrameHeader h = RawPeer::header(wire::kTransaction);
    h.node = node;
    h.code = code;
    h.id = kMarkId;
    h.aux = 0x5eed;  // a chain id
    return h;
}

// The node comes from t, while pid, name and key are parameters, so a case can falsify one of them
// and keep the rest true.
std::vector<uint8_t> thirdPartyEntry(const Targets& t, uint32_t pid, const std::string& name, uint64_t key) {
    std::vector<uint8_t> e = objectEntry(wire::kThirdParty, t.ownerNode, name, pid);
    // objectEntry has no parameter for the key, so it is copied in at its offset. memcpy is used
    // because a byte vector promises no alignment for a uint64_t.
    std::memcpy(e.data() + offsetof(wire::WireObject, key), &key, sizeof(key));
    return e;
}

// A well-formed kMarkVia call on the context object carrying entry.
bool markVia(RawPeer& p, const Targets& t, const std::vector<uint8_t>& entry) {
    wire::FrameHeader h = markHeader(t.context, kMarkVia);
    // One entry for the one object in viaRequest's image. The two have to agree for the frame to
    // count as well-formed.
    h.objectCount = 1;
    return p.frame(h, entry, viaRequest());
}

// Asks for the context object without waiting for the answer: frames are
// taken in order, so a call that follows finds the object given.
bool askContext(RawPeer& p) {
    wire::FrameHeader h = RawPeer::header(wire::kGetContext);
    h.id = 1;
    return p.frame(h);
}

// Says hello and asks for the context object.
bool greeted(RawPeer& p) { return p.hello() && askContext(p); }

// Each case sends frames that are well-formed but for one fault (none when
// faulty is false: the same frames then reach a handler, which proves the
// fault is all that keeps them out).
struct HostileCase {
    const char* what;
    // Returns whether all frames could be sent. With the fault, false may just mean that the
    // server closed the connection before the last one.
    std::function<bool(RawPeer&, const Targets&, bool faulty)> script;
    // With the fault: true, the peer is cut off; false, the call is answered
    // and its handler sees a dead binder (DEAD_OBJECT), counting nothing.
    bool cutOff = true;
};

std::vector<HostileCase> hostileCases() {
    return {
        {"a bad magic",
         [](RawPeer& p, const Targets& t, bool faulty) {
             wire::FrameHeader h = markHeader(t.context);
             if (faulty) h.magic = 0x12345678;
             return greeted(p) && p.frame(h, {}, markRequest());
         }},
        {"a frame before the hello",
         [](RawPeer& p, const Targets& t, bool faulty) {
             // With the hello left out, the context request is the first frame the server sees,
             // and the call after it must not get through either.
             if (!faulty && !p.hello()) return false;
             return askContext(p) && p.frame(markHeader(t.context), {}, markRequest());
         }},
        {"a hello of another protocol version",
         [](RawPeer& p, const Targets& t, bool faulty) {
             // Written by hand and not with hello(), so that its code can carry another protocol
             // number.
             wire::FrameHeader h = RawPeer::header(wire::kHello);
             h.code = faulty ? 99 : wire::kProtocolVersion;
             return p.frame(h) && askContext(p) && p.frame(markHeader(t.context), {}, markRequest());
         }},
        {"a second hello",
         [](RawPeer& p, const Targets& t, bool faulty) {
             // The repeated hello comes after the context request. The peer is fully set up by
             // then, so the repetition alone is what gets it cut off.
             if (!greeted(p) || (faulty && !p.hello())) return false;
             return p.frame(markHeader(t.context), {}, markRequest());
         }},
        {"an unknown frame type",
         [](RawPeer& p, const Targets& t, bool faulty) {
             wire::FrameHeader h = markHeader(t.context);
             if (faulty) h.type = 77;
             return greeted(p) && p.frame(h, {}, markRequest());
         }},
        {"a call on a node it was never given",
         [](RawPeer& p, const Targets& t, bool faulty) {
             if (!greeted(p)) return false;
             // Unfaulty: the same call on the node it was given.
             return p.frame(markHeader(faulty ? t.notGiven : t.context), {}, markRequest());
         }},
        {"a call carrying a malformed parcel image",
         [](RawPeer& p, const Targets& t, bool faulty) {
             std::vector<uint8_t> image = markRequest();
             if (faulty) image[24] = 1;  // the image header's reserved word
             return greeted(p) && p.frame(markHeader(t.context), {}, image);
         }},
        {"a reply to nothing it was asked",
         [](RawPeer& p, const Targets& t, bool faulty) {
             if (!greeted(p)) return false;
             if (faulty) {
                 wire::FrameHeader r = RawPeer::header(wire::kReply);
                 // The server has made no call to this peer, so there is no request this id could
                 // answer.
                 r.id = 4242;
                 Parcel empty;
                 empty.writeInt32(0);
                 if (!p.frame(r, {}, imageOf(empty))) return false;
             }
             return p.frame(markHeader(t.context), {}, markRequest());
         }},
        {"more releases than references",
         [](RawPeer& p, const Targets& t, bool faulty) {
             if (!greeted(p)) return false;
             // The context node was sent to this peer twice: it holds two
             // references, and gives back three (or, unfaulty, one).
             if (!askContext(p)) return false;
             wire::FrameHeader r = RawPeer::header(wire::kRelease);
             r.node = t.context;
             r.aux = faulty ? 3 : 1;
             // The unfaulty release leaves 2 - 1 = 1 reference, enough for the call that follows.
             // Giving back 3 of 2 is what must cut the peer off.
             return p.frame(r) && p.frame(markHeader(t.context), {}, markRequest());
         }},
        {"a release of a node it was never given",
         [](RawPeer& p, const Targets& t, bool faulty) {
             if (!greeted(p)) return false;
             if (faulty) {
                 wire::FrameHeader r = RawPeer::header(wire::kRelease);
                 r.node = t.notGiven;
                 r.aux = 1;
                 if (!p.frame(r)) return false;
             }
             return p.frame(markHeader(t.context), {}, markRequest());
         }},
        {"a descriptor that belongs to no frame",
         [](RawPeer& p, const Targets& t, bool faulty) {
             int fds[2];
             if (!greeted(p) || ::pipe2(fds, O_CLOEXEC) != 0) return false;
             // The header declares no descriptor, so the one sent along has no frame to belong to.
             // Sending passes a duplicate, so both local ends can be closed straight after.
             const bool sent = p.frame(markHeader(t.context), {}, markRequest(), faulty ? std::vector<int>{fds[0]} : std::vector<int>{});
             ::close(fds[0]);
             ::close(fds[1]);
             return sent;
         }},
        {"fewer descriptors than the frame declares",
         [](RawPeer& p, const Targets& t, bool faulty) {
             int fds[2];
             if (!greeted(p) || ::pipe2(fds, O_CLOEXEC) != 0) return false;
             Parcel request;
             request.writeInt32(1);
             request.writeFileDescriptor(fds[0]);
             wire::FrameHeader h = markHeader(t.context);
             // The image and the header both speak of one descriptor in either run. Just the
             // descriptor itself is held back in the faulty one.
             h.fdCount = 1;
             const bool sent = p.frame(h, {}, imageOf(request), faulty ? std::vector<int>{} : std::vector<int>{fds[0]});
             ::close(fds[0]);
             ::close(fds[1]);
             return sent;
         }},
        {"a reference to one of the server's objects it was never given",
         [](RawPeer& p, const Targets& t, bool faulty) {
             return greeted(p) && markVia(p, t, objectEntry(wire::kReceiverNode, faulty ? t.notGiven : t.context));
         }},
        {"an object entry whose name runs past the table",
         [](RawPeer& p, const Targets& t, bool faulty) {
             std::vector<uint8_t> entry = thirdPartyEntry(t, static_cast<uint32_t>(t.ownerPid), t.ownerName, t.ownerKey);
             if (faulty) entry[1] = 90;  // name length beyond the entry
             return greeted(p) && markVia(p, t, entry);
         }},
        {"a third-party entry naming a path",
         [](RawPeer& p, const Targets& t, bool faulty) {
             // The true name has no slash, because ownerTargets cuts the path after the last one.
             // The prefix adds one and would lead out of the directory.
             const std::string name = faulty ? "../" + t.ownerName : t.ownerName;
             return greeted(p) && markVia(p, t, thirdPartyEntry(t, static_cast<uint32_t>(t.ownerPid), name, t.ownerKey));
         }},
        {"a third-party entry with pid 0",
         [](RawPeer& p, const Targets& t, bool faulty) {
             const uint32_t pid = faulty ? 0 : static_cast<uint32_t>(t.ownerPid);
             return greeted(p) && markVia(p, t, thirdPartyEntry(t, pid, t.ownerName, t.ownerKey));
         }},
        {"a third-party entry with a pid beyond any process",
         [](RawPeer& p, const Targets& t, bool faulty) {
             // 0x80000000 is 2147483648, one more than the largest pid_t, and would turn negative
             // if it were cast.
             const uint32_t pid = faulty ? 0x80000000u : static_cast<uint32_t>(t.ownerPid);
             return greeted(p) && markVia(p, t, thirdPartyEntry(t, pid, t.ownerName, t.ownerKey));
         }},
        // Faults of a third party that a frame cannot show: the object
        // arrives dead.
        {"a third-party entry naming another process's pid",
         [](RawPeer& p, const Targets& t, bool faulty) {
             // This test process is a peer of the server too: the server
             // asks it, and it has no such node.
             const uint32_t pid = static_cast<uint32_t>(faulty ? ::getpid() : t.ownerPid);
             return greeted(p) && markVia(p, t, thirdPartyEntry(t, pid, t.ownerName, t.ownerKey));
         },
         false},
        {"a third-party entry naming a process and socket that do not exist",
         [](RawPeer& p, const Targets& t, bool faulty) {
             // 0x7ffffff0 is 2147483632: a positive pid_t, so the entry passes as well-formed, but
             // far above the pids Linux hands out. The lookup is what fails, not the frame.
             const uint32_t pid = faulty ? 0x7ffffff0u : static_cast<uint32_t>(t.ownerPid);
             const std::string name = faulty ? t.ownerName + "-gone" : t.ownerName;
             return greeted(p) && markVia(p, t, thirdPartyEntry(t, pid, name, t.ownerKey));
         },
         false},
    };
}

// The status of the reply to request id, parsed from its parcel when it is
// OK and carries an int32 (kMarkVia); false when cut off.
bool answer(RawPeer& p, uint64_t id, status_t* code, int32_t* value) {
    wire::FrameHeader h;
    std::vector<uint8_t> rest;
    // Other frames are read and skipped, such as the server's hello or its reply to the context
    // request, which has an id of its own.
    while (p.nextFrame(&h, &rest)) {
        if (h.type != wire::kReply || h.id != id) continue;
        *code = static_cast<status_t>(h.code);
        *value = 0;
        // Without a parsed int32, value stays 0, so a caller has to look at code first. Replies
        // that carry objects are not parsed.
        if (*code == OK && h.payloadSize > 0 && h.objectCount == 0) {
            std::unique_ptr<uint8_t[]> block(new uint8_t[h.payloadSize]);
            // What follows the header is the object table and then the payload, hence the offset
            // of objectsSize.
            std::memcpy(block.get(), rest.data() + h.objectsSize, h.payloadSize);
            Parcel reply;
            if (reply.setFromWire(std::move(block), h.payloadSize, {}, {}) == OK) reply.readInt32(value);
        }
        return true;
    }
    return false;
}

Targets ownerTargets(const Targets& base, pid_t pid, const std::string& path, const sp<IBinder>& object) {
    // Starts as a copy, so the two nodes of the server under test stay as they are and just the
    // owner's fields change.
    Targets t = base;
    t.ownerPid = pid;
    // Keeps what follows the last slash: "/run/x/owner" gives "owner". Without any slash, rfind
    // returns npos, npos + 1 wraps to 0, and the whole string is kept.
    t.ownerName = path.substr(path.rfind('/') + 1);
    // Node and key are read from this process's proxy, so object has to be a remote one:
    // remoteBinder() gives null for a local binder.
    t.ownerNode = object->remoteBinder()->impl().node;
    t.ownerKey = object->remoteBinder()->impl().key;
    return t;
}

// Sets up three parties for each test: the server under test, a second server that owns a
// third-party object, and this process as an ordinary client of both. mTargets gathers what a raw
// peer could name, and the marks are read over this process's own connection, which the raw peers'
// faults do not touch.
class HostilePeers : public Processes {
protected:
    void SetUp() override {
        Processes::SetUp();
        mPath = hwrt_test::uniqueSocketPath("svc");
        mServer = startServer(mPath);
        mGood = transport::getContextObject(mPath);
        ASSERT_NE(nullptr, mGood);
        // An object of the server's that only this process was given.
        Parcel data, reply;
        ASSERT_EQ(OK, mGood->transact(kMakeObject, data, &reply));
        ASSERT_EQ(OK, reply.readStrongBinder(&mNotGiven));
        ASSERT_NE(nullptr, mNotGiven->remoteBinder());
        mTargets.notGiven = mNotGiven->remoteBinder()->impl().node;
        RawPeer probe(mPath);
        // The number of the context node is learned on a connection of its own, which closes when
        // SetUp returns. The tests use it on other connections, each of which first has to be
        // given the node itself.
        ASSERT_TRUE(probe.ok() && probe.hello() && (mTargets.context = probe.contextNode()) != 0);
        ASSERT_NE(mTargets.context, mTargets.notGiven);
        // A third process's object, as this process names it.
        const std::string ownerPath = hwrt_test::uniqueSocketPath("owner");
        mOwner = startServer(ownerPath);
        mOwnerService = transport::getContextObject(ownerPath);
        ASSERT_NE(nullptr, mOwnerService);
        // Called last, because it copies the context and notGiven nodes set above and adds the
        // owner's part.
        mTargets = ownerTargets(mTargets, mOwner.pid(), ownerPath, mOwnerService);
    }
    void TearDown() override {
        // The binders are let go before their servers are stopped.
        mNotGiven.clear();
        mGood.clear();
        mOwnerService.clear();
        // SetUp may have stopped at a failed ASSERT before this server was started, and TearDown
        // still runs then.
        if (mServer.pid() > 0) {
            EXPECT_EQ(0, mServer.stop("the attacked server"));
        }
        if (mOwner.pid() > 0) {
            EXPECT_EQ(0, mOwner.stop("the third-party owner"));
        }
    }

    int32_t marks() { return askInt(mGood, kMarks); }

    std::string mPath;
    Child mServer;
    Child mOwner;
    sp<IBinder> mGood;
    sp<IBinder> mNotGiven;
    sp<IBinder> mOwnerService;
    Targets mTargets;
};

TEST_F(HostilePeers, OneFaultInAnOtherwiseWellFormedFrameReachesNoHandler) {
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.what);
        const int32_t before = marks();
        {
            // Without the fault the same frames reach the handler.
            RawPeer peer(mPath);
            ASSERT_TRUE(peer.ok());
            ASSERT_TRUE(c.script(peer, mTargets, false)) << "the unfaulty frames could not be sent";
            status_t code = -1;
            int32_t value = -1;
            ASSERT_TRUE(answer(peer, kMarkId, &code, &value)) << "the unfaulty call was not answered";
            EXPECT_EQ(OK, code);
            EXPECT_EQ(before + 1, marks()) << "the unfaulty call did not reach its handler";
        }
        // Read again after the good run, which added one. The faulty run has to leave exactly this
        // number.
        const int32_t reached = marks();
        RawPeer peer(mPath);
        ASSERT_TRUE(peer.ok());
        // Frames after the fault may find the connection closed already.
        const bool sent = c.script(peer, mTargets, true);
        if (c.cutOff) {
            EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(10))) << "the peer was not cut off";
        } else {
            ASSERT_TRUE(sent) << "the frames could not be sent";
            status_t code = -1;
            int32_t value = -1;
            ASSERT_TRUE(answer(peer, kMarkId, &code, &value)) << "the call was not answered";
            // The call itself succeeds, since kMarkVia writes the echo's status as a value. So the
            // dead object shows in value and not in code.
            EXPECT_EQ(OK, code);
            EXPECT_EQ(DEAD_OBJECT, value) << "the handler's object should have arrived dead";
        }
        // Asked on this process's own connection, after the peer is done.
        EXPECT_EQ(reached, marks()) << "a handler ran for the faulty frames";
        // The other side of the cut-off: this process's own connection must still get its answer,
        // 5 + 1 = 6, after each case.
        int32_t v = 0;
        EXPECT_EQ(OK, echo(mGood, 5, &v));
        EXPECT_EQ(6, v);
    }
}

TEST_F(HostilePeers, AnAcquireWithAWrongKeyIsRefusedAndGivesNoReference) {
    // The right key comes first and shows that the frames work. The second round uses a new
    // connection, which must gain nothing from the first one's success.
    for (bool faulty : {false, true}) {
        SCOPED_TRACE(faulty ? "wrong key" : "right key");
        const int32_t before = marks();
        RawPeer peer(mPath);
        // Hello alone, with no context request, so the peer holds no object at all before the
        // acquire.
        ASSERT_TRUE(peer.ok() && peer.hello());
        // The peer claims the owner's object of the server's that it was
        // never given, proving the right with a key.
        wire::FrameHeader h = RawPeer::header(wire::kAcquire);
        h.id = 31;
        h.node = mTargets.notGiven;
        const uint64_t key = mNotGiven->remoteBinder()->impl().key;
        // In an acquire, aux carries the key. One more than the true key is wrong by the least
        // possible amount.
        h.aux = faulty ? key + 1 : key;
        ASSERT_TRUE(peer.frame(h));
        status_t code = -1;
        int32_t unused = 0;
        ASSERT_TRUE(answer(peer, 31, &code, &unused));
        EXPECT_EQ(faulty ? NAME_NOT_FOUND : OK, code);
        // Sent after either outcome. The object counts a kMark like the service does, so the
        // counter tells whether the acquire really gave the peer the right to call.
        ASSERT_TRUE(peer.frame(markHeader(mTargets.notGiven), {}, markRequest()));
        if (faulty) {
            EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(10))) << "a call on the node it failed to acquire";
            EXPECT_EQ(before, marks());
        } else {
            ASSERT_TRUE(answer(peer, kMarkId, &code, &unused));
            EXPECT_EQ(OK, code);
            EXPECT_EQ(before + 1, marks());
        }
    }
}

// A kMarkVia call carrying entry, on a fresh connection: the status the
// handler's echo through the object got (or -1 when unanswered).
int32_t markViaStatus(const std::string& path, const Targets& t, const std::vector<uint8_t>& entry) {
    // Each call gets a new connection, so being cut off or having replies left over cannot affect
    // the next one.
    RawPeer peer(path);
    if (!peer.ok() || !greeted(peer) || !markVia(peer, t, entry)) return -1;
    status_t code = -1;
    int32_t value = -1;
    if (!answer(peer, kMarkId, &code, &value) || code != OK) return -1;
    return value;
}

TEST_F(HostilePeers, AThirdPartyEntryOfAGoneOwnerArrivesDead) {
    const std::string gonePath = hwrt_test::uniqueSocketPath("gone");
    Child gone = startServer(gonePath);
    sp<IBinder> goneService = transport::getContextObject(gonePath);
    ASSERT_NE(nullptr, goneService);
    // Taken while the owner lives. The very same entry is sent before and after the kill, so the
    // owner's death is the one thing that differs.
    const Targets t = ownerTargets(mTargets, gone.pid(), gonePath, goneService);
    const std::vector<uint8_t> entry = thirdPartyEntry(t, static_cast<uint32_t>(t.ownerPid), t.ownerName, t.ownerKey);
    const int32_t before = marks();
    EXPECT_EQ(OK, markViaStatus(mPath, t, entry)) << "while the owner lives";
    EXPECT_EQ(before + 1, marks());
    gone.kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, gone.wait("the owner that is killed"));
    EXPECT_EQ(DEAD_OBJECT, markViaStatus(mPath, t, entry)) << "once the owner is gone";
    // Still one more than at the start: the call that found a dead object added no mark.
    EXPECT_EQ(before + 1, marks());
}

// The key is the right to a third process's object, even for a receiver that
// holds the object already.
TEST_F(HostilePeers, AThirdPartyEntryWithAWrongKeyArrivesDeadEvenWhenTheObjectIsHeld) {
    {
        // The server holds the owner's object, handed over by this process.
        Parcel data, reply;
        data.writeStrongBinder(mOwnerService);
        ASSERT_EQ(OK, mGood->transact(kHold, data, &reply));
    }
    const uint32_t pid = static_cast<uint32_t>(mTargets.ownerPid);
    const int32_t before = marks();
    // The right key goes first and shows that the rest of the entry is good.
    EXPECT_EQ(OK, markViaStatus(mPath, mTargets, thirdPartyEntry(mTargets, pid, mTargets.ownerName, mTargets.ownerKey)))
        << "the right key";
    // The server already holds a proxy for this object. If it handed that one out without looking
    // at the key, the result here would be OK.
    EXPECT_EQ(DEAD_OBJECT,
              markViaStatus(mPath, mTargets, thirdPartyEntry(mTargets, pid, mTargets.ownerName, mTargets.ownerKey + 1)))
        << "a wrong key";
    EXPECT_EQ(DEAD_OBJECT, markViaStatus(mPath, mTargets, thirdPartyEntry(mTargets, pid, mTargets.ownerName, 0)))
        << "a key of zero";
    // Of the three calls, the first alone adds a mark.
    EXPECT_EQ(before + 1, marks());
}

TEST_F(HostilePeers, HeaderFaultsCutThePeerOffAndOthersAreStillServed) {
    const int serverFdsBefore = askInt(mGood, kFdCount);
    // askInt gives -1 for a failed call, and the comparison at the end would mean nothing with
    // such a start value.
    ASSERT_GT(serverFdsBefore, 0);
    const int32_t before = marks();
    struct Case {
        const char* what;
        std::function<bool(RawPeer&)> script;  // false: the script itself failed
    };
    const std::vector<Case> cases = {
        {"a header's worth of bytes that are no header",
         [](RawPeer& p) { return p.bytes(std::vector<uint8_t>(sizeof(wire::FrameHeader), 0x5a)); }},
        {"a payload over the size limit",
         [](RawPeer& p) {
             wire::FrameHeader h = RawPeer::header(wire::kTransaction);
             // One byte over the limit, with no payload behind it: the server has to refuse on the
             // header alone, before it waits for or stores that much.
             h.payloadSize = static_cast<uint32_t>(wire::kMaxPayload + 1);
             return p.hello() && p.frame(h, {}, {}, {}, true);
         }},
        {"more objects than a frame may carry",
         [](RawPeer& p) {
             wire::FrameHeader h = RawPeer::header(wire::kTransaction);
             h.objectCount = static_cast<uint16_t>(Parcel::kMaxObjects + 1);
             // Set to match the count, so that the count is at fault and not a disagreement
             // between the two fields.
             h.objectsSize = h.objectCount * sizeof(wire::WireObject);
             return p.hello() && p.frame(h, {}, {}, {}, true);
         }},
        {"more descriptors than a frame may carry",
         [](RawPeer& p) {
             wire::FrameHeader h = RawPeer::header(wire::kTransaction);
             h.fdCount = static_cast<uint16_t>(Parcel::kMaxFds + 1);
             return p.hello() && p.frame(h, {}, {}, {}, true);
         }},
        {"a control frame with a payload",
         [](RawPeer& p) {
             wire::FrameHeader h = RawPeer::header(wire::kRelease);
             // A release says everything in its header, so eight well-counted zero bytes after it
             // are the fault.
             return p.hello() && p.frame(h, {}, std::vector<uint8_t>(8, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer peer(mPath);
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(c.script(peer));
        EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(10)));
        int32_t v = 0;
        EXPECT_EQ(OK, echo(mGood, 5, &v));
        EXPECT_EQ(6, v);
    }
    EXPECT_EQ(before, marks());
    // A peer that starts a large frame and then stalls holds no thread.
    RawPeer staller(mPath);
    ASSERT_TRUE(staller.ok());
    ASSERT_TRUE(greeted(staller));
    {
        wire::FrameHeader h = markHeader(mTargets.context);
        // 1048576 bytes are announced and 100000 sent. The other 948576 never come, so a thread
        // that waited for them would be lost to everyone else.
        h.payloadSize = 1 << 20;
        ASSERT_TRUE(staller.frame(h, {}, std::vector<uint8_t>(100000, 0), {}, true));
    }
    std::vector<hwrt_test::TestThread> callers;
    std::atomic<int> answered{0};
    // Eight callers at once on this process's connection. A server thread stuck on the half-sent
    // frame would delay or stop some of them.
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            int32_t v = 0;
            if (echo(mGood, 1, &v) == OK && v == 2) ++answered;
        });
    }
    hwrt_test::joinAllFor(callers, "calls served beside a stalled peer");
    EXPECT_EQ(8, answered.load());
    // Every descriptor the hostile peers made the server hold is closed again
    // (the stalled peer's connection is still open).
    EXPECT_TRUE(waitUntil([&] { return askInt(mGood, kFdCount) == serverFdsBefore + 1; }))
        << askInt(mGood, kFdCount) << " open in the server, " << serverFdsBefore << " before";
}

// An object handed back to the process that owns it (in a reply, as the
// owner's own node) keeps its sender's reference until the owner has taken
// it: the reply asks for an acknowledgement, and the sender's release of its
// proxy follows only that. A reply may travel on the channel while the
// release takes the socket; the release used to come right after the reply
// and could reach the owner first, which then no longer knew the node the
// reply named and cut the connection (the call failed with BAD_VALUE). The
// peer here is this test speaking the frames itself: it gives the service
// its object to hold (kHold), then asks for it back (kGiveAndDrop, which
// drops the service's every reference right after the reply is sent).
TEST_F(Processes, AnObjectHandedBackToItsOwnerIsReleasedOnlyOnceTheOwnerTookIt) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    RawPeer peer(path);
    ASSERT_TRUE(peer.ok() && peer.hello());
    const uint64_t context = peer.contextNode();
    ASSERT_NE(0u, context);
    constexpr uint64_t kOurs = 3;  // the node of our object, as we name it
    wire::FrameHeader h = markHeader(context, kHold);
    h.id = 2;
    h.objectCount = 1;
    ASSERT_TRUE(peer.frame(h, objectEntry(wire::kSenderNode, kOurs), viaRequest()));
    // Held before it is asked back: the two calls could be served at once.
    wire::FrameHeader r;
    std::vector<uint8_t> rest;
    bool held = false;
    while (!held && peer.nextFrame(&r, &rest)) held = r.type == wire::kReply && r.id == 2;
    ASSERT_TRUE(held) << "the reply of kHold";
    h = markHeader(context, kGiveAndDrop);
    h.id = 3;
    ASSERT_TRUE(peer.frame(h, {}, markRequest()));

    uint64_t handoff = 0;
    bool handedBack = false;
    while (!handedBack && peer.nextFrame(&r, &rest)) {
        ASSERT_FALSE(r.type == wire::kRelease && r.node == kOurs) << "released before the reply that hands it back";
        if (r.type != wire::kReply || r.id != 3) continue;
        ASSERT_EQ(static_cast<uint32_t>(OK), r.code);
        ASSERT_EQ(1u, r.objectCount);
        wire::WireObject o;
        ASSERT_GE(rest.size(), sizeof(o));
        std::memcpy(&o, rest.data(), sizeof(o));
        EXPECT_EQ(wire::kReceiverNode, o.kind);
        EXPECT_EQ(kOurs, o.node);
        handoff = r.handoff;
        handedBack = true;
    }
    ASSERT_TRUE(handedBack) << "the reply of kGiveAndDrop";
    ASSERT_NE(0u, handoff) << "a reply handing our own object back asks for no acknowledgement: the sender's release "
                              "may overtake it";
    wire::FrameHeader ack = RawPeer::header(wire::kAck);
    ack.id = handoff;
    ASSERT_TRUE(peer.frame(ack));
    bool released = false;
    while (!released && peer.nextFrame(&r, &rest)) released = r.type == wire::kRelease && r.node == kOurs;
    EXPECT_TRUE(released) << "the service's reference, given back once the reply was acknowledged";
    EXPECT_EQ(0, server.stop("the server"));
}

TEST_F(Processes, OneUserHoldsOnlySoManyConnectionsToAProcess) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    sp<IBinder> good = transport::getContextObject(path);  // one connection of this user already
    ASSERT_NE(nullptr, good);
    const size_t limit = wire::kMaxConnectionsPerUid;
    std::vector<std::unique_ptr<RawPeer>> peers;
    size_t greeted = 0;
    // Two more tries than the limit, with one place already taken by good. For a limit of 8 that
    // would be 10 tries, 7 greetings and 3 refusals.
    for (size_t i = 0; i < limit + 2; ++i) {
        // Kept in the vector so that each connection stays open. Closing one would make room and
        // let a later try in.
        peers.push_back(std::make_unique<RawPeer>(path));
        ASSERT_TRUE(peers.back()->ok());
        // An accepted peer is greeted first; a refused one is closed at once.
        wire::FrameHeader h;
        std::vector<uint8_t> rest;
        if (peers.back()->nextFrame(&h, &rest) && h.type == wire::kHello) ++greeted;
    }
    EXPECT_EQ(limit - 1, greeted);
    int32_t v = 0;
    EXPECT_EQ(OK, echo(good, 1, &v)) << "the connection already held keeps working";
    peers.clear();
    EXPECT_TRUE(waitUntil([&] {
        // Each attempt needs a new connection, since a refused one is closed for good.
        RawPeer again(path);
        wire::FrameHeader h;
        std::vector<uint8_t> rest;
        return again.nextFrame(&h, &rest) && h.type == wire::kHello;
    })) << "closed connections make room again";
    EXPECT_EQ(0, server.stop("the server"));
}

// A service unit starts with a soft descriptor limit of 1024 whatever its
// hard one: the transport takes the hard one when it starts.
TEST_F(Processes, TheTransportRaisesTheSoftDescriptorLimitToTheHardOne) {
    Child child = Child::start([]() -> int {
        const rlimit low{256, 2048};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 2;
        android::hardware::ProcessState::self()->startThreadPool();
        rlimit now{};
        if (getrlimit(RLIMIT_NOFILE, &now) != 0) return 3;
        return now.rlim_cur == 2048 && now.rlim_max == 2048 ? 0 : 1;
    });
    EXPECT_EQ(0, child.wait("a process starting its transport with a low soft limit"));
}

// ---- limits and the life of a process --------------------------------------

// A one-way call of code on target: no reply is asked for.
wire::FrameHeader onewayHeader(uint64_t target, uint32_t code = kMark) {
    wire::FrameHeader h = markHeader(target, code);
    h.txnFlags = IBinder::FLAG_ONEWAY;
    h.id = 0;
    return h;
}

// Holds the server's only pool thread with a one-way call that does not end,
// so that the calls after it queue for the pool.
::testing::AssertionResult holdThePool(RawPeer& peer, uint64_t node, PipeSignal& blocked) {
    if (!peer.frame(onewayHeader(node, kBlock), {}, markRequest())) {
        return ::testing::AssertionFailure() << "the blocking call was not sent";
    }
    if (blocked.wait() != 'b') return ::testing::AssertionFailure() << "the blocking call was not served";
    return ::testing::AssertionSuccess();
}

// The peer is still connected: the server's reading thread answers a request
// it serves itself (the pool is held), with OK.
::testing::AssertionResult stillAnswered(RawPeer& peer, uint64_t id) {
    wire::FrameHeader ask = RawPeer::header(wire::kGetContext);
    ask.id = id;
    if (!peer.frame(ask)) return ::testing::AssertionFailure() << "the request was not sent";
    status_t code = -1;
    int32_t unused = 0;
    if (!answer(peer, id, &code, &unused)) return ::testing::AssertionFailure() << "no answer: cut off";
    if (code != OK) return ::testing::AssertionFailure() << "answered " << code;
    return ::testing::AssertionSuccess();
}

// count oneway mark calls on target, frame after frame, as a peer writes them.
std::vector<uint8_t> onewayMarks(uint64_t target, size_t count) {
    wire::FrameHeader mark = onewayHeader(target);
    const std::vector<uint8_t> image = markRequest();
    mark.payloadSize = static_cast<uint32_t>(image.size());
    std::vector<uint8_t> one(sizeof(mark));
    std::memcpy(one.data(), &mark, sizeof(mark));
    one.insert(one.end(), image.begin(), image.end());
    std::vector<uint8_t> all;
    all.reserve(one.size() * count);
    for (size_t i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
}

TEST_F(Processes, APeerQueuingMoreThanTheBacklogForThePoolIsCutOff) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    PipeSignal blocked;
    Child server = startServer(path, &blocked, 1);
    blocked.keepReadEnd();
    RawPeer peer(path);
    ASSERT_TRUE(peer.ok());
    uint64_t node = 0;
    ASSERT_TRUE(peer.hello() && (node = peer.contextNode()) != 0);
    // The pool's only thread is held by a call that never ends...
    ASSERT_TRUE(holdThePool(peer, node, blocked));
    // ...so the next calls queue for it: as many as the limit, at once.
    constexpr size_t kBacklog = 10000;
    ASSERT_TRUE(peer.bytes(onewayMarks(node, kBacklog)));
    ASSERT_TRUE(stillAnswered(peer, 55)) << "at the limit itself";
    ASSERT_TRUE(peer.bytes(onewayMarks(node, 1)));
    EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(10))) << "one call beyond the backlog";
    // Others are still answered (by the reading thread: the pool stays held).
    RawPeer other(path);
    uint64_t again = 0;
    EXPECT_TRUE(other.ok() && other.hello() && (again = other.contextNode()) != 0);
    EXPECT_EQ(0, server.stop("the server with a blocked pool"));
}

// Descriptors count against the process's limit: a peer whose calls, queued
// for a busy pool, bring more descriptors than its user's share is cut off,
// and the server holds no more of them than that share.
TEST_F(Processes, APeerWhoseQueuedCallsHoldTooManyDescriptorsIsCutOff) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    PipeSignal blocked;
    Child server = startServer(path, &blocked, 1);
    blocked.keepReadEnd();
    RawPeer peer(path);
    ASSERT_TRUE(peer.ok());
    uint64_t node = 0;
    ASSERT_TRUE(peer.hello() && (node = peer.contextNode()) != 0);
    ASSERT_TRUE(holdThePool(peer, node, blocked));
    const int before = peer_test::openFdsOf(server.pid());
    // The server's share: an eighth of its descriptor limit (the soft
    // limit raised to the hard one), half of that per user.
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    const size_t share = wire::frameDescriptors(size_t(limit.rlim_max)) / 2;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    wire::FrameHeader mark = onewayHeader(node);
    mark.fdCount = 4;
    bool open = true;
    size_t sent = 0;
    while (open && sent <= share + 8) {
        open = peer.frame(mark, {}, markRequest(), {null, null, null, null});
        if (open) sent += 4;
        pollfd p{peer.fd(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1) open = false;
    }
    ::close(null);
    EXPECT_TRUE(!open || peer.closedWithin(std::chrono::seconds(10)))
        << "a peer whose queued calls hold " << sent << " descriptors (its share: " << share << ")";
    EXPECT_LE(peer_test::openFdsOf(server.pid()), before + int(share) + 8) << "the server holds more than the share";
    EXPECT_EQ(0, server.stop("the server with a blocked pool"));
}

// The queue's quota is per user, over all of that user's connections: two
// connections of one user together may queue as many transactions as one.
TEST_F(Processes, AUsersConnectionsTogetherQueueNoMoreThanItsQuota) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    PipeSignal blocked;
    Child server = startServer(path, &blocked, 1);
    blocked.keepReadEnd();
    RawPeer first(path), second(path);
    ASSERT_TRUE(first.ok() && second.ok());
    uint64_t node = 0, node2 = 0;
    ASSERT_TRUE(first.hello() && (node = first.contextNode()) != 0);
    ASSERT_TRUE(second.hello() && (node2 = second.contextNode()) != 0);
    ASSERT_TRUE(holdThePool(first, node, blocked));
    // 6000 + 4000: the user's quota (10000), each connection below its own.
    ASSERT_TRUE(first.bytes(onewayMarks(node, 6000)));
    ASSERT_TRUE(second.bytes(onewayMarks(node2, 4000)));
    for (RawPeer* p : {&first, &second}) ASSERT_TRUE(stillAnswered(*p, 56)) << "at the quota itself";
    ASSERT_TRUE(second.bytes(onewayMarks(node2, 1)));
    EXPECT_TRUE(second.closedWithin(std::chrono::seconds(10))) << "one call beyond the user's quota, on a connection far below its own limit";
    EXPECT_EQ(0, server.stop("the server with a blocked pool"));
}

// A peer that stops reading holds the send of its reply for the send
// timeout (5 s) at most, in all, however many partial writes it takes; then
// it is cut off. Others are served meanwhile. (The test takes those 5 s.)
TEST_F(Processes, APeerThatDoesNotReadItsRepliesIsCutOffAfterTheSendTimeout) {
    struct Case {
        const char* name;
        bool drips;  // reads a little of its reply every 200 ms
        size_t reply;
    };
    // Replies far larger than both sockets' buffers, on the stream; and one
    // in a sealed memfd, which the peer's socket holds until it reads.
    const size_t sealed = transport::internal::sealedPayloadThreshold();
    for (const Case c : {Case{"reads nothing", false, 16 << 20}, Case{"reads a little now and then", true, 16 << 20},
                         Case{"reads nothing of a sealed reply", false, sealed}}) {
        SCOPED_TRACE(c.name);
        const std::string path = hwrt_test::uniqueSocketPath("svc");
        Child server = startServer(path);
        sp<IBinder> good = transport::getContextObject(path);
        ASSERT_NE(nullptr, good);
        RawPeer peer(path);
        ASSERT_TRUE(peer.ok());
        uint64_t node = 0;
        ASSERT_TRUE(peer.hello() && (node = peer.contextNode()) != 0);
        Parcel request;
        request.writeInt32(static_cast<int32_t>(c.reply));
        wire::FrameHeader h = markHeader(node, kLarge);
        ASSERT_TRUE(peer.frame(h, {}, imageOf(request)));
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            int32_t v = 0;
            EXPECT_EQ(OK, echo(good, 1, &v)) << "another client stalled behind the blocked send";
            if (c.drips) {
                char sip[4096];
                (void)::recv(peer.fd(), sip, sizeof(sip), MSG_DONTWAIT);
            }
            pollfd p{peer.fd(), POLLRDHUP, 0};
            closed = ::poll(&p, 1, 200) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
        }
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(closed) << "the server still holds the connection of a peer that does not read";
        EXPECT_GE(took.count(), 3) << "cut off long before the timeout";
        EXPECT_LE(took.count(), 9) << "cut off long after the timeout";
        EXPECT_EQ(0, server.stop("the server"));
    }
}

// A service that stops reading (stopped, its socket still open): the
// client's oneway calls wait in its outgoing queue until the queue's bound;
// the call beyond it fails with DEAD_OBJECT and cuts the service off at once
// (its binder is dead then), though the service never closed its end.
TEST_F(Processes, ACallBeyondTheQueueOfAServiceThatDoesNotReadCutsItOff) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(nullptr, service);
    int32_t v = 0;
    ASSERT_EQ(OK, echo(service, 1, &v));
    ASSERT_EQ(0, ::kill(server.pid(), SIGSTOP));
    const std::vector<uint8_t> bytes(4096, 0x5a);
    status_t st = OK;
    int sent = 0;
    // The queue's bound (1 MiB of small frames) plus both socket buffers, in
    // 4 KiB calls: a few hundred.
    for (; st == OK && sent < 100000; ++sent) {
        Parcel data;
        data.writeInt32(0);
        size_t handle;
        data.writeBuffer(bytes.data(), bytes.size(), &handle);
        st = service->transact(kMark, data, nullptr, IBinder::FLAG_ONEWAY);
    }
    EXPECT_EQ(DEAD_OBJECT, st) << "after " << sent << " calls";
    EXPECT_FALSE(service->isBinderAlive()) << "the connection of the cut-off service still stands";
    ASSERT_EQ(0, ::kill(server.pid(), SIGCONT));
    EXPECT_EQ(0, server.stop("the server"));
}

TEST_F(Processes, AForkedChildFindsTheParentsBindersDeadAndConnectsAfresh) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(nullptr, service);
    int32_t v = 0;
    ASSERT_EQ(OK, echo(service, 1, &v));
    Child child = Child::start([&]() -> int {
        int32_t r = 0;
        // The child has a copy of the binder and of its connection. Two processes writing frames
        // to one socket would mix them up, so the copy has to act as dead in the child.
        if (echo(service, 1, &r) != android::DEAD_OBJECT) return 1;
        if (service->isBinderAlive()) return 2;
        if (service->linkToDeath(new DeathCounter) != android::DEAD_OBJECT) return 3;
        // The child's own runtime reaches the same service anew, as itself.
        sp<IBinder> fresh = transport::getContextObject(path);
        pid_t caller = 0;
        // fresh must be a new binder, not the dead one found again by its path. It answers 2 + 1 =
        // 3.
        if (fresh == nullptr || fresh == service || echo(fresh, 2, &r, &caller) != OK || r != 3) return 4;
        // The service has to name the child as the caller. The parent's pid would mean that the
        // call went over the inherited connection.
        return caller == ::getpid() ? 0 : 5;
    });
    EXPECT_EQ(0, child.wait("the forked child"));
    EXPECT_EQ(OK, echo(service, 5, &v)) << "the parent's binder is unaffected";
    EXPECT_EQ(6, v);
    EXPECT_EQ(0, server.stop("the server"));
}

// A death recipient runs under no runtime lock: it may call, look up and
// link again from inside binderDied.
TEST_F(Processes, ADeathRecipientMayCallBackIntoTheRuntime) {
    const std::string doomedPath = hwrt_test::uniqueSocketPath("doomed");
    const std::string otherPath = hwrt_test::uniqueSocketPath("other");
    Child doomed = startServer(doomedPath);
    Child other = startServer(otherPath);
    sp<IBinder> doomedService = transport::getContextObject(doomedPath);
    ASSERT_NE(nullptr, doomedService);

    class Reentrant : public IBinder::DeathRecipient {
    public:
        explicit Reentrant(std::string otherPath) : mOtherPath(std::move(otherPath)) {}
        void binderDied(const wp<IBinder>& who) override {
            // Held through the whole callback, the calls to the other server included, so the test
            // cannot see some results set and others not.
            std::lock_guard<std::mutex> lock(mutex);
            // Gives a binder because the test still holds doomedService.
            sp<IBinder> dead = who.promote();
            deadStillDead = dead != nullptr && !dead->isBinderAlive() &&
                            dead->linkToDeath(new DeathCounter) == android::DEAD_OBJECT;
            // Looks up a server this process has not talked to yet, so a whole new connection is
            // set up from inside the callback.
            sp<IBinder> o = transport::getContextObject(mOtherPath);
            int32_t v = 0;
            echoed = o != nullptr && echo(o, 9, &v) == OK && v == 10;
            relinked = o != nullptr && o->linkToDeath(new DeathCounter) == OK;
            ++calls;
        }
        std::mutex mutex;  // guards the results below
        int calls = 0;
        bool deadStillDead = false;
        bool echoed = false;
        bool relinked = false;

    private:
        std::string mOtherPath;
    };
    sp<Reentrant> recipient = new Reentrant(otherPath);
    ASSERT_EQ(OK, doomedService->linkToDeath(recipient));
    doomed.kill(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, doomed.wait("the server killed"));
    // The predicate takes the recipient's lock, so it waits for a callback in progress and sees
    // calls at 1 once all results are in place.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(recipient->mutex);
        return recipient->calls == 1;
    })) << "the recipient did not finish (a call from inside it hung?)";
    // Taken again to read the results, since they are guarded by this mutex.
    std::lock_guard<std::mutex> lock(recipient->mutex);
    EXPECT_TRUE(recipient->deadStillDead);
    EXPECT_TRUE(recipient->echoed) << "a call from inside binderDied";
    EXPECT_TRUE(recipient->relinked) << "a link from inside binderDied";
    EXPECT_EQ(0, other.stop("the other server"));
}

}  // namespace
