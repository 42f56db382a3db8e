// Placeholder bodies of the IIris stub.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>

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

BnHwIris::BnHwIris(const sp<IIris>& _hidl_impl) : BnHwBase(_hidl_impl, internal::kPackageName, internal::kIrisName), impl(_hidl_impl) {}
BnHwIris::~BnHwIris() {}
status_t BnHwIris::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
}
Return<void> BnHwIris::ping() { return Return<void>(); }
Return<void> BnHwIris::getDebugInfo(IBase::getDebugInfo_cb) { return Return<void>(); }
status_t BnHwIris::_hidl_irisConfigureSet(BnHwBase*, const Parcel&, Parcel*, TransactCallback) { return ::android::INVALID_OPERATION; }
status_t BnHwIris::_hidl_irisConfigureGet(BnHwBase*, const Parcel&, Parcel*, TransactCallback) { return ::android::INVALID_OPERATION; }
status_t BnHwIris::_hidl_registerCallback(BnHwBase*, const Parcel&, Parcel*, TransactCallback) { return ::android::INVALID_OPERATION; }
status_t BnHwIris::_hidl_registerCallback2(BnHwBase*, const Parcel&, Parcel*, TransactCallback) { return ::android::INVALID_OPERATION; }
status_t BnHwIris::_hidl_panelReadWrite(BnHwBase*, const Parcel&, Parcel*, TransactCallback) { return ::android::INVALID_OPERATION; }
status_t BnHwIris::_hidl_irisConfigureBatch(BnHwBase*, const Parcel&, Parcel*, TransactCallback) { return ::android::INVALID_OPERATION; }

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
