// Calls with a deadline against a real slow service: a child process whose
// fault switches delay chosen calls. The caller gets TIMED_OUT at its
// deadline; the late answer is dropped when it comes, with the objects and
// descriptors it carries; the connection goes on serving, on the channel as
// on the socket; a call back into a given-up call is answered TIMED_OUT; and
// a service that leaves too many given-up calls unanswered is cut off.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <vector>

#include "hwrt/Deadline.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "observe/FaultSwitches.h"
#include "runtime/TestSupport.h"

namespace {

using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::TIMED_OUT;
using android::hardware::CallClock;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::ScopedCallDeadline;
using android::hardware::observe::FaultSwitches;
using hwrt_test::Child;
using hwrt_test::DeathCounter;
using hwrt_test::FnBinder;
using hwrt_test::TestThread;
using hwrt_test::waitUntil;
namespace transport = android::hardware::transport;
using namespace std::chrono_literals;

enum Code : uint32_t {
    kEcho = 1,        // int32 -> int32 + 1, at once
    kSlow = 2,        // int32 -> int32 + 1, late (the fault switch)
    kSlowObject = 3,  // -> a new object of the service, late
    kSlowFd = 4,      // -> a descriptor, late
    kSlowCallBack = 5,  // binder -> calls it (kEcho) and notes the status, late
    kStuck = 6,       // answers after 20 s
};

// The delays the service's fault switches put before the slow calls.
constexpr auto kSlowDelay = 600ms;
const char kRules[] = "delay:*.2:600ms,delay:*.3:600ms,delay:*.4:600ms,delay:*.5:600ms,delay:*.6:20s";

// Shared with the service process (an anonymous shared mapping made before
// the fork).
struct Board {
    std::atomic<int> slowAnswered{0};      // slow calls whose reply was handed over
    std::atomic<int> objectsDestroyed{0};  // objects of kSlowObject that went
    std::atomic<int> callBackStatus{1};    // what the call back of kSlowCallBack returned (1: not yet)
};

Board* makeBoard() {
    void* p = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Board;
}

sp<IBinder> makeService(Board* board) {
    std::vector<std::string> errors;
    FaultSwitches::install(FaultSwitches::parse(kRules, &errors));
    return new FnBinder([board](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                                IBinder::TransactCallback cb) -> status_t {
        switch (code) {
            case kEcho:
            case kSlow: {
                int32_t v = 0;
                if (data.readInt32(&v) != OK) return android::BAD_VALUE;
                reply->writeInt32(v + 1);
                break;
            }
            case kSlowObject:
                reply->writeStrongBinder(new FnBinder(
                    [](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) { return OK; },
                    [board] { board->objectsDestroyed.fetch_add(1); }));
                break;
            case kSlowFd: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) != 0) return android::UNKNOWN_ERROR;
                ::close(fds[1]);
                reply->writeFileDescriptor(fds[0], true);
                break;
            }
            case kSlowCallBack: {
                sp<IBinder> back;
                if (data.readStrongBinder(&back) != OK || back == nullptr) return android::BAD_VALUE;
                Parcel d, r;
                d.writeInt32(0);
                board->callBackStatus.store(back->transact(kEcho, d, &r));
                break;
            }
            default:
                return android::UNKNOWN_TRANSACTION;
        }
        if (code != kEcho) {
            cb(*reply);
            board->slowAnswered.fetch_add(1);
        }
        return OK;
    });
}

status_t callWithin(const sp<IBinder>& service, uint32_t code, std::chrono::milliseconds limit,
                    const sp<IBinder>& object = nullptr) {
    Parcel data, reply;
    if (object != nullptr) data.writeStrongBinder(object);
    else data.writeInt32(1);
    ScopedCallDeadline deadline(limit);
    return service->transact(code, data, &reply);
}

// Bounded, so that a fault shows as a failure and not as a hung test.
status_t echo(const sp<IBinder>& service) {
    Parcel data, reply;
    data.writeInt32(41);
    ScopedCallDeadline bounded(10s);
    const status_t st = service->transact(kEcho, data, &reply);
    int32_t v = 0;
    if (st == OK && (reply.readInt32(&v) != OK || v != 42)) return android::BAD_VALUE;
    return st;
}

class CallDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        hwrt_test::socketDirForTests();
        mBoard = makeBoard();
        ASSERT_NE(nullptr, mBoard);
        const std::string path = hwrt_test::uniqueSocketPath("deadline");
        Board* board = mBoard;
        mChild = Child::serveAt(path, [board] { return makeService(board); });
        mService = transport::getContextObject(path);
        ASSERT_NE(nullptr, mService);
        ASSERT_EQ(OK, mService->linkToDeath(mDeaths));
    }

    void TearDown() override {
        if (mService != nullptr) mService->unlinkToDeath(mDeaths);
        mService.clear();
        mChild.stop("the slow service");
        if (mBoard != nullptr) ::munmap(mBoard, sizeof(Board));
    }

    // Until pred holds, calling meanwhile: a lane held by a given-up call is
    // given back by the next call that looks for one.
    bool settlesTo(const std::function<bool()>& pred) {
        return waitUntil([&] {
            EXPECT_EQ(OK, echo(mService));
            return pred();
        });
    }

    Board* mBoard = nullptr;
    Child mChild;
    sp<IBinder> mService;
    sp<DeathCounter> mDeaths = new DeathCounter;
};

