// The manager and its notifications over the transport: BnHwServiceManager
// (the daemon's context object), BpHwServiceManager (a client's view of the
// daemon), and the pair for IServiceNotification that the daemon uses to call
// subscribers back.
//
// The wire is the definitions' (runtime/definitions/IServiceManager.txt,
// IServiceNotification.txt): qbd-gen --wire makes their wire classes and
// method tables, whose rows the generic client and server code
// (hwrt/binding/) sends and serves; docs/service-manager.md gives every
// layout. What is written here is the manager's own logic around them:
// objects to binders and back, the caller's identity and the checks of a
// registration, the fallbacks for older daemons, the chunked list.
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Internal.h"
#include "android/hidl/manager/1.0/IServiceManagerWire.h"
#include "android/hidl/manager/1.0/IServiceNotificationWire.h"
#include "hwrt/BaseBinder.h"
#include "hwrt/Interface.h"
#include "hwrt/Parcel.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Support.h"
#include "hwrt/Transport.h"
#include "hwrt/binding/ClientCall.h"
#include "hwrt/binding/ServerCall.h"

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::manager::V1_0::DumpEntries;
using ::android::hidl::manager::V1_0::IServiceManagerWire;
using ::android::hidl::manager::V1_0::IServiceNotificationWire;
namespace wire = ::android::hidl::manager::V1_0::wire;
using binding::Client;

// The codes the runtime's tests and tools know are the definitions'.
static_assert(wire::Get::info.code == kServiceManagerGet && wire::Add::info.code == kServiceManagerAdd &&
                  wire::List::info.code == kServiceManagerList &&
                  wire::RegisterForNotifications::info.code == kServiceManagerRegisterForNotifications &&
                  wire::DebugDump::info.code == kServiceManagerDebugDump &&
                  wire::UnregisterForNotifications::info.code == kServiceManagerUnregisterForNotifications &&
                  wire::ListChunk::info.code == kServiceManagerListChunk &&
                  wire::GetWithIncarnation::info.code == kServiceManagerGetWithIncarnation &&
                  wire::OnRegistration::info.code == kServiceNotificationOnRegistration,
              "Internal.h's codes are the definitions'");

namespace {

constexpr const char* kManagerPackage = "android.hidl.manager@1.0";

sp<IBase> baseFromBinder(const sp<IBinder>& binder) {
    return fromBinder<IBase, BpHwBase, BnHwBase>(binder);
}

// A call that failed because the daemon does not know its code (an older
// daemon): the transaction itself failed, nothing came back.
bool unknownToDaemon(const Status& status) {
    return !status.fromPeer() && status.transactionError() == UNKNOWN_TRANSACTION;
}

// ---- proxies ------------------------------------------------------------

// Root operations of a proxy for I: sent through BpHwBase's operations;
// death recipients kept as every proxy keeps them.
template <typename I>
class BpRoot : public BpInterface<I>, public HidlInstrumentor {
public:
    BpRoot(const sp<IBinder>& remote, const char* interfaceName)
        : BpInterface<I>(remote), HidlInstrumentor(kManagerPackage, interfaceName) {}

    bool isRemote() const override { return true; }
    Return<void> interfaceChain(IBase::interfaceChain_cb cb) override {
        return BpHwBase::_hidl_interfaceChain(this, this, cb);
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        return BpHwBase::_hidl_debug(this, this, fd, options);
    }
    Return<void> interfaceDescriptor(IBase::interfaceDescriptor_cb cb) override {
        return BpHwBase::_hidl_interfaceDescriptor(this, this, cb);
    }
    Return<void> getHashChain(IBase::getHashChain_cb cb) override {
        return BpHwBase::_hidl_getHashChain(this, this, cb);
    }
    Return<void> setHALInstrumentation() override { return BpHwBase::_hidl_setHALInstrumentation(this, this); }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        return mDeathRecipients.link(this->remote(), recipient, cookie, sp<IBase>(this));
    }
    Return<void> ping() override { return BpHwBase::_hidl_ping(this, this); }
    Return<void> getDebugInfo(IBase::getDebugInfo_cb cb) override {
        return BpHwBase::_hidl_getDebugInfo(this, this, cb);
    }
    Return<void> notifySyspropsChanged() override { return BpHwBase::_hidl_notifySyspropsChanged(this, this); }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        return mDeathRecipients.unlink(this->remote(), recipient);
    }

