// Placeholder bodies of the IIrisCallback stub.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>

#include "Contract.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

BnHwIrisCallback::BnHwIrisCallback(const sp<IIrisCallback>& _hidl_impl) : BnHwBase(_hidl_impl, internal::kPackageName, internal::kIrisCallbackName), impl(_hidl_impl) {}
BnHwIrisCallback::~BnHwIrisCallback() {}
status_t BnHwIrisCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}
Return<void> BnHwIrisCallback::ping() { return Return<void>(); }
Return<void> BnHwIrisCallback::getDebugInfo(IBase::getDebugInfo_cb) { return Return<void>(); }
status_t BnHwIrisCallback::_hidl_onFeatureChanged(BnHwBase*, const Parcel&, Parcel*, TransactCallback) { return ::android::INVALID_OPERATION; }

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
