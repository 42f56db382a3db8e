// The service manager: names of published services.
//
// defaultServiceManager() gives the daemon's manager over the transport when
// a daemon answers at the well-known socket, else an embedded in-process
// manager (services of this process only), and says so once on standard error.
#pragma once

#include <string>

#include "hwrt/Base.h"
#include "hwrt/RefBase.h"
#include "hwrt/Status.h"

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;

class IServiceNotification : virtual public IBase {
public:
    static const char* descriptor;  // "android.hidl.manager@1.0::IServiceNotification"
    // Called for every registration of a watched (descriptor, name): first for
    // those that exist when the subscription is made (preexisting true), then
    // for each new one.
    virtual Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) = 0;
};

class IServiceManager : virtual public IBase {
public:
    static const char* descriptor;  // "android.hidl.manager@1.0::IServiceManager"

    struct Entry {
        std::string descriptor;  // most derived
        std::string name;
        std::vector<std::string> chain;
        int32_t pid = -1;
    };

    // The service, or null.
    virtual Return<::android::sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) = 0;
    // Publishes service under every descriptor of its chain and name. False
    // when refused (another user holds the name).
    virtual Return<bool> add(const hidl_string& name, const ::android::sp<IBase>& service) = 0;
    virtual Return<void> list(std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)> _hidl_cb) = 0;
    virtual Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                  const ::android::sp<IServiceNotification>& callback) = 0;
    // Details of every registration (descriptor chain, registering pid).
    virtual Return<void> debugDump(std::function<void(const std::vector<Entry>& entries)> _hidl_cb) = 0;
};

// Null only when no manager at all can be had.
::android::sp<IServiceManager> defaultServiceManager();

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl

namespace hardware {
using ::android::hidl::manager::V1_0::defaultServiceManager;
}  // namespace hardware
}  // namespace android
