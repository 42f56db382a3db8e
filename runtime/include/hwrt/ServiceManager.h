// The service manager: names of published services.
//
// defaultServiceManager() gives the daemon's manager over the transport when
// a daemon answers at the well-known socket, else an embedded in-process
// manager (services of this process only), and says so once on standard error.
// docs/service-manager.md describes both and the daemon's wire layouts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hwrt/Base.h"
#include "hwrt/Errors.h"
#include "hwrt/Export.h"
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

// Implemented by whoever wants to hear of registrations. The root operations
// answer this interface's chain (IServiceNotification, IBase), so that the
// runtime can send an in-process subscriber to the daemon as a binder.
class HWRT_EXPORT IServiceNotification : virtual public IBase {
public:
    static const char* descriptor;  // "android.hidl.manager@1.0::IServiceNotification"

    // Called for every registration of a watched (descriptor, name): first for
    // those that exist when the subscription is made (preexisting true), then
    // for each new one. Runs on the thread that made the registration (the
    // embedded manager) or on a binder thread (the daemon's); never under a
    // lock of the manager, so it may call the manager.
    virtual Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) = 0;

    Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
};

class HWRT_EXPORT IServiceManager : virtual public IBase {
public:
    static const char* descriptor;  // "android.hidl.manager@1.0::IServiceManager"

    // One registration's life: the manager numbers each registration
    // (increasing, unique within the manager's life: a daemon that restarts
    // numbers afresh from 1) and records when it began. Registering the same
    // object again under the same name keeps its incarnation; another object
    // (a restarted service) gets a new one. 0: the manager does not tell (an
    // older daemon).
    struct HWRT_EXPORT Incarnation {
        uint64_t number = 0;
        int64_t sinceMs = 0;  // wall clock, Unix milliseconds
    };

    struct HWRT_EXPORT Entry {
        std::string descriptor;  // the descriptor this entry is published under
        std::string name;
        std::vector<std::string> chain;  // the service's whole chain, most derived first
        int32_t pid = -1;                // the process that registered it
        Incarnation incarnation;
    };

    // The service registered under (fqName, name), or null.
    virtual Return<::android::sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) = 0;
    // As get, and the registration's incarnation into *incarnation (left
    // zero when nothing is registered or the manager does not tell). The
    // service and its incarnation are read together: they belong to one
    // registration.
    virtual Return<::android::sp<IBase>> getWithIncarnation(const hidl_string& fqName, const hidl_string& name,
                                                            Incarnation* incarnation);
    // Publishes service under every descriptor of its chain and name,
    // replacing what was there. False when refused (another user holds the
    // name); a failed status when the request is malformed (empty name, null
    // service, unusable chain: EX_ILLEGAL_ARGUMENT / EX_NULL_POINTER) or the
    // service's chain cannot be had (EX_TRANSACTION_FAILED with the code).
    virtual Return<bool> add(const hidl_string& name, const ::android::sp<IBase>& service) = 0;
    // "descriptor/name" of every registration.
    virtual Return<void> list(std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)> _hidl_cb) = 0;
    // Subscribes callback to registrations of fqName under name (an empty
    // name: every name). Existing ones are delivered before this returns
    // (embedded) or right after (daemon).
    virtual Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                  const ::android::sp<IServiceNotification>& callback) = 0;
    // Ends a subscription made with the same arguments; false when there was
    // none.
    virtual Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                    const ::android::sp<IServiceNotification>& callback);
    // Details of every registration (descriptor chain, registering pid).
    virtual Return<void> debugDump(std::function<void(const std::vector<Entry>& entries)> _hidl_cb) = 0;

    Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
};

// The process's manager, chosen the first time this is called (setting
// HWRT_SERVICE_MANAGER, docs/service-manager.md): the daemon's (over the
// transport) when the daemon's socket file exists at
// transport::serviceManagerSocketPath() or the setting asks for the daemon,
// else the embedded one for the process's whole life. Waits at most about
// 3 s for a daemon that does not answer, and never under a lock that other
// lookups need. While no daemon answers, the manager's calls fail with
// DEAD_OBJECT; a daemon found dead is replaced by a fresh connection when one
// answers again. Any thread.
HWRT_EXPORT ::android::sp<IServiceManager> defaultServiceManager();

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl

namespace hardware {
using ::android::hidl::manager::V1_0::defaultServiceManager;

// A process that registered services with the daemon (registerAsService)
// registers them again, by itself, when that daemon dies and another one
// answers. The listener hears of each such try (status OK, or why it
// failed), on a runtime thread. A refused one is logged with the daemon's
// reason and asked again; see docs/service-manager.md (Restarts) for the
// pauses and HWRT_REREGISTER_TIMEOUT.
using ReregistrationListener =
    std::function<void(const std::string& fqName, const std::string& name, status_t status)>;
HWRT_EXPORT void setReregistrationListener(ReregistrationListener listener);
}  // namespace hardware
}  // namespace android
