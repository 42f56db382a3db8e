// Objects cross as what they are. A child of IIris registered as an IIris,
// and a child callback handed to registerCallback as an IIrisCallback, keep
// their own methods: their stubs and wrappers are those of their most derived
// interface (the test package's, tests/support/package/), so the far side
// casts them down and calls them. Objects that cannot be what they are
// handed over as are refused with the described results. The service is a
// forked process registered with a real daemon; the passthrough cases run the
// package's real wrappers in this process.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <hwrt/ProcessState.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>

#include "SuiteService.h"
#include "ToolsFixture.h"
#include "package/IIrisExt.h"
#include "package/IIrisExtCallback.h"
#include "package/TraceCapture.h"
#include "runtime/TestSupport.h"

namespace qbd::e2e {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::BsIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;
using namespace ::vendor::ovanu::hardware::quenbright_display::test::V1_0;

constexpr int32_t kPanel = 7;
constexpr int32_t kEvent = 42;

PanelInfo infoFor(int32_t panel) { return {panel, 2 * panel, 0x5e41a1ull + uint64_t(panel)}; }

// A child of IIris whose registerCallback casts the callback down and calls
// its own method: the registration fails with what went wrong when that
// cannot be done. irisConfigureSet answers how many registrations reached it.
class ChildService : public IIrisExt {
public:
    Return<int32_t> irisConfigureSet(int32_t, const hidl_vec<int32_t>&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRegistrations;
    }
    Return<void> irisConfigureGet(int32_t, const hidl_vec<int32_t>&, irisConfigureGet_cb) override { return unused(); }
    Return<void> registerCallback(const sp<IIrisCallback>& callback) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mRegistrations;
        }
        Return<sp<IIrisExtCallback>> child = IIrisExtCallback::castFrom(callback);
        if (!child.isOk()) return child.status();
        if (child.valueUnchecked() == nullptr) {
            return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "not an IIrisExtCallback");
        }
        Return<void> called = child.valueUnchecked()->onPanelEvent(kPanel, kEvent);
        if (!called.isOk()) return called.status();
        return Void();
    }
    Return<void> registerCallback2(uint64_t, const sp<IIrisCallback>& callback) override {
        return registerCallback(callback);
    }
    Return<void> panelReadWrite(bool, uint8_t, uint8_t, bool, const hidl_vec<uint8_t>&, uint8_t,
                                panelReadWrite_cb) override {
        return unused();
    }
    Return<void> irisConfigureBatch(int32_t, const hidl_string&, irisConfigureBatch_cb) override { return unused(); }
    Return<void> getPanelInfo(int32_t panel, getPanelInfo_cb cb) override {
        cb(infoFor(panel));
        return Void();
    }

private:
    static Status unused() { return Status::fromExceptionCode(Status::EX_UNSUPPORTED_OPERATION); }

    std::mutex mMutex;  // guards mRegistrations
    int32_t mRegistrations = 0;
};

// A child callback that records its own method's calls.
class PanelEvents : public IIrisExtCallback {
public:
    Return<void> onFeatureChanged(int32_t, const hidl_vec<int32_t>&) override { return Void(); }
    Return<void> onPanelEvent(int32_t panel, int32_t event) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.emplace_back(panel, event);
        return Void();
    }
    std::vector<std::pair<int32_t, int32_t>> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    mutable std::mutex mMutex;  // guards mEvents
    std::vector<std::pair<int32_t, int32_t>> mEvents;
};

// Callbacks that are not what their chain says, or cannot say what they are.
class CallbackWithChain : public PanelEvents {
public:
    explicit CallbackWithChain(std::vector<std::string> chain, bool fails = false)
        : mChain(std::move(chain)), mFails(fails) {}
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        if (mFails) return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "no chain");
        hidl_vec<hidl_string> chain;
        chain.resize(mChain.size());
        for (size_t i = 0; i < mChain.size(); ++i) chain[i] = mChain[i];
        cb(chain);
        return Void();
    }

private:
    const std::vector<std::string> mChain;
    const bool mFails;
};

struct Refused {
    const char* what;
    sp<IIrisCallback> callback;
};

std::vector<Refused> refusedCallbacks() {
    return {
        {"names first an interface it is not",
         new CallbackWithChain({IIris::descriptor, IIrisCallback::descriptor, IBase::descriptor})},
        {"does not name IIrisCallback", new CallbackWithChain({"vendor.other@1.0::INothing", IBase::descriptor})},
        {"cannot say its chain", new CallbackWithChain({}, true)},
    };
}

// One daemon and one child service for the suite (SuiteService.h). Each
// test looks the service up anew.
class MostDerived : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Registered through IIris, as an IIris: the static type is the
        // parent's.
        sSuite.start("/tmp/qbd-derived.XXXXXX", [](const std::string&) {
            const sp<IIris> service = new ChildService;
            return service->registerAsService("child") == OK ? 0 : 1;
        });
    }
    static void TearDownTestSuite() { sSuite.stop("the child service"); }

    void SetUp() override {
        if (!fileExists(tool("qbd-servicemanager"))) GTEST_SKIP() << "qbd-servicemanager is not built";
        ASSERT_TRUE(sSuite.up()) << "the daemon did not come up:\n" << sSuite.daemonErrors();
        ASSERT_TRUE(waitFor([&] { return (mIris = IIris::tryGetService("child")) != nullptr; }))
            << "the child service did not register";
    }

    int32_t registrationsSeen() { return mIris->irisConfigureSet(0, {}).withDefault(-1); }

    static SuiteService sSuite;
    sp<IIris> mIris;
};

