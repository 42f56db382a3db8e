// The IIris proxy: each method writes its request items in wire order and
// hands the rest of the call to the shared client flow (ClientCall.h).
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>

#include <hwrt/ProcessState.h>

#include "ClientCall.h"
#include "Contract.h"
#include "Conversion.h"
#include "Records.h"
#include "Tracing.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::ProcessState;
using ::android::hardware::Return;
using ::android::hardware::details::HidlInstrumentor;

namespace {

// type, then the values record and its data.
status_t writeTypeAndValues(Parcel& request, int32_t type, const hidl_vec<int32_t>& values) {
    status_t err = request.writeInt32(type);
    if (err == OK) err = internal::writeRecord(request, values);
    return err;
}

// The callback's binder ends the request. The binder thread pool is started
// only once the request is complete, so that a request that cannot be built
// starts nothing; the service may call the callback as soon as it has it.
status_t writeCallbackAndStartPool(Parcel& request, const sp<IIrisCallback>& callback) {
    const status_t err = internal::writeCallbackBinder(&request, callback);
    if (err == OK) ProcessState::self()->startThreadPool();
    return err;
}

}  // namespace

BpHwIris::BpHwIris(const sp<::android::hardware::IBinder>& _hidl_impl)
    : ProxyBase<IIris>(_hidl_impl, internal::kIrisName) {}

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

Return<int32_t> BpHwIris::_hidl_irisConfigureSet(IInterface* _hidl_this, HidlInstrumentor*, int32_t type,
                                                 const hidl_vec<int32_t>& values) {
    return internal::callDirect<int32_t>(_hidl_this, internal::kIrisConfigureSetLabels.client, IIris::descriptor,
                                         internal::kIrisConfigureSet,
                                         [&](Parcel& request) { return writeTypeAndValues(request, type, values); });
}

Return<void> BpHwIris::_hidl_irisConfigureGet(IInterface* _hidl_this, HidlInstrumentor*, int32_t type,
                                              const hidl_vec<int32_t>& values, irisConfigureGet_cb _hidl_cb) {
    return internal::callWithResults<hidl_vec<int32_t>>(
        _hidl_this, internal::kIrisConfigureGetLabels.client, IIris::descriptor, internal::kIrisConfigureGet,
        [&](Parcel& request) { return writeTypeAndValues(request, type, values); }, _hidl_cb);
}

Return<void> BpHwIris::_hidl_registerCallback(IInterface* _hidl_this, HidlInstrumentor*,
                                              const sp<IIrisCallback>& callback) {
    return internal::callDirect<void>(_hidl_this, internal::kRegisterCallbackLabels.client, IIris::descriptor,
                                      internal::kRegisterCallback,
                                      [&](Parcel& request) { return writeCallbackAndStartPool(request, callback); });
}

Return<void> BpHwIris::_hidl_registerCallback2(IInterface* _hidl_this, HidlInstrumentor*, uint64_t id,
                                               const sp<IIrisCallback>& callback) {
    return internal::callDirect<void>(_hidl_this, internal::kRegisterCallback2Labels.client, IIris::descriptor,
                                      internal::kRegisterCallback2, [&](Parcel& request) {
                                          status_t err = request.writeUint64(id);
                                          if (err == OK) err = writeCallbackAndStartPool(request, callback);
                                          return err;
                                      });
}

Return<void> BpHwIris::_hidl_panelReadWrite(IInterface* _hidl_this, HidlInstrumentor*, bool flag1, uint8_t byte1,
                                            uint8_t byte2, bool flag2, const hidl_vec<uint8_t>& payload,
                                            uint8_t byte3, panelReadWrite_cb _hidl_cb) {
    return internal::callWithResults<hidl_vec<uint8_t>>(
        _hidl_this, internal::kPanelReadWriteLabels.client, IIris::descriptor, internal::kPanelReadWrite,
        [&](Parcel& request) {
            status_t err = request.writeBool(flag1);
            if (err == OK) err = request.writeUint8(byte1);
            if (err == OK) err = request.writeUint8(byte2);
            if (err == OK) err = request.writeBool(flag2);
            if (err == OK) err = internal::writeRecord(request, payload);
            // byte3 follows the payload's data, not its record.
            if (err == OK) err = request.writeUint8(byte3);
            return err;
        },
        _hidl_cb);
}

Return<void> BpHwIris::_hidl_irisConfigureBatch(IInterface* _hidl_this, HidlInstrumentor*, int32_t type,
                                                const hidl_string& config, irisConfigureBatch_cb _hidl_cb) {
    return internal::callWithResults<hidl_string>(
        _hidl_this, internal::kIrisConfigureBatchLabels.client, IIris::descriptor, internal::kIrisConfigureBatch,
        [&](Parcel& request) {
            status_t err = request.writeInt32(type);
            if (err == OK) err = internal::writeRecord(request, config);
            return err;
        },
        _hidl_cb);
}

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
