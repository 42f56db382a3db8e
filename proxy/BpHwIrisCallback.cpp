// The IIrisCallback proxy: onFeatureChanged through the shared client flow.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "ClientCall.h"
#include "Contract.h"
#include "Records.h"
#include "Tracing.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::details::HidlInstrumentor;

BpHwIrisCallback::BpHwIrisCallback(const sp<::android::hardware::IBinder>& _hidl_impl)
    : ProxyBase<IIrisCallback>(_hidl_impl, internal::kIrisCallbackName) {}

Return<void> BpHwIrisCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) {
    return _hidl_onFeatureChanged(this, this, type, values);
}

Return<void> BpHwIrisCallback::_hidl_onFeatureChanged(IInterface* _hidl_this, HidlInstrumentor*, int32_t type,
                                                      const hidl_vec<int32_t>& values) {
    return internal::callDirect<void>(_hidl_this, internal::kOnFeatureChangedLabels.client,
                                      IIrisCallback::descriptor, internal::kOnFeatureChanged, [&](Parcel& request) {
                                          status_t err = request.writeInt32(type);
                                          if (err == OK) err = internal::writeRecord(request, values);
                                          return err;
                                      });
}

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
