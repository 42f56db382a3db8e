// Default root operations of IBase: the answers of an in-process object.
#include "hwrt/Base.h"
#include "hwrt/Support.h"

#include "hwrt/SysProp.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::Void;

// Root requests carry this text as their interface token, and BnHwBase::onTransact answers
// BAD_TYPE when it differs, so both ends must agree on it.
const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

const uint8_t IBase::kHash[32] = {0xec, 0x7f, 0xd7, 0x9e, 0xd0, 0x2d, 0xfa, 0x85, 0xbc, 0x49, 0x94,
                                  0x26, 0xad, 0xae, 0x3e, 0xbe, 0x23, 0xef, 0x05, 0x24, 0xf3, 0xcd,
                                  0x69, 0x57, 0x13, 0x93, 0x24, 0xb8, 0x3b, 0x18, 0xca, 0x4c};

// The chain is a local, so the callback's argument is valid only during the call; a receiver
// copies what it wants to keep.
Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    hidl_vec<hidl_string> chain(1);
    chain[0] = descriptor;
    _hidl_cb(chain);
    return Void();
}

Return<void> IBase::debug(const hidl_handle& /*fd*/, const hidl_vec<hidl_string>& /*options*/) { return Void(); }

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    hidl_string d(descriptor);
    _hidl_cb(d);
    return Void();
}

// Holds one hash, matching the single entry that interfaceChain gives.
Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
    hidl_vec<hidl_array<uint8_t, 32>> chain(1);
    chain[0] = hidl_array<uint8_t, 32>(kHash);
    _hidl_cb(chain);
    return Void();
}

Return<void> IBase::setHALInstrumentation() { return Void(); }

Return<bool> IBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t /*cookie*/) {
    // An in-process object never dies before its holders: nothing to arrange.
    return recipient != nullptr;
}

Return<void> IBase::ping() { return Void(); }

Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    // This process's id; never an address (it would tell another process
    // where this one's memory is).
    DebugInfo info;
    info.pid = ::android::hardware::details::getPidIfSharable();
    info.ptr = 0;
    info.arch = DebugInfo::Architecture::IS_64BIT;
    _hidl_cb(info);
    return Void();
}

// The callbacks finish before this returns, so a remote caller's reply status is written only
// after them.
Return<void> IBase::notifySyspropsChanged() {
    report_sysprop_change();
    return Void();
}

// No links are recorded, so a non-null recipient that was never linked also gets true, unlike with
// a proxy.
Return<bool> IBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) { return recipient != nullptr; }

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