// The call ends at its deadline, long before the service answers; the
// connection serves the next call while the answer is still out; the
// answer, when it comes, is dropped and what it carries is let go: the
// object goes back to the service (which drops it), the descriptor is
// closed.
TEST_F(CallDeadline, AGivenUpCallEndsAtItsDeadlineAndItsLateAnswerIsDroppedWithWhatItCarries) {
    struct Case {
        const char* what;
        Code code;
    };
    const Case cases[] = {{"plain reply", kSlow}, {"reply with an object", kSlowObject},
                          {"reply with a descriptor", kSlowFd}};
    int answered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fdsBefore = hwrt_test::countOpenFds();
        const int destroyedBefore = mBoard->objectsDestroyed.load();
        const auto start = CallClock::now();
        EXPECT_EQ(TIMED_OUT, callWithin(mService, c.code, 100ms));
        // Generous, but shorter than the service's delay: the call did not
        // wait for the answer.
        EXPECT_LT(CallClock::now() - start, kSlowDelay - 100ms);
        EXPECT_EQ(OK, echo(mService));

        ++answered;
        ASSERT_TRUE(settlesTo([&] { return mBoard->slowAnswered.load() == answered; }));
        if (c.code == kSlowObject) {
            EXPECT_TRUE(settlesTo([&] { return mBoard->objectsDestroyed.load() == destroyedBefore + 1; }));
        }
        // At most as many as before: a descriptor of the runtime's own that
        // was open when counting began (a timer, a connection in its setup)
        // may have gone meanwhile; one more is the late answer's, not let go.
        EXPECT_TRUE(settlesTo([&] { return hwrt_test::countOpenFds() <= fdsBefore; }))
            << hwrt_test::countOpenFds() << " descriptors open, " << fdsBefore << " before";
    }
    EXPECT_EQ(0, mDeaths->count());
    EXPECT_EQ(OK, echo(mService));
}

// More given-up calls than the channel has lanes, from several threads:
// once their answers are in, every call works as before, and nobody was cut
// off.
TEST_F(CallDeadline, ManyGivenUpCallsLeaveTheConnectionAsGoodAsNew) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 12;
    std::vector<TestThread> threads;
    std::atomic<int> timedOut{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                if (callWithin(mService, kSlow, 100ms) == TIMED_OUT) ++timedOut;
        });
    }
    hwrt_test::joinAllFor(threads, "the callers");
    EXPECT_EQ(kThreads * kPerThread, timedOut.load());
    ASSERT_TRUE(settlesTo([&] { return mBoard->slowAnswered.load() == kThreads * kPerThread; }));

    threads.clear();
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (echo(mService) == OK) ++ok;
        });
    }
    hwrt_test::joinAllFor(threads, "the later callers");
    EXPECT_EQ(400, ok.load());
    EXPECT_EQ(0, mDeaths->count());
}

// The service calls back into the caller's object while it serves a call
// the caller gave up on: nobody waits to serve that call back, so it is
// answered TIMED_OUT at once and the object's handler never runs; the
// service then answers its own call, which is dropped.
TEST_F(CallDeadline, ACallBackIntoAGivenUpCallIsAnsweredTimedOut) {
    android::hardware::ProcessState::self()->startThreadPool();
    std::atomic<int> ran{0};
    sp<IBinder> back = new FnBinder([&](uint32_t, const Parcel&, Parcel* reply, uint32_t, IBinder::TransactCallback) {
        ++ran;
        return reply->writeInt32(0);
    });
    EXPECT_EQ(TIMED_OUT, callWithin(mService, kSlowCallBack, 100ms, back));
    ASSERT_TRUE(settlesTo([&] { return mBoard->slowAnswered.load() == 1; }));
    EXPECT_EQ(TIMED_OUT, mBoard->callBackStatus.load());
    EXPECT_EQ(0, ran.load());
    EXPECT_EQ(0, mDeaths->count());
}

// A call whose deadline has passed is not sent at all.
TEST_F(CallDeadline, ACallPastItsDeadlineIsNotSent) {
    ScopedCallDeadline past(CallClock::now() - 1s);
    Parcel data, reply;
    data.writeInt32(1);
    EXPECT_EQ(TIMED_OUT, mService->transact(kSlow, data, &reply));
    ScopedCallDeadline later(5s);  // never extends the outer one
    EXPECT_EQ(TIMED_OUT, mService->transact(kEcho, data, &reply));
    std::this_thread::sleep_for(kSlowDelay + 200ms);
    EXPECT_EQ(0, mBoard->slowAnswered.load());
}

// A service that leaves more given-up calls unanswered than a connection
// keeps waiting for is cut off: its calls fail with DEAD_OBJECT and its
// death is told.
TEST_F(CallDeadline, AServiceThatLeavesTooManyGivenUpCallsUnansweredIsCutOff) {
    // A call whose deadline passed before it was sent (a busy machine) is
    // not outstanding: so more than the limit may be needed.
    size_t timedOut = 0;
    status_t last = OK;
    const auto start = CallClock::now();
    while (timedOut < 4 * android::hardware::kMaxUnansweredCalls) {
        last = callWithin(mService, kStuck, 1ms);
        if (last != TIMED_OUT) break;
        ++timedOut;
    }
    EXPECT_EQ(DEAD_OBJECT, last);
    EXPECT_GT(timedOut, android::hardware::kMaxUnansweredCalls);
    // Each one waited for its deadline.
    EXPECT_GE(CallClock::now() - start, std::chrono::milliseconds(android::hardware::kMaxUnansweredCalls));
    EXPECT_EQ(DEAD_OBJECT, echo(mService));
    EXPECT_TRUE(waitUntil([&] { return mDeaths->count() == 1; }));
}

}  // namespace
