// Runtime-private parts of the service manager, shared by the runtime, the
// daemon (tools/servicemanager) and the tests: the manager itself, its stub
// and proxy over the transport, and the passthrough library lookup.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "NotificationQueues.h"
#include "Policy.h"
#include "hwrt/Binder.h"
#include "hwrt/Log.h"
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
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary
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
//
// Notices: a subscriber of this process is called on the thread that made
// the registration (or the subscription); one in another process gets its
// notices through NotificationQueues, so a registration never waits for a
// subscriber, and a subscriber that does not read is cut off.
class LocalServiceManager : public IServiceManager {
public:
    LocalServiceManager();
    ~LocalServiceManager() override;

    Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override;
    Return<sp<IBase>> getWithIncarnation(const hidl_string& fqName, const hidl_string& name,
                                         Incarnation* incarnation) override;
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

    // Up to maxCount names in list() order after the key (after.first,
    // after.second), the empty key: from the start; their characters at most
    // about maxBytes. *more: names follow.
    // With a policy, only names the current caller may find are listed.
    void listChunk(const std::pair<std::string, std::string>& after, size_t maxCount, size_t maxBytes,
                   std::vector<std::pair<std::string, std::string>>* out, bool* more);

    // The daemon's access policy (system bus); null: everyone may do
    // everything (the user bus, the embedded manager). May be replaced at
    // any time (a reload); requests already under way finish under the old one.
    void setPolicy(std::shared_ptr<const Policy> policy);

    // Per-user limits: registrations one uid may hold, the bytes of the
    // names and descriptors they keep (each entry's descriptor and name, and
    // the registration's chain), subscriptions one uid may have. A request
    // over them is refused (EX_ILLEGAL_STATE) and other users go on being
    // served.
    struct Quotas {
        size_t registrations = 16384;
        size_t nameBytes = 16 * 1024 * 1024;
        size_t subscriptions = 1024;
    };
    void setQuotas(const Quotas& quotas);

    // One line per event that a daemon reports (a registration, a
    // registration dropped with its process: info, but past a process's
    // first few drops one line counts the rest; a running service's name
    // taken over, a subscriber cut off: warning). Set before the manager is
    // used.
    void setEventLog(std::function<void(LogLevel level, const std::string& line)> log);

    // For tests and the daemon's log.
    size_t registrationCount() const;
    size_t subscriptionCount() const;

private:
    struct Registration;
    struct Subscription;
    // The entries a live registration holds: the descriptors under its name
    // that no later registration has taken.
    struct Holding {
        std::shared_ptr<const Registration> registration;
        std::vector<std::string> descriptors;
    };
    // What one uid's live registrations hold.
    struct Usage {
        size_t registrations = 0;
        size_t nameBytes = 0;
    };
    // One process's live registrations, and those of them dropped with it
    // so far: the first few are logged one by one, the rest in one line when
    // it holds no more (a process with very many names ends in a few lines).
    struct ProcessHoldings {
        size_t registrations = 0;
        size_t dropsLogged = 0;
        size_t dropsUnlogged = 0;
    };
    class DeathLink;
    friend class DeathLink;

    using Key = std::pair<std::string, std::string>;  // (descriptor, name)

    using Target = std::pair<std::shared_ptr<const Subscription>, Key>;

    void dropRegistration(uint64_t id, bool died);
    // Takes the entry (descriptor, name) from whichever registration holds
    // it; one that holds nothing more ends and is moved to *orphaned, and
    // what its end logs is added to *lines. Holds mMutex.
    void releaseEntryLocked(const std::string& descriptor, const std::string& name,
                            std::vector<std::shared_ptr<const Registration>>* orphaned,
                            std::vector<std::string>* lines);
    // Counts the end of registration's holding for its process; died: it
    // went with its process. The line its end logs, if any. Holds mMutex.
    std::string endHoldingLocked(const Registration& registration, bool died);
    // Counts down what uid holds. Holds mMutex.
    void refundLocked(uid_t uid, size_t registrations, size_t nameBytes);
    void dropSubscription(uint64_t id);
    // Removes the subscription from every index and its user's count; the
    // subscription itself is returned, to be released after the lock. Holds
    // mMutex.
    std::shared_ptr<const Subscription> eraseSubscriptionLocked(uint64_t id);
    // Drops every subscription whose callback lives in process pid.
    void cutOff(pid_t pid);
    // Calls (this process's subscribers) or queues (the others) each
    // target's onRegistration. Called with no lock held.
    void notify(const std::vector<Target>& targets, bool preexisting);
    NotificationQueues& queues();
    void log(LogLevel level, const std::string& line) const;
    // The policy in force and, when there is one, the caller's credentials
    // for it; null policy: no checks. Takes mMutex.
    std::shared_ptr<const Policy> policyFor(const Caller& caller, Credentials* who);
    // EX_SECURITY with the missing rule, for a refusal.
    static Status refusal(Policy::Action action, const Credentials& who, const std::string& descriptor,
                          const std::string& instance);

