// Casts between the package's interfaces and the root interface, and the
// conversions of a callback between its object, binder and wrapper forms.
//
// The runtime's castInterface carries the cast rules; this file instantiates
// it for the package's types once, so that every user of the library shares
// these instances. The callback conversions (Conversion.h) go by the
// registered factories of the callback's most derived interface, with
// IIrisCallback's own stub and wrapper where none is registered.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include <hwrt/Support.h>

#include "Conversion.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;

Return<sp<IIris>> IIris::castFrom(const sp<IIris>& parent, bool /*emptyOk*/) { return parent; }

// A remote parent yields a new proxy on its binder; an in-process one is
// returned itself. A failed check is reported only with emptyOk.
Return<sp<IIris>> IIris::castFrom(const sp<IBase>& parent, bool emptyOk) {
    return ::android::hardware::details::castInterface<IIris, IBase, BpHwIris>(
        parent, "vendor.ovanu.hardware.quenbright_display@1.0::IIris", emptyOk);
}

Return<sp<IIrisCallback>> IIrisCallback::castFrom(const sp<IIrisCallback>& parent, bool /*emptyOk*/) {
    return parent;
}

Return<sp<IIrisCallback>> IIrisCallback::castFrom(const sp<IBase>& parent, bool emptyOk) {
    return ::android::hardware::details::castInterface<IIrisCallback, IBase, BpHwIrisCallback>(
        parent, "vendor.ovanu.hardware.quenbright_display@1.0::IIrisCallback", emptyOk);
}

status_t writeItem(Parcel& parcel, const sp<IIrisCallback>& callback) {
    return internal::writeInterface<BnHwIrisCallback>(parcel, callback);
}

status_t readItem(const Parcel& parcel, sp<IIrisCallback>* callback) {
    return internal::readInterface<IIrisCallback, BpHwIrisCallback, BnHwIrisCallback>(parcel, callback);
}

namespace internal {

sp<IIrisCallback> callbackFromBinder(const sp<IBinder>& binder) {
    return ::android::hardware::fromBinder<IIrisCallback, BpHwIrisCallback, BnHwIrisCallback>(binder);
}

}  // namespace internal

sp<IIrisCallback> wrapInProcess(const sp<IIrisCallback>& callback) {
    return internal::wrapperOf<BsIrisCallback>(callback);
}
}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0

// The library's instances of the runtime's conversion templates.
namespace V1_0 = ::vendor::ovanu::hardware::quenbright_display::V1_0;
template ::android::hardware::Return<::android::sp<V1_0::IIris>>
android::hardware::details::castInterface<V1_0::IIris, android::hardware::IBase, V1_0::BpHwIris>(
    android::sp<android::hardware::IBase>, const char*, bool);
template ::android::hardware::Return<::android::sp<V1_0::IIrisCallback>>
android::hardware::details::castInterface<V1_0::IIrisCallback, android::hardware::IBase, V1_0::BpHwIrisCallback>(
    android::sp<android::hardware::IBase>, const char*, bool);
template ::android::sp<V1_0::IIrisCallback>
android::hardware::fromBinder<V1_0::IIrisCallback, V1_0::BpHwIrisCallback, V1_0::BnHwIrisCallback>(
    const android::sp<android::hardware::IBinder>&);
template ::android::sp<V1_0::IIrisCallback> android::hardware::details::wrapPassthrough<V1_0::IIrisCallback>(
    android::sp<V1_0::IIrisCallback>);
