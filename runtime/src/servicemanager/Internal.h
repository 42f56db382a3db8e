// Runtime-private parts of the service manager, shared by the runtime, the
// daemon (tools/servicemanager) and the tests: the manager itself, its stub
// and proxy over the transport, and the passthrough library lookup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/ServiceManager.h"

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

// Who made a request: the kernel's credentials of the caller's connection
// (IPCThreadState), or this process's own ids for an in-process call.
struct Caller {
    pid_t pid = -1;
    uid_t uid = 0;
    static Caller current();
};

// Limits on what a registration may carry (a chain comes from another
// process and is stored once per descriptor).
constexpr size_t kMaxChainLength = 64;
constexpr size_t kMaxNameLength = 1024;

// The manager's store: services by (descriptor, name), subscriptions to
// registrations. The embedded manager of a process without daemon, and the
// daemon's manager behind its stub.
//
// Ownership: a registration holds its service strongly until it is replaced
// or the service's process dies (remote services are linked to death); a
// subscription holds its callback strongly until it is removed or the
// subscriber dies.
//
// Threads: any thread. The store's mutex is held only while the maps are
// read or changed: the service's interfaceChain, death links, notification
// callbacks and the release of replaced services all run after it is dropped,
// so a callback may call back into the manager.
class LocalServiceManager : public IServiceManager {
public:
    LocalServiceManager();

    Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override;
    // Asks service for its chain, outside the lock; the caller is the
    // current one (Caller::current()).
    Return<bool> add(const hidl_string& name, const sp<IBase>& service) override;
    Return<void> list(std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)> _hidl_cb) override;
    Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override;
    Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                            const sp<IServiceNotification>& callback) override;
    Return<void> debugDump(std::function<void(const std::vector<Entry>& entries)> _hidl_cb) override;

    // add with an explicit caller and, when given, the chain to publish under
    // (the daemon passes the chain that the registering process sent). Only
    // the uid that holds a name, or root, may replace it: false otherwise.
    Return<bool> addAs(const std::string& name, const sp<IBase>& service, const std::vector<std::string>* chain,
                       const Caller& caller);

    // For tests and the daemon's log.
    size_t registrationCount() const;
    size_t subscriptionCount() const;

private:
    struct Registration;
    struct Subscription;
    class DeathLink;
    friend class DeathLink;

    using Key = std::pair<std::string, std::string>;  // (descriptor, name)

    void dropRegistration(uint64_t id);
    void dropSubscription(uint64_t id);
    // Calls each target's onRegistration; ids[i] is the subscription of
    // targets[i]. Called with no lock held.
    void notify(const std::vector<std::pair<sp<IServiceNotification>, Key>>& targets,
                const std::vector<uint64_t>& ids, bool preexisting);

    mutable std::mutex mMutex;  // guards mEntries, mSubscriptions
    std::map<Key, std::shared_ptr<const Registration>> mEntries;
    std::vector<std::shared_ptr<const Subscription>> mSubscriptions;
};

// The manager's transaction codes (requests start with the
// IServiceManager token; docs/service-manager.md gives the layouts).
enum : uint32_t {
    kServiceManagerGet = 1,
    kServiceManagerAdd = 2,
    kServiceManagerList = 3,
    kServiceManagerRegisterForNotifications = 4,
    kServiceManagerDebugDump = 5,
    kServiceManagerUnregisterForNotifications = 6,
};
enum : uint32_t {
    kServiceNotificationOnRegistration = 1,  // oneway
};

// The binder that serves manager over the transport (the daemon's context
// object). Holds manager strongly.
sp<BHwBinder> makeServiceManagerStub(const sp<LocalServiceManager>& manager);
// A manager reached through remote (a daemon's context object).
sp<IServiceManager> makeServiceManagerProxy(const sp<IBinder>& remote);

// The binder of a remote interface object (a proxy); null for an in-process
// object.
sp<IBinder> remoteBinderOf(IBase* object);

// The passthrough library of descriptor "pkg@ver::IName": "pkg@ver-impl.so";
// empty when the descriptor is malformed or its package part holds anything
// but [A-Za-z0-9_.@-] (or "..").
std::string passthroughLibraryName(const std::string& descriptor);
// The absolute folders searched for passthrough libraries, in order:
// HWRT_PASSTHROUGH_PATH (colon-separated) when set, else <libdir>/hw next
// to the runtime library. Relative and empty entries are skipped.
std::vector<std::string> passthroughSearchPath();
// Loads descriptor's passthrough library from the search path and asks it for
// (descriptor, instance); null when there is none or it has no such object.
sp<IBase> loadPassthroughImplementation(const std::string& descriptor, const std::string& instance);

}  // namespace details
}  // namespace hardware
}  // namespace android
