// The IIrisCallback passthrough wrapper: onFeatureChanged and the root
// operations' labels. The root operations and the queue are
// PassthroughWrapper's.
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

namespace details {

template <>
struct PassthroughTraits<IIrisCallback> {
    static constexpr const char* kInterfaceName = "IIrisCallback";
    static constexpr const char* kInterfaceChain = "HIDL::IIrisCallback::interfaceChain::passthrough";
    static constexpr const char* kDebug = "HIDL::IIrisCallback::debug::passthrough";
    static constexpr const char* kInterfaceDescriptor = "HIDL::IIrisCallback::interfaceDescriptor::passthrough";
    static constexpr const char* kGetHashChain = "HIDL::IIrisCallback::getHashChain::passthrough";
    static constexpr const char* kLinkToDeath = "HIDL::IIrisCallback::linkToDeath::passthrough";
    static constexpr const char* kPing = "HIDL::IIrisCallback::ping::passthrough";
    static constexpr const char* kGetDebugInfo = "HIDL::IIrisCallback::getDebugInfo::passthrough";
    static constexpr const char* kNotifySyspropsChanged = "HIDL::IIrisCallback::notifySyspropsChanged::passthrough";
    static constexpr const char* kUnlinkToDeath = "HIDL::IIrisCallback::unlinkToDeath::passthrough";
};

}  // namespace details

template class details::PassthroughWrapper<IIrisCallback>;

namespace {
constexpr const char* kOnFeatureChangedLabel = "HIDL::IIrisCallback::onFeatureChanged::passthrough";
}  // namespace

BsIrisCallback::BsIrisCallback(sp<IIrisCallback> impl) : PassthroughWrapper(std::move(impl)) {}

BsIrisCallback::~BsIrisCallback() = default;

// Direct, on the caller's thread: only notifySyspropsChanged is queued.
Return<void> BsIrisCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) {
    return details::tracedDirectCall(kOnFeatureChangedLabel, [&] { return impl->onFeatureChanged(type, values); });
}

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
