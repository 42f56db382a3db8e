// The root operations of an in-process object, declared once for every
// interface of the package: an interface derives from InterfaceRoot<itself,
// its parent>, and its implementations answer the root operations with these
// defaults unless they override them.
//
// The answers: the interface chain is the interface's descriptor followed by
// its parent's chain (ending with the root interface's); the descriptor is the
// chain's first entry; the hash chain pairs one 32-byte digest with each
// chain entry; debug does nothing; setHALInstrumentation does nothing; link
// and unlink only say whether a recipient was given (an in-process object
// cannot die before its holders, so none is kept); ping succeeds; the debug
// information is process id -1, address 0 and the 64-bit architecture;
// notifySyspropsChanged reports a system property change to this process.
// Results are built in temporaries that live until the callback returns.
//
// Threads: any thread; nothing here keeps state or takes a lock.
#pragma once

#include <cstdint>

#include <hwrt/Base.h>
#include <hwrt/HidlTypes.h>
#include <hwrt/RefBase.h>
#include <hwrt/Status.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0::details {

template <typename Self, typename Parent = ::android::hidl::base::V1_0::IBase>
struct QBD_EXPORT InterfaceRoot : public Parent {
    // The interface this one extends (the root interface for the package's own).
    using RootParent = Parent;

    bool isRemote() const override { return false; }
    ::android::hardware::Return<void> interfaceChain(typename Parent::interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(typename Parent::interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(typename Parent::getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(typename Parent::getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::details
