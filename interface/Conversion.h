// Conversions of the package's interfaces between their in-process, proxy
// and binder forms, for the package's own proxies, stubs and passthrough
// wrappers. The package knows each interface's stub and wrapper types, so
// every conversion is typed: no factory is picked by what an object says its
// descriptor is, and nothing is cast unchecked. None keeps state or takes a
// lock of its own; any thread may call them.
#pragma once

#include <hwrt/BaseBinder.h>
#include <hwrt/Binder.h>
#include <hwrt/Errors.h>
#include <hwrt/Parcel.h>
#include <hwrt/RefBase.h>
#include <hwrt/Support.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

struct IIrisCallback;

namespace internal {

// The binder that represents object: null for null; the remote binder of a
// proxy (null when an object claims to be remote but is no proxy); for an
// in-process object its Stub, made once per object and cached while it lives.
template <typename Stub, typename IType>
::android::sp<::android::hardware::IBinder> binderOf(const ::android::sp<IType>& object) {
    if (object == nullptr) return nullptr;
    if (object->isRemote()) return ::android::hardware::getOrCreateCachedBinder(object.get());
    return ::android::hardware::getOrCreateCachedStub(
        object.get(), [&]() -> ::android::sp<::android::hardware::IBinder> { return new Stub(object); });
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

// A received binder as a callback (the stub's conversion of a callback
// argument).
::android::sp<IIrisCallback> callbackFromBinder(const ::android::sp<::android::hardware::IBinder>& binder);

}  // namespace internal

// An in-process callback inside its passthrough wrapper (a BsIrisCallback);
// null for null.
::android::sp<IIrisCallback> wrapInProcess(const ::android::sp<IIrisCallback>& callback);

// The callback as a request item: its binder. UNKNOWN_ERROR, with nothing
// written, when an object that claims to be remote has no binder. Reading
// converts the received binder (the binder reference is not kept).
::android::status_t writeItem(::android::hardware::Parcel& parcel, const ::android::sp<IIrisCallback>& callback);
::android::status_t readItem(const ::android::hardware::Parcel& parcel, ::android::sp<IIrisCallback>* callback);

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
