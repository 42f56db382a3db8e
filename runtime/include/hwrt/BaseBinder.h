// BnHwBase, the stub base that answers the root operations' transactions, and
// BpHwBase, whose static operations send the root operations to a remote
// object.
#pragma once

#include <string>

#include "hwrt/Base.h"
#include "hwrt/Binder.h"
#include "hwrt/Export.h"
#include "hwrt/Interface.h"
#include "hwrt/Parcel.h"
#include "hwrt/Support.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::details::HidlInstrumentor;

class HWRT_EXPORT BnHwBase : public BHwBinder, public HidlInstrumentor {
public:
    // Holds impl strongly for the stub's whole life.
    BnHwBase(const ::android::sp<IBase>& impl, const std::string& package = "android.hidl.base@1.0",
             const std::string& interfaceName = "IBase");
    ~BnHwBase() override;

    // Answers every root operation's code by calling the implementation;
    // UNKNOWN_TRANSACTION for any other code.
    ::android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                   TransactCallback callback) override;

    // True for IBase::descriptor: this binder is a stub of the runtime.
    bool checkSubclass(const void* subclassID) const override;

    // The implementation, held for the stub's whole life.
    const ::android::sp<IBase>& getImpl() const { return mImpl; }

    // The stub's own debug information, for the package stubs' getDebugInfo:
    // this process's id, stub's address when debuggable() (else 0), 64-bit.
    // The address is for this process only: onTransact sends getDebugInfo's
    // answer with address 0.
    static DebugInfo makeStubDebugInfo(const void* stub);

private:
    const ::android::sp<IBase> mImpl;
};

// The proxy of a remote object known only as IBase (what service lookup
// yields for a remote service before it is cast). Its static operations carry
// the root operations for every proxy: iface is the proxy (its binder is taken
// with IInterface::asBinder), instrumentor is not used.
class HWRT_EXPORT BpHwBase : public ::android::hardware::BpInterface<IBase>, public HidlInstrumentor {
public:
    explicit BpHwBase(const ::android::sp<IBinder>& remote);
    ~BpHwBase() override;

    bool isRemote() const override { return true; }
    Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override;
    Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    Return<void> setHALInstrumentation() override;
    Return<bool> linkToDeath(const ::android::sp<hidl_death_recipient>& recipient, uint64_t cookie) override;
    Return<void> ping() override;
    Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    Return<void> notifySyspropsChanged() override;
    Return<bool> unlinkToDeath(const ::android::sp<hidl_death_recipient>& recipient) override;


    static Return<void> _hidl_interfaceChain(IInterface* iface, HidlInstrumentor* instrumentor,
                                             IBase::interfaceChain_cb _hidl_cb);
    static Return<void> _hidl_debug(IInterface* iface, HidlInstrumentor* instrumentor, const hidl_handle& fd,
                                    const hidl_vec<hidl_string>& options);
    static Return<void> _hidl_interfaceDescriptor(IInterface* iface, HidlInstrumentor* instrumentor,
                                                  IBase::interfaceDescriptor_cb _hidl_cb);
    static Return<void> _hidl_getHashChain(IInterface* iface, HidlInstrumentor* instrumentor,
                                           IBase::getHashChain_cb _hidl_cb);
    static Return<void> _hidl_setHALInstrumentation(IInterface* iface, HidlInstrumentor* instrumentor);
    static Return<void> _hidl_ping(IInterface* iface, HidlInstrumentor* instrumentor);
    static Return<void> _hidl_getDebugInfo(IInterface* iface, HidlInstrumentor* instrumentor,
                                           IBase::getDebugInfo_cb _hidl_cb);
    static Return<void> _hidl_notifySyspropsChanged(IInterface* iface, HidlInstrumentor* instrumentor);

protected:
    void onLastStrongRef(const void* id) override;

private:
    ::android::hardware::details::ProxyDeathRecipients mDeathRecipients;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android

namespace android {
namespace hardware {

// A received binder as an interface: a new proxy for a remote binder or a
// local one that is not a stub of this runtime; the implementation itself for
// this process's own stub of an IType (its type decides, not what it says its
// chain is); null for a local stub of anything else.
template <typename IType, typename ProxyType, typename StubType>
sp<IType> fromBinder(const sp<IBinder>& binderIface) {
    using ::android::hidl::base::V1_0::BnHwBase;
    if (binderIface.get() == nullptr) return nullptr;
    auto* stub = dynamic_cast<BnHwBase*>(binderIface->localBinder());
    if (stub == nullptr) return new ProxyType(binderIface);
    const sp<IBase> impl = stub->getImpl();
    return sp<IType>(dynamic_cast<IType*>(impl.get()));
}

}  // namespace hardware
}  // namespace android
