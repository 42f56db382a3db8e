// The stub and wrapper factories of an interface, as load-time registration
// puts them into the runtime's constructor maps under the interface's
// descriptor, and their registration and removal. Shared by every package
// built on this library's generic code.
//
// A registration replaces whatever the map held under the descriptor (the
// last library loaded wins); removal goes by key alone. Each map operation
// takes only that map's own mutex, the stub map before the wrapper map; the
// key is built before the mutex is taken.
#pragma once

#include <functional>
#include <string>

#include <hwrt/Base.h>
#include <hwrt/Binder.h>
#include <hwrt/RefBase.h>
#include <hwrt/Support.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

// The factories capture nothing. The address they receive is the in-process
// implementation's IBase (the runtime passes the object it was handed, and
// IBase is the primary base of the package's interfaces, so no adjustment is
// made). The runtime picks a factory by a descriptor the object reports; the
// object's type is checked all the same, and one that is no IType gets no
// stub or wrapper (null) rather than one of the wrong type. The temporary
// strong reference taken here is dropped on return; the stub or wrapper keeps
// its own.
template <typename IType>
::android::sp<IType> implementationAt(void* implementation) {
    return ::android::sp<IType>(dynamic_cast<IType*>(static_cast<::android::hidl::base::V1_0::IBase*>(implementation)));
}

template <typename IType, typename BnType>
::android::sp<::android::hardware::IBinder> makeStub(void* implementation) {
    const ::android::sp<IType> impl = implementationAt<IType>(implementation);
    if (impl == nullptr) return nullptr;
    return ::android::sp<::android::hardware::IBinder>(new BnType(impl));
}

template <typename IType, typename BsType>
::android::sp<::android::hidl::base::V1_0::IBase> makeWrapper(void* implementation) {
    const ::android::sp<IType> impl = implementationAt<IType>(implementation);
    if (impl == nullptr) return nullptr;
    return ::android::sp<::android::hidl::base::V1_0::IBase>(new BsType(impl));
}

template <typename IType, typename BnType, typename BsType>
void registerFactories() {
    using ::android::hardware::details::getBnConstructorMap;
    using ::android::hardware::details::getBsConstructorMap;
    std::string stubKey(IType::descriptor);
    getBnConstructorMap().set(std::move(stubKey),
                              std::function<::android::sp<::android::hardware::IBinder>(void*)>(&makeStub<IType, BnType>));
    std::string wrapperKey(IType::descriptor);
    getBsConstructorMap().set(
        std::move(wrapperKey),
        std::function<::android::sp<::android::hidl::base::V1_0::IBase>(void*)>(&makeWrapper<IType, BsType>));
}

template <typename IType>
void unregisterFactories() {
    const std::string key(IType::descriptor);
    ::android::hardware::details::getBnConstructorMap().erase(key);
    ::android::hardware::details::getBsConstructorMap().erase(key);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
