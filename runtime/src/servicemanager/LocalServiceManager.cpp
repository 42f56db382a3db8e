// The manager's store: registrations by (descriptor, name) and subscriptions
// to them. See Internal.h for ownership and threading.
#include <atomic>
#include <chrono>
#include <cstring>

#include "hwrt/Interface.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "Internal.h"

namespace android {
namespace hardware {
namespace details {

namespace {

// Keeps a table of published services keyed by (descriptor, name) and tells subscribers when a
// matching service appears. Publishing validates the name and chain, consults the policy, enters
// one shared record under each distinct descriptor of the chain in a single locked step, and only
// then links to death and sends notices, with the lock released. Lookups, listings and dumps read
// the same map through the policy's find rules. Records carry ids, which death links and notice
// queues hand back to drop exactly the record they were made for. Per-uid counts move together
// with the records and enforce the quotas.
std::atomic<uint64_t> gNextId{1};

// Registrations and subscriptions draw from the same counter. Relaxed order is enough because only
// the uniqueness of the value matters; no other data is published through it.
uint64_t nextId() { return gNextId.fetch_add(1, std::memory_order_relaxed); }

// Names and descriptors are used as map keys, printed by list() and written
// into the daemon's lines; they must be non-empty, bounded, free of control
// characters (NUL, a newline that would forge a line, a tab that would split
// a list() line, a terminal escape) and of the '/' that list() puts between
// descriptor and name.
bool validName(const std::string& s, bool allowSlash) {
    // The size is in bytes, not characters as a reader sees them, so a name in a multi-byte
    // encoding reaches the limit of 1024 sooner.
    if (s.empty() || s.size() > kMaxNameLength) return false;
    // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative,
    // compare below 0x20 and be refused as a control character.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    // Service names may hold '/', descriptors may not. In a list() line "a::IFoo/x/y" the first
    // '/' therefore still ends the descriptor, and the name is "x/y".
    return allowSlash || s.find('/') == std::string::npos;
}

Status illegalArgument(const std::string& message) {
    return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, message);
}

// Uses the limit itself as the number held, since callers refuse as soon as the count reaches it.
Status overQuota(const std::string& what, uid_t uid, size_t limit) {
    return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "uid " + std::to_string(uid) + " has " +
                                                                   std::to_string(limit) + " " + what +
                                                                   ", the most one user may have");
}

// Erases a uid at zero, so the map holds only users that own something and does not grow with
// every uid ever seen. A count of 2 becomes 1 and stays; a count of 1 becomes 0 and goes. An
// unknown uid is ignored, which also keeps the unsigned count from wrapping.
void countDown(std::map<uid_t, size_t>* counts, uid_t uid) {
    auto it = counts->find(uid);
    if (it != counts->end() && --it->second == 0) counts->erase(it);
}

bool isRootDescriptor(const std::string& d) { return d == IBase::descriptor; }

// The system clock can be set back, so this time is for display; the order of incarnations comes
// from their number.
int64_t unixMillisNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// IPCThreadState belongs to the calling thread, so this must run on the thread that handles the
// request. Take the copy there before handing work to another thread.
Caller Caller::current() {
    IPCThreadState* ipc = IPCThreadState::self();
    Caller c;
    c.pid = ipc->getCallingPid();
    c.uid = ipc->getCallingUid();
    c.gid = ipc->getCallingGid();
    c.groups = ipc->getCallingGroups();
    return c;
}

// The returned pointer is a strong reference, so the binder outlives the proxy it was taken from.
// A remote object that is not a BpHwRefBase also gives null and is then treated like an in-process
// one.
sp<IBinder> remoteBinderOf(IBase* object) {
    if (object == nullptr || !object->isRemote()) return nullptr;
    auto* proxy = dynamic_cast<BpHwRefBase*>(object);
    return proxy != nullptr ? sp<IBinder>(proxy->remote()) : nullptr;
}

// One published service: shared by the entries of every descriptor of its
// chain, immutable once published.
struct LocalServiceManager::Registration {
    // Finds the record again in dropRegistration; a link left over from a replaced registration
    // carries an id no longer in the map and so drops nothing.
    uint64_t id = 0;
    sp<IBase> service;
    sp<IBinder> binder;  // the service's remote binder; null for an in-process one
    // Tells the same object apart from others: its remote binder (the daemon
    // gets a new proxy for every request), or the object itself.
    const void* identity = nullptr;
    // Null for an in-process service, which has no process of its own to outlive. The same object
    // must be passed to linkToDeath and unlinkToDeath.
    sp<IBinder::DeathRecipient> death;
    // Without duplicates, in the order the service gave; the first one stands for the service in
    // log lines.
    std::vector<std::string> chain;
    Caller caller;
    IServiceManager::Incarnation incarnation;
};

// Immutable once stored, like a registration. notify() works on shared pointers to it after the
// lock is released, so a subscription removed meanwhile stays valid until that round of notices
// ends.
struct LocalServiceManager::Subscription {
    uint64_t id = 0;
    std::string fqName;
    std::string name;  // empty: every name
    sp<IServiceNotification> callback;
    // Tells the same subscriber apart from others: its remote binder (the
    // daemon gets a new proxy for every request), or the object itself.
    const void* identity = nullptr;
    sp<IBinder> binder;
    pid_t host = -1;  // the subscriber's process, for a remote callback
    uid_t uid = 0;    // the subscriber's user
    Credentials who;  // its credentials, for the policy's find rules
    sp<IBinder::DeathRecipient> death;
};

// Drops a registration or subscription when the process behind it dies.
// Holds the manager weakly: a link outliving the manager does nothing.
class LocalServiceManager::DeathLink : public IBinder::DeathRecipient {
public:
    DeathLink(const wp<LocalServiceManager>& manager, uint64_t id, bool subscription)
        : mManager(manager), mId(id), mSubscription(subscription) {}

