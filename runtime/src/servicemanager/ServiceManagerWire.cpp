// The manager and its notifications over the transport: BnHwServiceManager
// (the daemon's context object), BpHwServiceManager (a client's view of the
// daemon), and the pair for IServiceNotification that the daemon uses to call
// subscribers back. docs/service-manager.md gives every layout.
//
// Requests start with the interface's token; replies start with the call
// status, followed by the results only when it is OK. A request that cannot
// be read fails the transaction with the parcel's code (BAD_TYPE for a wrong
// token); nothing a peer sends is trusted beyond what the parcel validated.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Internal.h"
#include "hwrt/BaseBinder.h"
#include "hwrt/Interface.h"
#include "hwrt/Parcel.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Support.h"
#include "hwrt/Transport.h"

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;

namespace {

constexpr const char* kManagerPackage = "android.hidl.manager@1.0";

// ---- items --------------------------------------------------------------

// A hidl_string record and its characters. Not copied: s must outlive the
// transaction.
status_t writeHidlString(const hidl_string& s, Parcel* parcel) {
    size_t handle = 0;
    status_t err = parcel->writeBuffer(&s, sizeof(s), &handle);
    if (err == OK) err = writeEmbeddedToParcel(s, parcel, handle, hidl_string::kOffsetOfBuffer);
    return err;
}

// *out points into parcel.
status_t readHidlString(const Parcel& parcel, const hidl_string** out) {
    size_t handle = 0;
    const void* record = nullptr;
    status_t err = parcel.readBuffer(sizeof(hidl_string), &handle, &record);
    if (err != OK) return err;
    const auto* s = static_cast<const hidl_string*>(record);
    err = readEmbeddedFromParcel(*s, parcel, handle, hidl_string::kOffsetOfBuffer);
    if (err == OK) *out = s;
    return err;
}

// The reply's status, read into *status; OK when the reply could be read.
status_t readReplyStatus(const Parcel& reply, Status* status) { return readFromParcel(status, reply); }

sp<IBase> baseFromBinder(const sp<IBinder>& binder) {
    return fromBinder<IBase, BpHwBase, BnHwBase>(binder);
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
        Parcel data;
        Parcel reply;
        status_t err = data.writeInterfaceToken(IServiceNotification::descriptor);
        if (err == OK) err = writeHidlString(fqName, &data);
        if (err == OK) err = writeHidlString(name, &data);
        if (err == OK) err = data.writeBool(preexisting);
        if (err == OK) err = remote()->transact(kServiceNotificationOnRegistration, data, &reply, IBinder::FLAG_ONEWAY);
        if (err != OK) return Status::fromStatusT(err);
        return Void();
    }
};

