// BnHwIrisCallback: the binder stub that serves a client's in-process
// IIrisCallback to the service. The runtime builds it, through the stub
// factory the package registers when it loads, when the callback is sent in
// registerCallback or registerCallback2; one stub per callback object while
// it lives. Always held by sp (never on the stack).
//
// Code 1 (onFeatureChanged) runs the implementation on one of the client's
// binder threads and answers with its status; every other code goes to the
// runtime's base stub. Failures as for BnHwIris: BAD_TYPE for another
// interface's request, the read's status for a malformed one (nothing is
// called), exception code -4 for UNEXPECTED_NULL.
#pragma once

#include <hwrt/BaseBinder.h>
#include <hwrt/Parcel.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

class QBD_EXPORT BnHwIrisCallback : public ::android::hidl::base::V1_0::BnHwBase {
public:
    // _hidl_impl must not be null; the stub holds it strongly for its life.
    explicit BnHwIrisCallback(const ::android::sp<IIrisCallback>& _hidl_impl);
    ~BnHwIrisCallback() override;

    using Pure = IIrisCallback;

    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,
                                   TransactCallback _hidl_cb) override;

    ::android::hardware::Return<void> ping();
    ::android::hardware::Return<void> getDebugInfo(::android::hidl::base::V1_0::IBase::getDebugInfo_cb _hidl_cb);

    static ::android::status_t _hidl_onFeatureChanged(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                      const ::android::hardware::Parcel& _hidl_data,
                                                      ::android::hardware::Parcel* _hidl_reply,
                                                      TransactCallback _hidl_cb);

private:
    const ::android::sp<IIrisCallback> impl;
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
