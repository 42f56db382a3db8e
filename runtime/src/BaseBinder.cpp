// The root operations on the wire: BnHwBase answers them for a stub's
// implementation, BpHwBase's static operations send them for every proxy.
// docs/root-operations.md gives the request and reply layouts.
//
// Every root request starts with the root interface's token
// ("android.hidl.base@1.0::IBase"), whichever interface the object
// implements; every reply starts with the call status, followed by the
// results only when that status is OK.
#include "hwrt/BaseBinder.h"

#include <cstring>
#include <string>
#include <utility>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::readEmbeddedFromParcel;
using ::android::hardware::readFromParcel;
using ::android::hardware::readHidlHandle;
using ::android::hardware::readStringVec;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::writeEmbeddedToParcel;
using ::android::hardware::writeHidlHandle;
using ::android::hardware::writeStringVec;
using ::android::hardware::writeToParcel;

using HashChain = hidl_vec<hidl_array<uint8_t, 32>>;

namespace {

// Results written in place: a hidl_string record and its characters.
status_t writeStringResult(const hidl_string& s, Parcel* reply) {
    size_t handle = 0;
    status_t err = reply->writeBuffer(&s, sizeof(s), &handle);
    if (err == OK) err = writeEmbeddedToParcel(s, reply, handle, 0);
    return err;
}

status_t writeHashChainResult(const HashChain& chain, Parcel* reply) {
    size_t handle = 0;
    size_t child = 0;
    status_t err = reply->writeBuffer(&chain, sizeof(chain), &handle);
    if (err == OK) err = writeEmbeddedToParcel(chain, reply, handle, 0, &child);
    return err;
}

status_t writeDebugInfoResult(const DebugInfo& info, Parcel* reply) {
    status_t err = reply->writeInt32(info.pid);
    if (err == OK) err = reply->writeUint64(info.ptr);
    if (err == OK) err = reply->writeInt32(static_cast<int32_t>(info.arch));
    return err;
}

// The reply of a root operation whose results come through a result callback.
// Vectors and strings are written in place (scatter-gather, no copy) while the
// implementation's temporaries are alive, so such a reply is handed out
// through the reply callback from inside the result callback.
class ResultReply {
public:
    ResultReply(const char* operation, Parcel* reply, IBinder::TransactCallback callback)
        : mOperation(operation), mReply(reply), mCallback(callback) {}

    // Called from the implementation's result callback. A second call is
    // ignored: the reply has gone already.
    template <typename Writer>
    void deliver(Writer&& writeResults) {
        if (mDelivered) return;
        mDelivered = true;
        status_t err = writeToParcel(Status::ok(), mReply);
        if (err == OK) err = writeResults(mReply);
        if (err != OK) {
            mError = err;
            return;
        }
        // Without a reply callback (scalar results only) *mReply is the
        // reply once onTransact returns.
        if (mCallback) mCallback(*mReply);
    }

    // What onTransact returns once the implementation has returned.
    status_t finish(const Return<void>& ret) {
        // A failure after the results were sent reaches nobody.
        const bool implOk = ret.isOk();
        if (mDelivered) return mError;
        // The implementation gave no result. The caller gets the
        // implementation's failure, or a failed status naming the operation;
        // the reply is only a status, so no buffer of a gone frame is in it.
        Status status = implOk ? Status::fromExceptionCode(Status::EX_ILLEGAL_STATE,
                                                               std::string(mOperation) +
                                                                   ": the implementation gave no result")
                                   : ret.status();
        return writeToParcel(status, mReply);
    }

private:
    const char* const mOperation;
    Parcel* const mReply;
    const IBinder::TransactCallback mCallback;
    bool mDelivered = false;
    status_t mError = OK;
};

// The reply of a root operation without results: its call status.
status_t statusReply(const Return<void>& ret, Parcel* reply) {
    return writeToParcel(ret.isOk() ? Status::ok() : ret.status(), reply);
}

}  // namespace

BnHwBase::BnHwBase(const sp<IBase>& impl, const std::string& package, const std::string& interfaceName)
    : HidlInstrumentor(package, interfaceName), mImpl(impl) {}

BnHwBase::~BnHwBase() {
    // Package stubs erase their own entry first; this covers stubs of plain
    // IBase objects. An entry that names another stub is left alone.
    ::android::hardware::details::gBnMap.eraseIfEqual(mImpl.get(), wp<BHwBinder>(this));
}

