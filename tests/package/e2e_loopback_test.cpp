// Every IIris and IIrisCallback call end to end in one process, through the
// runtime's loopback link: a BpHwIris on the near side, the real wire path
// (wire image, object translation, delivery, pointer fix-up), a BnHwIris
// built by the registered factory and an implementation on the far side, and
// back. Callbacks travel the other way, to the client's own implementation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hwrt/BaseBinder.h>
#include <hwrt/Loopback.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "package/FakeIris.h"
#include "package/TraceCapture.h"

namespace {

using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::wp;
using android::hardware::getOrCreateCachedBinder;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::loopback::Link;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
using qbd_test::Outcome;
using qbd_test::RecordingIris;
using qbd_test::RecordingIrisCallback;
using qbd_test::TraceCapture;
using qbd_test::V1_0::BpHwIris;
using qbd_test::V1_0::IIris;
using qbd_test::V1_0::IIrisCallback;

class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        link = Link::create();
        ASSERT_NE(link, nullptr);
        // The far side's stub, made by the factory the package registered.
        const sp<IBinder> stub = getOrCreateCachedBinder(service.get());
        ASSERT_NE(stub, nullptr);
        remote = link->remoteFor(stub);
        ASSERT_NE(remote, nullptr);
        ASSERT_EQ(remote->localBinder(), nullptr);
        iris = new BpHwIris(remote);
    }

    sp<Link> link;
    sp<RecordingIris> service = new RecordingIris;
    sp<IBinder> remote;
    sp<IIris> iris;
};

std::vector<int32_t> ints(size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int32_t(i * 2654435761u);
    return v;
}

std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + 7);
    return v;
}

TEST_F(LoopbackTest, EveryMethodCarriesItsArgumentsAndResultsWhole) {
    // Empty, one element, and megabytes.
    for (size_t n : {size_t(0), size_t(1), size_t(1) << 20}) {
        SCOPED_TRACE("size " + std::to_string(n));
        service->result = int32_t(n) - 5;
        service->outValues = ints(n);
        service->outData = bytes(n);
        service->outString = std::string(n, 'o');
        const hidl_vec<int32_t> values(ints(n));
        const hidl_vec<uint8_t> payload(bytes(n));
        const std::string config(n, 'c');

        Return<int32_t> set = iris->irisConfigureSet(-1, values);
        ASSERT_TRUE(set.isOk()) << set.description();
        EXPECT_EQ(set.valueUnchecked(), service->result);

        int calls = 0;
        ASSERT_TRUE(iris->irisConfigureGet(2, values, [&](int32_t result, const hidl_vec<int32_t>& got) {
                            ++calls;
                            EXPECT_EQ(result, service->result);
                            EXPECT_TRUE(std::vector<int32_t>(got) == service->outValues);
                        }).isOk());
        ASSERT_TRUE(iris->panelReadWrite(true, 0x80, 0x7f, true, payload, 0xff,
                                         [&](int32_t result, const hidl_vec<uint8_t>& got) {
                                             ++calls;
                                             EXPECT_EQ(result, service->result);
                                             EXPECT_TRUE(std::vector<uint8_t>(got) == service->outData);
                                         })
                        .isOk());
        ASSERT_TRUE(iris->irisConfigureBatch(3, config, [&](int32_t result, const hidl_string& out) {
                            ++calls;
                            EXPECT_EQ(result, service->result);
                            EXPECT_EQ(out.size(), service->outString.size());
                            EXPECT_TRUE(std::string(out) == service->outString);
                        }).isOk());
        EXPECT_EQ(calls, 3);

        const auto received = service->calls();
        ASSERT_EQ(received.size(), 4u);
        EXPECT_EQ(received[0].type, -1);
        EXPECT_TRUE(received[0].values == ints(n));
        EXPECT_EQ(received[1].type, 2);
        EXPECT_TRUE(received[1].values == ints(n));
        EXPECT_TRUE(received[2].flag1 && received[2].flag2);
        EXPECT_EQ(received[2].byte1, 0x80);
        EXPECT_EQ(received[2].byte2, 0x7f);
        EXPECT_EQ(received[2].byte3, 0xff);
        EXPECT_TRUE(received[2].payload == bytes(n));
        EXPECT_EQ(received[3].type, 3);
        EXPECT_TRUE(received[3].config == config);
        service = new RecordingIris;
        SetUp();
    }
}

