// One behaviour suite of IIris, run over every path a call can take: the
// in-process passthrough wrapper, the runtime's loopback link (the wire path
// in one process) and a service in another process over the socket
// transport. The service is the same EchoIris everywhere, whose answers
// follow from the arguments, so each check is made on the client's side
// alone. What only one path has (its wire bytes, its trace sections, its
// queue) is tested with that path.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <hwrt/Loopback.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>

#include "package/EchoIris.h"
#include "package/BoundedThread.h"
#include "package/FakeIris.h"
#include "package/ServiceProcess.h"
#include "runtime/TestSupport.h"

namespace {

using android::sp;
using android::hardware::getOrCreateCachedBinder;
using android::hardware::hidl_array;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Return;
using android::hardware::Status;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
using qbd_test::EchoIris;
using qbd_test::RecordingIrisCallback;
using qbd_test::V1_0::BpHwIris;
using qbd_test::V1_0::BsIris;
using qbd_test::V1_0::IIris;
using qbd_test::V1_0::IIrisCallback;

// A new path needs a case in nameOf and in SetUp and an entry in the suite's Values list; remote()
// counts it as remote unless changed.
enum class Path { kPassthrough, kLoopback, kProcess };

// Supplies the last part of each test's name. GoogleTest wants these unique and made of letters,
// digits and underscores.
std::string nameOf(const ::testing::TestParamInfo<Path>& info) {
    switch (info.param) {
        case Path::kPassthrough: return "Passthrough";
        case Path::kLoopback: return "Loopback";
        case Path::kProcess: return "AnotherProcess";
    }
    // Reached just by a value that is none of the enumerators.
    return "Unknown";
}

// Builds the client's view of a fresh EchoIris for the path under test. The tests talk to iris
// alone and ask remote() where the expected answer depends on the path.
class IrisBehaviour : public ::testing::TestWithParam<Path> {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the tests may use iris
    // without a null check.
    void SetUp() override {
        switch (GetParam()) {
            case Path::kPassthrough:
                iris = new BsIris(new EchoIris);
                break;
            case Path::kLoopback: {
                link = android::hardware::loopback::Link::create();
                ASSERT_NE(link, nullptr);
                // Held in the fixture because getOrCreateCachedBinder is given a raw pointer; this
                // strong reference keeps the service alive for the whole test.
                local = new EchoIris;
                const sp<IBinder> remote = link->remoteFor(getOrCreateCachedBinder(local.get()));
                ASSERT_NE(remote, nullptr);
                iris = new BpHwIris(remote);
                break;
            }
            case Path::kProcess: {
                // The service is created inside the lambda, and its sp is a temporary that ends
                // with the return statement: the binder is what leaves the lambda.
                server = qbd_test::startServiceProcess(
                    [] { return getOrCreateCachedBinder(sp<IIris>(new EchoIris).get()); });
                ASSERT_NE(server.binder, nullptr) << "the service process came up";
                iris = new BpHwIris(server.binder);
                break;
            }
        }
    }

    bool remote() const { return GetParam() != Path::kPassthrough; }

    // Set on every path; link and local stay null except for the loopback, and server is filled
    // for the process path alone.
    sp<IIris> iris;
    sp<android::hardware::loopback::Link> link;
    sp<IIris> local;
    qbd_test::ServiceProcess server;
};

INSTANTIATE_TEST_SUITE_P(EveryPath, IrisBehaviour,
                         ::testing::Values(Path::kPassthrough, Path::kLoopback, Path::kProcess), nameOf);

// Multiplying by an odd constant and keeping the low 32 bits gives distinct values of both signs
// (0, -1640531535, 1013904226, ...), so a moved, repeated or dropped element makes the comparison
// fail.
std::vector<int32_t> ints(size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int32_t(i * 2654435761u);
    return v;
}

// Starts 7, 38, 69 and wraps at 256. As 31 is odd, the pattern goes through all 256 byte values
// before it repeats.
std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + 7);
    return v;
}

