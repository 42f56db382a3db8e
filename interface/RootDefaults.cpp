// Default root operations of IIris and IIrisCallback: what an in-process
// object answers unless its implementation overrides them. The two
// interfaces differ only in their descriptor and their own digest, so the
// bodies exist once, as the helpers below, and each interface's members
// forward to them.
//
// Results are built in temporaries that live until the callback returns; the
// callback copies what it keeps. Nothing here keeps state or takes a lock.
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

#include <hwrt/SysProp.h>

#include "Contract.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;

namespace {

Return<void> chainOf(const char* descriptor, const IBase::interfaceChain_cb& cb) {
    hidl_vec<hidl_string> chain;
    chain.resize(2);
    chain[0] = descriptor;
    chain[1] = IBase::descriptor;
    cb(chain);
    return Void();
}

Return<void> descriptorOf(const char* descriptor, const IBase::interfaceDescriptor_cb& cb) {
    const hidl_string d(descriptor);
    cb(d);
    return Void();
}

Return<void> hashChainOf(const uint8_t* ownHash, const IBase::getHashChain_cb& cb) {
    hidl_vec<hidl_array<uint8_t, 32>> chain;
    chain.resize(2);
    chain[0] = hidl_array<uint8_t, 32>(ownHash);
    chain[1] = hidl_array<uint8_t, 32>(internal::kBaseHash);
    cb(chain);
    return Void();
}

Return<void> localDebugInfo(const IBase::getDebugInfo_cb& cb) {
    DebugInfo info;
    info.pid = -1;
    info.ptr = 0;
    info.arch = DebugInfo::Architecture::IS_64BIT;
    cb(info);
    return Void();
}

Return<void> syspropsChanged() {
    ::android::report_sysprop_change();
    return Void();
}

}  // namespace

// A local object keeps no recipients: it cannot die before its holders, so
// link and unlink only say whether a recipient was given.
#define QBD_DEFINE_ROOT_DEFAULTS(IType, ownHash)                                                                 \
    Return<void> IType::interfaceChain(interfaceChain_cb _hidl_cb) { return chainOf(descriptor, _hidl_cb); }      \
    Return<void> IType::debug(const hidl_handle&, const hidl_vec<hidl_string>&) { return Void(); }                \
    Return<void> IType::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {                                    \
        return descriptorOf(descriptor, _hidl_cb);                                                                \
    }                                                                                                             \
    Return<void> IType::getHashChain(getHashChain_cb _hidl_cb) { return hashChainOf(ownHash, _hidl_cb); }         \
    Return<void> IType::setHALInstrumentation() { return Void(); }                                                \
    Return<bool> IType::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t) {                        \
        return recipient != nullptr;                                                                              \
    }                                                                                                             \
    Return<void> IType::ping() { return Void(); }                                                                 \
    Return<void> IType::getDebugInfo(getDebugInfo_cb _hidl_cb) { return localDebugInfo(_hidl_cb); }               \
    Return<void> IType::notifySyspropsChanged() { return syspropsChanged(); }                                     \
    Return<bool> IType::unlinkToDeath(const sp<hidl_death_recipient>& recipient) { return recipient != nullptr; }

QBD_DEFINE_ROOT_DEFAULTS(IIris, internal::kIrisHash)
QBD_DEFINE_ROOT_DEFAULTS(IIrisCallback, internal::kIrisCallbackHash)

#undef QBD_DEFINE_ROOT_DEFAULTS

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