TEST_F(LoopbackTest, AServiceFailureComesBackAsTheServiceSentIt) {
    service->outcome = Outcome::kFailure;
    service->failure = Status::fromExceptionCode(Status::EX_UNSUPPORTED_OPERATION, "panel is off");
    Return<int32_t> set = iris->irisConfigureSet(0, {});
    EXPECT_EQ(set.status(), service->failure);
    EXPECT_EQ(set.valueUnchecked(), 0);
    int calls = 0;
    EXPECT_EQ(iris->irisConfigureGet(0, {}, [&](int32_t, const hidl_vec<int32_t>&) { ++calls; }).status(),
              service->failure);
    EXPECT_EQ(iris->panelReadWrite(false, 0, 0, false, {}, 0, [&](int32_t, const hidl_vec<uint8_t>&) { ++calls; })
                  .status(),
              service->failure);
    EXPECT_EQ(iris->irisConfigureBatch(0, "", [&](int32_t, const hidl_string&) { ++calls; }).status(),
              service->failure);
    EXPECT_EQ(iris->registerCallback(nullptr).status(), service->failure);
    EXPECT_EQ(iris->registerCallback2(0, nullptr).status(), service->failure);
    EXPECT_EQ(calls, 0);
}

// A service that hands on DEAD_OBJECT from something it called is not dead
// itself: the client can tell that failure from the service's own death,
// which only its own transport reports.
TEST_F(LoopbackTest, AForwardedDeadObjectIsNotTheServicesOwnDeath) {
    service->outcome = Outcome::kFailure;
    service->failure = Status::fromStatusT(DEAD_OBJECT);
    Return<int32_t> forwarded = iris->irisConfigureSet(0, {});
    EXPECT_FALSE(forwarded.isOk());
    EXPECT_FALSE(forwarded.isDeadObject());
    EXPECT_EQ(forwarded.status(), service->failure) << "what the service said, unchanged";
    EXPECT_TRUE(forwarded.status().fromPeer());
    EXPECT_EQ(forwarded.description(), "Status(-129, EX_TRANSACTION_FAILED, reported by the callee): 'DEAD_OBJECT'");
    Return<void> forwardedGet = iris->irisConfigureGet(0, {}, [](int32_t, const hidl_vec<int32_t>&) {});
    EXPECT_FALSE(forwardedGet.isDeadObject());

    link->killFar();
    Return<int32_t> own = iris->irisConfigureSet(0, {});
    EXPECT_TRUE(own.isDeadObject());
    EXPECT_FALSE(own.status().fromPeer());
    EXPECT_EQ(own.description(), "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT'");
}

TEST_F(LoopbackTest, ARegisteredCallbackIsCalledBackInTheClient) {
    sp<RecordingIrisCallback> mine = new RecordingIrisCallback;
    ASSERT_TRUE(iris->registerCallback(mine).isOk());
    ASSERT_TRUE(iris->registerCallback2(0x1122334455667788ull, mine).isOk());
    ASSERT_TRUE(iris->registerCallback(nullptr).isOk());
    ASSERT_TRUE(iris->registerCallback2(9, nullptr).isOk());

    const auto calls = service->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].id, 0x1122334455667788ull);
    EXPECT_EQ(calls[2].callback, nullptr);
    EXPECT_EQ(calls[3].id, 9u);
    EXPECT_EQ(calls[3].callback, nullptr);
    // The service holds proxies; calling them reaches the client's object.
    for (size_t i : {0, 1}) {
        const sp<IIrisCallback>& theirs = calls[i].callback;
        ASSERT_NE(theirs, nullptr);
        EXPECT_TRUE(theirs->isRemote());
        std::string descriptor;
        EXPECT_TRUE(theirs->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
        EXPECT_EQ(descriptor, IIrisCallback::descriptor);
    }
    const std::vector<int32_t> big = ints(300000);
    EXPECT_TRUE(calls[0].callback->onFeatureChanged(11, {}).isOk());
    EXPECT_TRUE(calls[1].callback->onFeatureChanged(12, big).isOk());
    // Two-way: the calls have returned only after the client's object ran.
    const auto got = mine->calls();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 11);
    EXPECT_TRUE(got[0].values.empty());
    EXPECT_EQ(got[1].type, 12);
    EXPECT_TRUE(got[1].values == big);

    // The client's own failure reaches the service.
    mine->answer = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy");
    EXPECT_EQ(calls[0].callback->onFeatureChanged(13, {1}).status(), mine->answer);
}

