// Bodies of InterfaceRoot, compiled by each interface's generated source
// for its interface. An interface's own digest comes from its
// InterfaceTraits.
#pragma once

#include <cstdint>
#include <vector>

#include <hwrt/Support.h>
#include <hwrt/SysProp.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/InterfaceRoot.h>

#include "InterfaceTraits.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::details {

// Descriptors and digests of I's chain, most derived first.
template <typename I>
void appendChain(std::vector<const char*>* descriptors, std::vector<const uint8_t*>* hashes) {
    if constexpr (std::is_same<I, ::android::hidl::base::V1_0::IBase>::value) {
        descriptors->push_back(::android::hidl::base::V1_0::IBase::descriptor);
        hashes->push_back(::android::hidl::base::V1_0::IBase::kHash);
    } else {
        descriptors->push_back(I::descriptor);
        hashes->push_back(internal::InterfaceTraits<I>::ownHash);
        appendChain<typename I::RootParent>(descriptors, hashes);
    }
}

template <typename Self, typename Parent>
::android::hardware::Return<void> InterfaceRoot<Self, Parent>::interfaceChain(
    typename Parent::interfaceChain_cb _hidl_cb) {
    std::vector<const char*> descriptors;
    std::vector<const uint8_t*> hashes;
    appendChain<Self>(&descriptors, &hashes);
    ::android::hardware::hidl_vec<::android::hardware::hidl_string> chain;
    chain.resize(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) chain[i] = descriptors[i];
    _hidl_cb(chain);
    return ::android::hardware::Void();
}

template <typename Self, typename Parent>
::android::hardware::Return<void> InterfaceRoot<Self, Parent>::debug(
    const ::android::hardware::hidl_handle&, const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&) {
    return ::android::hardware::Void();
}

template <typename Self, typename Parent>
::android::hardware::Return<void> InterfaceRoot<Self, Parent>::interfaceDescriptor(
    typename Parent::interfaceDescriptor_cb _hidl_cb) {
    const ::android::hardware::hidl_string descriptor(Self::descriptor);
    _hidl_cb(descriptor);
    return ::android::hardware::Void();
}

template <typename Self, typename Parent>
::android::hardware::Return<void> InterfaceRoot<Self, Parent>::getHashChain(
    typename Parent::getHashChain_cb _hidl_cb) {
    std::vector<const char*> descriptors;
    std::vector<const uint8_t*> hashes;
    appendChain<Self>(&descriptors, &hashes);
    ::android::hardware::hidl_vec<::android::hardware::hidl_array<uint8_t, 32>> chain;
    chain.resize(hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) chain[i] = ::android::hardware::hidl_array<uint8_t, 32>(hashes[i]);
    _hidl_cb(chain);
    return ::android::hardware::Void();
}

template <typename Self, typename Parent>
::android::hardware::Return<void> InterfaceRoot<Self, Parent>::setHALInstrumentation() {
    return ::android::hardware::Void();
}

template <typename Self, typename Parent>
::android::hardware::Return<bool> InterfaceRoot<Self, Parent>::linkToDeath(
    const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t) {
    return recipient != nullptr;
}

template <typename Self, typename Parent>
::android::hardware::Return<void> InterfaceRoot<Self, Parent>::ping() {
    return ::android::hardware::Void();
}

template <typename Self, typename Parent>
::android::hardware::Return<void> InterfaceRoot<Self, Parent>::getDebugInfo(
    typename Parent::getDebugInfo_cb _hidl_cb) {
    // This process's id; never an address (it would tell another process
    // where this one's memory is).
    ::android::hidl::base::V1_0::DebugInfo info;
    info.pid = ::android::hardware::details::getPidIfSharable();
    info.ptr = 0;
    info.arch = ::android::hidl::base::V1_0::DebugInfo::Architecture::IS_64BIT;
    _hidl_cb(info);
    return ::android::hardware::Void();
}

template <typename Self, typename Parent>
::android::hardware::Return<void> InterfaceRoot<Self, Parent>::notifySyspropsChanged() {
    ::android::report_sysprop_change();
    return ::android::hardware::Void();
}

template <typename Self, typename Parent>
::android::hardware::Return<bool> InterfaceRoot<Self, Parent>::unlinkToDeath(
    const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {
    return recipient != nullptr;
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::details
