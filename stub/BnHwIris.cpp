// The IIris stub: dispatch by code, and one handler per method that checks
// the token, reads the request items in wire order and hands the call to the
// matching shape of ServerCall.h. A request is read completely before
// anything is called or written: a malformed one ends with the read's status
// and leaves no trace.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>

#include "Contract.h"
#include "Conversion.h"
#include "Records.h"
#include "ServerCall.h"
#include "Tracing.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace {

constexpr internal::TwoResultMethod kIrisConfigureGetMethod{
    internal::kIrisConfigureGetLabels.server, "irisConfigureGet: _hidl_cb not called, but must be called once.",
    "irisConfigureGet: _hidl_cb called a second time, but must be called once."};
constexpr internal::TwoResultMethod kPanelReadWriteMethod{
    internal::kPanelReadWriteLabels.server, "panelReadWrite: _hidl_cb not called, but must be called once.",
    "panelReadWrite: _hidl_cb called a second time, but must be called once."};
constexpr internal::TwoResultMethod kIrisConfigureBatchMethod{
    internal::kIrisConfigureBatchLabels.server, "irisConfigureBatch: _hidl_cb not called, but must be called once.",
    "irisConfigureBatch: _hidl_cb called a second time, but must be called once."};

// Token, type and the values record with its data (codes 1 and 2).
status_t readTypeAndValues(const Parcel& data, int32_t* type, const hidl_vec<int32_t>** values) {
    if (!data.enforceInterface(IIris::descriptor)) return BAD_TYPE;
    status_t err = data.readInt32(type);
    if (err == OK) err = internal::readRecord(data, values);
    return err;
}

// The callback's binder as a callback (codes 3 and 4); the binder reference
// is dropped before the call.
status_t readCallback(const Parcel& data, sp<IIrisCallback>* callback) {
    sp<IBinder> binder;
    const status_t err = data.readNullableStrongBinder(&binder);
    if (err == OK) *callback = internal::callbackFromBinder(binder);
    return err;
}

}  // namespace

BnHwIris::BnHwIris(const sp<IIris>& _hidl_impl)
    : BnHwBase(_hidl_impl, internal::kPackageName, internal::kIrisName), impl(_hidl_impl) {
    internal::applyImplSettings(this, _hidl_impl);
}

BnHwIris::~BnHwIris() { internal::forgetStub(impl.get(), this); }

status_t BnHwIris::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply,
                              uint32_t _hidl_flags, TransactCallback _hidl_cb) {
    status_t err;
    switch (_hidl_code) {
        case internal::kIrisConfigureSet: err = _hidl_irisConfigureSet(this, _hidl_data, _hidl_reply, _hidl_cb); break;
        case internal::kIrisConfigureGet: err = _hidl_irisConfigureGet(this, _hidl_data, _hidl_reply, _hidl_cb); break;
        case internal::kRegisterCallback: err = _hidl_registerCallback(this, _hidl_data, _hidl_reply, _hidl_cb); break;
        case internal::kRegisterCallback2:
            err = _hidl_registerCallback2(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        case internal::kPanelReadWrite: err = _hidl_panelReadWrite(this, _hidl_data, _hidl_reply, _hidl_cb); break;
        case internal::kIrisConfigureBatch:
            err = _hidl_irisConfigureBatch(this, _hidl_data, _hidl_reply, _hidl_cb);
            break;
        default: return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);
    }
    return internal::finishDispatch(err, _hidl_reply);
}

Return<void> BnHwIris::ping() { return ::android::hardware::Void(); }

Return<void> BnHwIris::getDebugInfo(IBase::getDebugInfo_cb _hidl_cb) { return internal::stubDebugInfo(this, _hidl_cb); }

status_t BnHwIris::_hidl_irisConfigureSet(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                          TransactCallback _hidl_cb) {
    if (const status_t bad = internal::checkHandlerArgs(_hidl_this, _hidl_reply, nullptr); bad != OK) return bad;
    int32_t type = 0;
    const hidl_vec<int32_t>* values = nullptr;
    const status_t err = readTypeAndValues(_hidl_data, &type, &values);
    if (err != OK) return err;
    return internal::serveOneResult<IIris>(_hidl_this, internal::kIrisConfigureSetLabels.server, _hidl_reply, _hidl_cb,
                                           [&](IIris& impl) { return impl.irisConfigureSet(type, *values); });
}

