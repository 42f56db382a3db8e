// Conversions of an interface between its in-process, proxy and binder
// forms, for the generated proxies, stubs and passthrough wrappers (each
// interface's generated source instantiates them with its own stub, proxy
// and wrapper types). An object crosses as what it is: its stub and its passthrough
// wrapper are those of its most derived interface, built by the factory that
// load-time registration put under that interface's descriptor, whatever
// static type it is handed over as (so a child passed as its parent keeps
// its own methods); the stub or wrapper of the static type is built only
// when no factory is registered for the object's interfaces. Nothing is cast
// unchecked: a factory builds only for an object of its own type. None keeps
// state or takes a lock of its own; any thread may call them.
#pragma once

#include <hwrt/BaseBinder.h>
#include <hwrt/Binder.h>
#include <hwrt/Errors.h>
#include <hwrt/Parcel.h>
#include <hwrt/RefBase.h>
#include <hwrt/Support.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

// The binder that represents object: null for null; the remote binder of a
// proxy (null when an object claims to be remote but is no proxy); for an
// in-process object the stub of its most derived interface (Stub, the static
// type's, only when none of its interfaces has a factory), made once per
// object and cached while it lives. Null when the object is refused: its
// chain does not name IType, or names first an interface whose factory finds
// the object is not one.
template <typename Stub, typename IType>
::android::sp<::android::hardware::IBinder> binderOf(const ::android::sp<IType>& object) {
    if (object == nullptr) return nullptr;
    return ::android::hardware::getOrCreateCachedBinder(
        object.get(), IType::descriptor,
        [&]() -> ::android::sp<::android::hardware::IBinder> { return new Stub(object); });
}

// An in-process object inside the passthrough wrapper of its most derived
// interface (Wrapper, the static type's, only when none of its interfaces
// has a factory); null for null, and when the object is refused as by
// binderOf.
template <typename Wrapper, typename IType>
::android::sp<IType> wrapperOf(const ::android::sp<IType>& object) {
    if (object == nullptr) return nullptr;
    const ::android::sp<::android::hidl::base::V1_0::IBase> wrapped =
        ::android::hardware::details::wrapPassthroughInternal(
            object, IType::descriptor,
            [&]() -> ::android::sp<::android::hidl::base::V1_0::IBase> { return new Wrapper(object); });
    return ::android::sp<IType>(dynamic_cast<IType*>(wrapped.get()));
}

// An interface as a request item: the binder of binderOf, null for null;
// UNKNOWN_ERROR, with nothing written, when there is no binder.
template <typename Stub, typename IType>
::android::status_t writeInterface(::android::hardware::Parcel& parcel, const ::android::sp<IType>& object) {
    if (object == nullptr) return parcel.writeStrongBinder(nullptr);
    const ::android::sp<::android::hardware::IBinder> binder = binderOf<Stub>(object);
    if (binder == nullptr) return ::android::UNKNOWN_ERROR;
    return parcel.writeStrongBinder(binder);
}

// A received binder (null allowed) as an interface, by the runtime's
// fromBinder; the binder reference is dropped on return.
template <typename IType, typename Proxy, typename Stub>
::android::status_t readInterface(const ::android::hardware::Parcel& parcel, ::android::sp<IType>* object) {
    ::android::sp<::android::hardware::IBinder> binder;
    const ::android::status_t err = parcel.readNullableStrongBinder(&binder);
    if (err == ::android::OK) *object = ::android::hardware::fromBinder<IType, Proxy, Stub>(binder);
    return err;
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