    void binderDied(const wp<IBinder>& /*who*/) override {
        // The promoted pointer keeps the manager alive until the drop is finished, even if its
        // last other owner lets go meanwhile.
        sp<LocalServiceManager> manager = mManager.promote();
        if (manager == nullptr) return;
        if (mSubscription) {
            manager->dropSubscription(mId);
        } else {
            manager->dropRegistration(mId, true);
        }
    }

private:
    const wp<LocalServiceManager> mManager;
    const uint64_t mId;
    const bool mSubscription;
};

LocalServiceManager::LocalServiceManager() = default;

LocalServiceManager::~LocalServiceManager() = default;

void LocalServiceManager::setEventLog(std::function<void(const std::string& line)> log) {
    mEventLog = std::move(log);
}

// Called only after mMutex is released, so the log function may itself ask the manager something,
// such as registrationCount().
void LocalServiceManager::log(const std::string& line) const {
    if (mEventLog) mEventLog(line);
}

void LocalServiceManager::setPolicy(std::shared_ptr<const Policy> policy) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPolicy = std::move(policy);
}

void LocalServiceManager::setQuotas(const Quotas& quotas) {
    std::lock_guard<std::mutex> lock(mMutex);
    mQuotas = quotas;
}

// Copies the pointer under the lock, so one request is judged by one policy from start to end even
// if setPolicy runs meanwhile. who is filled only when a policy exists; with a null result it must
// not be used for a decision.
std::shared_ptr<const Policy> LocalServiceManager::policyFor(const Caller& caller, Credentials* who) {
    std::shared_ptr<const Policy> policy;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        policy = mPolicy;
    }
    if (policy != nullptr) *who = Credentials::of(caller.uid, caller.gid, caller.groups);
    return policy;
}

// Shared by the register and find paths. The text spells out the rule that would have allowed the
// request, so an administrator can see what to add.
Status LocalServiceManager::refusal(Policy::Action action, const Credentials& who, const std::string& descriptor,
                                    const std::string& instance) {
    return Status::fromExceptionCode(Status::EX_SECURITY,
                                     "uid " + std::to_string(who.uid) + " may not " +
                                         (action == Policy::Action::kRegister ? "register " : "find ") + descriptor +
                                         "/" + instance + ": no rule '" +
                                         Policy::missingRule(action, who, descriptor, instance) + "'");
}