protected:
    void onLastStrongRef(const void* id) override {
        mDeathRecipients.clear(this->remote());
        BpInterface<I>::onLastStrongRef(id);
    }

private:
    ProxyDeathRecipients mDeathRecipients;
};

class BpHwServiceNotification : public BpRoot<IServiceNotification> {
public:
    explicit BpHwServiceNotification(const sp<IBinder>& remote) : BpRoot(remote, "IServiceNotification") {}

    // Oneway: the daemon never waits for a subscriber.
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
        return Client<wire::OnRegistration>::call(this, fqName, name, preexisting);
    }
};

class BnHwServiceNotification : public BnHwBase, public IServiceNotificationWire {
public:
    explicit BnHwServiceNotification(const sp<IServiceNotification>& impl)
        : BnHwBase(impl, kManagerPackage, "IServiceNotification"), mImpl(impl) {}

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback callback) override {
        return binding::dispatch(wire::kServiceNotificationHandlers, code, static_cast<IServiceNotificationWire&>(*this),
                                 data, reply, callback,
                                 [&] { return BnHwBase::onTransact(code, data, reply, flags, callback); });
    }

    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
        return mImpl->onRegistration(fqName, name, preexisting);
    }

private:
    const sp<IServiceNotification> mImpl;
};

// A received subscriber: a proxy for another process's, the object itself
// for one of this process's stubs. (IServiceNotification derives from IBase
// virtually, hence the dynamic cast.)
sp<IServiceNotification> notificationFromBinder(const sp<IBinder>& binder) {
    if (binder == nullptr) return nullptr;
    if (binder->localBinder() == nullptr || !binder->checkSubclass(IBase::descriptor)) {
        return new BpHwServiceNotification(binder);
    }
    sp<IBase> impl = static_cast<BnHwBase*>(binder.get())->getImpl();
    return dynamic_cast<IServiceNotification*>(impl.get());
}

// A subscriber of this process becomes a binder through the runtime's stub
// cache (one stub per object), which needs this factory. The runtime hands a
// factory the object's IBase address.
void registerNotificationStubFactory() {
    static std::once_flag once;
    std::call_once(once, [] {
        getBnConstructorMap().set(std::string(IServiceNotification::descriptor),
                                  std::function<sp<IBinder>(void*)>([](void* object) -> sp<IBinder> {
                                      auto* base = static_cast<IBase*>(object);
                                      auto* n = dynamic_cast<IServiceNotification*>(base);
                                      if (n == nullptr) return nullptr;
                                      return new BnHwServiceNotification(sp<IServiceNotification>(n));
                                  }));
    });
}

// Our own object is about to be reachable from other processes: make sure
// this process serves incoming calls.
void serveIfLocal(const sp<IBinder>& binder) {
    if (binder != nullptr && binder->localBinder() != nullptr) ProcessState::self()->startThreadPool();
}

class BpHwServiceManager : public BpRoot<IServiceManager> {
public:
    explicit BpHwServiceManager(const sp<IBinder>& remote) : BpRoot(remote, "IServiceManager") {}

    Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override {
        Return<sp<IBinder>> found = Client<wire::Get>::call(this, fqName, name);
        if (!found.isOk()) return found.status();
        return baseFromBinder(found.valueUnchecked());
    }

    // Code 8; a daemon that does not know it is asked with code 1, and tells
    // no incarnation.
    Return<sp<IBase>> getWithIncarnation(const hidl_string& fqName, const hidl_string& name,
                                         Incarnation* incarnation) override {
        *incarnation = Incarnation();
        struct Found {
            sp<IBinder> binder;
            Incarnation* incarnation;
        } found{nullptr, incarnation};
        Return<void> ret = Client<wire::GetWithIncarnation>::callWithResults(
            this,
            [f = &found](const sp<IBinder>& binder, uint64_t number, int64_t sinceMs) {
                f->binder = binder;
                f->incarnation->number = number;
                f->incarnation->sinceMs = sinceMs;
            },
            fqName, name);
        if (!ret.isOk()) {
            if (unknownToDaemon(ret.status())) return get(fqName, name);
            return ret.status();
        }
        return baseFromBinder(found.binder);
    }