class BnHwServiceNotification : public BnHwBase {
public:
    explicit BnHwServiceNotification(const sp<IServiceNotification>& impl)
        : BnHwBase(impl, kManagerPackage, "IServiceNotification"), mImpl(impl) {}

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback callback) override {
        if (code != kServiceNotificationOnRegistration) return BnHwBase::onTransact(code, data, reply, flags, callback);
        if (!data.enforceInterface(IServiceNotification::descriptor)) return BAD_TYPE;
        const hidl_string* fqName = nullptr;
        const hidl_string* name = nullptr;
        bool preexisting = false;
        status_t err = readHidlString(data, &fqName);
        if (err == OK) err = readHidlString(data, &name);
        if (err == OK) err = data.readBool(&preexisting);
        if (err != OK) return err;
        Return<void> ret = mImpl->onRegistration(*fqName, *name, preexisting);
        return writeToParcel(ret.isOk() ? Status::ok() : ret.status(), reply);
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
        return getBy(kServiceManagerGet, fqName, name, nullptr);
    }

    // Code 8; a daemon that does not know it is asked with code 1, and tells
    // no incarnation.
    Return<sp<IBase>> getWithIncarnation(const hidl_string& fqName, const hidl_string& name,
                                         Incarnation* incarnation) override {
        *incarnation = Incarnation();
        return getBy(kServiceManagerGetWithIncarnation, fqName, name, incarnation);
    }

    // incarnation: asked with code 8 (null: code 1).
    Return<sp<IBase>> getBy(uint32_t code, const hidl_string& fqName, const hidl_string& name,
                            Incarnation* incarnation) {
        Parcel data;
        Parcel reply;
        status_t err = data.writeInterfaceToken(IServiceManager::descriptor);
        if (err == OK) err = writeHidlString(fqName, &data);
        if (err == OK) err = writeHidlString(name, &data);
        if (err == OK) err = remote()->transact(code, data, &reply);
        if (err == UNKNOWN_TRANSACTION && code != kServiceManagerGet) return get(fqName, name);
        Status status;
        if (err == OK) err = readReplyStatus(reply, &status);
        if (err != OK) return Status::fromStatusT(err);
        if (!status.isOk()) return status;
        sp<IBinder> binder;
        err = reply.readNullableStrongBinder(&binder);
        if (err == OK && incarnation != nullptr) err = readIncarnation(reply, incarnation);
        if (err != OK) return Status::fromStatusT(err);
        return baseFromBinder(binder);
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

        Parcel data;
        Parcel reply;
        status_t err = data.writeInterfaceToken(IServiceManager::descriptor);
        if (err == OK) err = writeHidlString(name, &data);
        if (err == OK) err = data.writeStrongBinder(binder);
        if (err == OK) err = writeStringVec(chain, &data);
        if (err == OK) err = remote()->transact(kServiceManagerAdd, data, &reply);
        return readBoolReply(err, reply);
    }

    // In chunks (code 7), each asked after the last name of the one before;
    // a daemon that does not know code 7 is asked for the whole list.
    Return<void> list(std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)> _hidl_cb) override {
        std::vector<hidl_string> names;
        std::string after;
        for (;;) {
            Parcel data;
            Parcel reply;
            status_t err = data.writeInterfaceToken(IServiceManager::descriptor);
            if (err == OK) err = data.writeString(after);
            if (err == OK) err = remote()->transact(kServiceManagerListChunk, data, &reply);
            if (err == UNKNOWN_TRANSACTION && names.empty()) return listWhole(_hidl_cb);
            Status status;
            if (err == OK) err = readReplyStatus(reply, &status);
            if (err != OK) return Status::fromStatusT(err);
            if (!status.isOk()) return status;
            uint32_t count = 0;
            bool more = false;
            err = reply.readUint32(&count);
            for (uint32_t i = 0; err == OK && i < count; ++i) {
                std::string name;
                err = reply.readString(&name);
                if (err == OK) names.emplace_back(name);
                if (err == OK) after = std::move(name);
            }
            if (err == OK) err = reply.readBool(&more);
            if (err != OK) return Status::fromStatusT(err);
            // A daemon that says "more" must move on, or the loop would not end.
            if (!more) break;
            if (count == 0) return Status::fromStatusT(BAD_VALUE);
        }
        _hidl_cb(hidl_vec<hidl_string>(names));
        return Void();
    }

    Return<void> listWhole(const std::function<void(const hidl_vec<hidl_string>& fqInstanceNames)>& _hidl_cb) {
        Parcel data;
        Parcel reply;
        status_t err = data.writeInterfaceToken(IServiceManager::descriptor);
        if (err == OK) err = remote()->transact(kServiceManagerList, data, &reply);
        Status status;
        if (err == OK) err = readReplyStatus(reply, &status);
        if (err != OK) return Status::fromStatusT(err);
        if (!status.isOk()) return status;
        const hidl_vec<hidl_string>* names = nullptr;
        err = readStringVec(&names, reply);
        if (err != OK) return Status::fromStatusT(err);
        _hidl_cb(*names);
        return Void();
    }

    Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override {
        return subscription(kServiceManagerRegisterForNotifications, fqName, name, callback);
    }

    Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                            const sp<IServiceNotification>& callback) override {
        return subscription(kServiceManagerUnregisterForNotifications, fqName, name, callback);
    }

    Return<void> debugDump(std::function<void(const std::vector<Entry>& entries)> _hidl_cb) override {
        Parcel data;
        Parcel reply;
        status_t err = data.writeInterfaceToken(IServiceManager::descriptor);
        if (err == OK) err = remote()->transact(kServiceManagerDebugDump, data, &reply);
        Status status;
        if (err == OK) err = readReplyStatus(reply, &status);
        if (err != OK) return Status::fromStatusT(err);
        if (!status.isOk()) return status;
        // Counts are not trusted for reserving: every item is read (and
        // validated by the parcel) before it is stored.
        std::vector<Entry> entries;
        uint32_t count = 0;
        err = reply.readUint32(&count);
        for (uint32_t i = 0; err == OK && i < count; ++i) {
            Entry e;
            uint32_t chainLength = 0;
            err = reply.readString(&e.descriptor);
            if (err == OK) err = reply.readString(&e.name);
            if (err == OK) err = reply.readUint32(&chainLength);
            for (uint32_t j = 0; err == OK && j < chainLength; ++j) {
                std::string d;
                err = reply.readString(&d);
                if (err == OK) e.chain.push_back(std::move(d));
            }
            if (err == OK) err = reply.readInt32(&e.pid);
            if (err == OK) entries.push_back(std::move(e));
        }
        // The incarnations follow the entries; an older daemon's reply ends
        // before them.
        const bool incarnationsFollow = reply.dataPosition() < reply.dataSize();
        for (size_t i = 0; err == OK && incarnationsFollow && i < entries.size(); ++i) {
            err = readIncarnation(reply, &entries[i].incarnation);
        }
        if (err != OK) return Status::fromStatusT(err);
        _hidl_cb(entries);
        return Void();
    }

