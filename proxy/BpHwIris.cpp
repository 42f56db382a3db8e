// The IIris proxy: each method is the generic client side (ClientCall.h) of
// its method table row.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>

#include "ClientCall.h"
#include "Contract.h"
#include "IrisMethods.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Return;
using ::android::hardware::details::HidlInstrumentor;

BpHwIris::BpHwIris(const sp<::android::hardware::IBinder>& _hidl_impl)
    : ProxyBase<IIris>(_hidl_impl) {}

// The two this arguments convert to different bases, IInterface and HidlInstrumentor. The helper
// below sends through the first and leaves the second unnamed and unused.
Return<int32_t> BpHwIris::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) {
    return _hidl_irisConfigureSet(this, this, type, values);
}

Return<void> BpHwIris::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb _hidl_cb) {
    return _hidl_irisConfigureGet(this, this, type, values, _hidl_cb);
}

Return<void> BpHwIris::registerCallback(const sp<IIrisCallback>& callback) {
    return _hidl_registerCallback(this, this, callback);
}

Return<void> BpHwIris::registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) {
    return _hidl_registerCallback2(this, this, id, callback);
}

Return<void> BpHwIris::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                      const hidl_vec<uint8_t>& payload, uint8_t byte3, panelReadWrite_cb _hidl_cb) {
    return _hidl_panelReadWrite(this, this, flag1, byte1, byte2, flag2, payload, byte3, _hidl_cb);
}

Return<void> BpHwIris::irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb _hidl_cb) {
    return _hidl_irisConfigureBatch(this, this, type, config, _hidl_cb);
}

// The int32_t result comes back in the Return itself, so the row's delivery is kReturned and call
// is the matching entry, with no callback to pass.
Return<int32_t> BpHwIris::_hidl_irisConfigureSet(IInterface* _hidl_this, HidlInstrumentor*, int32_t type,
                                                 const hidl_vec<int32_t>& values) {
    return internal::Client<internal::IrisConfigureSet>::call(_hidl_this, type, values);
}

// The Return carries only the outcome of the call; the results go to _hidl_cb. The vector travels
// as its 16-byte record followed by a child buffer of its data: three values give 3 x 4 = 12
// bytes, the size the reader insists on.
Return<void> BpHwIris::_hidl_irisConfigureGet(IInterface* _hidl_this, HidlInstrumentor*, int32_t type,
                                              const hidl_vec<int32_t>& values, irisConfigureGet_cb _hidl_cb) {
    return internal::Client<internal::IrisConfigureGet>::callWithResults(_hidl_this, _hidl_cb, type, values);
}

// The argument is an interface, so the row's passesInterface is true and the binder thread pool is
// started: the far side may call the object back as soon as it has it.
Return<void> BpHwIris::_hidl_registerCallback(IInterface* _hidl_this, HidlInstrumentor*,
                                              const sp<IIrisCallback>& callback) {
    return internal::Client<internal::RegisterCallback>::call(_hidl_this, callback);
}

// One interface among the arguments is enough for passesInterface: the fold over uint64_t and
// sp<IIrisCallback> gives false || true, so this method needs the thread pool as well.
Return<void> BpHwIris::_hidl_registerCallback2(IInterface* _hidl_this, HidlInstrumentor*, uint64_t id,
                                               const sp<IIrisCallback>& callback) {
    return internal::Client<internal::RegisterCallback2>::call(_hidl_this, id, callback);
}

// The member has seven parameters. The last is a std::function returning void, so it is taken as
// the result callback and the first 7 - 1 = 6 become the argument kinds. They must be passed in
// the declared order, since a swapped bool and uint8_t would convert silently.
Return<void> BpHwIris::_hidl_panelReadWrite(IInterface* _hidl_this, HidlInstrumentor*, bool flag1, uint8_t byte1,
                                            uint8_t byte2, bool flag2, const hidl_vec<uint8_t>& payload,
                                            uint8_t byte3, panelReadWrite_cb _hidl_cb) {
    return internal::Client<internal::PanelReadWrite>::callWithResults(_hidl_this, _hidl_cb, flag1, byte1, byte2,
                                                                       flag2, payload, byte3);
}

// The string is sent as its record plus a child buffer holding its characters and a NUL, so a
// config of 5 characters needs a 6-byte buffer.
Return<void> BpHwIris::_hidl_irisConfigureBatch(IInterface* _hidl_this, HidlInstrumentor*, int32_t type,
                                                const hidl_string& config, irisConfigureBatch_cb _hidl_cb) {
    return internal::Client<internal::IrisConfigureBatch>::callWithResults(_hidl_this, _hidl_cb, type, config);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