    // guards mEntries, mHoldings, mHoldingsOf, mSubscriptions, mQueues, mPolicy, mQuotas, the counts and
    // mLastIncarnation
    mutable std::mutex mMutex;
    std::map<Key, std::shared_ptr<const Registration>> mEntries;
    // The entries each live registration holds, by its id: what its end
    // removes, found without looking at anyone else's.
    std::unordered_map<uint64_t, Holding> mHoldings;
    std::unordered_map<pid_t, ProcessHoldings> mHoldingsOf;  // by the registering process
    // Subscriptions by id (the order they were made in), and their ids by
    // descriptor and by the subscriber's process (remote ones), so that a
    // registration, a drop and a cut-off look only at their own.
    std::map<uint64_t, std::shared_ptr<const Subscription>> mSubscriptions;
    std::set<std::pair<std::string, uint64_t>> mSubscriptionsTo;
    std::set<std::pair<pid_t, uint64_t>> mSubscriptionsHostedBy;
    std::unique_ptr<NotificationQueues> mQueues;  // made at the first notice to another process
    std::shared_ptr<const Policy> mPolicy;
    Quotas mQuotas;
    std::map<uid_t, Usage> mUsageOf;            // what each uid's live registrations hold
    std::map<uid_t, size_t> mSubscriptionsOf;  // subscriptions per uid
    uint64_t mLastIncarnation = 0;              // the number the latest new incarnation got
    std::function<void(LogLevel, const std::string&)> mEventLog;  // set before use, then only read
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
    // list in pieces: any number of registrations (a single list reply
    // carries at most Parcel::kMaxObjects records).
    kServiceManagerListChunk = 7,
    // get, and the registration's incarnation.
    kServiceManagerGetWithIncarnation = 8,
};
// One listChunk reply carries at most this many names, or about this many
// bytes of them.
constexpr size_t kListChunkNames = 1024;
constexpr size_t kListChunkBytes = 256 * 1024;
enum : uint32_t {
    kServiceNotificationOnRegistration = 1,  // oneway
};

// ---- which manager a process uses (ServiceManager.cpp) ------------------

// HWRT_SERVICE_MANAGER: "daemon" (always the daemon: calls fail with
// DEAD_OBJECT while none answers), "embedded" (never), unset or "auto" (the
// daemon when its socket file exists when the process first asks, else the
// embedded manager). Anything else counts as auto, with a warning.
enum class DaemonMode { kAuto, kDaemon, kEmbedded };
DaemonMode daemonMode();

// How long a process waits for a daemon to answer its first request (the
// socket accepts, but nothing comes back) before its calls fail.
constexpr std::chrono::milliseconds kDaemonAnswerTimeout(3000);

// ---- registrations the runtime restores (Reregistration.cpp) --------------

// Remembers that service was published with the daemon under name, so that
// it is published again, by the runtime, with any daemon that replaces this
// one. daemon: the daemon's binder that accepted it.
void keepRegistration(const std::string& name, const sp<IBase>& service, const sp<IBinder>& daemon);

// The exit status of a process that stayed unregistered with a restarted
// daemon for longer than HWRT_REREGISTER_TIMEOUT allows (EX_TEMPFAIL: its
// supervisor may start it again).
constexpr int kUnregisteredExitStatus = 75;

// What registerAsService returns for the outcome of a manager's add: OK,
// PERMISSION_DENIED (refused: another user holds the name, or the policy),
// NO_MEMORY (over a quota), BAD_VALUE, UNEXPECTED_NULL, or the transport's
// code.
status_t addStatus(const Return<bool>& added);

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
// *loadedFrom (when given) receives the path of the library that answered.
sp<IBase> loadPassthroughImplementation(const std::string& descriptor, const std::string& instance,
                                        std::string* loadedFrom = nullptr);

}  // namespace details
}  // namespace hardware
}  // namespace android