private:
    static status_t readIncarnation(const Parcel& reply, Incarnation* incarnation) {
        status_t err = reply.readUint64(&incarnation->number);
        if (err == OK) err = reply.readInt64(&incarnation->sinceMs);
        return err;
    }

    static Return<bool> readBoolReply(status_t err, const Parcel& reply) {
        Status status;
        if (err == OK) err = readReplyStatus(reply, &status);
        if (err != OK) return Status::fromStatusT(err);
        if (!status.isOk()) return status;
        bool value = false;
        err = reply.readBool(&value);
        if (err != OK) return Status::fromStatusT(err);
        return value;
    }

    Return<bool> subscription(uint32_t code, const hidl_string& fqName, const hidl_string& name,
                              const sp<IServiceNotification>& callback) {
        if (callback == nullptr) return false;
        sp<IBinder> binder = getOrCreateCachedBinder(callback.get());
        if (binder == nullptr) return false;
        if (code == kServiceManagerRegisterForNotifications) serveIfLocal(binder);
        Parcel data;
        Parcel reply;
        status_t err = data.writeInterfaceToken(IServiceManager::descriptor);
        if (err == OK) err = writeHidlString(fqName, &data);
        if (err == OK) err = writeHidlString(name, &data);
        if (err == OK) err = data.writeStrongBinder(binder);
        if (err == OK) err = remote()->transact(code, data, &reply);
        return readBoolReply(err, reply);
    }
};

// ---- the manager's stub -------------------------------------------------

