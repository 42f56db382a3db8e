// The IIris passthrough wrapper: its own six methods. The root operations and
// the queue are PassthroughWrapper's.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include "PassthroughWrapperImpl.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;

template class details::PassthroughWrapper<IIris>;

namespace {

// Registers a callback on the implementation: null and proxies go as they
// are, an in-process callback goes inside its own passthrough wrapper so that
// the implementation's calls on it are traced like any passthrough call.
// `registerOn` receives the callback to hand over. The section opened here is
// closed on both paths, the wrapping failure included.
template <typename Register>
Return<void> registerWrapped(const char* label, const sp<IIrisCallback>& callback, Register&& registerOn) {
    internal::traceBegin(label);
    if (callback == nullptr || callback->isRemote()) {
        Return<void> result = registerOn(callback);
        internal::traceEnd();
        return result;
    }
    sp<IIrisCallback> wrapped = ::android::hardware::details::wrapPassthrough<IIrisCallback>(callback);
    if (wrapped == nullptr) {
        internal::traceEnd();
        return Status::fromExceptionCode(details::kPassthroughFailure, "Cannot wrap passthrough interface.");
    }
    Return<void> result = registerOn(wrapped);
    internal::traceEnd();
    return result;
}

}  // namespace

BsIris::BsIris(sp<IIris> impl) : PassthroughWrapper(std::move(impl)) {}

BsIris::~BsIris() = default;

Return<int32_t> BsIris::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) {
    return details::tracedDirectCall(internal::kIrisConfigureSetLabels.passthrough,
                                     [&] { return impl->irisConfigureSet(type, values); });
}

Return<void> BsIris::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb _hidl_cb) {
    return details::tracedForwardedCall(internal::kIrisConfigureGetLabels.passthrough, _hidl_cb,
                                        [&](auto&& forward) { return impl->irisConfigureGet(type, values, forward); });
}

Return<void> BsIris::registerCallback(const sp<IIrisCallback>& callback) {
    return registerWrapped(internal::kRegisterCallbackLabels.passthrough, callback,
                           [&](const sp<IIrisCallback>& passed) { return impl->registerCallback(passed); });
}

Return<void> BsIris::registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) {
    return registerWrapped(internal::kRegisterCallback2Labels.passthrough, callback,
                           [&](const sp<IIrisCallback>& passed) { return impl->registerCallback2(id, passed); });
}

Return<void> BsIris::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                    const hidl_vec<uint8_t>& payload, uint8_t byte3, panelReadWrite_cb _hidl_cb) {
    return details::tracedForwardedCall(internal::kPanelReadWriteLabels.passthrough, _hidl_cb, [&](auto&& forward) {
        return impl->panelReadWrite(flag1, byte1, byte2, flag2, payload, byte3, forward);
    });
}

Return<void> BsIris::irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb _hidl_cb) {
    return details::tracedForwardedCall(internal::kIrisConfigureBatchLabels.passthrough, _hidl_cb, [&](auto&& forward) {
        return impl->irisConfigureBatch(type, config, forward);
    });
}

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
