// Conversions between the package's interfaces, the root interface and
// binder objects: checked casts, a received binder as a callback, a callback
// as the binder that is sent, and a callback behind its passthrough wrapper.
// Remote objects are ScriptedRemoteBinders, so that what is (or is not) asked
// of the far side can be seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <hwrt/BaseBinder.h>
#include <hwrt/Parcel.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include "Conversion.h"
#include "IrisCallbackMethods.h"
#include "package/FakeIris.h"
#include "package/ScriptedBinder.h"

namespace {

using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::UNKNOWN_ERROR;
using android::hardware::BHwBinder;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::IInterface;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hidl::base::V1_0::BpHwBase;
using android::hidl::base::V1_0::IBase;
using qbd_test::RecordingIris;
using qbd_test::RecordingIrisCallback;
using qbd_test::ScriptedRemoteBinder;
using qbd_test::V1_0::BnHwIris;
using qbd_test::V1_0::BnHwIrisCallback;
using qbd_test::V1_0::BpHwIris;
using qbd_test::V1_0::BpHwIrisCallback;
using qbd_test::V1_0::IIris;
using qbd_test::V1_0::IIrisCallback;
namespace internal = vendor::ovanu::hardware::quenbright_display::V1_0::internal;

// A remote object whose interfaceChain answers chain.
sp<ScriptedRemoteBinder> remoteWithChain(std::vector<std::string> chain) {
    // The chain is fixed when the binder is made, but the reply is written later, when a request
    // arrives. The writer does not look at the request code, so every request it serves gets this
    // same answer.
    sp<ScriptedRemoteBinder> binder = new ScriptedRemoteBinder;
    // Held by a shared_ptr that the lambda captures, because the writer runs after this function
    // has returned and its locals are gone.
    auto record = std::make_shared<hidl_vec<hidl_string>>();
    record->resize(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) (*record)[i] = chain[i];
    binder->replyWriter = [record](Parcel& reply) {
        // The status has to precede the strings, as the reading side takes them in that order.
        android::hardware::writeToParcel(Status::ok(), &reply);
        android::hardware::writeStringVec(*record, &reply);
    };
    return binder;
}

// Covers both overloads of each interface, from its own type and from IBase. A null input is not a
// failure, so even emptyOk = true gives an OK status.
TEST(CastFrom, NullStaysNullWithAnOkStatus) {
    for (bool emptyOk : {false, true}) {
        Return<sp<IIris>> a = IIris::castFrom(sp<IIris>(), emptyOk);
        Return<sp<IIris>> b = IIris::castFrom(sp<IBase>(), emptyOk);
        Return<sp<IIrisCallback>> c = IIrisCallback::castFrom(sp<IIrisCallback>(), emptyOk);
        Return<sp<IIrisCallback>> d = IIrisCallback::castFrom(sp<IBase>(), emptyOk);
        // The status is checked first because valueUnchecked reads the value without looking at
        // it.
        EXPECT_TRUE(a.isOk() && b.isOk() && c.isOk() && d.isOk());
        EXPECT_EQ(a.valueUnchecked(), nullptr);
        EXPECT_EQ(b.valueUnchecked(), nullptr);
        EXPECT_EQ(c.valueUnchecked(), nullptr);
        EXPECT_EQ(d.valueUnchecked(), nullptr);
    }
}

TEST(CastFrom, AnInProcessObjectIsReturnedItselfWhenItImplementsTheInterface) {
    sp<RecordingIris> iris = new RecordingIris;
    sp<RecordingIrisCallback> callback = new RecordingIrisCallback;
    for (bool emptyOk : {false, true}) {
        // Casting from the interface's own type hands back the argument. The IBase overload
        // further down is the one that has to find out what the object is.
        EXPECT_EQ(IIris::castFrom(sp<IIris>(iris), emptyOk).valueUnchecked(), sp<IIris>(iris));
        EXPECT_EQ(IIrisCallback::castFrom(sp<IIrisCallback>(callback), emptyOk).valueUnchecked(),
                  sp<IIrisCallback>(callback));
        Return<sp<IIris>> fromBase = IIris::castFrom(sp<IBase>(iris), emptyOk);
        ASSERT_TRUE(fromBase.isOk());
        EXPECT_EQ(fromBase.valueUnchecked().get(), iris.get()) << "the same object, not a wrapper";
        Return<sp<IIrisCallback>> cbFromBase = IIrisCallback::castFrom(sp<IBase>(callback), emptyOk);
        EXPECT_EQ(cbFromBase.valueUnchecked().get(), callback.get());

        // A callback is not an IIris, yet the cast itself worked: the result is null with an OK
        // status, whatever emptyOk says. Callers must therefore test the pointer as well as the
        // status.
        Return<sp<IIris>> wrong = IIris::castFrom(sp<IBase>(callback), emptyOk);
        EXPECT_TRUE(wrong.isOk());
        EXPECT_EQ(wrong.valueUnchecked(), nullptr);
        Return<sp<IIrisCallback>> wrongBack = IIrisCallback::castFrom(sp<IBase>(iris), emptyOk);
        EXPECT_TRUE(wrongBack.isOk());
        EXPECT_EQ(wrongBack.valueUnchecked(), nullptr);
    }
}

TEST(CastFrom, ARemoteObjectYieldsANewProxyOnTheSameBinder) {
    // Answers with the IIris chain, so the cast can learn the remote type by asking. The proxy
    // below is a plain BpHwBase that knows nothing of IIris.
    sp<ScriptedRemoteBinder> binder = remoteWithChain({IIris::descriptor, IBase::descriptor});
    sp<IBase> parent = new BpHwBase(binder);
    Return<sp<IIris>> cast = IIris::castFrom(parent);
    ASSERT_TRUE(cast.isOk());
    const sp<IIris> iris = cast.valueUnchecked();
    ASSERT_NE(iris, nullptr);
    // Both sides are compared as IBase pointers, so that the comparison is about the object and
    // not about its static type.
    EXPECT_NE(static_cast<IBase*>(iris.get()), parent.get()) << "a second proxy, distinct from the parent";
    EXPECT_TRUE(iris->isRemote());
    EXPECT_NE(dynamic_cast<BpHwIris*>(iris.get()), nullptr);
    // The new proxy talks to the remote object directly, not through the parent proxy.
    EXPECT_EQ(IInterface::asBinder(dynamic_cast<BpHwIris*>(iris.get())), sp<IBinder>(binder));
    // One cast costs exactly one request, the chain query. This has to be checked before the next
    // cast on the same binder, which may add requests of its own.
    ASSERT_EQ(binder->requestCount(), 1u);
    EXPECT_EQ(binder->request(0).code, android::hidl::base::V1_0::kRootCodeInterfaceChain);

    // The same remote object does not implement IIrisCallback.
    Return<sp<IIrisCallback>> other = IIrisCallback::castFrom(parent);
    // The far side answered, but its chain lacks IIrisCallback, so this counts as a plain no: null
    // with an OK status.
    EXPECT_TRUE(other.isOk());
    EXPECT_EQ(other.valueUnchecked(), nullptr);

    // The same path for the other interface, with its own binder because a scripted chain cannot
    // be changed by the cast.
    sp<IBase> callbackParent = new BpHwBase(remoteWithChain({IIrisCallback::descriptor, IBase::descriptor}));
    Return<sp<IIrisCallback>> callback = IIrisCallback::castFrom(callbackParent);
    ASSERT_TRUE(callback.isOk());
    EXPECT_NE(dynamic_cast<BpHwIrisCallback*>(callback.valueUnchecked().get()), nullptr);
}

// In-process objects that claim to be remote: there is no binder a proxy
// could call through, so the cast yields null instead of a proxy on nothing.
struct RemoteLookingIris : RecordingIris {
    bool isRemote() const override { return true; }
};
struct RemoteLookingCallback : RecordingIrisCallback {
    bool isRemote() const override { return true; }
};

// The cast goes by isRemote and not by the C++ type: these objects do implement the interfaces,
// and still the result is null. Unlike a failed transaction, this leaves the status OK even with
// emptyOk = true.
TEST(CastFrom, AnInProcessObjectClaimingToBeRemoteYieldsNull) {
    sp<IBase> iris = new RemoteLookingIris;
    sp<IBase> callback = new RemoteLookingCallback;
    for (bool emptyOk : {false, true}) {
        Return<sp<IIris>> a = IIris::castFrom(iris, emptyOk);
        ASSERT_TRUE(a.isOk());
        EXPECT_EQ(a.valueUnchecked(), nullptr);
        Return<sp<IIrisCallback>> b = IIrisCallback::castFrom(callback, emptyOk);
        ASSERT_TRUE(b.isOk());
        EXPECT_EQ(b.valueUnchecked(), nullptr);
    }
}

// Shows what emptyOk changes. With false, a dead remote looks just like one that lacks the
// interface: null and OK. With true, the transaction error comes through in the status.
TEST(CastFrom, AFailedRemoteCheckIsReportedOnlyWithEmptyOk) {
    sp<ScriptedRemoteBinder> binder = new ScriptedRemoteBinder;
    // Makes the chain query fail, so the cast never learns what the remote object implements.
    binder->transactStatus = DEAD_OBJECT;
    sp<IBase> parent = new BpHwBase(binder);

    Return<sp<IIris>> quiet = IIris::castFrom(parent, false);
    EXPECT_TRUE(quiet.isOk());
    EXPECT_EQ(quiet.valueUnchecked(), nullptr);

    Return<sp<IIris>> reported = IIris::castFrom(parent, true);
    EXPECT_EQ(reported.status().transactionError(), DEAD_OBJECT);
    // Even when the error is reported the value is null, so a caller that reads it unchecked gets
    // no half-made proxy.
    EXPECT_EQ(reported.valueUnchecked(), nullptr);

    Return<sp<IIrisCallback>> reportedCallback = IIrisCallback::castFrom(parent, true);
    EXPECT_EQ(reportedCallback.status().transactionError(), DEAD_OBJECT);
}

// A binder that is local to this process but is not one of the package's stubs, for the case where
// being local is not enough to unwrap it.
struct Foreign : BHwBinder {};

TEST(CallbackFromBinder, EachKindOfBinder) {
    EXPECT_EQ(internal::irisCallbackFromBinder(nullptr), nullptr);

    // Remote, or local but not a stub: a proxy, whatever the object is; the
    // far side is not asked.
    sp<ScriptedRemoteBinder> remote = new ScriptedRemoteBinder;
    const sp<IBinder> foreign = new Foreign;
    for (const sp<IBinder>& binder : {sp<IBinder>(remote), foreign}) {
        sp<IIrisCallback> proxy = internal::irisCallbackFromBinder(binder);
        ASSERT_NE(proxy, nullptr);
        EXPECT_TRUE(proxy->isRemote());
        EXPECT_EQ(IInterface::asBinder(dynamic_cast<BpHwIrisCallback*>(proxy.get())), binder);
        EXPECT_NE(internal::irisCallbackFromBinder(binder), proxy) << "a new proxy each time";
    }
    EXPECT_EQ(remote->requestCount(), 0u);

    // This process's own callback stub: the callback itself.
    sp<RecordingIrisCallback> mine = new RecordingIrisCallback;
    sp<IIrisCallback> local = internal::irisCallbackFromBinder(new BnHwIrisCallback(mine));
    EXPECT_EQ(local.get(), static_cast<IIrisCallback*>(mine.get()));
    EXPECT_FALSE(local->isRemote());

    // A stub of another interface is no callback.
    EXPECT_EQ(internal::irisCallbackFromBinder(new BnHwIris(new RecordingIris)), nullptr);
}

TEST(CallbackToBinder, NullProxyAndInProcessCallbacks) {
    // Makes the round trip of a callback argument: write it to a request, deliver that to a second
    // parcel, and read the binder back. The write status goes out through err, because a null
    // result alone could mean either a null callback or a failed write.
    auto sent = [](const sp<IIrisCallback>& callback, android::status_t* err) {
        Parcel request;
        *err = qbd_test::V1_0::writeItem(request, callback);
        Parcel readable;
        EXPECT_EQ(request.deliverTo(&readable), OK);
        sp<IBinder> binder;
        if (*err == OK) {
            // The nullable read is needed since a null callback is a valid argument and must
            // arrive as a null binder.
            EXPECT_EQ(readable.readNullableStrongBinder(&binder), OK);
        } else {
            // A failed write must not leave a partial argument behind, so the delivered parcel has
            // to be empty.
            EXPECT_EQ(readable.dataSize(), 0u) << "nothing written";
        }
        return binder;
    };
    android::status_t err = OK;
    EXPECT_EQ(sent(nullptr, &err), nullptr);
    // Together with the null binder above, this marks null as sent successfully; the last case of
    // this test also returns null, but with an error.
    EXPECT_EQ(err, OK);

    sp<ScriptedRemoteBinder> remote = new ScriptedRemoteBinder;
    // The original binder goes out, not a new stub around the proxy, so the receiver reaches the
    // remote object without a detour through this process.
    EXPECT_EQ(sent(new BpHwIrisCallback(remote), &err), sp<IBinder>(remote)) << "a proxy sends its remote binder";

    // An in-process callback is sent as its stub, one per object while it
    // lives.
    sp<RecordingIrisCallback> mine = new RecordingIrisCallback;
    // Holding first keeps the stub alive, so the second send is compared with a live object and
    // not with a freed address.
    const sp<IBinder> first = sent(mine, &err);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sent(mine, &err), first);
    EXPECT_NE(dynamic_cast<BnHwIrisCallback*>(first.get()), nullptr);