Return<sp<IBase>> LocalServiceManager::get(const hidl_string& fqName, const hidl_string& name) {
    Incarnation ignored;
    return getWithIncarnation(fqName, name, &ignored);
}

Return<sp<IBase>> LocalServiceManager::getWithIncarnation(const hidl_string& fqName, const hidl_string& name,
                                                          Incarnation* incarnation) {
    *incarnation = Incarnation();
    // The policy is asked before the map, so a caller without the find rule gets the same refusal
    // whether or not the service exists.
    Credentials who;
    std::shared_ptr<const Policy> policy = policyFor(Caller::current(), &who);
    if (policy != nullptr && !policy->allows(Policy::Action::kFind, who, fqName, name)) {
        return refusal(Policy::Action::kFind, who, fqName, name);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Only an exact match counts. A service is still found by a parent interface, because addAs
    // made an entry for each descriptor of its chain. An unknown key gives a null service with an
    // OK status, not an error.
    auto it = mEntries.find(Key(std::string(fqName), std::string(name)));
    if (it == mEntries.end()) return sp<IBase>();
    *incarnation = it->second->incarnation;
    return it->second->service;
}

Return<bool> LocalServiceManager::add(const hidl_string& name, const sp<IBase>& service) {
    return addAs(name, service, nullptr, Caller::current());
}

Return<bool> LocalServiceManager::addAs(const std::string& name, const sp<IBase>& service,
                                        const std::vector<std::string>* givenChain, const Caller& caller) {
    if (!validName(name, true)) return illegalArgument("service name must have 1 to 1024 characters and no control character");
    if (service == nullptr) return Status::fromExceptionCode(Status::EX_NULL_POINTER, "null service");

    // The chain, asked of the service without any lock held (user code, or a
    // call to another process).
    std::vector<std::string> chain;
    if (givenChain != nullptr) {
        chain = *givenChain;
    } else {
        // Tells a service that never called back from one that gave an empty or overlong chain. An
        // overlong chain is not copied, stays empty and is refused by the size check below.
        bool answered = false;
        Return<void> ret = service->interfaceChain([&](const hidl_vec<hidl_string>& descriptors) {
            answered = true;
            if (descriptors.size() > kMaxChainLength) return;
            for (const hidl_string& d : descriptors) chain.emplace_back(d);
        });
        if (!ret.isOk()) return ret.status();
        if (!answered) return illegalArgument("the service gave no interface chain");
    }
    if (chain.empty() || chain.size() > kMaxChainLength) return illegalArgument("unusable interface chain");
    // Keeps the first occurrence of each descriptor: A, B, A becomes A, B. With a repeat left in,
    // a matching subscriber would get the same notice twice. The quadratic search is bounded by
    // the 64 descriptors allowed.
    std::vector<std::string> unique;
    for (const std::string& d : chain) {
        if (!validName(d, false)) return illegalArgument("unusable descriptor in the interface chain");
        bool seen = false;
        for (const std::string& u : unique) seen = seen || u == d;
        if (!seen) unique.push_back(d);
    }

    Credentials who;
    std::shared_ptr<const Policy> policy = policyFor(caller, &who);
    for (const std::string& d : unique) {
        // Every chain ends with the root interface: its names follow the
        // service's own.
        if (policy == nullptr || isRootDescriptor(d)) continue;
        // All descriptors are checked before anything is stored, so a refusal for the last one
        // leaves no half-published service behind.
        if (!policy->allows(Policy::Action::kRegister, who, d, name)) {
            return refusal(Policy::Action::kRegister, who, d, name);
        }
    }

    auto reg = std::make_shared<Registration>();
    reg->id = nextId();
    reg->service = service;
    reg->binder = remoteBinderOf(service.get());
    reg->identity = reg->binder != nullptr ? static_cast<const void*>(reg->binder.get())
                                           : static_cast<const void*>(service.get());
    // Made here but linked only after the entries are in the map; linked earlier, a death could be
    // reported before there was anything to drop, and the dead service would then be stored.
    if (reg->binder != nullptr) reg->death = new DeathLink(wp<LocalServiceManager>(this), reg->id, false);
    reg->chain = unique;
    reg->caller = caller;

    // Replaced registrations and notification targets are collected under
    // the lock and handled after it: releasing a service may run its
    // destructor, and notifying runs the subscribers' code.
    std::vector<std::shared_ptr<const Registration>> displaced;
    // The displaced registrations that no longer have any entry. Only these lose their death link
    // and their place in the owner's count.
    std::vector<std::shared_ptr<const Registration>> orphaned;
    std::vector<Target> targets;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        bool replacesOwn = false;
        // A pass of checks only: every return here comes before the first change, so a refused
        // request leaves the maps as they were. One key held by another uid refuses the whole
        // chain, except for root. Two users publishing unrelated interfaces under the name
        // "default" thus collide if both chains contain the root descriptor.
        for (const std::string& d : unique) {
            auto it = mEntries.find(Key(d, name));
            if (it != mEntries.end() && it->second->caller.uid != caller.uid && caller.uid != 0) return false;
            replacesOwn = replacesOwn || (it != mEntries.end() && it->second->caller.uid == caller.uid);
        }
        // Counts registrations, not map entries: a service with a chain of three uses one place.
        // With a limit of 2 the second is accepted and the third refused. A caller that replaces
        // an entry of its own uid skips the test, so a restarted service can publish again at the
        // limit.
        auto held = mRegistrationsOf.find(caller.uid);
        if (!replacesOwn && held != mRegistrationsOf.end() && held->second >= mQuotas.registrations) {
            return overQuota("registrations", caller.uid, mQuotas.registrations);
        }
        ++mRegistrationsOf[caller.uid];
        // The same object registered again under this name goes on in its
        // incarnation; anything else begins a new one.
        for (const std::string& d : unique) {
            auto it = mEntries.find(Key(d, name));
            // Comparing raw addresses is sound here because the old registration still holds its
            // service and binder, so a new object cannot have been given the same address.
            if (it != mEntries.end() && it->second->identity == reg->identity) {
                reg->incarnation = it->second->incarnation;
                break;
            }
        }
        // Zero means no incarnation was inherited; numbers start at 1 because the counter is
        // incremented before use. The fields must be set before the slots are filled, since
        // readers of the map take a registration as finished.
        if (reg->incarnation.number == 0) {
            reg->incarnation.number = ++mLastIncarnation;
            reg->incarnation.sinceMs = unixMillisNow();
        }
        for (const std::string& d : unique) {
            std::shared_ptr<const Registration>& slot = mEntries[Key(d, name)];
            if (slot != nullptr) displaced.push_back(slot);
            slot = reg;
        }
        // A displaced registration may live on under other keys. If X with chain A, Root and then
        // Y with chain B, Root are published under one name by one user, Y takes (Root, name) but
        // X stays at (A, name), so X keeps its death link and its count. One displaced from
        // several keys appears several times in the list, hence the second test, which stops it
        // being counted down twice.
        for (const auto& old : displaced) {
            bool stillUsed = false;
            for (const auto& e : mEntries) stillUsed = stillUsed || e.second == old;
            bool listed = false;
            for (const auto& o : orphaned) listed = listed || o == old;
            if (!stillUsed && !listed) {
                orphaned.push_back(old);
                countDown(&mRegistrationsOf, old->caller.uid);
            }
        }
        // Targets are chosen in the same locked step that fills the slots. A subscription added
        // later finds the new entries in its own scan, so it gets one notice for them and misses
        // none.
        for (const auto& sub : mSubscriptions) {
            if (!sub->name.empty() && sub->name != name) continue;
            for (const std::string& d : unique) {
                if (sub->fqName != d) continue;
                // Judged by the credentials stored with the subscription, because the current
                // caller is the registering process, not the one that will receive the notice.
                if (policy != nullptr && !policy->allows(Policy::Action::kFind, sub->who, d, name)) continue;
                targets.emplace_back(sub, Key(d, name));
            }
        }
    }

    for (const auto& old : orphaned) {
        // Done without the lock, as the binder's code runs here. A death reported just before the
        // unlink is harmless: the id is in no entry any more.
        if (old->binder != nullptr) old->binder->unlinkToDeath(old->death);
    }
    if (reg->binder != nullptr) {
        status_t err = reg->binder->linkToDeath(reg->death);
        if (err != OK) {
            // The service's process is gone already (or cannot be watched):
            // a registration nobody would ever drop is not kept.
            dropRegistration(reg->id, false);
            return Status::fromStatusT(err);
        }
    }
    log("registered " + unique.front() + "/" + name + " (pid " + std::to_string(caller.pid) + ")");
    for (const auto& old : orphaned) {
        // Taking over the name of a service that still runs is allowed (a
        // new version of the same user's service), but never silent.
        const bool oldRuns = old->binder == nullptr || old->binder->isBinderAlive();
        // An in-process service has no binder and counts as running. A process replacing its own
        // registration is not reported.
        if (oldRuns && old->caller.pid != caller.pid) {
            log("registration of " + unique.front() + "/" + name + " by pid " + std::to_string(caller.pid) +
                " replaces that of pid " + std::to_string(old->caller.pid) + ", which is still running");
        }
    }
    // Comes last, so a subscriber that reacts by calling get() finds the service already there.
    notify(targets, false);
    return true;
}

