// The IIrisCallback passthrough wrapper: onFeatureChanged. The root
// operations and the queue are PassthroughWrapper's.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include "PassthroughWrapperImpl.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

template class details::PassthroughWrapper<IIrisCallback>;

BsIrisCallback::BsIrisCallback(sp<IIrisCallback> impl) : PassthroughWrapper(std::move(impl)) {}

BsIrisCallback::~BsIrisCallback() = default;

// Direct, on the caller's thread: only notifySyspropsChanged is queued.
Return<void> BsIrisCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) {
    return details::tracedDirectCall(internal::kOnFeatureChangedLabels.passthrough,
                                     [&] { return impl->onFeatureChanged(type, values); });
}

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
