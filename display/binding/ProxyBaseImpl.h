// Bodies of ProxyBase, compiled by each interface's generated source for its
// interface.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/1.0/ProxyBase.h>

#include <hwrt/ProcessState.h>

#include "InterfaceTraits.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {
namespace details {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::ProcessState;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::IBase;

template <typename IType>
ProxyBase<IType>::ProxyBase(const sp<::android::hardware::IBinder>& remote)
    : ::android::hardware::BpInterface<IType>(remote),
      HidlInstrumentor(internal::InterfaceTraits<IType>::package, internal::InterfaceTraits<IType>::name) {}

template <typename IType>
ProxyBase<IType>::~ProxyBase() = default;

// The root operations travel through the runtime's root-interface proxy, with
// this proxy as the interface whose binder carries them.
template <typename IType>
Return<void> ProxyBase<IType>::interfaceChain(typename IType::interfaceChain_cb _hidl_cb) {
    return BpHwBase::_hidl_interfaceChain(this, this, _hidl_cb);
}

template <typename IType>
Return<void> ProxyBase<IType>::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return BpHwBase::_hidl_debug(this, this, fd, options);
}

template <typename IType>
Return<void> ProxyBase<IType>::interfaceDescriptor(typename IType::interfaceDescriptor_cb _hidl_cb) {
    return BpHwBase::_hidl_interfaceDescriptor(this, this, _hidl_cb);
}

template <typename IType>
Return<void> ProxyBase<IType>::getHashChain(typename IType::getHashChain_cb _hidl_cb) {
    return BpHwBase::_hidl_getHashChain(this, this, _hidl_cb);
}

template <typename IType>
Return<void> ProxyBase<IType>::setHALInstrumentation() {
    return BpHwBase::_hidl_setHALInstrumentation(this, this);
}

template <typename IType>
Return<void> ProxyBase<IType>::ping() {
    return BpHwBase::_hidl_ping(this, this);
}

template <typename IType>
Return<void> ProxyBase<IType>::getDebugInfo(typename IType::getDebugInfo_cb _hidl_cb) {
    return BpHwBase::_hidl_getDebugInfo(this, this, _hidl_cb);
}

template <typename IType>
Return<void> ProxyBase<IType>::notifySyspropsChanged() {
    return BpHwBase::_hidl_notifySyspropsChanged(this, this);
}

template <typename IType>
Return<bool> ProxyBase<IType>::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    // Death notices are delivered on binder threads.
    ProcessState::self()->startThreadPool();
    return mDeathRecipients.link(this->remote(), recipient, cookie, sp<IBase>(this));
}

template <typename IType>
Return<bool> ProxyBase<IType>::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    return mDeathRecipients.unlink(this->remote(), recipient);
}

template <typename IType>
void ProxyBase<IType>::onLastStrongRef(const void* id) {
    // The links go with the proxy: left on the remote binder (which other
    // proxies may share) they would pile up, and tell a recipient of a death
    // seen through a proxy it no longer has.
    mDeathRecipients.clear(this->remote());
    ::android::hardware::BpHwRefBase::onLastStrongRef(id);
}

}  // namespace details
}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