Return<void> LocalServiceManager::list(std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)> _hidl_cb) {
    Credentials who;
    std::shared_ptr<const Policy> policy = policyFor(Caller::current(), &who);
    std::vector<hidl_string> names;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        names.reserve(mEntries.size());
        for (const auto& e : mEntries) {
            if (policy != nullptr && !policy->allows(Policy::Action::kFind, who, e.first.first, e.first.second)) {
                continue;
            }
            names.emplace_back(e.first.first + "/" + e.first.second);
        }
    }
    // Runs after the block above has released the lock, so the callback may call the manager
    // again. It works on a snapshot that may already be out of date.
    _hidl_cb(hidl_vec<hidl_string>(names));
    return Void();
}

Return<bool> LocalServiceManager::registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                           const sp<IServiceNotification>& callback) {
    // Malformed requests get false rather than an error status; false also results when the
    // subscriber turns out to be dead.
    if (callback == nullptr || !validName(fqName, false)) return false;
    if (!name.empty() && !validName(name, true)) return false;

    const Caller caller = Caller::current();
    Credentials who;
    std::shared_ptr<const Policy> policy = policyFor(caller, &who);
    // An empty name subscribes to every instance, so there is no single name to ask about here.
    // Such a subscription is accepted, and each name is checked when a notice is about to be sent.
    if (policy != nullptr && !name.empty() && !policy->allows(Policy::Action::kFind, who, fqName, name)) {
        return refusal(Policy::Action::kFind, who, fqName, name);
    }

    auto sub = std::make_shared<Subscription>();
    sub->uid = caller.uid;
    sub->who = who;
    sub->id = nextId();
    sub->fqName = fqName;
    sub->name = name;
    sub->callback = callback;
    sub->binder = remoteBinderOf(callback.get());
    // The cast to IBase* fixes which address stands for the object. unregisterForNotifications
    // makes the same cast; with different pointer types the two addresses could differ and the
    // subscription would not be found.
    sub->identity = sub->binder != nullptr ? static_cast<const void*>(sub->binder.get())
                                           : static_cast<const void*>(static_cast<IBase*>(callback.get()));
    if (sub->binder != nullptr) {
        // Lets cutOff find all subscriptions of one process, whichever callback objects they use.
        sub->host = transport::hostPid(sub->binder);
        sub->death = new DeathLink(wp<LocalServiceManager>(this), sub->id, true);
    }

    std::vector<Target> targets;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto held = mSubscriptionsOf.find(caller.uid);
        if (held != mSubscriptionsOf.end() && held->second >= mQuotas.subscriptions) {
            return overQuota("subscriptions", caller.uid, mQuotas.subscriptions);
        }
        ++mSubscriptionsOf[caller.uid];
        // Added and matched against the existing entries under one lock. With two separate steps,
        // a registration made in between could be announced twice or, in the other order, not at
        // all. Equal subscriptions are not merged: each takes a place in the quota and gets its
        // own notices.
        mSubscriptions.push_back(sub);
        for (const auto& e : mEntries) {
            if (e.first.first != sub->fqName) continue;
            if (!sub->name.empty() && e.first.second != sub->name) continue;
            if (policy != nullptr && !policy->allows(Policy::Action::kFind, who, e.first.first, e.first.second)) {
                continue;
            }
            targets.emplace_back(sub, e.first);
        }
    }
    // Must follow the insertion, so that a death reported at once finds the subscription to drop.
    // If linking fails no death notice would ever come, so the subscription is removed by hand.
    if (sub->binder != nullptr && sub->binder->linkToDeath(sub->death) != OK) {
        dropSubscription(sub->id);
        return false;
    }
    notify(targets, true);
    return true;
}

