// What the loopback link shows of a call beyond the behaviour every path
// shares (iris_behaviour_test): a BpHwIris on the near side, the real wire
// path (wire image, object translation, delivery, pointer fix-up), a BnHwIris
// built by the registered factory and a recording implementation on the far
// side: what the service holds, the trace sections of both sides, failures
// and deaths.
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

// What the service holds of a registered callback: a proxy (the calls on it
// are in the behaviour suite, iris_behaviour_test).
TEST_F(LoopbackTest, TheServiceHoldsAProxyOfARegisteredCallback) {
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
    for (size_t i : {0, 1}) {
        const sp<IIrisCallback>& theirs = calls[i].callback;
        ASSERT_NE(theirs, nullptr);
        EXPECT_TRUE(theirs->isRemote());
        std::string descriptor;
        EXPECT_TRUE(theirs->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
        EXPECT_EQ(descriptor, IIrisCallback::descriptor);
    }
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

}  // namespace