TEST_F(LoopbackTest, RootOperationsAreAnsweredByTheFarSide) {
    EXPECT_TRUE(iris->isRemote());
    std::string descriptor;
    ASSERT_TRUE(iris->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, IIris::descriptor);

    auto chainOf = [](IBase& o) {
        std::vector<std::string> out;
        EXPECT_TRUE(o.interfaceChain([&](const hidl_vec<hidl_string>& c) {
                         for (const auto& d : c) out.push_back(d);
                     }).isOk());
        return out;
    };
    auto hashesOf = [](IBase& o) {
        std::vector<hidl_array<uint8_t, 32>> out;
        EXPECT_TRUE(o.getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& c) {
                         out.assign(c.begin(), c.end());
                     }).isOk());
        return out;
    };
    EXPECT_EQ(chainOf(*iris), chainOf(*service));
    EXPECT_EQ(chainOf(*iris).size(), 2u);
    EXPECT_EQ(hashesOf(*iris), hashesOf(*service));

    DebugInfo far, local;
    ASSERT_TRUE(iris->getDebugInfo([&](const DebugInfo& i) { far = i; }).isOk());
    service->getDebugInfo([&](const DebugInfo& i) { local = i; });
    EXPECT_EQ(far.pid, local.pid);
    EXPECT_EQ(far.ptr, local.ptr);
    EXPECT_EQ(far.arch, DebugInfo::Architecture::IS_64BIT);
    EXPECT_TRUE(iris->ping().isOk());
    EXPECT_TRUE(iris->setHALInstrumentation().isOk());
    EXPECT_TRUE(iris->notifySyspropsChanged().isOk());
}

TEST_F(LoopbackTest, ACallShowsOneClientAndOneServerSection) {
    TraceCapture capture;
    ASSERT_TRUE(iris->irisConfigureGet(0, {1}, [](int32_t, const hidl_vec<int32_t>&) {}).isOk());
    EXPECT_EQ(capture.count("B:HIDL::IIris::irisConfigureGet::client"), 1u);
    EXPECT_EQ(capture.count("B:HIDL::IIris::irisConfigureGet::server"), 1u);
    EXPECT_EQ(capture.count("E"), 2u);
}

struct Recipient : hidl_death_recipient {
    std::mutex mutex;  // guards cookies
    std::condition_variable changed;
    std::vector<uint64_t> cookies;
    void serviceDied(uint64_t cookie, const wp<IBase>&) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cookies.push_back(cookie);
        }
        changed.notify_all();
    }
    bool waitForDeaths(size_t n, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, patience, [&] { return cookies.size() >= n; });
    }
};

TEST_F(LoopbackTest, WhenTheFarSideDiesCallsFailAndRecipientsHear) {
    sp<Recipient> recipient = new Recipient;
    ASSERT_TRUE(iris->linkToDeath(recipient, 77).withDefault(false));
    link->killFar();
    ASSERT_TRUE(recipient->waitForDeaths(1));
    EXPECT_EQ(recipient->cookies[0], 77u);
    EXPECT_EQ(iris->irisConfigureSet(0, {}).status().transactionError(), DEAD_OBJECT);
    int calls = 0;
    EXPECT_EQ(iris->irisConfigureGet(0, {}, [&](int32_t, const hidl_vec<int32_t>&) { ++calls; })
                  .status()
                  .transactionError(),
              DEAD_OBJECT);
    EXPECT_EQ(calls, 0);
}

// A recipient linked through a proxy that is gone hears nothing: the links
// went with the proxy, while those of a proxy still held are told.
TEST_F(LoopbackTest, ARecipientOfADroppedProxyHearsNothingOfTheDeath) {
    sp<Recipient> dropped = new Recipient;
    sp<Recipient> kept = new Recipient;
    {
        sp<IIris> shortLived = new BpHwIris(remote);
        ASSERT_TRUE(shortLived->linkToDeath(dropped, 1).withDefault(false));
    }
    ASSERT_TRUE(iris->linkToDeath(kept, 2).withDefault(false));
    link->killFar();
    ASSERT_TRUE(kept->waitForDeaths(1)) << "the death notice of the proxy still held";
    // Notices of one death are delivered together; give a stray one the
    // same time to arrive.
    EXPECT_FALSE(dropped->waitForDeaths(1, std::chrono::milliseconds(200)));
}

TEST_F(LoopbackTest, ConcurrentCallersEachGetTheirOwnResults) {
    service->outcome = Outcome::kEcho;
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string mine = "t" + std::to_string(t) + "-" + std::to_string(i);
                bool ok = iris->irisConfigureSet(t * 1000 + i, {i}).withDefault(-1) == t * 1000 + i;
                bool echoed = false;
                ok = ok && iris->irisConfigureBatch(t, mine, [&](int32_t type, const hidl_string& out) {
                               echoed = type == t && std::string(out) == mine;
                           }).isOk();
                good[t] += ok && echoed;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(good[t], 100);
    EXPECT_EQ(service->callCount(), 800u);
}

}  // namespace