// Removes one matching subscription per call; a callback registered twice needs two calls. The
// name is compared literally: an empty one removes only a subscription to all names, not those to
// single names.
Return<bool> LocalServiceManager::unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                             const sp<IServiceNotification>& callback) {
    if (callback == nullptr) return false;
    sp<IBinder> binder = remoteBinderOf(callback.get());
    const void* identity = binder != nullptr ? static_cast<const void*>(binder.get())
                                             : static_cast<const void*>(static_cast<IBase*>(callback.get()));
    std::shared_ptr<const Subscription> removed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mSubscriptions.begin(); it != mSubscriptions.end(); ++it) {
            const Subscription& s = **it;
            if (s.identity == identity && s.fqName == fqName && s.name == name) {
                removed = *it;
                countDown(&mSubscriptionsOf, s.uid);
                mSubscriptions.erase(it);
                break;
            }
        }
    }
    if (removed == nullptr) return false;
    if (removed->binder != nullptr) removed->binder->unlinkToDeath(removed->death);
    return true;
}

// Gives one entry per (descriptor, name), so a service with a chain of three appears three times
// with the same pid, chain and incarnation.
Return<void> LocalServiceManager::debugDump(std::function<void(const std::vector<Entry>& entries)> _hidl_cb) {
    Credentials who;
    std::shared_ptr<const Policy> policy = policyFor(Caller::current(), &who);
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        entries.reserve(mEntries.size());
        for (const auto& e : mEntries) {
            if (policy != nullptr && !policy->allows(Policy::Action::kFind, who, e.first.first, e.first.second)) {
                continue;
            }
            Entry entry;
            entry.descriptor = e.first.first;
            entry.name = e.first.second;
            entry.chain = e.second->chain;
            entry.pid = e.second->caller.pid;
            entry.incarnation = e.second->incarnation;
            entries.push_back(std::move(entry));
        }
    }
    _hidl_cb(entries);
    return Void();
}