    // An object that claims to be remote but is no proxy has no binder:
    // nothing is written.
    EXPECT_EQ(sent(new RemoteLookingCallback, &err), nullptr);
    // Tells this case apart from a null callback, which yields the same null binder with OK.
    EXPECT_EQ(err, UNKNOWN_ERROR);
}

// A callback that reports the IIris descriptor as its own. Conversions go by
// the callback's chain (and the factories check its type), so it still
// travels as a callback stub and is wrapped as a callback: nothing is built
// for the interface the object names.
struct CallbackNamingIris : RecordingIrisCallback {
    android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        // Only the reported name is changed; the C++ type remains a callback, which is what the
        // test below relies on.
        cb(IIris::descriptor);
        return android::hardware::Void();
    }
};

TEST(CallbackToBinder, TheCallbacksTypeDecidesNotTheDescriptorItReports) {
    sp<IIrisCallback> liar = new CallbackNamingIris;
    Parcel request;
    ASSERT_EQ(qbd_test::V1_0::writeItem(request, liar), OK);
    Parcel readable;
    ASSERT_EQ(request.deliverTo(&readable), OK);
    sp<IBinder> binder;
    ASSERT_EQ(readable.readNullableStrongBinder(&binder), OK);
    EXPECT_NE(dynamic_cast<BnHwIrisCallback*>(binder.get()), nullptr) << "a callback stub";
    EXPECT_EQ(dynamic_cast<BnHwIris*>(binder.get()), nullptr);
    EXPECT_EQ(internal::irisCallbackFromBinder(binder), liar) << "and back to the object itself";

    sp<IIrisCallback> wrapped = qbd_test::V1_0::wrapInProcess(liar);
    EXPECT_NE(dynamic_cast<qbd_test::V1_0::BsIrisCallback*>(wrapped.get()), nullptr);
}

TEST(WrapCallback, AnInProcessCallbackGetsItsWrapper) {
    // Null is passed on and not wrapped, so callers can still test the result for a missing
    // callback.
    EXPECT_EQ(qbd_test::V1_0::wrapInProcess(nullptr), nullptr);
    sp<RecordingIrisCallback> mine = new RecordingIrisCallback;
    sp<IIrisCallback> wrapped = qbd_test::V1_0::wrapInProcess(mine);
    ASSERT_NE(wrapped, nullptr);
    // Must be a different object from the callback, or the forwarding checks below would hold
    // without any wrapper at all.
    EXPECT_NE(wrapped.get(), static_cast<IIrisCallback*>(mine.get()));
    EXPECT_FALSE(wrapped->isRemote());
    // The call goes in through the wrapper and is looked for in the recorder behind it: type 4
    // must arrive there, and exactly once.
    EXPECT_TRUE(wrapped->onFeatureChanged(4, {5}).isOk());
    ASSERT_EQ(mine->calls().size(), 1u);
    EXPECT_EQ(mine->calls()[0].type, 4);
}

}  // namespace
