// The support layer: process-wide registries of stub and wrapper factories,
// the stub cache, interface casts, instrumentation and death-recipient
// adapters.
//
// Locks: each ConcurrentMap has one mutex guarding its map, held only for the
// single map operation; no user code (factories, callbacks) runs under it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hwrt/Base.h"
#include "hwrt/Binder.h"
#include "hwrt/Export.h"
#include "hwrt/FunctionRef.h"
#include "hwrt/RefBase.h"
#include "hwrt/Status.h"

namespace android {
namespace hardware {

using hidl::base::V1_0::IBase;

class hidl_binder_death_recipient;

namespace details {

template <typename K, typename V>
class ConcurrentMap {
public:
    // Inserts or replaces.
    void set(K&& k, V&& v) {
        std::lock_guard<std::mutex> lock(mMutex);
        mMap[std::forward<K>(k)] = std::forward<V>(v);
    }
    void set(const K& k, const V& v) {
        std::lock_guard<std::mutex> lock(mMutex);
        mMap[k] = v;
    }
    // A copy of the value, or def.
    V get(const K& k, const V& def = V()) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mMap.find(k);
        return it == mMap.end() ? def : it->second;
    }
    bool contains(const K& k) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.find(k) != mMap.end();
    }
    size_t erase(const K& k) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.erase(k);
    }
    // Erases k only while it maps to v.
    bool eraseIfEqual(const K& k, const V& v) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mMap.find(k);
        if (it == mMap.end() || !(it->second == v)) return false;
        mMap.erase(it);
        return true;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mMap.size();
    }
    // Runs f(map) under the lock; f must not call back into this map or run
    // user code.
    template <typename F>
    auto withLock(F&& f) {
        std::lock_guard<std::mutex> lock(mMutex);
        return f(mMap);
    }

private:
    mutable std::mutex mMutex;  // guards mMap
    std::map<K, V> mMap;
};

using BnConstructorMap = ConcurrentMap<std::string, std::function<sp<IBinder>(void*)>>;
using BsConstructorMap = ConcurrentMap<std::string, std::function<sp<IBase>(void*)>>;

// Descriptor -> stub factory / wrapper factory. Filled by package libraries
// when they load.
HWRT_EXPORT BnConstructorMap& getBnConstructorMap();
HWRT_EXPORT BsConstructorMap& getBsConstructorMap();

// Implementation -> its stub, held weakly: at most one stub per object.
// A reference to a map that is never destroyed, so that stubs released during
// process exit (after the runtime's static objects are gone) can still erase
// their entries.
extern HWRT_EXPORT ConcurrentMap<const IBase*, wp<BHwBinder>>& gBnMap;

// Instrumentation base of proxies, stubs and wrappers.
class HWRT_EXPORT HidlInstrumentor {
public:
    HidlInstrumentor(const std::string& package, const std::string& interface);
    virtual ~HidlInstrumentor();
    // Re-reads the instrumentation setting (HWRT_INSTRUMENTATION=1 enables
    // it); with log, a change is reported on standard error. Any thread.
    void configureInstrumentation(bool log = true);
    bool instrumentationEnabled() const { return mEnableInstrumentation.load(std::memory_order_relaxed); }
    const std::string& package() const { return mPackage; }
    const std::string& interfaceName() const { return mInterfaceName; }

private:
    const std::string mPackage;
    const std::string mInterfaceName;
    std::atomic<bool> mEnableInstrumentation{false};
};

// Whether object implements the interface named by descriptor, by asking its
// interfaceChain (a remote call for a remote object). With emptyOk, a null
// object answers true.
HWRT_EXPORT Return<bool> canCastInterface(IBase* object, const char* descriptor, bool emptyOk = false);

// The wrapper registered for the object's own descriptor around object, or
// null when none can be made.
HWRT_EXPORT sp<IBase> wrapPassthroughInternal(sp<IBase> object);

// Whether addresses may be reported in DebugInfo (true unless the setting
// HWRT_DEBUGGABLE=0 is given).
HWRT_EXPORT bool debuggable();
// This process's id.
HWRT_EXPORT pid_t getPidIfSharable();

// Lookup and registration through the service manager.
HWRT_EXPORT sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance, bool retry,
                                            bool getStub);
HWRT_EXPORT status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name);

// The list of death recipients of a proxy: link appends and links, unlink
// finds newest first by weak-reference record. Guarded by its own mutex,
// which is held across the remote link/unlink call (that call is runtime code
// and never calls back into the list).
//
// link: starts the thread pool (death notices arrive on binder threads),
// appends an adapter and links it; true iff the remote binder accepted. A
// refused adapter stays in the list, so unlink still finds it.
// unlink: removes the newest entry whose recipient is the same object
// (null matches null) and unlinks it; true iff the remote binder accepted.
// No match: false, and the remote binder is not called.
class HWRT_EXPORT ProxyDeathRecipients {
public:
    // self: the proxy, passed to the recipient when the object dies.
    Return<bool> link(IBinder* remote, const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                      const sp<IBase>& self);
    Return<bool> unlink(IBinder* remote, const sp<hidl_death_recipient>& recipient);
    // Unlinks every entry from remote (when not null) and drops it: the
    // proxy's last strong reference goes, and its links go with it, so that
    // a remote binder shared by many short-lived proxies does not collect
    // their adapters, nor notify recipients linked through a proxy that is
    // gone.
    void clear(IBinder* remote);
    size_t size() const;

private:
    mutable std::mutex mMutex;  // guards mList
    // Oldest first; the list holds each adapter strongly.
    std::vector<sp<hidl_binder_death_recipient>> mList;
};

}  // namespace details

