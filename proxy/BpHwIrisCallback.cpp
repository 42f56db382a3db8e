// Placeholder bodies of the IIrisCallback proxy.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "Contract.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::HidlInstrumentor;

BpHwIrisCallback::BpHwIrisCallback(const sp<::android::hardware::IBinder>& _hidl_impl) : ProxyBase<IIrisCallback>(_hidl_impl, internal::kIrisCallbackName) {}
Return<void> BpHwIrisCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) { return _hidl_onFeatureChanged(this, this, type, values); }
Return<void> BpHwIrisCallback::_hidl_onFeatureChanged(IInterface*, HidlInstrumentor*, int32_t, const hidl_vec<int32_t>&) { return Status::fromStatusT(::android::INVALID_OPERATION); }

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
