// The call contract of IBinder::transact, run over every call path: a local
// object, the in-process loopback, and another process over a socket. The
// handler's ways of answering (through the reply callback or *reply, or with
// an error) must look the same to the caller on each.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>


#include "hwrt/Binder.h"
#include "hwrt/Interface.h"
#include "hwrt/Loopback.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"

namespace {

using android::BAD_TYPE;
using android::BAD_VALUE;
using android::INVALID_OPERATION;
using android::OK;
using android::sp;
using android::status_t;
using android::UNKNOWN_TRANSACTION;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::IInterface;
using android::hardware::Parcel;
namespace transport = android::hardware::transport;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using hwrt_test::PipeSignal;

enum Answer : uint32_t {
    kWritesReply = 1,         // fills *reply, returns OK
    kCallsBack = 2,           // fills *reply, hands it to the callback, returns OK
    kCallsBackWithOwn = 3,    // hands a parcel of its own to the callback
    kFails = 4,               // returns BAD_TYPE, nothing else
    kCallsBackThenFails = 5,  // hands the reply over, then returns an error
    kCallsBackTwice = 6,      // two replies: the first stands
    kUnknown = 99,            // not handled: BHwBinder's default
};

// Answers code with value code * 10 + the request's int, in the way the code names.
class ContractObject : public BHwBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback callback) override {
        int32_t in = 0;
        if (code != kUnknown && data.readInt32(&in) != OK) return BAD_VALUE;
        const int32_t out = static_cast<int32_t>(code) * 10 + in;
        switch (code) {
            case kWritesReply:
                return reply->writeInt32(out);
            case kCallsBack:
                reply->writeInt32(out);
                callback(*reply);
                return OK;
            case kCallsBackWithOwn: {
                Parcel own;
                own.writeInt32(out);
                callback(own);
                return OK;
            }
            case kFails:
                return BAD_TYPE;
            case kCallsBackThenFails:
                reply->writeInt32(out);
                callback(*reply);
                return BAD_VALUE;
            case kCallsBackTwice: {
                reply->writeInt32(out);
                callback(*reply);
                Parcel second;
                second.writeInt32(-1);
                callback(second);
                return OK;
            }
            default:
                return BHwBinder::onTransact(code, data, reply, flags, callback);
        }
    }
};

enum class Path { kLocal, kLoopback, kProcess };

std::string pathName(const ::testing::TestParamInfo<Path>& info) {
    switch (info.param) {
        case Path::kLocal:
            return "Local";
        case Path::kLoopback:
            return "Loopback";
        case Path::kProcess:
            return "Process";
    }
    return "?";
}

class CallPaths : public ::testing::TestWithParam<Path> {
protected:
    // The object as the caller reaches it on this path.
    sp<IBinder> reach(const sp<IBinder>& object) {
        switch (GetParam()) {
            case Path::kLocal:
                return object;
            case Path::kLoopback:
                mLink = android::hardware::loopback::Link::create();
                return mLink->remoteFor(object);
            case Path::kProcess: {
                const std::string path = hwrt_test::uniqueSocketPath("contract");
                PipeSignal ready;
                mServer = Child::serve([&]() -> int {
                    ready.keepWriteEnd();
                    if (transport::serveContextObject(path, object) != OK) return 1;
                    ready.notify();
                    return 0;
                });
                ready.keepReadEnd();
                if (ready.wait() != 'x') return nullptr;
                return transport::getContextObject(path);
            }
        }
        return nullptr;
    }

    void TearDown() override {
        if (mServer.pid() > 0) {
            EXPECT_EQ(0, mServer.stop("the server child"));
        }
    }

    sp<android::hardware::loopback::Link> mLink;
    Child mServer;
};

