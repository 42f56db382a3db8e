// Process-wide registries of the support layer: the constructor maps, the
// stub cache, casts, wrapping, instrumentation and per-implementation stub
// settings.
//
// Every registry here is allocated once and never destroyed. Package
// libraries erase their factories from their unload-time finalisers and stubs
// erase their cache entries from their destructors; during process exit both
// can run after this library's static objects would have been destroyed.
#include "hwrt/Support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "hwrt/BaseBinder.h"
#include "hwrt/Interface.h"
#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace details {

namespace {

// The factory of the root interface's own stub, so that a plain IBase object
// can be sent as a binder too.
sp<IBinder> makeBaseStub(void* object) {
    return new hidl::base::V1_0::BnHwBase(sp<IBase>(static_cast<IBase*>(object)));
}

// The object's own descriptor, asked of the object (user code: no lock may be
// held by the caller). Empty when the call fails or never answers.
std::string descriptorOf(IBase* object) {
    std::string descriptor;
    Return<void> ret = object->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
    if (!ret.isOk()) return std::string();
    return descriptor;
}

// What the factories of map make for an in-process object handed over as
// asDescriptor (see getOrCreateCachedBinder in Support.h). The chain is
// asked and the factory run outside every lock (user code); the map's own
// lock is held only to copy a factory out.
template <typename Made, typename Map>
Made makeMostDerived(IBase* object, const char* asDescriptor, const Map& map, FunctionRef<Made()> makeTyped) {
    std::vector<std::string> chain;
    Return<void> ret = object->interfaceChain([&](const hidl_vec<hidl_string>& descriptors) {
        for (const hidl_string& d : descriptors) chain.emplace_back(d.c_str(), d.size());
    });
    if (!ret.isOk()) return nullptr;
    // Only the interfaces at or below the static type count: the factories
    // of its ancestors (the root's above all) would serve the object as less
    // than it is handed over as.
    const auto last = std::find(chain.begin(), chain.end(), asDescriptor);
    if (last == chain.end()) return nullptr;
    for (auto it = chain.begin(); it != last + 1; ++it) {
        auto factory = map.get(*it, nullptr);
        // The package's interfaces have IBase as their primary, non-virtual
        // base: the IBase* address is the interface object's address.
        if (factory) return factory(static_cast<void*>(object));
    }
    return makeTyped ? makeTyped() : nullptr;
}

}  // namespace

BnConstructorMap& getBnConstructorMap() {
    static BnConstructorMap* map = [] {
        auto* m = new BnConstructorMap;
        m->set(std::string(IBase::descriptor), std::function<sp<IBinder>(void*)>(makeBaseStub));
        return m;
    }();
    return *map;
}

BsConstructorMap& getBsConstructorMap() {
    static BsConstructorMap* map = new BsConstructorMap;
    return *map;
}

ConcurrentMap<const IBase*, wp<BHwBinder>>& gBnMap = *new ConcurrentMap<const IBase*, wp<BHwBinder>>;

HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : mPackage(package), mInterfaceName(interface) {
    configureInstrumentation(false);
}

HidlInstrumentor::~HidlInstrumentor() = default;

void HidlInstrumentor::configureInstrumentation(bool log) {
    const char* setting = std::getenv("HWRT_INSTRUMENTATION");
    const bool enable = setting != nullptr && std::strcmp(setting, "1") == 0;
    const bool was = mEnableInstrumentation.exchange(enable, std::memory_order_relaxed);
    if (log && was != enable) {
        logWarning("hwrt", "instrumentation of " + mPackage + "::" + mInterfaceName +
                               (enable ? " enabled" : " disabled"));
    }
}

Return<bool> canCastInterface(IBase* object, const char* descriptor, bool emptyOk) {
    if (object == nullptr) return emptyOk;
    if (descriptor == nullptr) return false;
    bool found = false;
    // For a proxy this is a call to the remote object; its failure is the
    // answer, so that a caller can tell "not that interface" from "could not
    // ask".
    Return<void> ret = object->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
        for (const hidl_string& d : chain) {
            if (d == descriptor) {
                found = true;
                break;
            }
        }
    });
    if (!ret.isOk()) return Return<bool>(ret.status());
    return found;
}

sp<IBase> wrapPassthroughInternal(sp<IBase> object) {
    if (object == nullptr) return nullptr;
    const std::string descriptor = descriptorOf(object.get());
    if (descriptor.empty()) return nullptr;
    auto factory = getBsConstructorMap().get(descriptor, nullptr);
    if (!factory) return nullptr;
    // See getOrCreateCachedBinder for why the IBase address is the
    // interface's address.
    return factory(static_cast<void*>(object.get()));
}

sp<IBase> wrapPassthroughInternal(const sp<IBase>& object, const char* asDescriptor,
                                  FunctionRef<sp<IBase>()> makeTyped) {
    if (object == nullptr || asDescriptor == nullptr) return nullptr;
    return makeMostDerived<sp<IBase>>(object.get(), asDescriptor, getBsConstructorMap(), makeTyped);
}

