// The socket transport between real processes (fork): calls, caller
// identity, descriptors, callbacks inside calls, third-party objects, the
// thread pool, references across processes and the death of a peer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"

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
    kBarrier = 9,       // int32 total: waits (10 s at most) for a partner inside unless it is the
                        // total-th caller; -> most callers seen inside at once
};

// The service a server child publishes.
struct ServiceState {
    std::atomic<int> destroyed{0};
    std::mutex mutex;  // guards held, inside, most
    std::condition_variable cv;
    sp<IBinder> held;
    int inside = 0;
    int arrived = 0;
    int most = 0;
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
                    [](uint32_t, const Parcel&, Parcel* r, uint32_t, IBinder::TransactCallback) {
                        return r->writeInt32(42);
                    },
                    [s] { ++s->destroyed; }));
            case kDestroyed:
                return reply->writeInt32(s->destroyed.load());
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

// A child that serves a service at path and then joins its thread pool.
Child startServer(const std::string& path, PipeSignal* blocked = nullptr, size_t maxThreads = 0) {
    PipeSignal ready;
    Child child = Child::start([&]() -> int {
        ready.keepWriteEnd();
        if (blocked) blocked->keepWriteEnd();
        if (maxThreads) ProcessState::self()->setThreadPoolConfiguration(maxThreads, false);
        auto* state = new ServiceState;
        state->blocked = blocked;
        if (transport::serveContextObject(path, makeService(state)) != OK) return 1;
        ready.notify();
        android::hardware::joinRpcThreadpool();
        return 0;
    });
    ready.keepReadEnd();
    EXPECT_EQ('x', ready.wait()) << "the server child did not come up";
    return child;
}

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

int32_t askInt(const sp<IBinder>& service, uint32_t code, int32_t arg = 0) {
    Parcel data, reply;
    data.writeInt32(arg);
    int32_t v = -1;
    if (service->transact(code, data, &reply) != OK || reply.readInt32(&v) != OK) return -1;
    return v;
}

class Processes : public ::testing::Test {
protected:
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
        sp<IBinder> s = transport::getContextObject(path);
        int32_t r = 0;
        pid_t cp = 0;
        uid_t cu = 0;
        if (!s || echo(s, 1, &r, &cp, &cu) != OK) return 1;
        return (r == 2 && cp == ::getpid() && cu == ::getuid()) ? 0 : 2;
    });
    EXPECT_EQ(0, client.wait());

    status_t err = OK;
    EXPECT_EQ(nullptr, transport::getContextObject(hwrt_test::uniqueSocketPath("nobody"), &err));
    EXPECT_EQ(NAME_NOT_FOUND, err);
}

TEST_F(Processes, AServiceCallsBackIntoAClientThatStartedNoThreadPool) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path);
    Child client = Child::start([&]() -> int {
        sp<IBinder> s = transport::getContextObject(path);
        if (!s) return 1;
        const std::thread::id me = std::this_thread::get_id();
        bool onCaller = false;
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
        return onCaller ? 0 : 4;
    });
    EXPECT_EQ(0, client.wait());
}

TEST_F(Processes, AThirdPartyObjectHandedOverAndDroppedAtOnceStaysUsable) {
    // B owns an object X that only C holds; C hands it to A (this process)
    // and drops it as soon as its reply is out. X must live on for A.
    const std::string relayPath = hwrt_test::uniqueSocketPath("relay");
    Child relay = startServer(relayPath);
    PipeSignal ownerReady;
    const std::string ownerPath = hwrt_test::uniqueSocketPath("owner");
    Child owner = Child::start([&]() -> int {
        ownerReady.keepWriteEnd();
        auto* state = new ServiceState;
        if (transport::serveContextObject(ownerPath, makeService(state)) != OK) return 1;
        sp<IBinder> r = transport::getContextObject(relayPath);
        if (!r) return 2;
        {
            Parcel data, reply;
            data.writeStrongBinder(makeService(state, [state] { ++state->destroyed; }));
            if (r->transact(kHold, data, &reply) != OK) return 3;
        }
        ownerReady.notify();
        android::hardware::joinRpcThreadpool();
        return 0;
    });
    ownerReady.keepReadEnd();
    ASSERT_EQ('x', ownerReady.wait());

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
    std::vector<status_t> results(kThreads, OK);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Parcel data, reply;
            results[i] = service->transact(kBlock, data, &reply);
        });
    }
    for (int i = 0; i < kThreads; ++i) ASSERT_EQ('b', blocked.wait()) << "call " << i << " never arrived";
    server.kill(9);
    for (auto& t : threads) t.join();
    for (status_t st : results) EXPECT_EQ(DEAD_OBJECT, st);
    EXPECT_TRUE(waitUntil([&] { return r1->count() == 1 && r2->count() == 1; }));
    EXPECT_FALSE(service->isBinderAlive());
    int32_t v;
    EXPECT_EQ(DEAD_OBJECT, echo(service, 1, &v));
    EXPECT_EQ(DEAD_OBJECT, service->linkToDeath(new DeathCounter));
    EXPECT_EQ(1, r1->count());
    EXPECT_EQ(1, r2->count());
    EXPECT_EQ(service, r1->who().at(0).promote());
}