TEST_P(IrisBehaviour, EveryMethodCarriesItsArgumentsAndResultsWhole) {
    // Empty, one element, and a megabyte.
    for (size_t n : {size_t(0), size_t(1), size_t(1) << 20}) {
        SCOPED_TRACE("size " + std::to_string(n));
        const hidl_vec<int32_t> values(ints(n));
        const hidl_vec<uint8_t> payload(bytes(n));
        const std::string config(n, 'c');

        // The negative type checks that the sign survives: the sums are -1, 0 and 1048575 for the
        // three sizes.
        Return<int32_t> set = iris->irisConfigureSet(-1, values);
        ASSERT_TRUE(set.isOk()) << set.description();
        EXPECT_EQ(set.valueUnchecked(), -1 + int32_t(n));

        int calls = 0;
        ASSERT_TRUE(iris->irisConfigureGet(2, values, [&](int32_t result, const hidl_vec<int32_t>& got) {
                            ++calls;
                            EXPECT_EQ(result, 2);
                            EXPECT_TRUE(std::vector<int32_t>(got) == ints(n));
                        }).isOk());
        // Both flags set give 3 in the low byte, followed by 0x80, 0x7f and 0xff, hence
        // 0xff7f8003. The bytes with the top bit set would show a sign extension, and the cast to
        // unsigned lets the negative int32 be compared with the constant.
        ASSERT_TRUE(iris->panelReadWrite(true, 0x80, 0x7f, true, payload, 0xff,
                                         [&](int32_t result, const hidl_vec<uint8_t>& got) {
                                             ++calls;
                                             EXPECT_EQ(uint32_t(result), 0xff7f8003u);
                                             EXPECT_TRUE(std::vector<uint8_t>(got) == bytes(n));
                                         })
                        .isOk());
        // With flag2 alone the low byte is 2, which tells the two flags apart: swapped, they would
        // give 1. The payload is empty at every size here.
        ASSERT_TRUE(iris->panelReadWrite(false, 1, 2, true, {}, 3,
                                         [&](int32_t result, const hidl_vec<uint8_t>& got) {
                                             ++calls;
                                             EXPECT_EQ(uint32_t(result), 0x03020102u);
                                             EXPECT_EQ(got.size(), 0u);
                                         })
                        .isOk());
        ASSERT_TRUE(iris->irisConfigureBatch(3, config, [&](int32_t result, const hidl_string& out) {
                            ++calls;
                            EXPECT_EQ(result, 3);
                            EXPECT_EQ(out.size(), n);
                            EXPECT_TRUE(std::string(out) == config);
                        }).isOk());
        // Four because panelReadWrite is called twice; the count starts anew for each size.
        EXPECT_EQ(calls, 4) << "each result callback once";
    }
}

TEST_P(IrisBehaviour, AServiceFailureComesBackAsTheServiceSentIt) {
    const int32_t fail = EchoIris::kFailType;
    Return<int32_t> set = iris->irisConfigureSet(fail, {});
    EXPECT_EQ(set.status(), EchoIris::failure());
    // A failed Return still holds a value, zero, which valueUnchecked reads without looking at the
    // status.
    EXPECT_EQ(set.valueUnchecked(), 0);
    int calls = 0;
    EXPECT_EQ(iris->irisConfigureGet(fail, {1}, [&](int32_t, const hidl_vec<int32_t>&) { ++calls; }).status(),
              EchoIris::failure());
    EXPECT_EQ(iris->panelReadWrite(false, EchoIris::kFailByte, 0, false, {1}, 0,
                                   [&](int32_t, const hidl_vec<uint8_t>&) { ++calls; })
                  .status(),
              EchoIris::failure());
    EXPECT_EQ(iris->irisConfigureBatch(fail, "x", [&](int32_t, const hidl_string&) { ++calls; }).status(),
              EchoIris::failure());
    // This method has no result callback and the failure is chosen by the id, so a null callback
    // will do.
    EXPECT_EQ(iris->registerCallback2(EchoIris::kFailId, nullptr).status(), EchoIris::failure());
    EXPECT_EQ(calls, 0);
    // The comparisons above hold on every path although this flag differs between them, so
    // equality of statuses doesn't take it into account; it needs its own check.
    EXPECT_EQ(set.status().fromPeer(), remote()) << "a remote failure is the far side's report";
}

TEST_P(IrisBehaviour, AnEmptyResultCallbackIsRefusedBeforeTheServiceIsCalled) {
    // The refusal is the same on every path, so the wrapper has to check for an empty callback
    // just as the proxy does.
    const Status refused = Status::fromStatusT(android::BAD_VALUE);
    EXPECT_EQ(iris->irisConfigureGet(1, {}, nullptr).status(), refused);
    EXPECT_EQ(iris->panelReadWrite(false, 0, 0, false, {}, 0, nullptr).status(), refused);
    EXPECT_EQ(iris->irisConfigureBatch(1, "", nullptr).status(), refused);
    // The service goes on answering.
    EXPECT_EQ(iris->irisConfigureSet(1, {}).withDefault(-1), 1);
}