// Counts map entries, not services: one service with a chain of three adds three here, but only
// one to its user's quota count.
size_t LocalServiceManager::registrationCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.size();
}

size_t LocalServiceManager::subscriptionCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSubscriptions.size();
}

// Scans the whole map because one registration can sit under several descriptors. Entries since
// taken over by another registration have a different id and stay. An id no longer present changes
// nothing and logs nothing.
void LocalServiceManager::dropRegistration(uint64_t id, bool died) {
    std::vector<std::shared_ptr<const Registration>> released;  // destroyed after the lock
    std::string what;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mEntries.begin(); it != mEntries.end();) {
            if (it->second->id == id) {
                // True only for the first entry found, so a registration with three entries is
                // counted down once, as it was counted up once.
                if (released.empty()) {
                    what = it->second->chain.front() + "/" + it->first.second;
                    countDown(&mRegistrationsOf, it->second->caller.uid);
                }
                released.push_back(it->second);
                it = mEntries.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (died && !released.empty()) {
        log("dropped " + what + ": its process " + std::to_string(released.front()->caller.pid) + " is gone");
    }
}

void LocalServiceManager::dropSubscription(uint64_t id) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and the callback's last reference may go after it.
    std::shared_ptr<const Subscription> released;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mSubscriptions.begin(); it != mSubscriptions.end(); ++it) {
        if ((*it)->id == id) {
            released = *it;
            countDown(&mSubscriptionsOf, released->uid);
            mSubscriptions.erase(it);
            return;
        }
    }
}