TEST_P(CallPaths, TheHandlersWaysOfAnsweringLookAlikeToTheCaller) {
    sp<IBinder> target = reach(new ContractObject);
    ASSERT_NE(nullptr, target);
    struct Case {
        uint32_t code;
        status_t status;   // what transact returns
        int32_t expected;  // the reply's value when OK
    };
    const Case cases[] = {
        {kWritesReply, OK, 13},  {kCallsBack, OK, 23},         {kCallsBackWithOwn, OK, 33},
        {kFails, BAD_TYPE, 0},   {kCallsBackThenFails, OK, 53}, {kCallsBackTwice, OK, 63},
        {kUnknown, UNKNOWN_TRANSACTION, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        Parcel data, reply;
        data.writeInt32(3);
        int readerCalls = 0;
        int32_t seen = 0;
        const status_t st = target->transact(c.code, data, &reply, 0, [&](Parcel& r) {
            ++readerCalls;
            EXPECT_TRUE(r.isDelivered());
            EXPECT_EQ(OK, r.readInt32(&seen));
        });
        EXPECT_EQ(c.status, st);
        if (c.status == OK) {
            EXPECT_EQ(1, readerCalls);
            EXPECT_EQ(c.expected, seen);
            reply.setDataPosition(0);
            int32_t again = 0;
            EXPECT_EQ(OK, reply.readInt32(&again)) << "*reply holds the delivered reply too";
            EXPECT_EQ(c.expected, again);
        } else {
            EXPECT_EQ(0, readerCalls) << "no reader on failure";
        }
    }
    // Without a reply parcel the reader still sees the reply.
    Parcel data;
    data.writeInt32(1);
    int32_t seen = 0;
    EXPECT_EQ(OK, target->transact(kWritesReply, data, nullptr, 0, [&](Parcel& r) { r.readInt32(&seen); }));
    EXPECT_EQ(11, seen);
}

TEST_P(CallPaths, OnlyAWrittenParcelCanBeSent) {
    sp<IBinder> target = reach(new ContractObject);
    ASSERT_NE(nullptr, target);
    Parcel data, reply;
    data.writeInt32(1);
    ASSERT_EQ(OK, target->transact(kWritesReply, data, &reply));
    Parcel again;
    EXPECT_EQ(INVALID_OPERATION, target->transact(kWritesReply, reply, &again)) << "a delivered parcel";
}

TEST_P(CallPaths, AOnewayCallDoesNotWaitOrReadAReply) {
    // The handler says on pipes (which a server child shares too) that it
    // started and that it ended; across a link it waits to be released
    // first, so a caller that waited for it would return only after the
    // release, which this test gives only once the call has returned. A local
    // object serves the call on the caller's thread and is released at once.
    PipeSignal started, released, ended;
    const bool local = GetParam() == Path::kLocal;
    if (local) released.notify('r');
    sp<IBinder> object = new FnBinder([&](uint32_t, const Parcel& data, Parcel* reply, uint32_t flags,
                                          IBinder::TransactCallback) -> status_t {
        int32_t v = 0;
        if (data.readInt32(&v) != OK || !(flags & IBinder::FLAG_ONEWAY)) return BAD_VALUE;
        started.notify(static_cast<char>(v));
        const char release = released.wait(std::chrono::seconds(10));
        ended.notify(release == 'r' ? 'e' : 't');
        return reply->writeInt32(v);
    });
    sp<IBinder> target = reach(object);
    ASSERT_NE(nullptr, target);
    Parcel data, reply;
    data.writeInt32('k');
    std::atomic<int> readerCalls{0};
    std::atomic<bool> returned{false};
    status_t st = UNKNOWN_TRANSACTION;
    hwrt_test::TestThread caller([&] {
        st = target->transact(1, data, &reply, IBinder::FLAG_ONEWAY, [&](Parcel&) { ++readerCalls; });
        returned = true;
    });
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return returned.load(); }, std::chrono::seconds(5)))
        << "the oneway call waited for its handler";
    if (!local) released.notify('r');
    caller.joinFor("the oneway call");
    EXPECT_EQ(OK, st);
    EXPECT_EQ('k', started.wait()) << "the oneway call was not served";
    EXPECT_EQ('e', ended.wait()) << "the handler was not released";
    EXPECT_EQ(0, readerCalls.load());
    EXPECT_EQ(0u, reply.dataSize()) << "a oneway call reads no reply";
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CallPaths, ::testing::Values(Path::kLocal, Path::kLoopback, Path::kProcess),
                         pathName);

TEST(LocalBinder, HasNoDeathToWatchAndIsItsOwnLocalBinder) {
    sp<BHwBinder> b = new ContractObject;
    EXPECT_EQ(INVALID_OPERATION, b->linkToDeath(new hwrt_test::DeathCounter));
    EXPECT_EQ(INVALID_OPERATION, b->unlinkToDeath(nullptr));
    EXPECT_EQ(b.get(), b->localBinder());
    EXPECT_EQ(nullptr, b->remoteBinder());
    EXPECT_TRUE(b->isBinderAlive());
    EXPECT_EQ(-1, transport::hostPid(b));
    EXPECT_EQ(nullptr, IInterface::asBinder(static_cast<const IInterface*>(nullptr)));
}

TEST(RemoteBinder, UnlinksByRecipientAndCookieNewestFirst) {
    auto link = android::hardware::loopback::Link::create();
    sp<IBinder> remote = link->remoteFor(new ContractObject);
    sp<hwrt_test::DeathCounter> a = new hwrt_test::DeathCounter, b = new hwrt_test::DeathCounter;
    void* one = reinterpret_cast<void*>(1);
    ASSERT_EQ(OK, remote->linkToDeath(a, one));
    ASSERT_EQ(OK, remote->linkToDeath(a, nullptr));
    ASSERT_EQ(OK, remote->linkToDeath(b, one));
    EXPECT_EQ(BAD_VALUE, remote->linkToDeath(nullptr));
    android::wp<IBinder::DeathRecipient> out;
    EXPECT_EQ(OK, remote->unlinkToDeath(a, one, 0, &out));
    EXPECT_EQ(a, out.promote());
    EXPECT_EQ(android::NAME_NOT_FOUND, remote->unlinkToDeath(a, one));
    link->killFar();
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return a->count() == 1 && b->count() == 1; }))
        << "each remaining link is called once, the removed one not at all";
    EXPECT_EQ(android::DEAD_OBJECT, remote->unlinkToDeath(b, one));
}

}  // namespace