bool debuggable() {
    const char* setting = std::getenv("HWRT_DEBUGGABLE");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

pid_t getPidIfSharable() { return getpid(); }

namespace {

// Settings of one implementation, applied by its stub when the stub is built.
struct StubSettings {
    // Identifies the object: an entry whose record differs from the object's
    // belongs to an earlier object that lived at the same address.
    wp<IBase> object;
    bool requestingSid = false;
    int policy = 0;  // SCHED_OTHER
    int priority = 0;
};

struct SettingsMap {
    std::mutex mutex;  // guards map
    // Entries live until the address is configured again by another object;
    // each keeps only the weak-reference record of its object alive. Services
    // configure a handful of objects, once.
    std::map<const IBase*, StubSettings> map;
};

SettingsMap& settings() {
    static SettingsMap* s = new SettingsMap;
    return *s;
}

// The entry of service, made fresh when absent or left by an earlier object.
// Called with the settings mutex held.
StubSettings& entryFor(SettingsMap& s, const sp<IBase>& service) {
    StubSettings& e = s.map[service.get()];
    if (e.object.get_refs() != service->getWeakRefs()) {
        e = StubSettings();
        e.object = service;
    }
    return e;
}

// A copy of service's settings, or the defaults. Called with the mutex held.
StubSettings lookup(SettingsMap& s, const sp<IBase>& service) {
    auto it = s.map.find(service.get());
    if (it == s.map.end() || it->second.object.get_refs() != service->getWeakRefs()) return StubSettings();
    return it->second;
}

}  // namespace

}  // namespace details

sp<IBinder> getOrCreateCachedBinder(IBase* object) {
    if (object == nullptr) return nullptr;

    if (object->isRemote()) {
        // Every proxy holds its remote binder through BpHwRefBase.
        auto* proxy = dynamic_cast<BpHwRefBase*>(object);
        if (proxy == nullptr) return nullptr;
        return proxy->remote();
    }

    return getOrCreateCachedStub(object, [object]() -> sp<IBinder> {
        // Asking the descriptor and running the factory are user code, run
        // outside every lock.
        const std::string descriptor = details::descriptorOf(object);
        if (descriptor.empty()) return nullptr;
        auto factory = details::getBnConstructorMap().get(descriptor, nullptr);
        if (!factory) return nullptr;
        // The package's interfaces have IBase as their primary, non-virtual
        // base, so the IBase* address is also the address of the interface
        // object the factory casts the void* back to.
        return factory(static_cast<void*>(object));
    });
}

sp<IBinder> getOrCreateCachedBinder(IBase* object, const char* asDescriptor, FunctionRef<sp<IBinder>()> makeTyped) {
    if (object == nullptr || asDescriptor == nullptr) return nullptr;
    if (object->isRemote()) return getOrCreateCachedBinder(object);
    return getOrCreateCachedStub(object, [&]() -> sp<IBinder> {
        return details::makeMostDerived<sp<IBinder>>(object, asDescriptor, details::getBnConstructorMap(), makeTyped);
    });
}

sp<IBinder> getOrCreateCachedStub(IBase* object, FunctionRef<sp<IBinder>()> makeStub) {
    using details::gBnMap;
    if (object == nullptr) return nullptr;
    sp<BHwBinder> cached = gBnMap.get(object).promote();
    if (cached != nullptr) return cached;

    sp<IBinder> built = makeStub();
    if (built == nullptr) return nullptr;
    BHwBinder* local = built->localBinder();
    if (local == nullptr) return built;  // nothing to cache

    // Two threads may have built a stub for one object at once: the first to
    // insert wins and the other's stub is dropped, after the lock is released
    // (dropping a stub runs its destructor, which erases from this map).
    sp<BHwBinder> winner = gBnMap.withLock([&](std::map<const IBase*, wp<BHwBinder>>& map) {
        wp<BHwBinder>& slot = map[object];
        sp<BHwBinder> existing = slot.promote();
        if (existing != nullptr) return existing;
        slot = wp<BHwBinder>(local);
        return sp<BHwBinder>();
    });
    // A promoted winner is released here at the earliest, outside the lock.
    if (winner != nullptr) return winner;
    return built;
}

void setRequestingSid(const sp<IBase>& service, bool requesting) {
    if (service == nullptr) return;
    auto& s = details::settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    details::entryFor(s, service).requestingSid = requesting;
}

bool getRequestingSid(const sp<IBase>& service) {
    if (service == nullptr) return false;
    auto& s = details::settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return details::lookup(s, service).requestingSid;
}

void setMinSchedulerPolicy(const sp<IBase>& service, int policy, int priority) {
    if (service == nullptr) return;
    auto& s = details::settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    details::StubSettings& e = details::entryFor(s, service);
    e.policy = policy;
    e.priority = priority;
}

std::pair<int, int> getMinSchedulerPolicy(const sp<IBase>& service) {
    if (service == nullptr) return {0, 0};
    auto& s = details::settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    details::StubSettings e = details::lookup(s, service);
    return {e.policy, e.priority};
}

}  // namespace hardware
}  // namespace android