// Handed to the notification queues as their way to give up on a process. In-process subscriptions
// are skipped, as they never go through a queue.
void LocalServiceManager::cutOff(pid_t pid) {
    std::vector<std::shared_ptr<const Subscription>> removed;  // unlinked and destroyed after the lock
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mSubscriptions.begin(); it != mSubscriptions.end();) {
            if ((*it)->binder != nullptr && (*it)->host == pid) {
                removed.push_back(*it);
                countDown(&mSubscriptionsOf, (*it)->uid);
                it = mSubscriptions.erase(it);
            } else {
                ++it;
            }
        }
    }
    // binder cannot be null here, since only subscriptions with one were collected above.
    for (const auto& sub : removed) sub->binder->unlinkToDeath(sub->death);
    if (!removed.empty()) {
        log("cut off subscriber pid " + std::to_string(pid) + ": it does not read its notices (" +
            std::to_string(removed.size()) + " subscriptions dropped)");
    }
}

// Takes mMutex, so it must not be called with that lock held. The returned reference stays good
// after the lock is released because the queues, once made, are kept until the manager is
// destroyed.
NotificationQueues& LocalServiceManager::queues() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueues == nullptr) {
        // Weak because the manager owns the queues: a strong pointer in their callbacks would keep
        // the manager alive forever.
        const wp<LocalServiceManager> self(this);
        mQueues.reset(new NotificationQueues(
            [self](uint64_t subscription) {
                if (sp<LocalServiceManager> m = self.promote()) m->dropSubscription(subscription);
            },
            [self](pid_t pid) {
                if (sp<LocalServiceManager> m = self.promote()) m->cutOff(pid);
            }));
    }
    return *mQueues;
}

// Works on the targets collected earlier, so a subscriber removed since then can still get a
// notice from this round.
void LocalServiceManager::notify(const std::vector<Target>& targets, bool preexisting) {
    for (const Target& t : targets) {
        const Subscription& sub = *t.first;
        const Key& key = t.second;
        if (sub.binder != nullptr) {
            NotificationQueues::Notice notice;
            notice.subscriber = sub.host;
            notice.subscription = sub.id;
            notice.callback = sub.callback;
            notice.fqName = key.first;
            notice.name = key.second;
            notice.preexisting = preexisting;
            queues().push(std::move(notice));
            continue;
        }
        Return<void> ret = sub.callback->onRegistration(hidl_string(key.first), hidl_string(key.second), preexisting);
        // A subscriber whose process is gone is dropped at once, without
        // waiting for its death notice.
        if (ret.isDeadObject()) dropSubscription(sub.id);
    }
}

void LocalServiceManager::listChunk(const Key& after, size_t maxCount, size_t maxBytes, std::vector<Key>* out,
                                    bool* more) {
    out->clear();
    *more = false;
    size_t bytes = 0;
    Credentials who;
    std::shared_ptr<const Policy> policy = policyFor(Caller::current(), &who);
    std::lock_guard<std::mutex> lock(mMutex);
    // An empty descriptor can mark the start because validName keeps it out of the map.
    // upper_bound gives the first key after the given one and does not need that key to exist, so
    // paging goes on correctly if the last name sent was dropped between two calls.
    auto it = after.first.empty() ? mEntries.begin() : mEntries.upper_bound(after);
    for (; it != mEntries.end(); ++it) {
        // Hidden names are skipped before the limits are tested, so *more is set only when a name
        // the caller may find really follows.
        if (policy != nullptr && !policy->allows(Policy::Action::kFind, who, it->first.first, it->first.second)) {
            continue;
        }
        const size_t size = it->first.first.size() + it->first.second.size();
        // The first name is taken whatever its size, so that a caller paging with maxCount of at
        // least 1 always moves forward. With maxBytes 10 and sizes 12 and 3, the first chunk holds
        // just the 12-byte name, as 12 + 3 exceeds 10, and the next chunk starts with the other.
        if (out->size() >= maxCount || (!out->empty() && bytes + size > maxBytes)) {
            *more = true;
            return;
        }
        bytes += size;
        out->push_back(it->first);
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