status_t BnHwBase::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                              TransactCallback callback) {
    switch (code) {
        case kRootCodeInterfaceChain:
        case kRootCodeDebug:
        case kRootCodeInterfaceDescriptor:
        case kRootCodeGetHashChain:
        case kRootCodeSetHALInstrumentation:
        case kRootCodePing:
        case kRootCodeGetDebugInfo:
        case kRootCodeNotifySyspropsChanged:
            break;
        default:
            return UNKNOWN_TRANSACTION;
    }
    if (!data.enforceInterface(IBase::descriptor)) return BAD_TYPE;
    if (reply == nullptr || mImpl == nullptr) return UNEXPECTED_NULL;
    // Results that refer to the implementation's memory can only be handed
    // out through the reply callback, while that memory lives.
    const bool resultsInPlace = code == kRootCodeInterfaceChain || code == kRootCodeInterfaceDescriptor ||
                                code == kRootCodeGetHashChain;
    if (resultsInPlace && !callback) return INVALID_OPERATION;

    switch (code) {
        case kRootCodeInterfaceChain: {
            ResultReply out("interfaceChain", reply, callback);
            Return<void> ret = mImpl->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                out.deliver([&](Parcel* p) -> status_t { return writeStringVec(chain, p); });
            });
            return out.finish(ret);
        }
        case kRootCodeDebug: {
            hidl_handle fd;
            status_t err = readHidlHandle(&fd, data);
            const hidl_vec<hidl_string>* options = nullptr;
            if (err == OK) err = readStringVec(&options, data);
            if (err != OK) return err;
            // fd refers to the descriptors the request parcel owns; they stay
            // open for the whole call.
            return statusReply(mImpl->debug(fd, *options), reply);
        }
        case kRootCodeInterfaceDescriptor: {
            ResultReply out("interfaceDescriptor", reply, callback);
            Return<void> ret = mImpl->interfaceDescriptor([&](const hidl_string& descriptor) {
                out.deliver([&](Parcel* p) -> status_t { return writeStringResult(descriptor, p); });
            });
            return out.finish(ret);
        }
        case kRootCodeGetHashChain: {
            ResultReply out("getHashChain", reply, callback);
            Return<void> ret = mImpl->getHashChain([&](const HashChain& chain) {
                out.deliver([&](Parcel* p) -> status_t { return writeHashChainResult(chain, p); });
            });
            return out.finish(ret);
        }
        case kRootCodeSetHALInstrumentation:
            configureInstrumentation();
            return statusReply(mImpl->setHALInstrumentation(), reply);
        case kRootCodePing:
            return statusReply(mImpl->ping(), reply);
        case kRootCodeGetDebugInfo: {
            ResultReply out("getDebugInfo", reply, callback);
            Return<void> ret = mImpl->getDebugInfo([&](const DebugInfo& info) {
                // No address of this process goes out, whatever the
                // implementation reports.
                DebugInfo sent = info;
                sent.ptr = 0;
                out.deliver([&](Parcel* p) -> status_t { return writeDebugInfoResult(sent, p); });
            });
            return out.finish(ret);
        }
        case kRootCodeNotifySyspropsChanged:
            return statusReply(mImpl->notifySyspropsChanged(), reply);
    }
    return UNKNOWN_TRANSACTION;
}

bool BnHwBase::checkSubclass(const void* subclassID) const {
    if (subclassID == IBase::descriptor) return true;
    return subclassID != nullptr && std::strcmp(static_cast<const char*>(subclassID), IBase::descriptor) == 0;
}

DebugInfo BnHwBase::makeStubDebugInfo(const void* stub) {
    DebugInfo info;
    info.pid = ::android::hardware::details::getPidIfSharable();
    info.ptr = ::android::hardware::details::debuggable() ? reinterpret_cast<uint64_t>(stub) : 0;
    info.arch = DebugInfo::Architecture::IS_64BIT;
    return info;
}

// ---- BpHwBase -------------------------------------------------------------

namespace {

// Sends a root request whose arguments data already holds, and reads the call
// status. Returns the transport's or the decoder's failure; on OK, *status is
// the status the far side sent and, when that is OK, the results follow in
// *reply.
status_t transactRoot(IInterface* iface, uint32_t code, const Parcel& data, Parcel* reply, Status* status) {
    sp<IBinder> binder = IInterface::asBinder(iface);
    if (binder == nullptr) return UNEXPECTED_NULL;
    status_t err = binder->transact(code, data, reply, 0);
    if (err != OK) return err;
    return readFromParcel(status, *reply);
}

// The common flow of the root operations: token, arguments, transaction,
// status, then readResults(reply) for an OK status. Failures become the
// Return's status; results are read in place and handed out by readResults.
template <typename WriteArgs, typename ReadResults>
Return<void> callRoot(IInterface* iface, uint32_t code, WriteArgs&& writeArgs, ReadResults&& readResults) {
    Parcel data;
    Parcel reply;
    status_t err = data.writeInterfaceToken(IBase::descriptor);
    if (err == OK) err = writeArgs(data);
    Status status;
    if (err == OK) err = transactRoot(iface, code, data, &reply, &status);
    if (err != OK) return Status::fromStatusT(err);
    if (!status.isOk()) return status;
    err = readResults(reply);
    if (err != OK) return Status::fromStatusT(err);
    return Void();
}

status_t noArgs(Parcel&) { return OK; }
status_t noResults(const Parcel&) { return OK; }

}  // namespace

BpHwBase::BpHwBase(const sp<IBinder>& remote)
    : BpInterface<IBase>(remote), HidlInstrumentor("android.hidl.base@1.0", "IBase") {}

