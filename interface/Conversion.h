// Conversions of IIrisCallback between its in-process, proxy and binder
// forms, for the package's own proxies, stubs and passthrough wrappers.
// Defined in service/Conversion.cpp. None keeps state or takes a lock of its
// own; any thread may call them.
#pragma once

#include <hwrt/Binder.h>
#include <hwrt/Errors.h>
#include <hwrt/Parcel.h>
#include <hwrt/RefBase.h>

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

struct IIrisCallback;

namespace internal {

// Writes the binder that represents callback into parcel: a null binder for
// null, the remote binder of a proxy, or the cached stub of an in-process
// callback. UNKNOWN_ERROR, with nothing written, when no binder can be had
// (no stub factory is registered for IIrisCallback); else the write's status.
::android::status_t writeCallbackBinder(::android::hardware::Parcel* parcel,
                                        const ::android::sp<IIrisCallback>& callback);

// A received binder as a callback: null for null; a new proxy for a remote
// binder or a foreign local one; the implementation itself for this
// process's own callback stub; null for a local stub of another interface.
::android::sp<IIrisCallback> callbackFromBinder(const ::android::sp<::android::hardware::IBinder>& binder);

// An in-process callback behind its passthrough wrapper; null when it cannot
// be wrapped (no wrapper factory is registered).
::android::sp<IIrisCallback> wrapCallback(const ::android::sp<IIrisCallback>& callback);

}  // namespace internal
}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
