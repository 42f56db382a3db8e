// The root operations on the wire: BnHwBase answers them for a stub's
// implementation, BpHwBase's static operations send them for every proxy.
// The wire is the definition's (runtime/definitions/IBase.txt): qbd-gen
// --wire makes its wire class and method table, whose rows the generic
// client and server code (hwrt/binding/) sends and serves;
// docs/root-operations.md gives the layouts. What is written here is the
// root stub's own behaviour around them: the order of its checks, the
// implementation's result callback called at most once (a missing answer is
// a failed status, a second one is dropped), no address going out.
#include "hwrt/BaseBinder.h"

#include <cstring>
#include <string>
#include <utility>

#include "android/hidl/base/1.0/IBaseWire.h"
#include "hwrt/binding/ClientCall.h"
#include "hwrt/binding/ServerCall.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::binding::Client;

using HashChain = hidl_vec<hidl_array<uint8_t, 32>>;

static_assert(wire::InterfaceChain::info.code == kRootCodeInterfaceChain && wire::Debug::info.code == kRootCodeDebug &&
                  wire::InterfaceDescriptor::info.code == kRootCodeInterfaceDescriptor &&
                  wire::GetHashChain::info.code == kRootCodeGetHashChain &&
                  wire::SetHALInstrumentation::info.code == kRootCodeSetHALInstrumentation &&
                  wire::Ping::info.code == kRootCodePing && wire::GetDebugInfo::info.code == kRootCodeGetDebugInfo &&
                  wire::NotifySyspropsChanged::info.code == kRootCodeNotifySyspropsChanged,
              "Base.h's codes are the definition's");

namespace {

// The implementation's answer handed to result at most once: a second one is
// dropped (the reply has gone). Without an answer, the implementation's
// failure, or a failed status naming the operation; the reply is then only a
// status, so no buffer of a gone frame is in it.
template <typename Ask, typename Result>
Return<void> answerOnce(const char* operation, Ask&& ask, Result&& result) {
    bool answered = false;
    Return<void> ret = ask([&](const auto& value) {
        if (answered) return;
        answered = true;
        result(value);
    });
    // A failure after the results were sent reaches nobody.
    const bool implOk = ret.isOk();
    if (answered) return Void();
    if (!implOk) return ret.status();
    return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE,
                                     std::string(operation) + ": the implementation gave no result");
}

// The root operations as the wire has them, answered by the stub's
// implementation. Made for one request, on its handler's frame.
class RootOperations : public IBaseWire {
public:
    RootOperations(BnHwBase& stub, IBase& impl) : mStub(stub), mImpl(impl) {}

    Return<void> interfaceChain(std::function<void(const hidl_vec<hidl_string>& descriptors)> _hidl_cb) override {
        return answerOnce(
            "interfaceChain", [&](const auto& once) { return mImpl.interfaceChain(once); }, _hidl_cb);
    }

    // fd refers to the descriptors the request parcel owns; they stay open
    // for the whole call.
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        return mImpl.debug(fd, options);
    }

    Return<void> interfaceDescriptor(std::function<void(const hidl_string& descriptor)> _hidl_cb) override {
        return answerOnce(
            "interfaceDescriptor", [&](const auto& once) { return mImpl.interfaceDescriptor(once); }, _hidl_cb);
    }

    Return<void> getHashChain(std::function<void(const HashChain& hashchain)> _hidl_cb) override {
        return answerOnce(
            "getHashChain", [&](const auto& once) { return mImpl.getHashChain(once); }, _hidl_cb);
    }

    // Also re-reads the stub's own instrumentation setting.
    Return<void> setHALInstrumentation() override {
        mStub.configureInstrumentation();
        return mImpl.setHALInstrumentation();
    }

    Return<void> ping() override { return mImpl.ping(); }

    // No address of this process goes out, whatever the implementation
    // reports.
    Return<void> getDebugInfo(std::function<void(int32_t pid, uint64_t ptr, int32_t arch)> _hidl_cb) override {
        return answerOnce(
            "getDebugInfo", [&](const auto& once) { return mImpl.getDebugInfo(once); },
            [&](const DebugInfo& info) { _hidl_cb(info.pid, 0, static_cast<int32_t>(info.arch)); });
    }

    Return<void> notifySyspropsChanged() override { return mImpl.notifySyspropsChanged(); }

private:
    BnHwBase& mStub;
    IBase& mImpl;
};

// Results that refer to the implementation's memory can only be handed out
// through the reply callback, while that memory lives.
bool resultsInPlace(uint32_t code) {
    return code == kRootCodeInterfaceChain || code == kRootCodeInterfaceDescriptor || code == kRootCodeGetHashChain;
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
    const ::android::hardware::binding::WireHandler<IBaseWire> handler = wire::baseHandler(code);
    if (handler == nullptr) return UNKNOWN_TRANSACTION;
    // The root stub's checks, in their order: the token (looked at here,
    // read by the handler), the reply and the implementation, the reply
    // callback of the results written in place.
    const size_t start = data.dataPosition();
    const bool rootToken = data.enforceInterface(IBase::descriptor);
    data.setDataPosition(start);
    if (!rootToken) return BAD_TYPE;
    if (reply == nullptr || mImpl == nullptr) return UNEXPECTED_NULL;
    if (resultsInPlace(code) && !callback) return INVALID_OPERATION;
    RootOperations operations(*this, *mImpl);
    // Without a reply callback (scalar results only) *reply is the reply
    // once onTransact returns.
    auto replyStays = [](Parcel&) {};
    return handler(operations, data, reply, callback ? callback : TransactCallback(replyStays));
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
    return Client<wire::InterfaceChain>::callWithResults(iface, _hidl_cb);
}

Return<void> BpHwBase::_hidl_debug(IInterface* iface, HidlInstrumentor*, const hidl_handle& fd,
                                   const hidl_vec<hidl_string>& options) {
    return Client<wire::Debug>::call(iface, fd, options);
}

Return<void> BpHwBase::_hidl_interfaceDescriptor(IInterface* iface, HidlInstrumentor*,
                                                 IBase::interfaceDescriptor_cb _hidl_cb) {
    return Client<wire::InterfaceDescriptor>::callWithResults(iface, _hidl_cb);
}

Return<void> BpHwBase::_hidl_getHashChain(IInterface* iface, HidlInstrumentor*, IBase::getHashChain_cb _hidl_cb) {
    return Client<wire::GetHashChain>::callWithResults(iface, _hidl_cb);
}

Return<void> BpHwBase::_hidl_setHALInstrumentation(IInterface* iface, HidlInstrumentor*) {
    return Client<wire::SetHALInstrumentation>::call(iface);
}

Return<void> BpHwBase::_hidl_ping(IInterface* iface, HidlInstrumentor*) { return Client<wire::Ping>::call(iface); }

Return<void> BpHwBase::_hidl_getDebugInfo(IInterface* iface, HidlInstrumentor*, IBase::getDebugInfo_cb _hidl_cb) {
    if (!_hidl_cb) return Status::fromStatusT(BAD_VALUE);
    return Client<wire::GetDebugInfo>::callWithResults(iface, [&](int32_t pid, uint64_t ptr, int32_t arch) {
        DebugInfo info;
        info.pid = pid;
        info.ptr = ptr;
        info.arch = static_cast<DebugInfo::Architecture>(arch);
        _hidl_cb(info);
    });
}

Return<void> BpHwBase::_hidl_notifySyspropsChanged(IInterface* iface, HidlInstrumentor*) {
    return Client<wire::NotifySyspropsChanged>::call(iface);
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
