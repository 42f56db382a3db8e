// Service lookup, registration and registration notices, written once as
// templates over the interface and its proxy and stub classes; each
// interface's generated source instantiates them.
//
// Lookup goes through the runtime, which asks the service manager (or, in
// passthrough mode, loads the implementation into this process). A remote
// answer is wrapped in a new proxy of the interface; an in-process one is
// cast, and comes back as the same object when it implements the interface.
// Every failure is a null result. No lock is taken here; any thread may call.
#pragma once

#include <string>

#include <hwrt/ServiceManager.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/ServiceLookup.h>

#include "Conversion.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::details {

template <typename BpType, typename IType>
::android::sp<IType> getServiceInternal(const std::string& instance, bool retry, bool getStub) {
    ::android::sp<::android::hidl::base::V1_0::IBase> base;
    {
        const std::string descriptor(IType::descriptor);
        base = ::android::hardware::details::getRawServiceInternal(descriptor, instance, retry, getStub);
    }
    if (base == nullptr) return nullptr;
    if (base->isRemote()) {
        // The manager answers only for objects registered under this
        // descriptor, so no further check is made.
        ::android::sp<::android::hardware::IBinder> binder = ::android::hardware::getOrCreateCachedBinder(base.get());
        if (binder == nullptr) return nullptr;
        return new BpType(binder);
    }
    // With emptyOk false the cast never fails: null means "not an IType".
    ::android::hardware::Return<::android::sp<IType>> cast = IType::castFrom(base, false);
    return cast.withDefault(nullptr);
}

template <typename IType>
bool registerForNotificationsOf(const std::string& serviceName,
                                const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {
    const ::android::sp<::android::hidl::manager::V1_0::IServiceManager> manager =
        ::android::hardware::defaultServiceManager();
    if (manager == nullptr) return false;
    ::android::hardware::Return<bool> registered = manager->registerForNotifications(
        ::android::hardware::hidl_string(IType::descriptor), ::android::hardware::hidl_string(serviceName),
        notification);
    return registered.isOk() && registered.valueUnchecked();
}

// The caller holds its own reference to the object; this one lasts the call.
// The object's stub is made here, typed, and cached while the call runs, so
// that the runtime, when it sends the object as a binder, finds this stub
// instead of picking a factory by the descriptor the object reports.
template <typename BnType, typename IType>
::android::status_t registerAsServiceOf(IType* self, const std::string& serviceName) {
    const ::android::sp<IType> object(self);
    const ::android::sp<::android::hardware::IBinder> stub = internal::binderOf<BnType>(object);
    return ::android::hardware::details::registerAsServiceInternal(object, serviceName);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::details
