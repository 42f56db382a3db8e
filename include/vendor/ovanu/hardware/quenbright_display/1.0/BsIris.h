// BsIris: an in-process IIris implementation behind the passthrough wrapper.
// The runtime builds one (through the wrapper factory the package registers
// when it loads) when a client obtains IIris in its own process; a client
// rarely constructs one itself.
//
// Every call runs on the caller's thread and returns the implementation's own
// Return unchanged; results reach _hidl_cb on the caller's thread, as the same
// references the implementation passed, valid only during that call.
// registerCallback and registerCallback2 hand the implementation a wrapper
// (BsIrisCallback) around an in-process callback, a proxy or null as given.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/PassthroughWrapper.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

// Compiled into the package library.
extern template class details::PassthroughWrapper<IIris>;

class QBD_EXPORT BsIris : public details::PassthroughWrapper<IIris> {
public:
    // impl must not be null; the wrapper keeps a strong reference to it.
    explicit BsIris(::android::sp<IIris> impl);
    ~BsIris() override;

    ::android::hardware::Return<int32_t> irisConfigureSet(
        int32_t type, const ::android::hardware::hidl_vec<int32_t>& values) override;
    ::android::hardware::Return<void> irisConfigureGet(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values,
                                                       irisConfigureGet_cb _hidl_cb) override;
    // A null callback and a proxy are passed as they are; an in-process one is
    // passed inside its own BsIrisCallback (chosen by its type, whatever
    // descriptor it reports), so the implementation's calls on it are traced.
    ::android::hardware::Return<void> registerCallback(const ::android::sp<IIrisCallback>& callback) override;
    // As registerCallback; id is passed unchanged.
    ::android::hardware::Return<void> registerCallback2(uint64_t id,
                                                        const ::android::sp<IIrisCallback>& callback) override;
    ::android::hardware::Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                                     const ::android::hardware::hidl_vec<uint8_t>& payload,
                                                     uint8_t byte3, panelReadWrite_cb _hidl_cb) override;
    ::android::hardware::Return<void> irisConfigureBatch(int32_t type, const ::android::hardware::hidl_string& config,
                                                         irisConfigureBatch_cb _hidl_cb) override;
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