SuiteService MostDerived::sSuite;

TEST_F(MostDerived, AChildRegisteredAsItsParentKeepsItsOwnMethods) {
    Return<sp<IIrisExt>> down = IIrisExt::castFrom(mIris);
    ASSERT_TRUE(down.isOk());
    const sp<IIrisExt> child = down.valueUnchecked();
    ASSERT_NE(child, nullptr) << "the service's chain names the child";
    int calls = 0;
    Return<void> got = child->getPanelInfo(3, [&](const PanelInfo& info) {
        const PanelInfo want = infoFor(3);
        calls += info.width == want.width && info.height == want.height && info.serial == want.serial;
    });
    ASSERT_TRUE(got.isOk()) << got.description();
    EXPECT_EQ(calls, 1);
}

TEST_F(MostDerived, AChildCallbackHandedOverAsItsParentIsCastDownAndCalledByTheService) {
    sp<PanelEvents> events = new PanelEvents;
    for (int round = 0; round < 2; ++round) {
        Return<void> registered = round == 0 ? mIris->registerCallback(events) : mIris->registerCallback2(9, events);
        ASSERT_TRUE(registered.isOk()) << registered.description();
    }
    EXPECT_EQ(events->events(), (std::vector<std::pair<int32_t, int32_t>>{{kPanel, kEvent}, {kPanel, kEvent}}));
}

TEST_F(MostDerived, ACallbackThatCannotBeMadeIntoABinderIsNotSent) {
    const int32_t before = registrationsSeen();
    for (const Refused& c : refusedCallbacks()) {
        SCOPED_TRACE(c.what);
        Return<void> registered = mIris->registerCallback(c.callback);
        EXPECT_EQ(registered.status().exceptionCode(), Status::EX_TRANSACTION_FAILED) << registered.description();
        EXPECT_EQ(registered.status().transactionError(), ::android::UNKNOWN_ERROR);
    }
    EXPECT_EQ(registrationsSeen(), before) << "nothing reached the service";
}

TEST_F(MostDerived, WithoutAnyFactoryForItsInterfacesACallbackTravelsAsTheStaticType) {
    // A callback of an interface this process has no factory for travels
    // as the IIrisCallback it is handed over as: the service gets it, and
    // finds it is no child.
    const int32_t before = registrationsSeen();
    sp<IIrisCallback> stranger = new CallbackWithChain(
        {"vendor.other@1.0::IStrangerCallback", IIrisCallback::descriptor, IBase::descriptor});
    Return<void> registered = mIris->registerCallback(stranger);
    EXPECT_EQ(registered.status().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT) << registered.description();

    // With no factory registered at all (another library's finaliser may
    // have taken this one's out), the static type's own stub is built.
    auto& stubs = ::android::hardware::details::getBnConstructorMap();
    const auto saved = stubs.get(IIrisCallback::descriptor);
    const auto savedChild = stubs.get(IIrisExtCallback::descriptor);
    stubs.erase(IIrisCallback::descriptor);
    stubs.erase(IIrisExtCallback::descriptor);
    sp<PanelEvents> plain = new PanelEvents;
    registered = mIris->registerCallback(plain);
    stubs.set(std::string(IIrisCallback::descriptor), saved);
    stubs.set(std::string(IIrisExtCallback::descriptor), savedChild);
    EXPECT_EQ(registered.status().exceptionCode(), Status::EX_TRANSACTION_FAILED) << registered.description();
    EXPECT_EQ(registered.status().transactionError(), ::android::UNKNOWN_TRANSACTION)
        << "reached the service as an IIrisCallback stub, which does not serve the child's method";
    EXPECT_EQ(registrationsSeen(), before + 2);
}

// ---- through passthrough ------------------------------------------------------

TEST(MostDerivedPassthrough, AChildCallbackIsWrappedAsTheChildAndCastDownByTheImplementation) {
    qbd_test::TraceCapture capture;
    sp<IIris> wrapped = new BsIris(new ChildService);
    sp<PanelEvents> events = new PanelEvents;
    Return<void> registered = wrapped->registerCallback(events);
    ASSERT_TRUE(registered.isOk()) << registered.description();
    EXPECT_EQ(events->events(), (std::vector<std::pair<int32_t, int32_t>>{{kPanel, kEvent}}));
    EXPECT_EQ(capture.count("B:HIDL::IIrisExtCallback::onPanelEvent::passthrough"), 1u)
        << "the implementation called the child's own wrapper";
}

TEST(MostDerivedPassthrough, ACallbackThatCannotBeWrappedIsRefusedAndTheImplementationIsNotCalled) {
    sp<ChildService> impl = new ChildService;
    sp<IIris> wrapped = new BsIris(impl);
    for (const Refused& c : refusedCallbacks()) {
        SCOPED_TRACE(c.what);
        qbd_test::TraceCapture capture;
        Return<void> registered = wrapped->registerCallback2(1, c.callback);
        EXPECT_EQ(registered.status().exceptionCode(), Status::EX_TRANSACTION_FAILED);
        EXPECT_EQ(std::string(registered.status().exceptionMessage()), "Cannot wrap passthrough interface.");
        EXPECT_EQ(capture.events(), (std::vector<std::string>{"B:HIDL::IIris::registerCallback2::passthrough", "E"}))
            << "the section is closed";
    }
    EXPECT_EQ(impl->irisConfigureSet(0, {}).withDefault(-1), 0) << "the implementation was never called";
}

}  // namespace
}  // namespace qbd::e2e