TEST_F(Processes, APeerThatDiesLeavesNoDescriptorBehind) {
    // In a fresh process, so that nothing of earlier tests is still closing.
    Child probe = Child::start([]() -> int {
        transport::getContextObject(hwrt_test::uniqueSocketPath("nobody"));  // this runtime's own fds
        const int before = hwrt_test::countOpenFds();
        {
            const std::string path = hwrt_test::uniqueSocketPath("svc");
            PipeSignal blocked;
            Child server = startServer(path, &blocked);
            blocked.keepReadEnd();
            sp<IBinder> service = transport::getContextObject(path);
            if (!service) return 1;
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return 2;
            Parcel data, reply;
            data.writeFileDescriptor(p[1]);
            data.writeInt32(1);
            if (service->transact(kFd, data, &reply) != OK) return 3;
            ::close(p[0]);
            ::close(p[1]);
            std::thread caller([&] {
                Parcel d, r;
                service->transact(kBlock, d, &r);
            });
            if (blocked.wait() != 'b') return 4;
            server.kill(9);
            caller.join();
            server.wait();
        }
        if (!waitUntil([&] { return hwrt_test::countOpenFds() == before; })) {
            std::fprintf(stderr, "%d descriptors open, %d before\n", hwrt_test::countOpenFds(), before);
            return 5;
        }
        return 0;
    });
    EXPECT_EQ(0, probe.wait());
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
        std::vector<sp<IBinder>> objects;
        for (int i = 0; i < 3; ++i) {
            Parcel data, reply;
            sp<IBinder> o;
            if (!s || s->transact(kMakeObject, data, &reply) != OK || reply.readStrongBinder(&o) != OK) return 1;
            objects.push_back(o);
        }
        holding.notify();
        for (;;) ::pause();
    });
    holding.keepReadEnd();
    ASSERT_EQ('x', holding.wait());
    EXPECT_EQ(0, askInt(service, kDestroyed));
    holder.kill(9);
    holder.wait();
    EXPECT_TRUE(waitUntil([&] { return askInt(service, kDestroyed) == 3; }));

    // And a holder that lets go while alive releases them too.
    {
        Parcel data, reply;
        sp<IBinder> o;
        ASSERT_EQ(OK, service->transact(kMakeObject, data, &reply));
        ASSERT_EQ(OK, reply.readStrongBinder(&o));
        int32_t v = 0;
        Parcel d, r;
        ASSERT_EQ(OK, o->transact(1, d, &r));
        ASSERT_EQ(OK, r.readInt32(&v));
        EXPECT_EQ(42, v);
    }
    EXPECT_TRUE(waitUntil([&] { return askInt(service, kDestroyed) == 4; }));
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
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < 200; ++i) {
                        const int32_t v = c * 1000000 + t * 10000 + i;
                        int32_t out = 0;
                        pid_t pid = 0;
                        if (echo(s, v, &out, &pid) != OK || out != v + 1 || pid != ::getpid()) ++bad;
                    }
                });
            }
            for (auto& t : threads) t.join();
            return bad.load() == 0 ? 0 : 2;
        }));
    }
    for (auto& c : clients) EXPECT_EQ(0, c.wait(std::chrono::seconds(120)));
}

TEST_F(Processes, ThePoolServesSeveralCallsAtOnceUpToItsMaximum) {
    const std::string path = hwrt_test::uniqueSocketPath("svc");
    Child server = startServer(path, nullptr, 2);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(nullptr, service);
    std::vector<int32_t> most(4, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { most[i] = askInt(service, kBarrier, 4); });
    for (auto& t : threads) t.join();
    for (int32_t m : most) EXPECT_EQ(2, m) << "two at once, never more";
}

}  // namespace