class BnHwServiceManager : public BnHwBase {
public:
    explicit BnHwServiceManager(const sp<LocalServiceManager>& manager)
        : BnHwBase(manager, kManagerPackage, "IServiceManager"), mManager(manager) {}

    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback callback) override {
        switch (code) {
            case kServiceManagerGet:
            case kServiceManagerAdd:
            case kServiceManagerList:
            case kServiceManagerRegisterForNotifications:
            case kServiceManagerDebugDump:
            case kServiceManagerUnregisterForNotifications:
            case kServiceManagerListChunk:
            case kServiceManagerGetWithIncarnation:
                break;
            default:
                return BnHwBase::onTransact(code, data, reply, flags, callback);
        }
        if (!data.enforceInterface(IServiceManager::descriptor)) return BAD_TYPE;
        switch (code) {
            case kServiceManagerGet:
            case kServiceManagerGetWithIncarnation:
                return onGet(data, reply, code == kServiceManagerGetWithIncarnation);
            case kServiceManagerAdd:
                return onAdd(data, reply);
            case kServiceManagerList:
                return onList(reply, callback);
            case kServiceManagerDebugDump:
                return onDebugDump(reply);
            case kServiceManagerListChunk:
                return onListChunk(data, reply);
            default:
                return onSubscription(code, data, reply);
        }
    }

