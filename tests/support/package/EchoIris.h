// An IIris implementation whose answers follow from its arguments alone, so
// that a client can check a call end to end without seeing the service's
// side: the same implementation serves in-process, over the loopback and in
// another process.
//
//   irisConfigureSet(type, values)    type + the number of values; with type
//                                     kCallBackType it calls the callback
//                                     registered last with (type, values) and
//                                     returns 0 or, when that call failed, -1
//   irisConfigureGet(type, values)    type and values back
//   panelReadWrite(...)               the flags and bytes packed into the
//                                     result (flag1 | flag2 << 1 | byte1 << 8 |
//                                     byte2 << 16 | byte3 << 24), payload back
//   irisConfigureBatch(type, config)  type and config back
//   registerCallback(cb)              keeps cb and calls it inside the call
//                                     with (kRegisteredType, {})
//   registerCallback2(id, cb)         keeps cb and calls it with
//                                     (kRegisteredType, {low 32 bits of id,
//                                     high 32 bits})
// With type kFailType (id kFailId, byte1 kFailByte) every method returns
// failure() instead and calls nothing.
#pragma once

#include <cstdint>
#include <mutex>

#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisDefault.h>

namespace qbd_test {

class EchoIris : public ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisDefault {
public:
    using IIrisCallback = ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;

    static constexpr int32_t kFailType = -999;
    static constexpr uint64_t kFailId = 0xdeadull;
    static constexpr uint8_t kFailByte = 0xfa;
    static constexpr int32_t kCallBackType = -77;
    static constexpr int32_t kRegisteredType = 1234;
    static android::hardware::Status failure();

    android::hardware::Return<int32_t> irisConfigureSet(int32_t type,
                                                        const android::hardware::hidl_vec<int32_t>& values) override;
    android::hardware::Return<void> irisConfigureGet(int32_t type, const android::hardware::hidl_vec<int32_t>& values,
                                                     irisConfigureGet_cb _hidl_cb) override;
    android::hardware::Return<void> registerCallback(const android::sp<IIrisCallback>& callback) override;
    android::hardware::Return<void> registerCallback2(uint64_t id, const android::sp<IIrisCallback>& callback) override;
    android::hardware::Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                                   const android::hardware::hidl_vec<uint8_t>& payload, uint8_t byte3,
                                                   panelReadWrite_cb _hidl_cb) override;
    android::hardware::Return<void> irisConfigureBatch(int32_t type, const android::hardware::hidl_string& config,
                                                       irisConfigureBatch_cb _hidl_cb) override;

private:
    android::sp<IIrisCallback> lastCallback();
    android::hardware::Return<void> keepAndCall(const android::sp<IIrisCallback>& callback,
                                                const android::hardware::hidl_vec<int32_t>& values);

    std::mutex mMutex;  // guards mCallback
    android::sp<IIrisCallback> mCallback;
};

}  // namespace qbd_test
