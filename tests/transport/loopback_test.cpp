// The loopback link: the wire path inside one process (object translation,
// delivery, pointer fix-up, descriptors), identity of objects, nested calls,
// reference release and the death of either side.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <map>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hwrt/Deadline.h"
#include "hwrt/Loopback.h"
#include "hwrt/ProcessState.h"
#include "runtime/TestSupport.h"

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::INVALID_OPERATION;
using android::OK;
using android::sp;
using android::status_t;
using android::UNKNOWN_TRANSACTION;
using android::wp;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::loopback::Link;
using hwrt_test::DeathCounter;
using hwrt_test::FnBinder;
using hwrt_test::waitUntil;

// Pointer record used for nested embedded buffers: data at offset 0.
struct Record {
    // On the receiving side this pointer holds the address of the delivered child buffer, not the
    // sender's address. It sits at offset 0, which is why each embedded read and write below
    // passes 0 as the offset within the parent.
    const void* data;
    uint64_t length;
};
static_assert(sizeof(Record) == 16, "record is 16 bytes");

// Replies with the input plus add, for any transaction code: echoInt(1000) turns 1 into 1001. The
// reply goes out through the return value alone, without the callback, and a failed read is
// returned before anything is written to the reply.
sp<IBinder> echoInt(int32_t add) {
    return new FnBinder([add](uint32_t, const Parcel& data, Parcel* reply, uint32_t, IBinder::TransactCallback) {
        int32_t v = 0;
        status_t err = data.readInt32(&v);
        if (err != OK) return err;
        return reply->writeInt32(v + add);
    });
}

// Uses transaction code 1 for each call, which matters to handlers that count or switch on the
// code. When the transaction fails, out is left untouched, so callers check the status first.
status_t callInt(const sp<IBinder>& b, int32_t in, int32_t* out) {
    Parcel data, reply;
    data.writeInt32(in);
    status_t err = b->transact(1, data, &reply);
    if (err != OK) return err;
    return reply.readInt32(out);
}