TEST_P(IrisBehaviour, ARegisteredCallbackIsCalledBackInTheClient) {
    sp<RecordingIrisCallback> mine = new RecordingIrisCallback;
    ASSERT_TRUE(iris->registerCallback(mine).isOk());
    // The same object is registered twice, so both registrations report to one list of calls.
    ASSERT_TRUE(iris->registerCallback2(0x1122334455667788ull, mine).isOk());
    // Both were called inside their registration, which has returned only
    // after the client's object ran.
    auto got = mine->calls();
    ASSERT_EQ(got.size(), 2u);
    // A plain registration calls back with kRegisteredType and no values; one with an id sends the
    // id's low half first, then the high half.
    EXPECT_EQ(got[0].type, EchoIris::kRegisteredType);
    EXPECT_TRUE(got[0].values.empty());
    EXPECT_EQ(got[1].values, (std::vector<int32_t>{0x55667788, 0x11223344})) << "the id arrived whole";

    // Later, outside any registration: the service still holds the callback.
    const std::vector<int32_t> big = ints(300000);
    // 300000 values make 1.2 megabytes travelling to the service and back in the callback. The
    // default of -2 keeps a failed call apart from the service's own answers, 0 when the callback
    // succeeded and -1 when it didn't.
    EXPECT_EQ(iris->irisConfigureSet(EchoIris::kCallBackType, big).withDefault(-2), 0);
    got = mine->calls();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].type, EchoIris::kCallBackType);
    EXPECT_TRUE(got[2].values == big);

    // The client's own failure reaches the service.
    mine->answer = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy");
    EXPECT_EQ(iris->irisConfigureSet(EchoIris::kCallBackType, {1}).withDefault(-2), -1);
    // The error crosses twice, from the client's object to the service and back as the result of
    // the registration, and must keep its code and message.
    EXPECT_EQ(iris->registerCallback(mine).status(), mine->answer);

    // A null callback is accepted and passed as null.
    EXPECT_TRUE(iris->registerCallback(nullptr).isOk());
    // Null registrations replace the callback held until now, which the last check relies on: with
    // mine still held, the list of its calls would grow.
    EXPECT_TRUE(iris->registerCallback2(9, nullptr).isOk());
    EXPECT_EQ(iris->irisConfigureSet(EchoIris::kCallBackType, {}).withDefault(-2), -1) << "no callback held";
}

TEST_P(IrisBehaviour, RootOperationsAnswerAsTheServiceDoes) {
    EXPECT_EQ(iris->isRemote(), remote());
    std::string descriptor;
    ASSERT_TRUE(iris->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, IIris::descriptor);

    std::vector<std::string> chain;
    ASSERT_TRUE(iris->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                        for (const auto& d : c) chain.push_back(d);
                    }).isOk());
    EXPECT_EQ(chain, (std::vector<std::string>{IIris::descriptor, IBase::descriptor}));

    std::vector<hidl_array<uint8_t, 32>> hashes, expected;
    ASSERT_TRUE(iris->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& c) {
                        hashes.assign(c.begin(), c.end());
                    }).isOk());
    sp<IIris> reference = new EchoIris;
    reference->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& c) { expected.assign(c.begin(), c.end()); })
        .isOk();
    EXPECT_EQ(hashes, expected);
    EXPECT_EQ(hashes.size(), 2u);

    DebugInfo info;
    ASSERT_TRUE(iris->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    // The runtime's base stub answers with the implementation's own answer:
    // the id of the process it lives in, and never an address.
    EXPECT_EQ(info.pid, GetParam() == Path::kProcess ? server.child.pid() : getpid());
    EXPECT_EQ(info.ptr, 0u);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
    EXPECT_TRUE(iris->ping().isOk());
    EXPECT_TRUE(iris->setHALInstrumentation().isOk());
    EXPECT_TRUE(iris->notifySyspropsChanged().isOk());
}

// The threads share one iris, so replies that got mixed up between callers would show as wrong
// values.
TEST_P(IrisBehaviour, ConcurrentCallersEachGetTheirOwnResults) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 100;
    std::vector<qbd_test::BoundedThread> threads;
    // One counter per thread, written by that thread alone and read after the joins, so no lock is
    // needed.
    std::vector<int> good(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string mine = "t" + std::to_string(t) + "-" + std::to_string(i);
                // The argument is unique to the call, since i stays below 1000: thread 2 in call 5
                // sends 2005 with one value and expects 2006.
                bool ok = iris->irisConfigureSet(t * 1000 + i, {i}).withDefault(-1) == t * 1000 + i + 1;
                bool echoed = false;
                ok = ok && iris->irisConfigureBatch(t, mine, [&](int32_t type, const hidl_string& out) {
                               echoed = type == t && std::string(out) == mine;
                           }).isOk();
                // Adds 1 when both calls gave this thread's own answers. If the first fails the
                // second is skipped and echoed stays false.
                good[t] += ok && echoed;
            }
        });
    }
    for (auto& th : threads) ASSERT_TRUE(th.join()) << "a concurrent caller finished";
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls) << "thread " << t;
}

}  // namespace
