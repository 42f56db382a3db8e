// Placeholder bodies of the IIris proxy.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>

#include "Contract.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::HidlInstrumentor;

BpHwIris::BpHwIris(const sp<::android::hardware::IBinder>& _hidl_impl) : ProxyBase<IIris>(_hidl_impl, internal::kIrisName) {}

Return<int32_t> BpHwIris::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) { return _hidl_irisConfigureSet(this, this, type, values); }
Return<void> BpHwIris::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb _hidl_cb) { return _hidl_irisConfigureGet(this, this, type, values, _hidl_cb); }
Return<void> BpHwIris::registerCallback(const sp<IIrisCallback>& callback) { return _hidl_registerCallback(this, this, callback); }
Return<void> BpHwIris::registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) { return _hidl_registerCallback2(this, this, id, callback); }
Return<void> BpHwIris::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2, const hidl_vec<uint8_t>& payload, uint8_t byte3, panelReadWrite_cb _hidl_cb) { return _hidl_panelReadWrite(this, this, flag1, byte1, byte2, flag2, payload, byte3, _hidl_cb); }
Return<void> BpHwIris::irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb _hidl_cb) { return _hidl_irisConfigureBatch(this, this, type, config, _hidl_cb); }

Return<int32_t> BpHwIris::_hidl_irisConfigureSet(IInterface*, HidlInstrumentor*, int32_t, const hidl_vec<int32_t>&) { return Status::fromStatusT(::android::INVALID_OPERATION); }
Return<void> BpHwIris::_hidl_irisConfigureGet(IInterface*, HidlInstrumentor*, int32_t, const hidl_vec<int32_t>&, irisConfigureGet_cb) { return Status::fromStatusT(::android::INVALID_OPERATION); }
Return<void> BpHwIris::_hidl_registerCallback(IInterface*, HidlInstrumentor*, const sp<IIrisCallback>&) { return Status::fromStatusT(::android::INVALID_OPERATION); }
Return<void> BpHwIris::_hidl_registerCallback2(IInterface*, HidlInstrumentor*, uint64_t, const sp<IIrisCallback>&) { return Status::fromStatusT(::android::INVALID_OPERATION); }
Return<void> BpHwIris::_hidl_panelReadWrite(IInterface*, HidlInstrumentor*, bool, uint8_t, uint8_t, bool, const hidl_vec<uint8_t>&, uint8_t, panelReadWrite_cb) { return Status::fromStatusT(::android::INVALID_OPERATION); }
Return<void> BpHwIris::_hidl_irisConfigureBatch(IInterface*, HidlInstrumentor*, int32_t, const hidl_string&, irisConfigureBatch_cb) { return Status::fromStatusT(::android::INVALID_OPERATION); }

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