// One call carries a three-level buffer tree, a descriptor and a binder to the far object, which
// calls back into the near side and then replies with the same kinds of content. Each side reads
// items in exactly the order in which the other wrote them.
TEST(Loopback, CarriesNestedBuffersDescriptorsAndBindersBothWays) {
    sp<Link> link = Link::create();
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));

    std::atomic<int> callbackCalls{0};
    sp<IBinder> nearCallback = echoInt(1000);
    sp<IBinder> farReturned = echoInt(7);
    const char leafFromFar[] = "leaf from far";

    sp<IBinder> farObject = new FnBinder([&](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                                             IBinder::TransactCallback cb) -> status_t {
        EXPECT_EQ(5u, code);
        size_t h0, h1, h2;
        const void *outer, *middle, *leaf;
        int fd = -1;
        sp<IBinder> callback;
        if (data.readBuffer(sizeof(Record), &h0, &outer) != OK) return BAD_VALUE;
        // The handle h0 from the parent read ties this buffer to the outer record, and h1 ties the
        // leaf to the middle one in the same way. The reads must therefore go from the root down.
        if (data.readEmbeddedBuffer(sizeof(Record), &h1, h0, 0, &middle) != OK) return BAD_VALUE;
        if (data.readEmbeddedBuffer(6, &h2, h1, 0, &leaf) != OK) return BAD_VALUE;
        if (data.readFileDescriptor(&fd) != OK) return BAD_VALUE;
        if (data.readStrongBinder(&callback) != OK) return BAD_VALUE;
        // The records point at the delivered copies.
        EXPECT_EQ(middle, static_cast<const Record*>(outer)->data);
        EXPECT_EQ(leaf, static_cast<const Record*>(middle)->data);
        EXPECT_EQ(0, std::memcmp(leaf, "hello", 6));
        EXPECT_NE(nullptr, callback->remoteBinder()) << "a near object arrives as a remote binder";
        // The byte goes into the test's pipe through the descriptor as it arrived here. It is
        // written before the reply is sent, so it precedes the reader's byte in the pipe.
        EXPECT_EQ(1, ::write(fd, "w", 1));
        int32_t v = 0;
        EXPECT_EQ(OK, callInt(callback, 1, &v));  // a call back into the near side, inside the call
        EXPECT_EQ(1001, v);
        ++callbackCalls;

        // Static storage keeps both records at fixed addresses beyond the handler's return, since
        // r1 stores the address of r2 and the reply is built from both.
        static Record r1, r2;
        r2 = Record{leafFromFar, sizeof(leafFromFar)};
        r1 = Record{&r2, 1};
        size_t g0, g1, g2;
        reply->writeBuffer(&r1, sizeof(r1), &g0);
        reply->writeEmbeddedBuffer(&r2, sizeof(r2), &g1, g0, 0);
        reply->writeEmbeddedBuffer(leafFromFar, sizeof(leafFromFar), &g2, g1, 0);
        reply->writeFileDescriptor(fd);
        reply->writeStrongBinder(farReturned);
        cb(*reply);
        return OK;
    });
    sp<IBinder> remote = link->remoteFor(farObject);
    ASSERT_NE(nullptr, remote);
    ASSERT_NE(nullptr, remote->remoteBinder());

    const char leafText[] = "hello";
    // The length 6 is the five letters of the text plus its terminator, so the far side can
    // compare the whole string including the zero byte.
    Record middleRec{leafText, 6};
    Record outerRec{&middleRec, 1};
    Parcel data, reply;
    size_t h0, h1, h2;
    ASSERT_EQ(OK, data.writeBuffer(&outerRec, sizeof(outerRec), &h0));
    ASSERT_EQ(OK, data.writeEmbeddedBuffer(&middleRec, sizeof(middleRec), &h1, h0, 0));
    ASSERT_EQ(OK, data.writeEmbeddedBuffer(leafText, 6, &h2, h1, 0));
    ASSERT_EQ(OK, data.writeFileDescriptor(pipeFds[1]));
    ASSERT_EQ(OK, data.writeStrongBinder(nearCallback));

    int readerCalls = 0;
    // The ASSERT macros inside this lambda return only from the lambda, not from the test. The
    // counter checked afterwards shows that the reader was entered exactly once.
    ASSERT_EQ(OK, remote->transact(5, data, &reply, 0, [&](Parcel& r) {
        ++readerCalls;
        size_t g0, g1, g2;
        const void *outer, *middle, *leaf;
        int fd = -1;
        sp<IBinder> back;
        ASSERT_EQ(OK, r.readBuffer(sizeof(Record), &g0, &outer));
        ASSERT_EQ(OK, r.readEmbeddedBuffer(sizeof(Record), &g1, g0, 0, &middle));
        ASSERT_EQ(OK, r.readEmbeddedBuffer(sizeof(leafFromFar), &g2, g1, 0, &leaf));
        EXPECT_EQ(leaf, static_cast<const Record*>(middle)->data);
        EXPECT_STREQ(leafFromFar, static_cast<const char*>(leaf));
        ASSERT_EQ(OK, r.readFileDescriptor(&fd));
        // This descriptor has made the round trip: near to far in the call, then back in the
        // reply. It must still refer to the same pipe.
        EXPECT_EQ(1, ::write(fd, "r", 1));
        ASSERT_EQ(OK, r.readStrongBinder(&back));
        ASSERT_NE(nullptr, back->remoteBinder());
        int32_t v = 0;
        EXPECT_EQ(OK, callInt(back, 1, &v));
        // The far object returned in the reply adds 7 to the input 1.
        EXPECT_EQ(8, v);
    }));
    EXPECT_EQ(1, readerCalls);
    EXPECT_EQ(1, callbackCalls.load());
    char got[2] = {};
    // Both bytes were written before transact returned, so a single read finds them together, 'w'
    // from the handler and then 'r' from the reader.
    ASSERT_EQ(2, ::read(pipeFds[0], got, 2));
    EXPECT_EQ('w', got[0]);
    EXPECT_EQ('r', got[1]);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(Loopback, SameObjectYieldsSameBinderAndComesHomeAsTheOriginal) {
    sp<Link> link = Link::create();
    sp<IBinder> farThing = echoInt(1);
    sp<IBinder> keptOnFar;
    sp<IBinder> farObject =
        new FnBinder([&](uint32_t code, const Parcel& data, Parcel* reply, uint32_t, IBinder::TransactCallback) {
            // Code 1 hands out farThing and reads no argument. Code 2 stores its argument and
            // returns it; code 3 also reads an argument but returns the one stored earlier.
            if (code == 1) return reply->writeStrongBinder(farThing);
            sp<IBinder> got;
            status_t err = data.readStrongBinder(&got);
            if (err != OK) return err;
            if (code == 2) keptOnFar = got;
            return reply->writeStrongBinder(code == 2 ? got : keptOnFar);
        });
    sp<IBinder> remote = link->remoteFor(farObject);
    EXPECT_EQ(remote, link->remoteFor(farObject)) << "one remote binder per far object";

    auto fetch = [&](uint32_t code, const sp<IBinder>& arg) {
        Parcel data, reply;
        // Without an argument the parcel stays empty, which only code 1 accepts, as the other
        // codes fail on the missing binder.
        if (arg) data.writeStrongBinder(arg);
        sp<IBinder> out;
        EXPECT_EQ(OK, remote->transact(code, data, &reply));
        EXPECT_EQ(OK, reply.readStrongBinder(&out));
        return out;
    };
    sp<IBinder> first = fetch(1, nullptr);
    sp<IBinder> second = fetch(1, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_NE(nullptr, first->remoteBinder());

    sp<IBinder> nearThing = echoInt(2);
    EXPECT_EQ(nearThing, fetch(2, nearThing)) << "a near object sent and returned is the object itself";
    EXPECT_NE(nullptr, keptOnFar->remoteBinder());
    // Depends on the preceding code 2 call, which filled keptOnFar. The argument sent here is read
    // and dropped, so the returned binder comes from the stored proxy.
    EXPECT_EQ(nearThing, fetch(3, nearThing)) << "the far side's proxy comes back as the original";
    EXPECT_EQ(first, fetch(2, first)) << "a far remote binder sent back returns as the same remote binder";
    keptOnFar.clear();
}

TEST(Loopback, ReleasingTheLastRemoteBinderReleasesTheObject) {
    sp<Link> link = Link::create();
    std::atomic<bool> destroyed{false};
    // Declared outside the block so that it outlives farObject. Once the block ends, this remote
    // binder is the only reference the test itself still has to the far object.
    sp<IBinder> remote;
    {
        sp<IBinder> farObject = new FnBinder(
            [](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) { return OK; },
            [&] { destroyed = true; });
        remote = link->remoteFor(farObject);
    }
    EXPECT_FALSE(destroyed.load()) << "the near side's remote binder keeps the far object";
    remote.clear();
    // Waits for the flag instead of checking it at once, so the test does not require the
    // destruction to be complete when clear returns.
    EXPECT_TRUE(waitUntil([&] { return destroyed.load(); }));
}

// Four calls are parked in the far object when the far side is killed. The callers must come back
// while the handlers are still blocked, and each death recipient must be told once, including the
// one on an object with no call in progress.
TEST(Loopback, KillFarEndsBlockedCallsAndNotifiesEachRecipientOnce) {
    sp<Link> link = Link::create();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0}, left{0};
    sp<IBinder> blocker =
        new FnBinder([&](uint32_t, const Parcel&, Parcel* reply, uint32_t, IBinder::TransactCallback) {
            ++inside;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return release; });
            }
            ++left;  // the last touch of this test's state
            return reply->writeInt32(1);
        });
    sp<IBinder> remote = link->remoteFor(blocker);
    sp<IBinder> other = link->remoteFor(echoInt(0));
    sp<DeathCounter> r1 = new DeathCounter, r2 = new DeathCounter, r3 = new DeathCounter;
    ASSERT_EQ(OK, remote->linkToDeath(r1));
    ASSERT_EQ(OK, remote->linkToDeath(r2, reinterpret_cast<void*>(2)));
    ASSERT_EQ(OK, other->linkToDeath(r3));

    constexpr int kThreads = 4;
    // Starts as OK so that a slot no call has filled fails the DEAD_OBJECT check. Each thread
    // writes only its own element, and the vector is read after the joins, so no lock is needed.
    std::vector<status_t> results(kThreads, OK);
    std::vector<hwrt_test::TestThread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Parcel data, reply;
            data.writeInt32(i);
            results[i] = remote->transact(1, data, &reply);
        });
    }
    // All four handlers must have been entered before the kill; otherwise some calls might fail
    // before delivery and the test would not cover blocked ones.
    ASSERT_TRUE(waitUntil([&] { return inside.load() == kThreads; }));
    link->killFar();
    // The join comes before release is set, so the callers can only return because of the kill,
    // not because their handlers replied.
    hwrt_test::joinAllFor(threads, "the calls blocked on the killed far side");
    for (status_t st : results) EXPECT_EQ(DEAD_OBJECT, st);

    EXPECT_TRUE(waitUntil([&] { return r1->count() == 1 && r2->count() == 1 && r3->count() == 1; }));
    EXPECT_FALSE(remote->isBinderAlive());
    int32_t v;
    EXPECT_EQ(DEAD_OBJECT, callInt(other, 1, &v));
    // After the death, registering a new recipient and removing an old one both report
    // DEAD_OBJECT.
    EXPECT_EQ(DEAD_OBJECT, remote->linkToDeath(new DeathCounter));
    EXPECT_EQ(DEAD_OBJECT, remote->unlinkToDeath(r1));
    link->killFar();  // a second kill changes nothing
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex so that a handler cannot check the condition, miss the change and
        // then sleep through the notification. The handlers use locals of this test by reference,
        // so they must be let out before it returns.
        release = true;
    }
    cv.notify_all();
    // The far threads finish their calls (into a dead link) on their own.
    EXPECT_TRUE(waitUntil([&] { return left.load() == kThreads; }));
    ASSERT_EQ(1u, r1->who().size());
    // The recipient recorded a weak reference to the binder that died. It promotes to the very
    // remote binder it was registered on.
    EXPECT_EQ(remote, r1->who()[0].promote());
    EXPECT_EQ(1, r1->count());
    EXPECT_EQ(1, r2->count());
    EXPECT_EQ(1, r3->count());
}