    Return<bool> add(const hidl_string& name, const sp<IBase>& service) override {
        if (service == nullptr) return Status::fromExceptionCode(Status::EX_NULL_POINTER, "null service");
        sp<IBinder> binder = getOrCreateCachedBinder(service.get());
        // No stub factory is registered for the service's interface.
        if (binder == nullptr) return Status::fromStatusT(UNKNOWN_ERROR);
        // The chain goes with the request, so that the daemon need not call
        // back into this process while it serves the request.
        hidl_vec<hidl_string> chain;
        Return<void> ret = service->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c; });
        if (!ret.isOk()) return ret.status();
        serveIfLocal(binder);
        return Client<wire::Add>::call(this, name, binder, chain);
    }

    // In chunks (code 7), each asked after the last name of the one before;
    // a daemon that does not know code 7 is asked for the whole list.
    Return<void> list(std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)> _hidl_cb) override {
        struct Chunks {
            std::vector<hidl_string> names;
            std::string after;
            size_t count = 0;
            bool more = false;
        } chunks;
        for (;;) {
            Return<void> ret = Client<wire::ListChunk>::callWithResults(
                this,
                [c = &chunks](const std::vector<std::string>& names, bool more) {
                    for (const std::string& name : names) c->names.emplace_back(name);
                    if (!names.empty()) c->after = names.back();
                    c->count = names.size();
                    c->more = more;
                },
                chunks.after);
            if (!ret.isOk()) {
                if (unknownToDaemon(ret.status()) && chunks.names.empty()) return listWhole(_hidl_cb);
                return ret.status();
            }
            // A daemon that says "more" must move on, or the loop would not end.
            if (!chunks.more) break;
            if (chunks.count == 0) return Status::fromStatusT(BAD_VALUE);
        }
        _hidl_cb(hidl_vec<hidl_string>(chunks.names));
        return Void();
    }

    Return<void> listWhole(const std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)>& _hidl_cb) {
        return Client<wire::List>::callWithResults(this, _hidl_cb);
    }

    Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override {
        return subscription<wire::RegisterForNotifications>(fqName, name, callback);
    }

    Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                            const sp<IServiceNotification>& callback) override {
        return subscription<wire::UnregisterForNotifications>(fqName, name, callback);
    }

    Return<void> debugDump(std::function<void(const std::vector<Entry>& entries)> _hidl_cb) override {
        return Client<wire::DebugDump>::callWithResults(this, _hidl_cb);
    }

private:
    template <typename Row>
    Return<bool> subscription(const hidl_string& fqName, const hidl_string& name,
                              const sp<IServiceNotification>& callback) {
        if (callback == nullptr) return false;
        sp<IBinder> binder = getOrCreateCachedBinder(callback.get());
        if (binder == nullptr) return false;
        if constexpr (std::is_same<Row, wire::RegisterForNotifications>::value) serveIfLocal(binder);
        return Client<Row>::call(this, fqName, name, binder);
    }
};

// ---- the manager's stub -------------------------------------------------

