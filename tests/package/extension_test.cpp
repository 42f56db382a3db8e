// An interface that extends IIris, from the test-only package
// vendor.ovanu.hardware.quenbright_display.test@1.0 (tests/support/package/
// IIrisExt.h): its service in another process, reached through its own proxy
// (the new method and every inherited one), cast from parent to child and
// back under the chain rules, and used by an IIris client that knows nothing
// of the child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <hwrt/Support.h>
#include <hwrt/Loopback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>

#include "Conversion.h"
#include "package/EchoIris.h"
#include "package/FakeIris.h"
#include "package/IIrisExt.h"
#include "package/ServiceProcess.h"
#include "package/TraceCapture.h"
#include "runtime/TestSupport.h"

namespace {

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::IInterface;
using android::hardware::Return;
using android::hidl::base::V1_0::IBase;
using qbd_test::EchoIris;
using qbd_test::RecordingIrisCallback;
using qbd_test::V1_0::BpHwIris;
using qbd_test::V1_0::IIris;
using qbd_test::V1_0::IIrisCallback;
using namespace ::vendor::ovanu::hardware::quenbright_display::test::V1_0;

// EchoIris for the inherited methods; getPanelInfo answers from the panel
// number.
class EchoIrisExt : public IIrisExt {
public:
    // Gives the answer the service sends and the tests expect, so both come from one formula.
    // Panel 3 yields width 1083, height 2400 and serial 0x112233445566778b. The serial fills eight
    // bytes, so a half lost on the wire would show.
    static PanelInfo infoFor(int32_t panel) { return {1080 + panel, 2400, 0x1122334455667788ull + uint64_t(panel)}; }

    // The inherited methods hand their arguments and result callback straight to echo, so the
    // callback runs inside echo's call and echo's status goes back unchanged.
    Return<int32_t> irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) override {
        return echo->irisConfigureSet(type, values);
    }
    Return<void> irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb cb) override {
        return echo->irisConfigureGet(type, values, cb);
    }
    Return<void> registerCallback(const sp<IIrisCallback>& callback) override {
        return echo->registerCallback(callback);
    }
    Return<void> registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) override {
        return echo->registerCallback2(id, callback);
    }
    Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2, const hidl_vec<uint8_t>& payload,
                                uint8_t byte3, panelReadWrite_cb cb) override {
        return echo->panelReadWrite(flag1, byte1, byte2, flag2, payload, byte3, cb);
    }
    Return<void> irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb cb) override {
        return echo->irisConfigureBatch(type, config, cb);
    }
    // A negative panel returns the failure without running cb. Otherwise cb runs once, before the
    // return, on a temporary that ends with that statement, so a receiver must copy what it wants
    // to keep.
    Return<void> getPanelInfo(int32_t panel, getPanelInfo_cb cb) override {
        if (panel < 0) return EchoIris::failure();
        cb(infoFor(panel));
        return android::hardware::Void();
    }

private:
    // One EchoIris serves the forwarded calls of this object, so a callback registered by one call
    // is there for a later one.
    const sp<EchoIris> echo = new EchoIris;
};

// Copies the descriptors into strings that outlive the callback. A failed call is recorded without
// stopping the test, and the empty result then fails the caller's comparison as well.
std::vector<std::string> chainOf(IBase& object) {
    std::vector<std::string> out;
    EXPECT_TRUE(object.interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                          for (const auto& d : chain) out.push_back(d);
                      }).isOk());
    return out;
}

// Compares field by field; a field added to PanelInfo goes unchecked until it is added here too.
bool samePanel(const PanelInfo& a, const PanelInfo& b) {
    return a.width == b.width && a.height == b.height && a.serial == b.serial;
}

// Every IIris method, through whichever proxy or object: the inherited half
// of the child's contract.
void expectIrisMethodsWork(IIris& iris) {
    // The answer is the type plus the number of values, 5 + 2 = 7. The default of -1 stands for a
    // failed call and can't be taken for the answer.
    EXPECT_EQ(iris.irisConfigureSet(5, {1, 2}).withDefault(-1), 7);
    int calls = 0;
    // Each result lambda adds 1 when its values match and 0 when they don't, so one count checks
    // both that the callback ran and what it was given.
    EXPECT_TRUE(iris.irisConfigureGet(2, {4, 5}, [&](int32_t r, const hidl_vec<int32_t>& v) {
                        calls += r == 2 && std::vector<int32_t>(v) == std::vector<int32_t>{4, 5};
                    }).isOk());
    // The result packs the arguments from the low byte up: the flags (flag1 is bit 0, flag2 bit 1)
    // give 0x01, then byte1 0x01, byte2 0x02 and byte3 0x03, hence 0x03020101.
    EXPECT_TRUE(iris.panelReadWrite(true, 1, 2, false, {9}, 3, [&](int32_t r, const hidl_vec<uint8_t>& d) {
                        calls += uint32_t(r) == 0x03020101u && d.size() == 1 && d[0] == 9;
                    }).isOk());
    EXPECT_TRUE(iris.irisConfigureBatch(6, "cfg", [&](int32_t r, const hidl_string& s) {
                        calls += r == 6 && std::string(s) == "cfg";
                    }).isOk());
    EXPECT_EQ(calls, 3);
    sp<RecordingIrisCallback> callback = new RecordingIrisCallback;
    EXPECT_TRUE(iris.registerCallback(callback).isOk());
    // The id has a different value in each 32-bit half. The callback gets them back low half
    // first, so 0x100000002 arrives as {2, 1}.
    EXPECT_TRUE(iris.registerCallback2(0x100000002ull, callback).isOk());
    const auto got = callback->calls();
    // Guards the index below. A fatal failure leaves just this helper, and the calling test runs
    // on.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].values, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(iris.irisConfigureSet(EchoIris::kFailType, {}).status(), EchoIris::failure());
}