TEST(Loopback, KillNearReleasesNearObjectsAndNotifiesTheFarSide) {
    sp<Link> link = Link::create();
    std::atomic<bool> nearDestroyed{false};
    sp<IBinder> farHeld;
    sp<DeathCounter> farRecipient = new DeathCounter;
    sp<IBinder> farObject =
        new FnBinder([&](uint32_t, const Parcel& data, Parcel*, uint32_t, IBinder::TransactCallback) {
            // Storing the binder in farHeld makes the far side an owner beyond the end of the
            // call, and the recipient is registered from inside the handler.
            status_t err = data.readStrongBinder(&farHeld);
            if (err != OK) return err;
            return farHeld->linkToDeath(farRecipient);
        });
    sp<IBinder> remote = link->remoteFor(farObject);
    {
        Parcel data, reply;
        // The test keeps no reference of its own to this object. When the block ends and the
        // parcels are gone, only the reference held for the far side keeps it, which the check
        // after the block confirms.
        data.writeStrongBinder(new FnBinder(
            [](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) { return OK; },
            [&] { nearDestroyed = true; }));
        ASSERT_EQ(OK, remote->transact(1, data, &reply));
    }
    EXPECT_FALSE(nearDestroyed.load());
    link->killNear();
    EXPECT_TRUE(waitUntil([&] { return nearDestroyed.load() && farRecipient->count() == 1; }));
    Parcel data, reply;
    EXPECT_EQ(DEAD_OBJECT, farHeld->transact(1, data, &reply));
    EXPECT_EQ(DEAD_OBJECT, remote->transact(1, data, &reply)) << "the dead near side calls nothing either";
    farHeld.clear();
}

