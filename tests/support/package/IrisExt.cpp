// The test package's IIrisExt: descriptor, digest, casts, the struct's wire
// form, its proxy, stub and passthrough wrapper, each method a line on the
// package library's generic code, and the load-time registration of its
// factories.
#include "package/IIrisExt.h"

#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>

#include "../../../passthrough/PassthroughWrapperImpl.h"
#include "../../../proxy/ClientCall.h"
#include "../../../proxy/ProxyBaseImpl.h"
#include "../../../stub/ServerCall.h"
#include "FactoryRegistration.h"
#include "InterfaceRootImpl.h"
#include "InterfaceTraits.h"
#include "IrisMethods.h"
#include "package/IrisExtMethods.h"

namespace base = ::vendor::ovanu::hardware::quenbright_display::V1_0;
namespace ext = ::vendor::ovanu::hardware::quenbright_display::test::V1_0;

// What the package library's generic code asks of an interface besides its
// method table.
namespace vendor::ovanu::hardware::quenbright_display::V1_0 {
namespace internal {

// Any 32 bytes stand for the digest of the test interface's definition.
constexpr uint8_t kIrisExtHash[32] = {0x7e, 0x57, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                      0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14,
                                      0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e};
// Filled by position, so the strings must stay in the order in which RootPassthroughLabels
// declares its members; a swapped pair would still compile and only mislabel the trace sections.
inline constexpr RootPassthroughLabels kIrisExtRootLabels{
    "HIDL::IIrisExt::interfaceChain::passthrough",      "HIDL::IIrisExt::debug::passthrough",
    "HIDL::IIrisExt::interfaceDescriptor::passthrough", "HIDL::IIrisExt::getHashChain::passthrough",
    "HIDL::IIrisExt::linkToDeath::passthrough",         "HIDL::IIrisExt::ping::passthrough",
    "HIDL::IIrisExt::getDebugInfo::passthrough",        "HIDL::IIrisExt::notifySyspropsChanged::passthrough",
    "HIDL::IIrisExt::unlinkToDeath::passthrough"};

// Must come before the explicit instantiations below: they compile the generic code for IIrisExt,
// and a specialization declared after its first use is ill-formed.
template <>
struct InterfaceTraits<ext::IIrisExt> {
    static constexpr const char* package = "vendor.ovanu.hardware.quenbright_display.test@1.0";
    static constexpr const char* name = "IIrisExt";
    // Ends in "IrisExt" with a single I, so it differs from the descriptor and cannot stand in for
    // it in a comparison.
    static constexpr const char* logTag = "vendor.ovanu.hardware.quenbright_display.test@1.0::IrisExt";
    static constexpr const RootPassthroughLabels* rootLabels = &kIrisExtRootLabels;
    // The array decays to a pointer here and its length is lost, so a reader has to know that 32
    // bytes follow.
    static constexpr const uint8_t* ownHash = kIrisExtHash;
};

}  // namespace internal

// These three emit the template members, whose bodies come from the Impl headers included above,
// into this object file. They stand in this namespace, not the test package's, because an explicit
// instantiation must appear in a namespace that encloses its template.
template struct details::InterfaceRoot<ext::IIrisExt, IIris>;
template class details::ProxyBase<ext::IIrisExt>;
template class details::PassthroughWrapper<ext::IIrisExt>;

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0

namespace vendor::ovanu::hardware::quenbright_display::test::V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;
using base::BnHwIris;
using base::BpHwIris;
using base::IIris;
using base::IIrisCallback;
using base::details::Passthrough;
namespace table = base::internal;

// Both checked casts below pass this string as the interface to look for, so it has to match what
// the implementing side reports, character for character.
const char* IIrisExt::descriptor = "vendor.ovanu.hardware.quenbright_display.test@1.0::IIrisExt";

// The argument already has the wanted type, so nothing is checked: a null parent comes back as
// null and the flag is ignored.
Return<sp<IIrisExt>> IIrisExt::castFrom(const sp<IIrisExt>& parent, bool) { return parent; }

// The static type IIris does not show whether the object is an IIrisExt, so the cast goes by
// descriptor. BpHwIrisExt is named as the proxy class for a parent that lives in another process.
Return<sp<IIrisExt>> IIrisExt::castFrom(const sp<IIris>& parent, bool emptyOk) {
    return ::android::hardware::details::castInterface<IIrisExt, IIris, BpHwIrisExt>(parent, descriptor, emptyOk);
}

Return<sp<IIrisExt>> IIrisExt::castFrom(const sp<IBase>& parent, bool emptyOk) {
    return ::android::hardware::details::castInterface<IIrisExt, IBase, BpHwIrisExt>(parent, descriptor, emptyOk);
}

// The struct travels as one block of sizeof(PanelInfo) raw bytes, padding included. Both sides
// must therefore agree on its layout, and it must hold no pointers, since nothing nested is
// written. The handle would serve to attach child buffers and is dropped for that reason.
status_t writeItem(Parcel& parcel, const PanelInfo& info) {
    size_t handle = 0;
    return parcel.writeBuffer(&info, sizeof(info), &handle);
}

// Nothing is copied out: the result points at the record held by the parcel and must not be used
// once the parcel has let go of its data.
status_t readItem(const Parcel& parcel, const PanelInfo** info) {
    size_t handle = 0;
    const void* record = nullptr;
    const status_t err = parcel.readBuffer(sizeof(PanelInfo), &handle, &record);
    // Set on success only; after an error the caller's pointer keeps its old value, so the status
    // has to be checked first.
    if (err == ::android::OK) *info = static_cast<const PanelInfo*>(record);
    return err;
}

// ---- proxy: the inherited methods are IIris's own calls ----------------------

BpHwIrisExt::BpHwIrisExt(const sp<::android::hardware::IBinder>& _hidl_impl) : ProxyBase(_hidl_impl) {}

// The object is passed twice, as the interface whose binder carries the call and as the
// instrumentor. This lets IIris's static function run on this proxy although it is not a BpHwIris.
Return<int32_t> BpHwIrisExt::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) {
    return BpHwIris::_hidl_irisConfigureSet(this, this, type, values);
}
Return<void> BpHwIrisExt::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb cb) {
    return BpHwIris::_hidl_irisConfigureGet(this, this, type, values, cb);
}
Return<void> BpHwIrisExt::registerCallback(const sp<IIrisCallback>& callback) {
    return BpHwIris::_hidl_registerCallback(this, this, callback);
}
Return<void> BpHwIrisExt::registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) {
    return BpHwIris::_hidl_registerCallback2(this, this, id, callback);
}
// bool and uint8_t convert to each other silently, so a swapped flag and byte would compile; the
// order has to be kept by hand here and in the wrapper below.
Return<void> BpHwIrisExt::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                         const hidl_vec<uint8_t>& payload, uint8_t byte3, panelReadWrite_cb cb) {
    return BpHwIris::_hidl_panelReadWrite(this, this, flag1, byte1, byte2, flag2, payload, byte3, cb);
}
Return<void> BpHwIrisExt::irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb cb) {
    return BpHwIris::_hidl_irisConfigureBatch(this, this, type, config, cb);
}
Return<void> BpHwIrisExt::getPanelInfo(int32_t panel, getPanelInfo_cb cb) {
    return _hidl_getPanelInfo(this, this, panel, cb);
}
// The instrumentor is unnamed because the call does not need it; it is there to give the function
// the same shape as the BpHwIris ones. Transaction code 7 and the trace labels come from the
// GetPanelInfo row.
Return<void> BpHwIrisExt::_hidl_getPanelInfo(IInterface* _hidl_this, HidlInstrumentor*, int32_t panel,
                                             getPanelInfo_cb _hidl_cb) {
    // The callback goes before the arguments here, while the function itself takes it last.
    return table::Client<internal::GetPanelInfo>::callWithResults(_hidl_this, _hidl_cb, panel);
}

