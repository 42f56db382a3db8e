// BpHwIris: the client's IIris for a service in another process. Service
// lookup and IIris::castFrom make one on the service's binder; a client
// rarely constructs one itself.
//
// Each method is one two-way transaction on the remote binder; the calling
// thread waits for the reply. A Return that is OK means the service answered
// (and, for the callback methods, _hidl_cb ran once, on the calling thread,
// before the method returned, with vectors and strings that live in the reply
// and are valid only during that call). A failed Return carries either the
// failure status the service sent, unchanged (status().fromPeer() is true;
// a DEAD_OBJECT among them is the death of something the service called, not
// of the service), or exception code -129 with the local status code:
// DEAD_OBJECT (the service died, isDeadObject() is true: get it again),
// NO_MEMORY (the request would exceed the parcel size limit), BAD_VALUE or
// NOT_ENOUGH_DATA (the reply was malformed), UNKNOWN_ERROR (a callback could
// not be turned into a binder; nothing was sent). An empty _hidl_cb is
// refused with BAD_VALUE before anything is sent. _hidl_cb is never called on
// failure, and a failed irisConfigureSet holds 0.
//
// Threads: any number of threads may call at once; a call shares nothing with
// another. registerCallback and registerCallback2 start this process's binder
// thread pool, on which the service's calls on the callback arrive.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/ProxyBase.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

// Compiled into the package library.
extern template class details::ProxyBase<IIris>;

class QBD_EXPORT BpHwIris : public details::ProxyBase<IIris> {
public:
    // _hidl_impl: the service's binder, not null. No transaction is made.
    explicit BpHwIris(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    using Pure = IIris;

    ::android::hardware::Return<int32_t> irisConfigureSet(int32_t type,
                                                          const ::android::hardware::hidl_vec<int32_t>& values) override;
    ::android::hardware::Return<void> irisConfigureGet(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values,
                                                       irisConfigureGet_cb _hidl_cb) override;
    // callback may be null (it travels as a null binder). A local callback is
    // sent as its stub, made once per object by the factory registered for
    // IIrisCallback.
    ::android::hardware::Return<void> registerCallback(const ::android::sp<IIrisCallback>& callback) override;
    ::android::hardware::Return<void> registerCallback2(uint64_t id,
                                                        const ::android::sp<IIrisCallback>& callback) override;
    ::android::hardware::Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                                     const ::android::hardware::hidl_vec<uint8_t>& payload,
                                                     uint8_t byte3, panelReadWrite_cb _hidl_cb) override;
    ::android::hardware::Return<void> irisConfigureBatch(int32_t type, const ::android::hardware::hidl_string& config,
                                                         irisConfigureBatch_cb _hidl_cb) override;

    // The calls themselves, on the remote binder of _hidl_this (a proxy).
    // _hidl_this_instrumentor is not used.
    static ::android::hardware::Return<int32_t> _hidl_irisConfigureSet(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, int32_t type,
        const ::android::hardware::hidl_vec<int32_t>& values);
    static ::android::hardware::Return<void> _hidl_irisConfigureGet(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, int32_t type,
        const ::android::hardware::hidl_vec<int32_t>& values, irisConfigureGet_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_registerCallback(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
        const ::android::sp<IIrisCallback>& callback);
    static ::android::hardware::Return<void> _hidl_registerCallback2(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, uint64_t id,
        const ::android::sp<IIrisCallback>& callback);
    static ::android::hardware::Return<void> _hidl_panelReadWrite(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, bool flag1, uint8_t byte1,
        uint8_t byte2, bool flag2, const ::android::hardware::hidl_vec<uint8_t>& payload, uint8_t byte3,
        panelReadWrite_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_irisConfigureBatch(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, int32_t type,
        const ::android::hardware::hidl_string& config, irisConfigureBatch_cb _hidl_cb);
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