// The depth rises by one per hop: the far object gets 0 and sends 1, the near callback sends 2,
// the far object sends 3, and the callback stops there. The 3 then travels back through each
// reply, so the callback runs twice, both times on the thread that made the first call.
TEST(Loopback, NestedCallsRunOnTheWaitingThread) {
    sp<Link> link = Link::create();
    sp<IBinder> remote;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> depthSeen{0};
    // near callback: calls the far object again (one more level), on the caller's thread.
    sp<IBinder> nearCallback =
        new FnBinder([&](uint32_t, const Parcel& data, Parcel* reply, uint32_t, IBinder::TransactCallback) {
            EXPECT_EQ(caller, std::this_thread::get_id());
            int32_t depth = 0;
            data.readInt32(&depth);
            depthSeen = std::max(depthSeen.load(), depth);
            int32_t r = depth;
            if (depth < 3) {
                Parcel d, rep;
                d.writeInt32(depth + 1);
                // The far handler reads an optional binder after the depth, so a null is written
                // to fill that place. It tells the handler to go on using the callback it already
                // has.
                d.writeStrongBinder(nullptr);
                EXPECT_EQ(OK, remote->transact(1, d, &rep));
                rep.readInt32(&r);
            }
            return reply->writeInt32(r);
        });
    sp<IBinder> farCallbackKept;
    sp<IBinder> farObject =
        new FnBinder([&](uint32_t, const Parcel& data, Parcel* reply, uint32_t, IBinder::TransactCallback) {
            int32_t depth = 0;
            sp<IBinder> cb;
            data.readInt32(&depth);
            data.readNullableStrongBinder(&cb);
            // Only the outermost call brings a callback. Keeping it here lets the deeper calls,
            // which carry null, reach the same near object.
            if (cb) farCallbackKept = cb;
            Parcel d, rep;
            d.writeInt32(depth + 1);
            status_t err = farCallbackKept->transact(1, d, &rep);
            if (err != OK) return err;
            int32_t r = 0;
            rep.readInt32(&r);
            return reply->writeInt32(r);
        });
    remote = link->remoteFor(farObject);
    Parcel data, reply;
    data.writeInt32(0);
    data.writeStrongBinder(nearCallback);
    ASSERT_EQ(OK, remote->transact(1, data, &reply));
    int32_t r = 0;
    ASSERT_EQ(OK, reply.readInt32(&r));
    EXPECT_EQ(3, r);
    EXPECT_EQ(3, depthSeen.load());
    farCallbackKept.clear();
}

