// The manager's store: registrations by (descriptor, name) and subscriptions
// to them. See Internal.h for ownership and threading.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "hwrt/Interface.h"
#include "hwrt/PlainText.h"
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
// into the daemon's lines; they must be non-empty, bounded, plain text (no
// NUL, no newline that would forge a line, no tab that would split a list()
// line, no terminal escape or direction override, no broken UTF-8) and free
// of the '/' that list() puts between descriptor and name.
bool validName(const std::string& s, bool allowSlash) {
    if (s.empty() || s.size() > kMaxNameLength || !isPlainText(s)) return false;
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

// The descriptor whose register rule covers the entry d of a registration
// with chain: d itself, but for the root interface's entry of a service
// that has a descriptor of its own, which goes with that one.
const std::string& ruledDescriptor(const std::vector<std::string>& chain, const std::string& d) {
    return isRootDescriptor(d) && d != chain.front() ? chain.front() : d;
}

// The holder of entry d of (chain, name) still has the rule for it (a
// reload may have taken it away); without a policy, everyone has.
bool holdsByRight(const Policy* policy, const std::vector<std::string>& chain, const Caller& holder,
                  const std::string& d, const std::string& name) {
    if (policy == nullptr) return true;
    return policy->allows(Policy::Action::kRegister, Credentials::of(holder.uid, holder.gid, holder.groups),
                          ruledDescriptor(chain, d), name);
}

// What the name quota counts: the bytes of each entry's key, and of the
// chain kept once per registration.
size_t entryBytes(const std::string& descriptor, const std::string& name) { return descriptor.size() + name.size(); }

size_t chainBytes(const std::vector<std::string>& chain) {
    size_t bytes = 0;
    for (const std::string& d : chain) bytes += d.size();
    return bytes;
}

size_t registrationBytes(const std::vector<std::string>& chain, const std::vector<std::string>& entries,
                         const std::string& name) {
    size_t bytes = chainBytes(chain);
    for (const std::string& d : entries) bytes += entryBytes(d, name);
    return bytes;
}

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
    uint64_t id = 0;
    sp<IBase> service;
    sp<IBinder> binder;  // the service's remote binder; null for an in-process one
    // Tells the same object apart from others: its remote binder (the daemon
    // gets a new proxy for every request), or the object itself.
    const void* identity = nullptr;
    sp<IBinder::DeathRecipient> death;
    std::string name;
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

void LocalServiceManager::setEventLog(std::function<void(LogLevel level, const std::string& line)> log) {
    mEventLog = std::move(log);
}

void LocalServiceManager::log(LogLevel level, const std::string& line) const {
    if (mEventLog) mEventLog(level, line);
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
    if (!validName(name, true)) {
        return illegalArgument("service name must be 1 to 1024 bytes of UTF-8 without control or direction characters");
    }
    if (service == nullptr) return Status::fromExceptionCode(Status::EX_NULL_POINTER, "null service");

    // The chain, asked of the service without any lock held (user code, or a
    // call to another process).
    std::vector<std::string> chain;
    if (givenChain != nullptr) {
        chain = *givenChain;
    } else {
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
    std::vector<std::string> unique;
    for (const std::string& d : chain) {
        if (!validName(d, false)) return illegalArgument("unusable descriptor in the interface chain");
        if (std::find(unique.begin(), unique.end(), d) == unique.end()) unique.push_back(d);
    }

    Credentials who;
    std::shared_ptr<const Policy> policy = policyFor(caller, &who);
    for (const std::string& d : unique) {
        if (policy == nullptr) break;
        if (ruledDescriptor(unique, d) != d) continue;  // the root entry goes with the service's own
        if (!policy->allows(Policy::Action::kRegister, who, d, name)) {
            return refusal(Policy::Action::kRegister, who, d, name);
        }
    }

    auto reg = std::make_shared<Registration>();
    reg->id = nextId();
    reg->name = name;
    reg->service = service;
    reg->binder = remoteBinderOf(service.get());
    reg->identity = reg->binder != nullptr ? static_cast<const void*>(reg->binder.get())
                                           : static_cast<const void*>(service.get());
    if (reg->binder != nullptr) reg->death = new DeathLink(wp<LocalServiceManager>(this), reg->id, false);
    reg->chain = unique;
    reg->caller = caller;

    // Replaced registrations and notification targets are collected under
    // the lock and handled after it: releasing a service may run its
    // destructor, and notifying runs the subscribers' code.
    std::vector<std::shared_ptr<const Registration>> orphaned;
    std::vector<std::string> endLines;  // of the orphaned
    std::vector<Target> targets;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Each entry is decided by itself: one that another user holds by
        // right blocks the registration, but for the root interface's under
        // the service's own descriptor: every service has one, and its holder
        // must not keep the name's other descriptors from their users. That
        // entry stays with its holder.
        Holding taken;
        taken.registration = reg;
        for (const std::string& d : unique) {
            auto it = mEntries.find(Key(d, name));
            if (it != mEntries.end() && it->second->caller.uid != caller.uid && caller.uid != 0 &&
                holdsByRight(policy.get(), it->second->chain, it->second->caller, d, name)) {
                if (ruledDescriptor(unique, d) != d) continue;
                return false;
            }
            taken.descriptors.push_back(d);
        }

        // The quota counts what the user holds once this is done: own
        // registrations that lose their last entry to this one end.
        auto held = mUsageOf.find(caller.uid);
        Usage after = held != mUsageOf.end() ? held->second : Usage();
        after.registrations += 1;
        after.nameBytes += registrationBytes(unique, taken.descriptors, name);
        std::vector<std::pair<uint64_t, size_t>> ownRetaken;  // (registration, entries of it taken)
        for (const std::string& d : taken.descriptors) {
            auto it = mEntries.find(Key(d, name));
            if (it == mEntries.end() || it->second->caller.uid != caller.uid) continue;
            const Registration& old = *it->second;
            after.nameBytes -= entryBytes(d, name);
            auto counted = std::find_if(ownRetaken.begin(), ownRetaken.end(),
                                        [&](const std::pair<uint64_t, size_t>& r) { return r.first == old.id; });
            if (counted == ownRetaken.end()) counted = ownRetaken.insert(ownRetaken.end(), {old.id, 0});
            if (++counted->second == mHoldings.at(old.id).descriptors.size()) {
                after.registrations -= 1;
                after.nameBytes -= chainBytes(old.chain);
            }
        }
        if (after.registrations > mQuotas.registrations) {
            return overQuota("registrations", caller.uid, mQuotas.registrations);
        }
        if (after.nameBytes > mQuotas.nameBytes) {
            return overQuota("bytes of names", caller.uid, mQuotas.nameBytes);
        }

        // The same object registered again under this name goes on in its
        // incarnation; anything else begins a new one.
        for (const std::string& d : unique) {
            auto it = mEntries.find(Key(d, name));
            if (it != mEntries.end() && it->second->identity == reg->identity) {
                reg->incarnation = it->second->incarnation;
                break;
            }
        }
        if (reg->incarnation.number == 0) {
            reg->incarnation.number = ++mLastIncarnation;
            reg->incarnation.sinceMs = unixMillisNow();
        }
        for (const std::string& d : taken.descriptors) {
            releaseEntryLocked(d, name, &orphaned, &endLines);
            mEntries[Key(d, name)] = reg;
        }
        Usage& usage = mUsageOf[caller.uid];
        usage.registrations += 1;
        usage.nameBytes += registrationBytes(unique, taken.descriptors, name);
        mHoldings.emplace(reg->id, std::move(taken));
        ++mHoldingsOf[caller.pid].registrations;

        for (const std::string& d : mHoldings.at(reg->id).descriptors) {
            for (auto s = mSubscriptionsTo.lower_bound({d, 0}); s != mSubscriptionsTo.end() && s->first == d; ++s) {
                const std::shared_ptr<const Subscription>& sub = mSubscriptions.at(s->second);
                if (!sub->name.empty() && sub->name != name) continue;
                if (policy != nullptr && !policy->allows(Policy::Action::kFind, sub->who, d, name)) continue;
                targets.emplace_back(sub, Key(d, name));
            }
        }
    }

    for (const auto& old : orphaned) {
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
    for (const std::string& line : endLines) log(LogLevel::Info, line);
    log(LogLevel::Info, "registered " + unique.front() + "/" + name + " (pid " + std::to_string(caller.pid) + ")");
    for (const auto& old : orphaned) {
        // Taking over the name of a service that still runs is allowed (a
        // new version of the same user's service), but never silent.
        const bool oldRuns = old->binder == nullptr || old->binder->isBinderAlive();
        if (oldRuns && old->caller.pid != caller.pid) {
            log(LogLevel::Warning, "registration of " + unique.front() + "/" + name + " by pid " +
                                       std::to_string(caller.pid) + " replaces that of pid " +
                                       std::to_string(old->caller.pid) + ", which is still running");
        }
    }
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
    if (callback == nullptr || !validName(fqName, false)) return false;
    if (!name.empty() && !validName(name, true)) return false;

    const Caller caller = Caller::current();
    Credentials who;
    std::shared_ptr<const Policy> policy = policyFor(caller, &who);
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
    sub->identity = sub->binder != nullptr ? static_cast<const void*>(sub->binder.get())
                                           : static_cast<const void*>(static_cast<IBase*>(callback.get()));
    if (sub->binder != nullptr) {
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
        mSubscriptions.emplace(sub->id, sub);
        mSubscriptionsTo.emplace(sub->fqName, sub->id);
        if (sub->binder != nullptr) mSubscriptionsHostedBy.emplace(sub->host, sub->id);
        // The entries of one descriptor are next to each other in the map.
        for (auto e = mEntries.lower_bound(Key(sub->fqName, std::string())); e != mEntries.end(); ++e) {
            if (e->first.first != sub->fqName) break;
            if (!sub->name.empty() && e->first.second != sub->name) continue;
            if (policy != nullptr && !policy->allows(Policy::Action::kFind, who, e->first.first, e->first.second)) {
                continue;
            }
            targets.emplace_back(sub, e->first);
        }
    }
    if (sub->binder != nullptr && sub->binder->linkToDeath(sub->death) != OK) {
        dropSubscription(sub->id);
        return false;
    }
    notify(targets, true);
    return true;
}

Return<bool> LocalServiceManager::unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                             const sp<IServiceNotification>& callback) {
    if (callback == nullptr) return false;
    sp<IBinder> binder = remoteBinderOf(callback.get());
    const void* identity = binder != nullptr ? static_cast<const void*>(binder.get())
                                             : static_cast<const void*>(static_cast<IBase*>(callback.get()));
    std::shared_ptr<const Subscription> removed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::string descriptor = fqName;
        for (auto s = mSubscriptionsTo.lower_bound({descriptor, 0});
             s != mSubscriptionsTo.end() && s->first == descriptor; ++s) {
            const Subscription& sub = *mSubscriptions.at(s->second);
            if (sub.identity == identity && sub.name == name) {
                removed = eraseSubscriptionLocked(sub.id);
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

void LocalServiceManager::dropRegistration(uint64_t id, bool died) {
    std::shared_ptr<const Registration> released;  // destroyed after the lock
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mHoldings.find(id);
        if (it == mHoldings.end()) return;
        released = it->second.registration;
        for (const std::string& d : it->second.descriptors) mEntries.erase(Key(d, released->name));
        refundLocked(released->caller.uid, 1, registrationBytes(released->chain, it->second.descriptors, released->name));
        mHoldings.erase(it);
        line = endHoldingLocked(*released, died);
    }
    if (!line.empty()) log(LogLevel::Info, line);
}

std::string LocalServiceManager::endHoldingLocked(const Registration& registration, bool died) {
    // A process's first drops are each told by name; a flood of them after.
    constexpr size_t kDropsLoggedEach = 5;
    const pid_t pid = registration.caller.pid;
    auto it = mHoldingsOf.find(pid);
    if (it == mHoldingsOf.end()) return {};
    ProcessHoldings& held = it->second;
    held.registrations -= std::min<size_t>(1, held.registrations);
    std::string line;
    if (died && held.dropsLogged < kDropsLoggedEach) {
        ++held.dropsLogged;
        line = "dropped " + registration.chain.front() + "/" + registration.name + ": its process " +
               std::to_string(pid) + " is gone";
    } else if (died) {
        ++held.dropsUnlogged;
    }
    if (held.registrations == 0) {
        if (held.dropsUnlogged > 0) {
            const bool one = held.dropsUnlogged == 1;
            line = "dropped " + std::to_string(held.dropsUnlogged) +
                   (one ? " more registration: its process " : " more registrations: their process ") +
                   std::to_string(pid) + " is gone";
        }
        mHoldingsOf.erase(it);
    }
    return line;
}

void LocalServiceManager::releaseEntryLocked(const std::string& descriptor, const std::string& name,
                                             std::vector<std::shared_ptr<const Registration>>* orphaned,
                                             std::vector<std::string>* lines) {
    auto entry = mEntries.find(Key(descriptor, name));
    if (entry == mEntries.end()) return;
    std::shared_ptr<const Registration> holder = entry->second;
    mEntries.erase(entry);
    Holding& holding = mHoldings.at(holder->id);
    holding.descriptors.erase(std::find(holding.descriptors.begin(), holding.descriptors.end(), descriptor));
    if (!holding.descriptors.empty()) {
        refundLocked(holder->caller.uid, 0, entryBytes(descriptor, name));
        return;
    }
    refundLocked(holder->caller.uid, 1, entryBytes(descriptor, name) + chainBytes(holder->chain));
    mHoldings.erase(holder->id);
    std::string line = endHoldingLocked(*holder, false);
    if (!line.empty()) lines->push_back(std::move(line));
    orphaned->push_back(std::move(holder));
}

void LocalServiceManager::refundLocked(uid_t uid, size_t registrations, size_t nameBytes) {
    auto it = mUsageOf.find(uid);
    if (it == mUsageOf.end()) return;
    it->second.registrations -= std::min(registrations, it->second.registrations);
    it->second.nameBytes -= std::min(nameBytes, it->second.nameBytes);
    if (it->second.registrations == 0) mUsageOf.erase(it);
}

void LocalServiceManager::dropSubscription(uint64_t id) {
    std::shared_ptr<const Subscription> released;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    released = eraseSubscriptionLocked(id);
}

std::shared_ptr<const LocalServiceManager::Subscription> LocalServiceManager::eraseSubscriptionLocked(uint64_t id) {
    auto it = mSubscriptions.find(id);
    if (it == mSubscriptions.end()) return nullptr;
    std::shared_ptr<const Subscription> sub = std::move(it->second);
    mSubscriptions.erase(it);
    mSubscriptionsTo.erase({sub->fqName, id});
    if (sub->binder != nullptr) mSubscriptionsHostedBy.erase({sub->host, id});
    countDown(&mSubscriptionsOf, sub->uid);
    return sub;
}

void LocalServiceManager::cutOff(pid_t pid) {
    std::vector<std::shared_ptr<const Subscription>> removed;  // unlinked and destroyed after the lock
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<uint64_t> ids;
        for (auto s = mSubscriptionsHostedBy.lower_bound({pid, 0});
             s != mSubscriptionsHostedBy.end() && s->first == pid; ++s) {
            ids.push_back(s->second);
        }
        for (uint64_t id : ids) removed.push_back(eraseSubscriptionLocked(id));
    }
    for (const auto& sub : removed) sub->binder->unlinkToDeath(sub->death);
    if (!removed.empty()) {
        log(LogLevel::Warning, "cut off subscriber pid " + std::to_string(pid) + ": it does not read its notices (" +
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
