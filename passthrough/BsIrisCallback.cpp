// The IIrisCallback passthrough wrapper: onFeatureChanged, the generic
// passthrough side of its method table row (direct, on the caller's thread:
// only notifySyspropsChanged is queued). The root operations and the queue
// are PassthroughWrapper's.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include "IrisCallbackMethods.h"
#include "PassthroughWrapperImpl.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

template class details::PassthroughWrapper<IIrisCallback>;

BsIrisCallback::BsIrisCallback(sp<IIrisCallback> impl) : PassthroughWrapper(std::move(impl)) {}

BsIrisCallback::~BsIrisCallback() = default;

Return<void> BsIrisCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) {
    return details::Passthrough<internal::OnFeatureChanged>::call(*impl, type, values);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