// ---- stub: codes 1 to 6 are IIris's handlers ------------------------------------

namespace {
// The position gives the transaction code, counted from 1: getPanelInfo has code 7 and sits at
// index 6. A new method goes at the end with the next code, since inserting one would shift the
// codes after it.
constexpr table::Handler kHandlers[] = {
    &BnHwIris::_hidl_irisConfigureSet,  &BnHwIris::_hidl_irisConfigureGet, &BnHwIris::_hidl_registerCallback,
    &BnHwIris::_hidl_registerCallback2, &BnHwIris::_hidl_panelReadWrite,  &BnHwIris::_hidl_irisConfigureBatch,
    &BnHwIrisExt::_hidl_getPanelInfo,
};
}  // namespace

BnHwIrisExt::BnHwIrisExt(const sp<IIrisExt>& _hidl_impl)
    : BnHwBase(_hidl_impl, table::InterfaceTraits<IIrisExt>::package, table::InterfaceTraits<IIrisExt>::name),
      impl(_hidl_impl) {
    // Done in the body because it needs a stub whose base is already constructed.
    table::applyImplSettings(this, _hidl_impl);
}

// The body runs before the members are destroyed, so impl still refers to the object when its
// address is passed on.
BnHwIrisExt::~BnHwIrisExt() { table::forgetStub(impl.get(), this); }