// Adapts a hidl_death_recipient to the binder layer: holds the recipient
// weakly and calls it with cookie and the linked object on death.
class HWRT_EXPORT hidl_binder_death_recipient : public IBinder::DeathRecipient {
public:
    hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                const sp<IBase>& base);
    void binderDied(const wp<IBinder>& who) override;
    wp<hidl_death_recipient> getRecipient() const { return mRecipient; }

private:
    wp<hidl_death_recipient> mRecipient;
    uint64_t mCookie;
    wp<IBase> mBase;
};

// The binder that represents object: a proxy's remote binder, or the cached
// stub of an in-process object (built by the factory registered under its
// descriptor, one per object). Null when no factory is registered.
HWRT_EXPORT sp<IBinder> getOrCreateCachedBinder(IBase* object);

// The cached stub of the in-process object, or the stub makeStub builds for
// it, cached (held weakly) while it lives: the same object yields the same
// binder. makeStub runs outside every lock; of two threads building a stub
// for one object at once, the first to cache its stub wins and the other's
// is dropped. Null when makeStub yields null. For code that knows the
// object's stub type: no descriptor is asked and no factory looked up.
HWRT_EXPORT sp<IBinder> getOrCreateCachedStub(IBase* object, FunctionRef<sp<IBinder>()> makeStub);

// Objects cross as what they are, whatever static type they are handed over
// as. For an in-process object handed over as the interface that
// asDescriptor names, its chain (asked of the object, no lock held) is
// walked from its most derived interface down to asDescriptor, and the first
// of them with a factory registered in the constructor map decides: the
// stub or wrapper is that factory's, and null when the factory refuses the
// object (it is not what its chain says). makeTyped, the stub or wrapper of
// the static type, is used only when none of them has a factory. Null too
// when the chain cannot be read or does not name asDescriptor: the object
// does not say it is what it is handed over as.
//
// The stub is cached as by getOrCreateCachedStub (a stub cached earlier for
// the object is returned as it is); a wrapper is made anew on each call. A
// remote object's binder is its proxy's, as getOrCreateCachedBinder(object).
HWRT_EXPORT sp<IBinder> getOrCreateCachedBinder(IBase* object, const char* asDescriptor,
                                                FunctionRef<sp<IBinder>()> makeTyped);
namespace details {
HWRT_EXPORT sp<IBase> wrapPassthroughInternal(const sp<IBase>& object, const char* asDescriptor,
                                              FunctionRef<sp<IBase>()> makeTyped);
}  // namespace details

// Per-implementation settings, read by a stub's constructor: set them before
// the object is first registered or sent. Kept per object (an object later
// built at the same address starts from the defaults: no sid, policy 0,
// priority 0); an entry stays until its address is configured again, holding
// only the weak-reference record of its object. Any thread.
HWRT_EXPORT void setRequestingSid(const sp<IBase>& service, bool requesting);
HWRT_EXPORT bool getRequestingSid(const sp<IBase>& service);
// (policy, priority)
HWRT_EXPORT void setMinSchedulerPolicy(const sp<IBase>& service, int policy, int priority);
HWRT_EXPORT std::pair<int, int> getMinSchedulerPolicy(const sp<IBase>& service);

namespace details {

// Checked cast of parent to IType (see the package's castFrom).
template <typename IChild, typename IParent, typename BpChild>
Return<sp<IChild>> castInterface(sp<IParent> parent, const char* childIndicator, bool emptyOk) {
    if (parent.get() == nullptr) return sp<IChild>(nullptr);
    Return<bool> canCast = canCastInterface(parent.get(), childIndicator, emptyOk);
    if (!canCast.isOk()) {
        if (emptyOk) return Return<sp<IChild>>(canCast.status());
        return sp<IChild>(nullptr);
    }
    if (!canCast.valueUnchecked()) return sp<IChild>(nullptr);
    if (parent->isRemote()) {
        // An object that says it is remote but has no binder (an in-process
        // object overriding isRemote) cannot be reached through a proxy.
        sp<IBinder> binder = getOrCreateCachedBinder(parent.get());
        if (binder == nullptr) return sp<IChild>(nullptr);
        return sp<IChild>(new BpChild(binder));
    }
    // An in-process object is the child only if its type says so, whatever
    // its chain claims.
    return sp<IChild>(dynamic_cast<IChild*>(parent.get()));
}

// The wrapper registered for the object's descriptor, when it is an IType.
template <typename IType>
sp<IType> wrapPassthrough(sp<IType> iface) {
    return sp<IType>(dynamic_cast<IType*>(wrapPassthroughInternal(iface).get()));
}

}  // namespace details

}  // namespace hardware
}  // namespace android
