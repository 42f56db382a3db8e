// BpHwIrisCallback: the service's IIrisCallback for a client's callback that
// lives in the client's process. The IIris stub makes one from the binder a
// registerCallback request carries.
//
// onFeatureChanged is one two-way transaction: the service's calling thread
// waits until the client's implementation has returned. Its Return carries
// the status the client's stub sent, or exception code -129 with the local
// status code (DEAD_OBJECT: the client is gone; drop the callback). Any
// number of threads may call at once.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/ProxyBase.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

// Compiled into the package library.
extern template class details::ProxyBase<IIrisCallback>;

class QBD_EXPORT BpHwIrisCallback : public details::ProxyBase<IIrisCallback> {
public:
    // _hidl_impl: the callback's binder, not null. No transaction is made.
    explicit BpHwIrisCallback(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    using Pure = IIrisCallback;

    ::android::hardware::Return<void> onFeatureChanged(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values) override;

    // The call itself, on the remote binder of _hidl_this (a proxy).
    // _hidl_this_instrumentor is not used.
    static ::android::hardware::Return<void> _hidl_onFeatureChanged(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, int32_t type,
        const ::android::hardware::hidl_vec<int32_t>& values);
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
