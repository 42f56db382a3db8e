// The IIrisCallback proxy: onFeatureChanged through the generic client side
// (ClientCall.h) of its method table row.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "ClientCall.h"
#include "Contract.h"
#include "IrisCallbackMethods.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Return;
using ::android::hardware::details::HidlInstrumentor;

BpHwIrisCallback::BpHwIrisCallback(const sp<::android::hardware::IBinder>& _hidl_impl)
    : ProxyBase<IIrisCallback>(_hidl_impl) {}

// Both this arguments name the same proxy, converted to two of its bases; only the IInterface one
// is used for the call.
Return<void> BpHwIrisCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) {
    return _hidl_onFeatureChanged(this, this, type, values);
}

// With no result to deliver, the row's delivery is kNone, the one kind that a oneway row may have.
// An empty values vector is still sent as a record and a data buffer of 0 bytes, so the reader
// finds both in every case.
Return<void> BpHwIrisCallback::_hidl_onFeatureChanged(IInterface* _hidl_this, HidlInstrumentor*, int32_t type,
                                                      const hidl_vec<int32_t>& values) {
    return internal::Client<internal::OnFeatureChanged>::call(_hidl_this, type, values);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