// Starts a service process of its own for each test, so callbacks registered in one test can't
// reach another.
class IrisExtension : public ::testing::Test {
protected:
    void SetUp() override {
        // The binder is made from the child's stub, BnHwIrisExt, so one service can answer
        // getPanelInfo and the IIris methods alike.
        process = qbd_test::startServiceProcess([] {
            return qbd_test::V1_0::internal::binderOf<BnHwIrisExt>(sp<IIrisExt>(new EchoIrisExt));
        });
        binder = process.binder;
        ASSERT_NE(binder, nullptr) << "the IIrisExt service process came up";
    }

    // Members are destroyed in reverse order, so binder is released before the process record it
    // came from.
    qbd_test::ServiceProcess process;
    sp<IBinder> binder;
};

TEST_F(IrisExtension, TheNewMethodCarriesItsResultStruct) {
    sp<IIrisExt> ext = new BpHwIrisExt(binder);
    int calls = 0;
    ASSERT_TRUE(ext->getPanelInfo(3, [&](const PanelInfo& info) {
                       ++calls;
                       EXPECT_TRUE(samePanel(info, EchoIrisExt::infoFor(3)));
                   }).isOk());
    EXPECT_EQ(calls, 1);
    // The service refuses the negative panel, and its failure must arrive without a run of the
    // result callback.
    EXPECT_EQ(ext->getPanelInfo(-1, [&](const PanelInfo&) { ++calls; }).status(), EchoIris::failure());
    // Panel 1 is one the service would answer, so BAD_VALUE here can come from nothing but the
    // empty callback.
    EXPECT_EQ(ext->getPanelInfo(1, nullptr).status(), android::hardware::Status::fromStatusT(android::BAD_VALUE));
    EXPECT_EQ(calls, 1);
}

TEST_F(IrisExtension, EveryInheritedMethodWorksThroughTheChildsProxy) {
    sp<IIrisExt> ext = new BpHwIrisExt(binder);
    expectIrisMethodsWork(*ext);
    // The chain runs from the most derived interface to the root: child, parent, IBase.
    EXPECT_EQ(chainOf(*ext), (std::vector<std::string>{IIrisExt::descriptor, IIris::descriptor, IBase::descriptor}));
    std::vector<size_t> hashSizes;
    ASSERT_TRUE(ext->getHashChain([&](const auto& chain) { hashSizes.push_back(chain.size()); }).isOk());
    // A single entry of 3 checks two things: the callback ran once, and it brought as many hashes
    // as the chain has interfaces.
    EXPECT_EQ(hashSizes, std::vector<size_t>{3});
}

TEST_F(IrisExtension, AnIrisClientThatKnowsNothingOfTheChildUsesTheService) {
    // A proxy of the parent over the child's binder: the stub has to accept calls made under the
    // parent's interface.
    sp<IIris> iris = new BpHwIris(binder);
    expectIrisMethodsWork(*iris);
    std::string descriptor;
    ASSERT_TRUE(iris->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, IIrisExt::descriptor) << "the service says what it most is";
}

