// The IIris stub: dispatch by code, and one handler per method, each the
// generic server side (ServerCall.h) of its method table row.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>

#include "Contract.h"
#include "IrisMethods.h"
#include "ServerCall.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace {

// In code order: entry i serves code i + 1.
constexpr internal::Handler kHandlers[] = {
    &BnHwIris::_hidl_irisConfigureSet, &BnHwIris::_hidl_irisConfigureGet, &BnHwIris::_hidl_registerCallback,
    &BnHwIris::_hidl_registerCallback2, &BnHwIris::_hidl_panelReadWrite,  &BnHwIris::_hidl_irisConfigureBatch,
};

}  // namespace

// The implementation is handed over twice: the base takes it as an IBase, while impl keeps it
// typed as IIris. The scheduling policy and caller-identity setting are read once, here; values
// registered for the implementation afterwards do not reach this stub through this path.
BnHwIris::BnHwIris(const sp<IIris>& _hidl_impl)
    : BnHwBase(_hidl_impl, internal::kPackageName, internal::kIrisName), impl(_hidl_impl) {
    internal::applyImplSettings(this, _hidl_impl);
}

// Members are destroyed only after this body has run, so impl still holds the object and its
// address is still the right key for the stub map.
BnHwIris::~BnHwIris() { internal::forgetStub(impl.get(), this); }

// Codes 1 to 6 select a handler, for example code 3 takes kHandlers[2], _hidl_registerCallback.
// Code 0 and codes from 7 up go to the base stub.
status_t BnHwIris::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                              uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    // The lambda captures by reference, which holds because dispatch calls it, if at all, before
    // returning.
    return internal::dispatch(kHandlers, _hidl_code, this, _hidl_data, _hidl_reply, _hidl_cb, [&] {
        // The base's status is returned as it is, without the UNEXPECTED_NULL rewrite that
        // handlers get. Only this path sees the flags.
        return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
    });
}

// Answers success without calling the implementation.
Return<void> BnHwIris::ping() { return ::android::hardware::Void(); }

Return<void> BnHwIris::getDebugInfo(IBase::getDebugInfo_cb _hidl_cb) { return internal::stubDebugInfo(this, _hidl_cb); }

// The handlers receive the stub as an argument so that they fit the plain function pointers of
// kHandlers. A caller that bypasses onTransact gets a bare UNEXPECTED_NULL, since the rewrite into
// a reply happens in dispatch.
status_t BnHwIris::_hidl_irisConfigureSet(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                          TransactCallback _hidl_cb) {
    return internal::Server<internal::IrisConfigureSet>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

status_t BnHwIris::_hidl_irisConfigureGet(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                          TransactCallback _hidl_cb) {
    return internal::Server<internal::IrisConfigureGet>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

status_t BnHwIris::_hidl_registerCallback(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                          TransactCallback _hidl_cb) {
    return internal::Server<internal::RegisterCallback>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

status_t BnHwIris::_hidl_registerCallback2(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                           TransactCallback _hidl_cb) {
    return internal::Server<internal::RegisterCallback2>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

status_t BnHwIris::_hidl_panelReadWrite(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                        TransactCallback _hidl_cb) {
    return internal::Server<internal::PanelReadWrite>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

// Last in kHandlers, so it serves code 6. A new method has to go after it: an entry put in earlier
// would shift the codes of those behind it, and existing clients would reach the wrong handler.
status_t BnHwIris::_hidl_irisConfigureBatch(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                            TransactCallback _hidl_cb) {
    return internal::Server<internal::IrisConfigureBatch>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