// Serves the manager's rows: the wire class's members are the manager's
// requests as they arrive, answered with the manager's results.
class BnHwServiceManager : public BnHwBase, public IServiceManagerWire {
public:
    explicit BnHwServiceManager(const sp<LocalServiceManager>& manager)
        : BnHwBase(manager, kManagerPackage, "IServiceManager"), mManager(manager) {}

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback callback) override {
        return binding::dispatch(wire::kServiceManagerHandlers, code, static_cast<IServiceManagerWire&>(*this), data,
                                 reply, callback,
                                 [&] { return BnHwBase::onTransact(code, data, reply, flags, callback); });
    }

    Return<sp<IBinder>> get(const hidl_string& fqName, const hidl_string& name) override {
        IServiceManager::Incarnation incarnation;
        return found(fqName, name, &incarnation);
    }

    Return<void> getWithIncarnation(
        const hidl_string& fqName, const hidl_string& name,
        std::function<void(const sp<IBinder>& service, uint64_t incarnation, int64_t sinceMs)> _hidl_cb) override {
        IServiceManager::Incarnation incarnation;
        Return<sp<IBinder>> binder = found(fqName, name, &incarnation);
        if (!binder.isOk()) return binder.status();
        _hidl_cb(binder.valueUnchecked(), incarnation.number, incarnation.sinceMs);
        return Void();
    }

    Return<bool> add(const hidl_string& name, const sp<IBinder>& binder,
                     const hidl_vec<hidl_string>& sentChain) override {
        const Caller caller = Caller::current();
        sp<IBase> service = baseFromBinder(binder);
        if (service == nullptr) return Status::fromExceptionCode(Status::EX_NULL_POINTER, "null service");
        if (sentChain.size() > kMaxChainLength) {
            return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "unusable interface chain");
        }
        // A process registers its own objects only: the binder must have
        // come in over the caller's own connection, not as another process's
        // object handed on (nor as one of this daemon's). A registration
        // stands for the process that made it (its uid holds the name and
        // counts against its quota, its death drops it), so it may not be
        // made for somebody else. Then the chain the caller sent is the one
        // the object would give if asked.
        if (binder->localBinder() != nullptr || transport::hostPid(binder) != caller.pid) {
            return Status::fromExceptionCode(Status::EX_SECURITY,
                                             "pid " + std::to_string(caller.pid) +
                                                 " may not register an object it does not serve "
                                                 "itself (a process registers only its own objects)");
        }
        std::vector<std::string> chain;
        for (const hidl_string& d : sentChain) chain.emplace_back(d);
        return mManager->addAs(name, service, &chain, caller);
    }

    // The names go out in place, from inside the manager's callback.
    Return<void> list(std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)> _hidl_cb) override {
        return mManager->list(_hidl_cb);
    }

    // The cursor is the last "descriptor/name" of the chunk before (empty:
    // from the start); a descriptor holds no '/', so the first one splits it.
    Return<void> listChunk(const std::string& after,
                           std::function<void(const std::vector<std::string>& names, bool more)> _hidl_cb) override {
        std::pair<std::string, std::string> key;
        const size_t slash = after.find('/');
        if (slash != std::string::npos) key = {after.substr(0, slash), after.substr(slash + 1)};
        std::vector<std::pair<std::string, std::string>> entries;
        bool more = false;
        mManager->listChunk(key, kListChunkNames, kListChunkBytes, &entries, &more);
        std::vector<std::string> names;
        names.reserve(entries.size());
        for (const auto& e : entries) names.push_back(e.first + "/" + e.second);
        _hidl_cb(names, more);
        return Void();
    }

    Return<void> debugDump(std::function<void(const DumpEntries& entries)> _hidl_cb) override {
        return mManager->debugDump(_hidl_cb);
    }

    Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IBinder>& binder) override {
        sp<IServiceNotification> callback = notificationFromBinder(binder);
        if (callback == nullptr) return false;
        return mManager->registerForNotifications(fqName, name, callback);
    }

    Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                            const sp<IBinder>& binder) override {
        sp<IServiceNotification> callback = notificationFromBinder(binder);
        if (callback == nullptr) return false;
        return mManager->unregisterForNotifications(fqName, name, callback);
    }

private:
    // The registration's binder (null for none) and incarnation; a failed
    // status when the policy refuses the lookup.
    Return<sp<IBinder>> found(const hidl_string& fqName, const hidl_string& name,
                              IServiceManager::Incarnation* incarnation) {
        Return<sp<IBase>> service = mManager->getWithIncarnation(fqName, name, incarnation);
        if (!service.isOk()) return service.status();
        if (service.valueUnchecked() == nullptr) return sp<IBinder>();
        return getOrCreateCachedBinder(service.valueUnchecked().get());
    }

    const sp<LocalServiceManager> mManager;
};

}  // namespace

sp<BHwBinder> makeServiceManagerStub(const sp<LocalServiceManager>& manager) {
    registerNotificationStubFactory();
    return new BnHwServiceManager(manager);
}

sp<IServiceManager> makeServiceManagerProxy(const sp<IBinder>& remote) {
    registerNotificationStubFactory();
    return new BpHwServiceManager(remote);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
