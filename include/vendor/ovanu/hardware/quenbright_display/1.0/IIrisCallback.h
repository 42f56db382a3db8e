// IIrisCallback: what the display service calls back on. A client implements
// it and hands it to IIris::registerCallback or registerCallback2.
//
// Threads: onFeatureChanged runs on one of the client's binder threads (or on
// the thread waiting in a call to the service, for a callback made inside that
// call); several may run at once. Implementations serialise what they need.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <hwrt/Base.h>
#include <hwrt/Errors.h>
#include <hwrt/HidlTypes.h>
#include <hwrt/RefBase.h>
#include <hwrt/ServiceManager.h>
#include <hwrt/Status.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/InterfaceRoot.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

struct QBD_EXPORT IIrisCallback;
extern template struct details::InterfaceRoot<IIrisCallback>;

struct QBD_EXPORT IIrisCallback : public details::InterfaceRoot<IIrisCallback> {
    // "vendor.ovanu.hardware.quenbright_display@1.0::IIrisCallback"
    static const char* descriptor;

    ~IIrisCallback() override {}

    // A feature of `type` now holds `values`. The values are valid only
    // during the call; copy what you keep.
    virtual ::android::hardware::Return<void> onFeatureChanged(int32_t type,
                                                               const ::android::hardware::hidl_vec<int32_t>& values) = 0;

    // Conversions: parent itself; or, from IBase, the object as an
    // IIrisCallback when it implements it (a new proxy for a remote one),
    // else null. With emptyOk a failed check is reported in the status.
    static ::android::hardware::Return<::android::sp<IIrisCallback>> castFrom(const ::android::sp<IIrisCallback>& parent,
                                                                              bool emptyOk = false);
    static ::android::hardware::Return<::android::sp<IIrisCallback>> castFrom(
        const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emptyOk = false);

    // Lookup by instance name: getService waits until the name is
    // registered, tryGetService asks once. Null when none is had.
    static ::android::sp<IIrisCallback> tryGetService(const std::string& serviceName, bool getStub = false);
    static ::android::sp<IIrisCallback> getService(const std::string& serviceName, bool getStub = false);
    // Publishes this object under serviceName; 0 on success.
    ::android::status_t registerAsService(const std::string& serviceName);
    static bool registerForNotifications(
        const std::string& serviceName,
        const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