status_t BnHwIris::_hidl_irisConfigureGet(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                          TransactCallback _hidl_cb) {
    if (const status_t bad = internal::checkHandlerArgs(_hidl_this, _hidl_reply, &_hidl_cb); bad != OK) return bad;
    int32_t type = 0;
    const hidl_vec<int32_t>* values = nullptr;
    const status_t err = readTypeAndValues(_hidl_data, &type, &values);
    if (err != OK) return err;
    return internal::serveTwoResults<IIris, hidl_vec<int32_t>>(
        _hidl_this, kIrisConfigureGetMethod, _hidl_reply, _hidl_cb,
        [&](IIris& impl, auto&& cb) { return impl.irisConfigureGet(type, *values, std::move(cb)); });
}

status_t BnHwIris::_hidl_registerCallback(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                          TransactCallback) {
    if (const status_t bad = internal::checkHandlerArgs(_hidl_this, _hidl_reply, nullptr); bad != OK) return bad;
    if (!_hidl_data.enforceInterface(IIris::descriptor)) return BAD_TYPE;
    sp<IIrisCallback> callback;
    const status_t err = readCallback(_hidl_data, &callback);
    if (err != OK) return err;
    return internal::serveNoResult<IIris>(_hidl_this, internal::kRegisterCallbackLabels.server, _hidl_reply,
                                          [&](IIris& impl) { return impl.registerCallback(callback); });
}

status_t BnHwIris::_hidl_registerCallback2(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                           TransactCallback) {
    if (const status_t bad = internal::checkHandlerArgs(_hidl_this, _hidl_reply, nullptr); bad != OK) return bad;
    if (!_hidl_data.enforceInterface(IIris::descriptor)) return BAD_TYPE;
    uint64_t id = 0;
    sp<IIrisCallback> callback;
    status_t err = _hidl_data.readUint64(&id);
    if (err == OK) err = readCallback(_hidl_data, &callback);
    if (err != OK) return err;
    return internal::serveNoResult<IIris>(_hidl_this, internal::kRegisterCallback2Labels.server, _hidl_reply,
                                          [&](IIris& impl) { return impl.registerCallback2(id, callback); });
}

status_t BnHwIris::_hidl_panelReadWrite(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                        TransactCallback _hidl_cb) {
    if (const status_t bad = internal::checkHandlerArgs(_hidl_this, _hidl_reply, &_hidl_cb); bad != OK) return bad;
    if (!_hidl_data.enforceInterface(IIris::descriptor)) return BAD_TYPE;
    bool flag1 = false;
    uint8_t byte1 = 0;
    uint8_t byte2 = 0;
    bool flag2 = false;
    const hidl_vec<uint8_t>* payload = nullptr;
    uint8_t byte3 = 0;
    status_t err = _hidl_data.readBool(&flag1);
    if (err == OK) err = _hidl_data.readUint8(&byte1);
    if (err == OK) err = _hidl_data.readUint8(&byte2);
    if (err == OK) err = _hidl_data.readBool(&flag2);
    if (err == OK) err = internal::readRecord(_hidl_data, &payload);
    if (err == OK) err = _hidl_data.readUint8(&byte3);
    if (err != OK) return err;
    return internal::serveTwoResults<IIris, hidl_vec<uint8_t>>(
        _hidl_this, kPanelReadWriteMethod, _hidl_reply, _hidl_cb, [&](IIris& impl, auto&& cb) {
            return impl.panelReadWrite(flag1, byte1, byte2, flag2, *payload, byte3, std::move(cb));
        });
}

status_t BnHwIris::_hidl_irisConfigureBatch(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,
                                            TransactCallback _hidl_cb) {
    if (const status_t bad = internal::checkHandlerArgs(_hidl_this, _hidl_reply, &_hidl_cb); bad != OK) return bad;
    if (!_hidl_data.enforceInterface(IIris::descriptor)) return BAD_TYPE;
    int32_t type = 0;
    const hidl_string* config = nullptr;
    status_t err = _hidl_data.readInt32(&type);
    if (err == OK) err = internal::readRecord(_hidl_data, &config);
    if (err != OK) return err;
    return internal::serveTwoResults<IIris, hidl_string>(
        _hidl_this, kIrisConfigureBatchMethod, _hidl_reply, _hidl_cb,
        [&](IIris& impl, auto&& cb) { return impl.irisConfigureBatch(type, *config, std::move(cb)); });
}

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