TEST(Loopback, UnsolicitedFarCallsRunOnNearSideThreads) {
    sp<Link> link = Link::create();
    std::mutex mutex;  // guards calls, servedOn
    std::map<uint32_t, int> calls;
    std::vector<std::thread::id> servedOn;
    sp<IBinder> nearObject =
        new FnBinder([&](uint32_t code, const Parcel&, Parcel* reply, uint32_t, IBinder::TransactCallback) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls[code];
            servedOn.push_back(std::this_thread::get_id());
            return reply->writeInt32(5);
        });
    sp<IBinder> farHeld;
    sp<IBinder> farObject =
        new FnBinder([&](uint32_t, const Parcel& data, Parcel*, uint32_t, IBinder::TransactCallback) {
            return data.readStrongBinder(&farHeld);
        });
    sp<IBinder> remote = link->remoteFor(farObject);
    Parcel data, reply;
    data.writeStrongBinder(nearObject);
    ASSERT_EQ(OK, remote->transact(1, data, &reply));
    // A far-side thread outside any call (this test thread, standing in for
    // it): the near object is served on a thread of the near side.
    int32_t v = 0;
    // The call uses code 1, which the later count relies on. The handler ignores the input 0 and
    // answers 5.
    ASSERT_EQ(OK, callInt(farHeld, 0, &v));
    EXPECT_EQ(5, v);
    Parcel oneway, none;
    // The OK status of a oneway call does not show that the handler has run, so the test waits for
    // the count of code 2 below.
    ASSERT_EQ(OK, farHeld->transact(2, oneway, &none, IBinder::FLAG_ONEWAY));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return calls[2] == 1;
    })) << "the oneway call was not served";
    // Held to the end of the test, since calls and servedOn are written by the threads that serve
    // the near object.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ((std::map<uint32_t, int>{{1, 1}, {2, 1}}), calls) << "each call served exactly once";
    ASSERT_EQ(2u, servedOn.size());
    for (const std::thread::id& id : servedOn) EXPECT_NE(std::this_thread::get_id(), id) << "served on the caller's thread";
    farHeld.clear();
}

// A call given up at its deadline on a loopback link: TIMED_OUT at once;
// its late answer, which carries an object, is dropped (the object is let
// go), and the link goes on serving.
TEST(Loopback, AGivenUpCallsLateAnswerIsDroppedWithTheObjectItCarries) {
    sp<Link> link = Link::create();
    std::mutex mutex;  // guards release
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> answered{0}, destroyed{0};
    sp<IBinder> far = new FnBinder([&](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                                       IBinder::TransactCallback cb) -> status_t {
        if (code == 1) {
            int32_t v = 0;
            if (data.readInt32(&v) != OK) return BAD_VALUE;
            return reply->writeInt32(v + 1);
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        }
        reply->writeStrongBinder(new FnBinder(
            [](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) { return OK; },
            [&] { ++destroyed; }));
        cb(*reply);
        ++answered;
        return OK;
    });
    sp<IBinder> remote = link->remoteFor(far);
    {
        android::hardware::ScopedCallDeadline deadline(std::chrono::milliseconds(50));
        Parcel data, reply;
        EXPECT_EQ(android::TIMED_OUT, remote->transact(2, data, &reply));
    }
    int32_t out = 0;
    EXPECT_EQ(OK, callInt(remote, 41, &out));
    EXPECT_EQ(42, out);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(waitUntil([&] { return answered.load() == 1 && destroyed.load() == 1; }));
    EXPECT_EQ(OK, callInt(remote, 1, &out));
    EXPECT_EQ(2, out);
}

}  // namespace
