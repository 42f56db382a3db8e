// The IIrisCallback stub: code 1 to its one handler, everything else to the
// runtime's base stub.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>

#include "Contract.h"
#include "Records.h"
#include "ServerCall.h"
#include "Tracing.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

BnHwIrisCallback::BnHwIrisCallback(const sp<IIrisCallback>& _hidl_impl)
    : BnHwBase(_hidl_impl, internal::kPackageName, internal::kIrisCallbackName), impl(_hidl_impl) {
    internal::applyImplSettings(this, _hidl_impl);
}

BnHwIrisCallback::~BnHwIrisCallback() { internal::forgetStub(impl.get(), this); }

status_t BnHwIrisCallback::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                      uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    if (_hidl_code != internal::kOnFeatureChanged) {
        return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
    }
    return internal::finishDispatch(_hidl_onFeatureChanged(this, _hidl_data, _hidl_reply, _hidl_cb), _hidl_reply);
}

Return<void> BnHwIrisCallback::ping() { return ::android::hardware::Void(); }

Return<void> BnHwIrisCallback::getDebugInfo(IBase::getDebugInfo_cb _hidl_cb) {
    return internal::stubDebugInfo(this, _hidl_cb);
}

status_t BnHwIrisCallback::_hidl_onFeatureChanged(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                  Parcel* _hidl_reply, TransactCallback) {
    if (const status_t bad = internal::checkHandlerArgs(_hidl_this, _hidl_reply, nullptr); bad != OK) return bad;
    if (!_hidl_data.enforceInterface(IIrisCallback::descriptor)) return BAD_TYPE;
    int32_t type = 0;
    const hidl_vec<int32_t>* values = nullptr;
    status_t err = _hidl_data.readInt32(&type);
    if (err == OK) err = internal::readRecord(_hidl_data, &values);
    if (err != OK) return err;
    return internal::serveNoResult<IIrisCallback>(
        _hidl_this, internal::kOnFeatureChangedLabels.server, _hidl_reply,
        [&](IIrisCallback& impl) { return impl.onFeatureChanged(type, *values); });
}

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
