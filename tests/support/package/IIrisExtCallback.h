// The test package's child callback interface, IIrisExtCallback: an
// IIrisCallback with one method of its own, which a service reaches by
// casting down the callback it was handed as an IIrisCallback. Built, as
// IIrisExt, from its method table (IrisExtCallbackMethods.h) and its three
// classes on the package library's generic code.
#pragma once

#include <cstdint>

#include <hwrt/BaseBinder.h>
#include <hwrt/Parcel.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/InterfaceRoot.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/PassthroughWrapper.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/ProxyBase.h>

namespace vendor::ovanu::hardware::quenbright_display::test::V1_0 {
struct IIrisExtCallback;
}  // namespace vendor::ovanu::hardware::quenbright_display::test::V1_0

namespace vendor::ovanu::hardware::quenbright_display::V1_0::details {
extern template struct InterfaceRoot<test::V1_0::IIrisExtCallback, IIrisCallback>;
}

namespace vendor::ovanu::hardware::quenbright_display::test::V1_0 {

namespace base = ::vendor::ovanu::hardware::quenbright_display::V1_0;

struct IIrisExtCallback : public base::details::InterfaceRoot<IIrisExtCallback, base::IIrisCallback> {
    // "vendor.ovanu.hardware.quenbright_display.test@1.0::IIrisExtCallback"
    static const char* descriptor;

    // code 2
    virtual ::android::hardware::Return<void> onPanelEvent(int32_t panel, int32_t event) = 0;

    static ::android::hardware::Return<::android::sp<IIrisExtCallback>> castFrom(
        const ::android::sp<IIrisExtCallback>& parent, bool emptyOk = false);
    static ::android::hardware::Return<::android::sp<IIrisExtCallback>> castFrom(
        const ::android::sp<base::IIrisCallback>& parent, bool emptyOk = false);
    static ::android::hardware::Return<::android::sp<IIrisExtCallback>> castFrom(
        const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emptyOk = false);
};

class BpHwIrisExtCallback : public base::details::ProxyBase<IIrisExtCallback> {
public:
    explicit BpHwIrisExtCallback(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    ::android::hardware::Return<void> onFeatureChanged(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values) override;
    ::android::hardware::Return<void> onPanelEvent(int32_t panel, int32_t event) override;

    static ::android::hardware::Return<void> _hidl_onPanelEvent(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, int32_t panel, int32_t event);
};

class BnHwIrisExtCallback : public ::android::hidl::base::V1_0::BnHwBase {
public:
    explicit BnHwIrisExtCallback(const ::android::sp<IIrisExtCallback>& _hidl_impl);
    ~BnHwIrisExtCallback() override;

    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,
                                   TransactCallback _hidl_cb) override;

    static ::android::status_t _hidl_onPanelEvent(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                  const ::android::hardware::Parcel& _hidl_data,
                                                  ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);

private:
    const ::android::sp<IIrisExtCallback> impl;
};

class BsIrisExtCallback : public base::details::PassthroughWrapper<IIrisExtCallback> {
public:
    explicit BsIrisExtCallback(::android::sp<IIrisExtCallback> impl);

    ::android::hardware::Return<void> onFeatureChanged(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values) override;
    ::android::hardware::Return<void> onPanelEvent(int32_t panel, int32_t event) override;
};

}  // namespace vendor::ovanu::hardware::quenbright_display::test::V1_0
