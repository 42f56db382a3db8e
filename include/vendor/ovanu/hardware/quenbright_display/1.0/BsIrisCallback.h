// BsIrisCallback: an in-process IIrisCallback behind the passthrough wrapper.
// BsIris builds one (through the runtime's wrapper factory) around an
// in-process callback handed to registerCallback or registerCallback2.
// onFeatureChanged runs on the caller's thread and returns the callback's own
// Return.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/PassthroughWrapper.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

// Compiled into the package library.
extern template class details::PassthroughWrapper<IIrisCallback>;

class QBD_EXPORT BsIrisCallback : public details::PassthroughWrapper<IIrisCallback> {
public:
    // impl must not be null; the wrapper keeps a strong reference to it.
    explicit BsIrisCallback(::android::sp<IIrisCallback> impl);
    ~BsIrisCallback() override;

    ::android::hardware::Return<void> onFeatureChanged(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values) override;
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