private:
    // withIncarnation: code 8, whose reply has the incarnation after the
    // binder.
    status_t onGet(const Parcel& data, Parcel* reply, bool withIncarnation) {
        const hidl_string* fqName = nullptr;
        const hidl_string* name = nullptr;
        status_t err = readHidlString(data, &fqName);
        if (err == OK) err = readHidlString(data, &name);
        if (err != OK) return err;
        IServiceManager::Incarnation incarnation;
        Return<sp<IBase>> found = mManager->getWithIncarnation(*fqName, *name, &incarnation);
        if (!found.isOk()) return writeToParcel(found.status(), reply);  // refused by the policy
        sp<IBinder> binder;
        if (found.isOk() && found.valueUnchecked() != nullptr) {
            binder = getOrCreateCachedBinder(found.valueUnchecked().get());
        }
        err = writeToParcel(Status::ok(), reply);
        if (err == OK) err = reply->writeStrongBinder(binder);
        if (err == OK && withIncarnation) err = writeIncarnation(incarnation, reply);
        return err;
    }

    static status_t writeIncarnation(const IServiceManager::Incarnation& incarnation, Parcel* reply) {
        status_t err = reply->writeUint64(incarnation.number);
        if (err == OK) err = reply->writeInt64(incarnation.sinceMs);
        return err;
    }

    status_t onAdd(const Parcel& data, Parcel* reply) {
        const Caller caller = Caller::current();
        const hidl_string* name = nullptr;
        sp<IBinder> binder;
        const hidl_vec<hidl_string>* sentChain = nullptr;
        status_t err = readHidlString(data, &name);
        if (err == OK) err = data.readNullableStrongBinder(&binder);
        if (err == OK) err = readStringVec(&sentChain, data);
        if (err != OK) return err;

        sp<IBase> service = baseFromBinder(binder);
        if (service == nullptr) {
            return writeToParcel(Status::fromExceptionCode(Status::EX_NULL_POINTER, "null service"), reply);
        }
        if (sentChain->size() > kMaxChainLength) {
            return writeToParcel(Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "unusable interface chain"),
                                 reply);
        }
        // A process registers its own objects only: the binder must have
        // come in over the caller's own connection, not as another process's
        // object handed on (nor as one of this daemon's). A registration
        // stands for the process that made it (its uid holds the name and
        // counts against its quota, its death drops it), so it may not be
        // made for somebody else. Then the chain the caller sent is the one
        // the object would give if asked.
        if (binder->localBinder() != nullptr || transport::hostPid(binder) != caller.pid) {
            return writeToParcel(Status::fromExceptionCode(Status::EX_SECURITY,
                                                           "pid " + std::to_string(caller.pid) +
                                                               " may not register an object it does not serve "
                                                               "itself (a process registers only its own objects)"),
                                 reply);
        }
        std::vector<std::string> chain;
        for (const hidl_string& d : *sentChain) chain.emplace_back(d);
        Return<bool> added = mManager->addAs(*name, service, &chain, caller);
        if (!added.isOk()) return writeToParcel(added.status(), reply);
        err = writeToParcel(Status::ok(), reply);
        if (err == OK) err = reply->writeBool(added.valueUnchecked());
        return err;
    }

    status_t onList(Parcel* reply, TransactCallback callback) {
        hidl_vec<hidl_string> names;
        Return<void> ret = mManager->list([&](const hidl_vec<hidl_string>& n) { names = n; });
        if (!ret.isOk()) return writeToParcel(ret.status(), reply);
        // The names are written in place: the reply goes out while they live.
        status_t err = writeToParcel(Status::ok(), reply);
        if (err == OK) err = writeStringVec(names, reply);
        if (err != OK) return err;
        callback(*reply);
        return OK;
    }

    // The cursor is the last "descriptor/name" of the chunk before (empty:
    // from the start); a descriptor holds no '/', so the first one splits it.
    status_t onListChunk(const Parcel& data, Parcel* reply) {
        std::string after;
        status_t err = data.readString(&after);
        if (err != OK) return err;
        std::pair<std::string, std::string> key;
        const size_t slash = after.find('/');
        if (slash != std::string::npos) key = {after.substr(0, slash), after.substr(slash + 1)};
        std::vector<std::pair<std::string, std::string>> names;
        bool more = false;
        mManager->listChunk(key, kListChunkNames, kListChunkBytes, &names, &more);
        err = writeToParcel(Status::ok(), reply);
        if (err == OK) err = reply->writeUint32(static_cast<uint32_t>(names.size()));
        for (size_t i = 0; err == OK && i < names.size(); ++i) {
            err = reply->writeString(names[i].first + "/" + names[i].second);
        }
        if (err == OK) err = reply->writeBool(more);
        return err;
    }

    status_t onDebugDump(Parcel* reply) {
        std::vector<IServiceManager::Entry> entries;
        Return<void> ret = mManager->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; });
        if (!ret.isOk()) return writeToParcel(ret.status(), reply);
        status_t err = writeToParcel(Status::ok(), reply);
        if (err == OK) err = reply->writeUint32(static_cast<uint32_t>(entries.size()));
        for (size_t i = 0; err == OK && i < entries.size(); ++i) {
            const IServiceManager::Entry& e = entries[i];
            err = reply->writeString(e.descriptor);
            if (err == OK) err = reply->writeString(e.name);
            if (err == OK) err = reply->writeUint32(static_cast<uint32_t>(e.chain.size()));
            for (size_t j = 0; err == OK && j < e.chain.size(); ++j) err = reply->writeString(e.chain[j]);
            if (err == OK) err = reply->writeInt32(e.pid);
        }
        // After every entry, where older readers stop reading.
        for (size_t i = 0; err == OK && i < entries.size(); ++i) err = writeIncarnation(entries[i].incarnation, reply);
        return err;
    }

    status_t onSubscription(uint32_t code, const Parcel& data, Parcel* reply) {
        const hidl_string* fqName = nullptr;
        const hidl_string* name = nullptr;
        sp<IBinder> binder;
        status_t err = readHidlString(data, &fqName);
        if (err == OK) err = readHidlString(data, &name);
        if (err == OK) err = data.readNullableStrongBinder(&binder);
        if (err != OK) return err;
        sp<IServiceNotification> callback = notificationFromBinder(binder);
        Return<bool> done = false;
        if (callback != nullptr) {
            done = code == kServiceManagerRegisterForNotifications
                       ? mManager->registerForNotifications(*fqName, *name, callback)
                       : mManager->unregisterForNotifications(*fqName, *name, callback);
        }
        if (!done.isOk()) return writeToParcel(done.status(), reply);
        err = writeToParcel(Status::ok(), reply);
        if (err == OK) err = reply->writeBool(done.valueUnchecked());
        return err;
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
