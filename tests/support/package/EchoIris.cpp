/*
 * Answers the display interface by computing results from the request, with the callback
 * registered last as the only state. Both registrations store it through keepAndCall, and
 * irisConfigureSet fetches it through lastCallback. Where a method has a reserved failure value,
 * that is tested before anything else happens.
 */
#include "package/EchoIris.h"

#include <utility>

namespace qbd_test {

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;

Status EchoIris::failure() { return Status::fromExceptionCode(Status::EX_UNSUPPORTED_OPERATION, "panel is off"); }

Return<int32_t> EchoIris::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) {
    if (type == kFailType) return failure();
    if (type == kCallBackType) {
        const sp<IIrisCallback> callback = lastCallback();
        if (callback == nullptr) return -1;
        return callback->onFeatureChanged(type, values).isOk() ? 0 : -1;
    }
    return type + int32_t(values.size());
}

Return<void> EchoIris::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb _hidl_cb) {
    if (type == kFailType) return failure();
    _hidl_cb(type, values);
    return Void();
}

Return<void> EchoIris::registerCallback(const sp<IIrisCallback>& callback) { return keepAndCall(callback, {}); }

Return<void> EchoIris::registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) {
    if (id == kFailId) return failure();
    // For id 0x0000000200000001 the callback gets {1, 2}.
    return keepAndCall(callback, {int32_t(uint32_t(id)), int32_t(uint32_t(id >> 32))});
}

Return<void> EchoIris::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                      const hidl_vec<uint8_t>& payload, uint8_t byte3, panelReadWrite_cb _hidl_cb) {
    if (byte1 == kFailByte) return failure();
    // With both flags set and bytes 2, 3 and 4 this is 0x04030203; a byte3 of 0x80 or more makes
    // the result negative.
    const uint32_t packed = uint32_t(flag1) | uint32_t(flag2) << 1 | uint32_t(byte1) << 8 | uint32_t(byte2) << 16 |
                            uint32_t(byte3) << 24;
    _hidl_cb(int32_t(packed), payload);
    return Void();
}

Return<void> EchoIris::irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb _hidl_cb) {
    if (type == kFailType) return failure();
    _hidl_cb(type, config);
    return Void();
}

sp<EchoIris::IIrisCallback> EchoIris::lastCallback() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCallback;
}

Return<void> EchoIris::keepAndCall(const sp<IIrisCallback>& callback, const hidl_vec<int32_t>& values) {
    {
        // The lock ends before the callback runs, since a callback that registers again would
        // otherwise block on a mutex its own thread holds.
        std::lock_guard<std::mutex> lock(mMutex);
        mCallback = callback;
    }
    // A null callback still replaces the stored one, so a later kCallBackType call returns -1.
    if (callback == nullptr) return Void();
    Return<void> called = callback->onFeatureChanged(kRegisteredType, values);
    if (!called.isOk()) return called.status();
    return Void();
}

}  // namespace qbd_test
