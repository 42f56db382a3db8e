// IIris: the display service's interface. A service implements it and
// publishes it with registerAsService; a client finds it with getService and
// calls it as any object, whether it lives in another process or in its own.
//
// Results: irisConfigureSet returns its result as the value of the Return;
// irisConfigureGet, panelReadWrite and irisConfigureBatch deliver theirs by
// calling _hidl_cb once, on the calling thread, before they return (the
// vectors and strings passed are valid only during that call). A Return whose
// status is not OK carries the transport's or the service's failure and, for
// the callback methods, _hidl_cb was not called.
//
// Threads: any thread may call; a service's implementation is called on
// binder threads, several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

struct QBD_EXPORT IIris;
extern template struct details::InterfaceRoot<IIris>;

struct QBD_EXPORT IIris : public details::InterfaceRoot<IIris> {
    // "vendor.ovanu.hardware.quenbright_display@1.0::IIris"
    static const char* descriptor;

    ~IIris() override {}

    using irisConfigureGet_cb = std::function<void(int32_t result, const ::android::hardware::hidl_vec<int32_t>& values)>;
    using panelReadWrite_cb = std::function<void(int32_t result, const ::android::hardware::hidl_vec<uint8_t>& data)>;
    using irisConfigureBatch_cb = std::function<void(int32_t result, const ::android::hardware::hidl_string& output)>;

    // code 1
    virtual ::android::hardware::Return<int32_t> irisConfigureSet(int32_t type,
                                                                  const ::android::hardware::hidl_vec<int32_t>& values) = 0;
    // code 2
    virtual ::android::hardware::Return<void> irisConfigureGet(int32_t type,
                                                               const ::android::hardware::hidl_vec<int32_t>& values,
                                                               irisConfigureGet_cb _hidl_cb) = 0;
    // code 3; callback may be null
    virtual ::android::hardware::Return<void> registerCallback(const ::android::sp<IIrisCallback>& callback) = 0;
    // code 4; callback may be null
    virtual ::android::hardware::Return<void> registerCallback2(uint64_t id,
                                                                const ::android::sp<IIrisCallback>& callback) = 0;
    // code 5
    virtual ::android::hardware::Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                                             const ::android::hardware::hidl_vec<uint8_t>& payload,
                                                             uint8_t byte3, panelReadWrite_cb _hidl_cb) = 0;
    // code 6
    virtual ::android::hardware::Return<void> irisConfigureBatch(int32_t type,
                                                                 const ::android::hardware::hidl_string& config,
                                                                 irisConfigureBatch_cb _hidl_cb) = 0;

    static ::android::hardware::Return<::android::sp<IIris>> castFrom(const ::android::sp<IIris>& parent,
                                                                      bool emptyOk = false);
    static ::android::hardware::Return<::android::sp<IIris>> castFrom(
        const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emptyOk = false);

    static ::android::sp<IIris> tryGetService(const std::string& serviceName, bool getStub = false);
    static ::android::sp<IIris> getService(const std::string& serviceName, bool getStub = false);
    ::android::status_t registerAsService(const std::string& serviceName);
    static bool registerForNotifications(
        const std::string& serviceName,
        const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
