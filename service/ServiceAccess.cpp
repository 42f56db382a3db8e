// Service lookup, registration and registration notices for both interfaces,
// written once as templates over the interface and its proxy class.
//
// Lookup goes through the runtime, which asks the service manager (or, in
// passthrough mode, loads the implementation into this process). A remote
// answer is wrapped in a new proxy of the interface; an in-process one is
// cast, and comes back as the same object when it implements the interface.
// Every failure is a null result. No lock is taken here; any thread may call.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/ServiceLookup.h>

#include <hwrt/ServiceManager.h>
#include <hwrt/Support.h>

#include "Conversion.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

namespace details {

template <typename BpType, typename IType>
sp<IType> getServiceInternal(const std::string& instance, bool retry, bool getStub) {
    sp<IBase> base;
    {
        const std::string descriptor(IType::descriptor);
        base = ::android::hardware::details::getRawServiceInternal(descriptor, instance, retry, getStub);
    }
    if (base == nullptr) return nullptr;
    if (base->isRemote()) {
        // The manager answers only for objects registered under this
        // descriptor, so no further check is made.
        sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(base.get());
        if (binder == nullptr) return nullptr;
        return new BpType(binder);
    }
    // With emptyOk false the cast never fails: null means "not an IType".
    Return<sp<IType>> cast = IType::castFrom(base, false);
    return cast.withDefault(nullptr);
}

template sp<IIris> getServiceInternal<BpHwIris, IIris>(const std::string&, bool, bool);
template sp<IIrisCallback> getServiceInternal<BpHwIrisCallback, IIrisCallback>(const std::string&, bool, bool);

template <typename IType>
bool registerForNotificationsOf(const std::string& serviceName, const sp<IServiceNotification>& notification) {
    const sp<IServiceManager> manager = ::android::hardware::defaultServiceManager();
    if (manager == nullptr) return false;
    Return<bool> registered =
        manager->registerForNotifications(hidl_string(IType::descriptor), hidl_string(serviceName), notification);
    return registered.isOk() && registered.valueUnchecked();
}

// The caller holds its own reference to the object; this one lasts the call.
// The object's stub is made here (that of its most derived interface, see
// binderOf) and cached while the call runs, so that the runtime, when it
// sends the object as a binder, finds this stub instead of picking a factory
// by the descriptor the object reports.
template <typename BnType, typename IType>
status_t registerAsServiceOf(IType* self, const std::string& serviceName) {
    const sp<IType> object(self);
    const sp<IBinder> stub = internal::binderOf<BnType>(object);
    return ::android::hardware::details::registerAsServiceInternal(object, serviceName);
}

}  // namespace details

sp<IIris> IIris::getService(const std::string& serviceName, bool getStub) {
    return details::getServiceInternal<BpHwIris, IIris>(serviceName, true, getStub);
}

sp<IIris> IIris::tryGetService(const std::string& serviceName, bool getStub) {
    return details::getServiceInternal<BpHwIris, IIris>(serviceName, false, getStub);
}

status_t IIris::registerAsService(const std::string& serviceName) {
    return details::registerAsServiceOf<BnHwIris>(this, serviceName);
}

bool IIris::registerForNotifications(const std::string& serviceName, const sp<IServiceNotification>& notification) {
    return details::registerForNotificationsOf<IIris>(serviceName, notification);
}

sp<IIrisCallback> IIrisCallback::getService(const std::string& serviceName, bool getStub) {
    return details::getServiceInternal<BpHwIrisCallback, IIrisCallback>(serviceName, true, getStub);
}

sp<IIrisCallback> IIrisCallback::tryGetService(const std::string& serviceName, bool getStub) {
    return details::getServiceInternal<BpHwIrisCallback, IIrisCallback>(serviceName, false, getStub);
}

status_t IIrisCallback::registerAsService(const std::string& serviceName) {
    return details::registerAsServiceOf<BnHwIrisCallback>(this, serviceName);
}

bool IIrisCallback::registerForNotifications(const std::string& serviceName,
                                             const sp<IServiceNotification>& notification) {
    return details::registerForNotificationsOf<IIrisCallback>(serviceName, notification);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