TEST_F(IrisExtension, CastsGoFromParentToChildAndBackOnTheSameBinder) {
    sp<IIris> parent = new BpHwIris(binder);
    // The static type is the parent's, so the cast has to ask the service for its chain to find
    // out that it is an IIrisExt.
    Return<sp<IIrisExt>> down = IIrisExt::castFrom(parent);
    ASSERT_TRUE(down.isOk());
    const sp<IIrisExt> child = down.valueUnchecked();
    ASSERT_NE(child, nullptr);
    EXPECT_NE(dynamic_cast<BpHwIrisExt*>(child.get()), nullptr) << "a new proxy of the child";
    // IIrisExt has no static path to IInterface, hence the dynamic_cast. Equal binders show that
    // the cast wrapped the existing one and made no new connection.
    EXPECT_EQ(IInterface::asBinder(dynamic_cast<IInterface*>(child.get())), binder);
    int calls = 0;
    EXPECT_TRUE(child->getPanelInfo(2, [&](const PanelInfo& info) { calls += samePanel(info, EchoIrisExt::infoFor(2)); })
                    .isOk());
    EXPECT_EQ(calls, 1);

    // Passing the child as a plain IBase hides from the cast that it is an IIris, unlike the call
    // below that passes an sp<IIris> and gets the same object back.
    Return<sp<IIris>> up = IIris::castFrom(sp<IBase>(child));
    ASSERT_TRUE(up.isOk());
    ASSERT_NE(up.valueUnchecked(), nullptr);
    EXPECT_NE(dynamic_cast<BpHwIris*>(up.valueUnchecked().get()), nullptr);
    EXPECT_EQ(IIris::castFrom(sp<IIris>(child)).valueUnchecked(), sp<IIris>(child)) << "a child is an IIris as it is";
    EXPECT_EQ(IIrisCallback::castFrom(sp<IBase>(child)).valueUnchecked(), nullptr) << "not in its chain";
}

TEST(IrisExtensionChainRules, AParentThatIsNoChildDoesNotCastDown) {
    // In process: the object's type decides.
    sp<IIris> plain = new EchoIris;
    Return<sp<IIrisExt>> none = IIrisExt::castFrom(plain);
    // A refused cast is no error: the call succeeds and the pointer is null, so callers must check
    // both.
    EXPECT_TRUE(none.isOk());
    EXPECT_EQ(none.valueUnchecked(), nullptr);
    sp<IIrisExt> mine = new EchoIrisExt;
    // In process the cast returns the very object, not a wrapper, from either static type.
    EXPECT_EQ(IIrisExt::castFrom(sp<IIris>(mine)).valueUnchecked(), mine);
    EXPECT_EQ(IIrisExt::castFrom(sp<IBase>(mine)).valueUnchecked(), mine);
    EXPECT_EQ(chainOf(*mine), (std::vector<std::string>{IIrisExt::descriptor, IIris::descriptor, IBase::descriptor}));

    // Remote: the far side's chain decides.
    sp<android::hardware::loopback::Link> link = android::hardware::loopback::Link::create();
    // The same plain object, now behind the link, so a dynamic_cast on the proxy could tell
    // nothing about it.
    sp<IIris> plainRemote = new BpHwIris(link->remoteFor(android::hardware::getOrCreateCachedBinder(plain.get())));
    Return<sp<IIrisExt>> remoteNone = IIrisExt::castFrom(plainRemote);
    EXPECT_TRUE(remoteNone.isOk());
    EXPECT_EQ(remoteNone.valueUnchecked(), nullptr);
}

TEST(IrisExtensionPassthrough, TheChildsWrapperForwardsAndTracesItsOwnMethod) {
    qbd_test::TraceCapture capture;
    sp<IIrisExt> wrapped = new BsIrisExt(new EchoIrisExt);
    int calls = 0;
    ASSERT_TRUE(wrapped->getPanelInfo(4, [&](const PanelInfo& info) { calls += samePanel(info, EchoIrisExt::infoFor(4)); })
                    .isOk());
    EXPECT_EQ(calls, 1);
    // Compared before the inherited calls below, which would add sections of their own. The exact
    // list shows one begin and one end, with none from the wrapped implementation.
    EXPECT_EQ(capture.events(), (std::vector<std::string>{"B:HIDL::IIrisExt::getPanelInfo::passthrough", "E"}));
    expectIrisMethodsWork(*wrapped);
    EXPECT_EQ(chainOf(*wrapped), (std::vector<std::string>{IIrisExt::descriptor, IIris::descriptor, IBase::descriptor}));
}

// The child's proxy, stub and wrapper carry the child package's names, from
// its interface traits.
TEST(IrisExtensionNames, ProxyStubAndWrapperNameTheChildPackage) {
    const std::string package = "vendor.ovanu.hardware.quenbright_display.test@1.0";
    sp<BsIrisExt> wrapper = new BsIrisExt(new EchoIrisExt);
    sp<BnHwIrisExt> stub = new BnHwIrisExt(new EchoIrisExt);
    // The proxy sits directly on the stub without a link, which is enough because no call is made
    // and just the names are read.
    sp<BpHwIrisExt> proxy = new BpHwIrisExt(stub);
    // The three classes are unrelated pointers to the compiler; the casts to their common base
    // give the list a single element type.
    for (const android::hardware::details::HidlInstrumentor* named :
         {static_cast<android::hardware::details::HidlInstrumentor*>(wrapper.get()),
          static_cast<android::hardware::details::HidlInstrumentor*>(stub.get()),
          static_cast<android::hardware::details::HidlInstrumentor*>(proxy.get())}) {
        EXPECT_EQ(named->package(), package);
        EXPECT_EQ(named->interfaceName(), "IIrisExt");
    }
}

}  // namespace
