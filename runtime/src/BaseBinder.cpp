#include "hwrt/BaseBinder.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
using ::android::hardware::Status;
BnHwBase::BnHwBase(const sp<IBase>& impl, const std::string& package, const std::string& interfaceName)
    : HidlInstrumentor(package, interfaceName), mImpl(impl) {}
BnHwBase::~BnHwBase() = default;
status_t BnHwBase::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) {
    return UNKNOWN_TRANSACTION;
}
bool BnHwBase::checkSubclass(const void*) const { return false; }
DebugInfo BnHwBase::makeStubDebugInfo(const void*) { return DebugInfo(); }
BpHwBase::BpHwBase(const sp<IBinder>& remote) : BpInterface<IBase>(remote), HidlInstrumentor("android.hidl.base@1.0", "IBase") {}
BpHwBase::~BpHwBase() = default;
Return<void> BpHwBase::interfaceChain(interfaceChain_cb cb) { return _hidl_interfaceChain(this, this, cb); }
Return<void> BpHwBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& o) { return _hidl_debug(this, this, fd, o); }
Return<void> BpHwBase::interfaceDescriptor(interfaceDescriptor_cb cb) { return _hidl_interfaceDescriptor(this, this, cb); }
Return<void> BpHwBase::getHashChain(getHashChain_cb cb) { return _hidl_getHashChain(this, this, cb); }
Return<void> BpHwBase::setHALInstrumentation() { return _hidl_setHALInstrumentation(this, this); }
Return<bool> BpHwBase::linkToDeath(const sp<hidl_death_recipient>& r, uint64_t c) { return mDeathRecipients.link(remote(), r, c, this); }
Return<void> BpHwBase::ping() { return _hidl_ping(this, this); }
Return<void> BpHwBase::getDebugInfo(getDebugInfo_cb cb) { return _hidl_getDebugInfo(this, this, cb); }
Return<void> BpHwBase::notifySyspropsChanged() { return _hidl_notifySyspropsChanged(this, this); }
Return<bool> BpHwBase::unlinkToDeath(const sp<hidl_death_recipient>& r) { return mDeathRecipients.unlink(remote(), r); }
static Return<void> notYet() { return Status::fromStatusT(INVALID_OPERATION); }
Return<void> BpHwBase::_hidl_interfaceChain(IInterface*, HidlInstrumentor*, IBase::interfaceChain_cb) { return notYet(); }
Return<void> BpHwBase::_hidl_debug(IInterface*, HidlInstrumentor*, const hidl_handle&, const hidl_vec<hidl_string>&) { return notYet(); }
Return<void> BpHwBase::_hidl_interfaceDescriptor(IInterface*, HidlInstrumentor*, IBase::interfaceDescriptor_cb) { return notYet(); }
Return<void> BpHwBase::_hidl_getHashChain(IInterface*, HidlInstrumentor*, IBase::getHashChain_cb) { return notYet(); }
Return<void> BpHwBase::_hidl_setHALInstrumentation(IInterface*, HidlInstrumentor*) { return notYet(); }
Return<void> BpHwBase::_hidl_ping(IInterface*, HidlInstrumentor*) { return notYet(); }
Return<void> BpHwBase::_hidl_getDebugInfo(IInterface*, HidlInstrumentor*, IBase::getDebugInfo_cb) { return notYet(); }
Return<void> BpHwBase::_hidl_notifySyspropsChanged(IInterface*, HidlInstrumentor*) { return notYet(); }
void BpHwBase::onLastStrongRef(const void* id) {
    mDeathRecipients.clear();
    BpHwRefBase::onLastStrongRef(id);
}
}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
