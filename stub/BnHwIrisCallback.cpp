// The IIrisCallback stub: code 1 to its one handler, everything else to the
// runtime's base stub.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>

#include "Contract.h"
#include "IrisCallbackMethods.h"
#include "ServerCall.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace {

// Dispatch takes its upper bound from this array's length, so with one entry code 2 already falls
// through to the base; a second entry would claim it.
constexpr internal::Handler kHandlers[] = {&BnHwIrisCallback::_hidl_onFeatureChanged};

}  // namespace

// Settings registered for the implementation must be in place before the stub is built, as they
// are copied to it only here.
BnHwIrisCallback::BnHwIrisCallback(const sp<IIrisCallback>& _hidl_impl)
    : BnHwBase(_hidl_impl, internal::kPackageName, internal::kIrisCallbackName), impl(_hidl_impl) {
    internal::applyImplSettings(this, _hidl_impl);
}

// Runs while impl still holds its reference, so the address used as the map key cannot yet belong
// to another object.
BnHwIrisCallback::~BnHwIrisCallback() { internal::forgetStub(impl.get(), this); }

status_t BnHwIrisCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                      uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    return internal::dispatch(kHandlers, _hidl_code, this, _hidl_data, _hidl_reply, _hidl_cb, [&] {
        // Reached for code 0 and for codes above 1; its status goes back unchanged.
        return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
    });
}

Return<void> BnHwIrisCallback::ping() { return ::android::hardware::Void(); }

// Describes the stub, not the implementation behind it, which is not asked.
Return<void> BnHwIrisCallback::getDebugInfo(IBase::getDebugInfo_cb _hidl_cb) {
    return internal::stubDebugInfo(this, _hidl_cb);
}

// A request whose interface token is not IIrisCallback's ends with BAD_TYPE before any argument is
// read or the implementation is called.
status_t BnHwIrisCallback::_hidl_onFeatureChanged(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                  Parcel* _hidl_reply, TransactCallback _hidl_cb) {
    return internal::Server<internal::OnFeatureChanged>::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