status_t BnHwIrisExt::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 TransactCallback cb) {
    // The lambda is the fallback for codes without a handler in the table, which go to the root
    // interface's stub. BnHwIris::onTransact is not involved; its methods are reached through the
    // table alone.
    return table::dispatch(kHandlers, code, this, data, reply, cb,
                           [&] { return BnHwBase::onTransact(code, data, reply, flags, cb); });
}

status_t BnHwIrisExt::_hidl_getPanelInfo(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                         TransactCallback _hidl_cb) {
    return table::Server<internal::GetPanelInfo>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

// ---- passthrough wrapper -------------------------------------------------------

BsIrisExt::BsIrisExt(sp<IIrisExt> impl) : PassthroughWrapper(std::move(impl)) {}

// The wrapper calls the implementation directly, with no parcel between. Methods that return their
// value or nothing use call; those that deliver results through a callback use callWithResults,
// with the callback right after the object.
Return<int32_t> BsIrisExt::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) {
    return Passthrough<table::IrisConfigureSet>::call(*impl, type, values);
}
Return<void> BsIrisExt::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb cb) {
    return Passthrough<table::IrisConfigureGet>::callWithResults(*impl, cb, type, values);
}
Return<void> BsIrisExt::registerCallback(const sp<IIrisCallback>& callback) {
    return Passthrough<table::RegisterCallback>::call(*impl, callback);
}
Return<void> BsIrisExt::registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) {
    return Passthrough<table::RegisterCallback2>::call(*impl, id, callback);
}
Return<void> BsIrisExt::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                       const hidl_vec<uint8_t>& payload, uint8_t byte3, panelReadWrite_cb cb) {
    return Passthrough<table::PanelReadWrite>::callWithResults(*impl, cb, flag1, byte1, byte2, flag2, payload, byte3);
}
Return<void> BsIrisExt::irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb cb) {
    return Passthrough<table::IrisConfigureBatch>::callWithResults(*impl, cb, type, config);
}
Return<void> BsIrisExt::getPanelInfo(int32_t panel, getPanelInfo_cb cb) {
    // The row comes from this package's internal namespace; the inherited methods above take
    // theirs from IIris's, reached as table.
    return Passthrough<internal::GetPanelInfo>::callWithResults(*impl, cb, panel);
}

// ---- load-time registration ----------------------------------------------------

namespace {
struct FactoryRegistration {
    FactoryRegistration() { table::registerFactories<IIrisExt, BnHwIrisExt, BsIrisExt>(); }
    ~FactoryRegistration() { table::unregisterFactories<IIrisExt>(); }
} gFactoryRegistration;
}  // namespace

}  // namespace vendor::ovanu::hardware::quenbright_display::test::V1_0
