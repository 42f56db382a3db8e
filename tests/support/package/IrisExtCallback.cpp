// The test package's IIrisExtCallback: descriptor, digest, casts, its proxy,
// stub and passthrough wrapper, each method a line on the package library's
// generic code, and the load-time registration of its factories.
#include "package/IIrisExtCallback.h"

#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "../../../passthrough/PassthroughWrapperImpl.h"
#include "../../../proxy/ClientCall.h"
#include "../../../proxy/ProxyBaseImpl.h"
#include "../../../stub/ServerCall.h"
#include "FactoryRegistration.h"
#include "InterfaceRootImpl.h"
#include "InterfaceTraits.h"
#include "IrisCallbackMethods.h"
#include "package/IrisExtCallbackMethods.h"

namespace base = ::vendor::ovanu::hardware::quenbright_display::V1_0;
namespace ext = ::vendor::ovanu::hardware::quenbright_display::test::V1_0;

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {
namespace internal {

// Any 32 bytes stand for the digest of the test interface's definition.
constexpr uint8_t kIrisExtCallbackHash[32] = {0x7e, 0x57, 0xca, 0x11, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                              0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14,
                                              0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e};
inline constexpr RootPassthroughLabels kIrisExtCallbackRootLabels{
    "HIDL::IIrisExtCallback::interfaceChain::passthrough",
    "HIDL::IIrisExtCallback::debug::passthrough",
    "HIDL::IIrisExtCallback::interfaceDescriptor::passthrough",
    "HIDL::IIrisExtCallback::getHashChain::passthrough",
    "HIDL::IIrisExtCallback::linkToDeath::passthrough",
    "HIDL::IIrisExtCallback::ping::passthrough",
    "HIDL::IIrisExtCallback::getDebugInfo::passthrough",
    "HIDL::IIrisExtCallback::notifySyspropsChanged::passthrough",
    "HIDL::IIrisExtCallback::unlinkToDeath::passthrough"};

template <>
struct InterfaceTraits<ext::IIrisExtCallback> {
    static constexpr const char* package = "vendor.ovanu.hardware.quenbright_display.test@1.0";
    static constexpr const char* name = "IIrisExtCallback";
    static constexpr const char* logTag = "vendor.ovanu.hardware.quenbright_display.test@1.0::IrisExtCallback";
    static constexpr const RootPassthroughLabels* rootLabels = &kIrisExtCallbackRootLabels;
    static constexpr const uint8_t* ownHash = kIrisExtCallbackHash;
};

}  // namespace internal

template struct details::InterfaceRoot<ext::IIrisExtCallback, IIrisCallback>;
template class details::ProxyBase<ext::IIrisExtCallback>;
template class details::PassthroughWrapper<ext::IIrisExtCallback>;

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0

namespace vendor::ovanu::hardware::quenbright_display::test::V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;
using base::BnHwIrisCallback;
using base::BpHwIrisCallback;
using base::IIrisCallback;
using base::details::Passthrough;
namespace table = base::internal;

const char* IIrisExtCallback::descriptor = "vendor.ovanu.hardware.quenbright_display.test@1.0::IIrisExtCallback";

Return<sp<IIrisExtCallback>> IIrisExtCallback::castFrom(const sp<IIrisExtCallback>& parent, bool) { return parent; }

Return<sp<IIrisExtCallback>> IIrisExtCallback::castFrom(const sp<IIrisCallback>& parent, bool emptyOk) {
    return ::android::hardware::details::castInterface<IIrisExtCallback, IIrisCallback, BpHwIrisExtCallback>(
        parent, descriptor, emptyOk);
}

Return<sp<IIrisExtCallback>> IIrisExtCallback::castFrom(const sp<IBase>& parent, bool emptyOk) {
    return ::android::hardware::details::castInterface<IIrisExtCallback, IBase, BpHwIrisExtCallback>(
        parent, descriptor, emptyOk);
}

// ---- proxy: the inherited method is IIrisCallback's own call -----------------

BpHwIrisExtCallback::BpHwIrisExtCallback(const sp<::android::hardware::IBinder>& _hidl_impl)
    : ProxyBase(_hidl_impl) {}

Return<void> BpHwIrisExtCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) {
    return BpHwIrisCallback::_hidl_onFeatureChanged(this, this, type, values);
}
Return<void> BpHwIrisExtCallback::onPanelEvent(int32_t panel, int32_t event) {
    return _hidl_onPanelEvent(this, this, panel, event);
}
Return<void> BpHwIrisExtCallback::_hidl_onPanelEvent(IInterface* _hidl_this, HidlInstrumentor*, int32_t panel,
                                                     int32_t event) {
    return table::Client<internal::OnPanelEvent>::call(_hidl_this, panel, event);
}

// ---- stub: code 1 is IIrisCallback's handler ----------------------------------

namespace {
constexpr table::Handler kHandlers[] = {
    &BnHwIrisCallback::_hidl_onFeatureChanged,
    &BnHwIrisExtCallback::_hidl_onPanelEvent,
};
}  // namespace

BnHwIrisExtCallback::BnHwIrisExtCallback(const sp<IIrisExtCallback>& _hidl_impl)
    : BnHwBase(_hidl_impl, table::InterfaceTraits<IIrisExtCallback>::package,
               table::InterfaceTraits<IIrisExtCallback>::name),
      impl(_hidl_impl) {
    table::applyImplSettings(this, _hidl_impl);
}

BnHwIrisExtCallback::~BnHwIrisExtCallback() { table::forgetStub(impl.get(), this); }

status_t BnHwIrisExtCallback::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                         TransactCallback cb) {
    return table::dispatch(kHandlers, code, this, data, reply, cb,
                           [&] { return BnHwBase::onTransact(code, data, reply, flags, cb); });
}

status_t BnHwIrisExtCallback::_hidl_onPanelEvent(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                                 TransactCallback _hidl_cb) {
    return table::Server<internal::OnPanelEvent>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

// ---- passthrough wrapper -------------------------------------------------------

BsIrisExtCallback::BsIrisExtCallback(sp<IIrisExtCallback> impl) : PassthroughWrapper(std::move(impl)) {}

Return<void> BsIrisExtCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) {
    return Passthrough<table::OnFeatureChanged>::call(*impl, type, values);
}
Return<void> BsIrisExtCallback::onPanelEvent(int32_t panel, int32_t event) {
    return Passthrough<internal::OnPanelEvent>::call(*impl, panel, event);
}

// ---- load-time registration ----------------------------------------------------

namespace {
struct FactoryRegistration {
    FactoryRegistration() {
        table::registerFactories<IIrisExtCallback, BnHwIrisExtCallback, BsIrisExtCallback>();
    }
    ~FactoryRegistration() { table::unregisterFactories<IIrisExtCallback>(); }
} gFactoryRegistration;
}  // namespace

}  // namespace vendor::ovanu::hardware::quenbright_display::test::V1_0
