// The process's service manager: the daemon's when one answers, else the
// embedded one; and the defaults of the manager's interfaces.
#include "hwrt/ServiceManager.h"

#include <mutex>

#include "Internal.h"
#include "hwrt/Log.h"
#include "hwrt/Transport.h"

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using ::android::hardware::Void;

const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";
const char* IServiceManager::descriptor = "android.hidl.manager@1.0::IServiceManager";

namespace {

Return<void> chainOf(const char* descriptor, IBase::interfaceChain_cb& cb) {
    hidl_vec<hidl_string> chain(2);
    chain[0] = descriptor;
    chain[1] = IBase::descriptor;
    cb(chain);
    return Void();
}

Return<void> hashChainOf(IBase::getHashChain_cb& cb) {
    // The manager's interfaces publish no digest of their own: zeros, then
    // the root interface's.
    hidl_vec<::android::hardware::hidl_array<uint8_t, 32>> chain(2);
    chain[1] = ::android::hardware::hidl_array<uint8_t, 32>(IBase::kHash);
    cb(chain);
    return Void();
}

}  // namespace

Return<void> IServiceNotification::interfaceChain(interfaceChain_cb _hidl_cb) { return chainOf(descriptor, _hidl_cb); }
Return<void> IServiceNotification::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(descriptor));
    return Void();
}
Return<void> IServiceNotification::getHashChain(getHashChain_cb _hidl_cb) { return hashChainOf(_hidl_cb); }

Return<void> IServiceManager::interfaceChain(interfaceChain_cb _hidl_cb) { return chainOf(descriptor, _hidl_cb); }
Return<void> IServiceManager::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(descriptor));
    return Void();
}
Return<void> IServiceManager::getHashChain(getHashChain_cb _hidl_cb) { return hashChainOf(_hidl_cb); }

Return<bool> IServiceManager::unregisterForNotifications(const hidl_string&, const hidl_string&,
                                                         const ::android::sp<IServiceNotification>&) {
    return false;
}

namespace {

using ::android::hardware::IBinder;

// Which manager this process uses. Allocated once and never destroyed:
// services may look up or register from static destructors and threads that
// outlive main.
struct ManagerChoice {
    std::mutex mutex;  // guards every field below
    bool chosen = false;
    bool daemon = false;
    std::string path;              // the daemon's socket, when daemon
    sp<IBinder> binder;            // the daemon's context object, when daemon
    sp<IServiceManager> manager;
};

ManagerChoice& choice() {
    static ManagerChoice* c = new ManagerChoice;
    return *c;
}

}  // namespace

::android::sp<IServiceManager> defaultServiceManager() {
    using namespace ::android::hardware;
    ManagerChoice& c = choice();
    sp<IServiceManager> replaced;  // released after the lock
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.chosen) {
        c.chosen = true;
        c.path = transport::serviceManagerSocketPath();
        sp<IBinder> binder = transport::getContextObject(c.path);
        if (binder != nullptr) {
            c.daemon = true;
            c.binder = binder;
            c.manager = details::makeServiceManagerProxy(binder);
        } else {
            c.manager = new details::LocalServiceManager();
            details::logWarning("hwrt", "no service manager daemon at " + c.path +
                                            "; using the in-process manager (services of this process only)");
        }
    } else if (c.daemon && !c.binder->isBinderAlive()) {
        // The daemon died or was restarted: a new one may answer now. While
        // none does, the dead proxy stays, and calls on it fail with
        // DEAD_OBJECT.
        sp<IBinder> binder = transport::getContextObject(c.path);
        if (binder != nullptr) {
            replaced = c.manager;
            c.binder = binder;
            c.manager = details::makeServiceManagerProxy(binder);
        }
    }
    return c.manager;
}

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