BpHwBase::~BpHwBase() = default;

Return<void> BpHwBase::interfaceChain(interfaceChain_cb _hidl_cb) { return _hidl_interfaceChain(this, this, _hidl_cb); }

Return<void> BpHwBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return _hidl_debug(this, this, fd, options);
}

Return<void> BpHwBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return _hidl_interfaceDescriptor(this, this, _hidl_cb);
}

Return<void> BpHwBase::getHashChain(getHashChain_cb _hidl_cb) { return _hidl_getHashChain(this, this, _hidl_cb); }

Return<void> BpHwBase::setHALInstrumentation() { return _hidl_setHALInstrumentation(this, this); }

Return<bool> BpHwBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    return mDeathRecipients.link(remote(), recipient, cookie, this);
}

Return<void> BpHwBase::ping() { return _hidl_ping(this, this); }

Return<void> BpHwBase::getDebugInfo(getDebugInfo_cb _hidl_cb) { return _hidl_getDebugInfo(this, this, _hidl_cb); }

Return<void> BpHwBase::notifySyspropsChanged() { return _hidl_notifySyspropsChanged(this, this); }

Return<bool> BpHwBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    return mDeathRecipients.unlink(remote(), recipient);
}

void BpHwBase::onLastStrongRef(const void* id) {
    mDeathRecipients.clear(remote());
    BpHwRefBase::onLastStrongRef(id);
}

Return<void> BpHwBase::_hidl_interfaceChain(IInterface* iface, HidlInstrumentor*, IBase::interfaceChain_cb _hidl_cb) {
    return callRoot(iface, kRootCodeInterfaceChain, noArgs, [&](const Parcel& reply) -> status_t {
        const hidl_vec<hidl_string>* chain = nullptr;
        status_t err = readStringVec(&chain, reply);
        if (err == OK) _hidl_cb(*chain);
        return err;
    });
}

Return<void> BpHwBase::_hidl_debug(IInterface* iface, HidlInstrumentor*, const hidl_handle& fd,
                                   const hidl_vec<hidl_string>& options) {
    return callRoot(
        iface, kRootCodeDebug,
        [&](Parcel& data) -> status_t {
            status_t err = writeHidlHandle(fd, &data);
            if (err == OK) err = writeStringVec(options, &data);
            return err;
        },
        noResults);
}

Return<void> BpHwBase::_hidl_interfaceDescriptor(IInterface* iface, HidlInstrumentor*,
                                                 IBase::interfaceDescriptor_cb _hidl_cb) {
    return callRoot(iface, kRootCodeInterfaceDescriptor, noArgs, [&](const Parcel& reply) -> status_t {
        size_t handle = 0;
        const void* record = nullptr;
        status_t err = reply.readBuffer(sizeof(hidl_string), &handle, &record);
        if (err != OK) return err;
        const hidl_string& descriptor = *static_cast<const hidl_string*>(record);
        err = readEmbeddedFromParcel(descriptor, reply, handle, 0);
        if (err == OK) _hidl_cb(descriptor);
        return err;
    });
}

Return<void> BpHwBase::_hidl_getHashChain(IInterface* iface, HidlInstrumentor*, IBase::getHashChain_cb _hidl_cb) {
    return callRoot(iface, kRootCodeGetHashChain, noArgs, [&](const Parcel& reply) -> status_t {
        size_t handle = 0;
        size_t child = 0;
        const void* record = nullptr;
        status_t err = reply.readBuffer(sizeof(HashChain), &handle, &record);
        if (err != OK) return err;
        const HashChain& chain = *static_cast<const HashChain*>(record);
        err = readEmbeddedFromParcel(chain, reply, handle, 0, &child);
        if (err == OK) _hidl_cb(chain);
        return err;
    });
}

Return<void> BpHwBase::_hidl_setHALInstrumentation(IInterface* iface, HidlInstrumentor*) {
    return callRoot(iface, kRootCodeSetHALInstrumentation, noArgs, noResults);
}

Return<void> BpHwBase::_hidl_ping(IInterface* iface, HidlInstrumentor*) {
    return callRoot(iface, kRootCodePing, noArgs, noResults);
}

Return<void> BpHwBase::_hidl_getDebugInfo(IInterface* iface, HidlInstrumentor*, IBase::getDebugInfo_cb _hidl_cb) {
    return callRoot(iface, kRootCodeGetDebugInfo, noArgs, [&](const Parcel& reply) -> status_t {
        DebugInfo info;
        int32_t arch = 0;
        status_t err = reply.readInt32(&info.pid);
        if (err == OK) err = reply.readUint64(&info.ptr);
        if (err == OK) err = reply.readInt32(&arch);
        if (err != OK) return err;
        info.arch = static_cast<DebugInfo::Architecture>(arch);
        _hidl_cb(info);
        return status_t(OK);
    });
}

Return<void> BpHwBase::_hidl_notifySyspropsChanged(IInterface* iface, HidlInstrumentor*) {
    return callRoot(iface, kRootCodeNotifySyspropsChanged, noArgs, noResults);
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
