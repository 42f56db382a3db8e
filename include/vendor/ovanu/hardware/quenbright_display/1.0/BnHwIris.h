// BnHwIris: the binder stub that serves an in-process IIris implementation to
// other processes. The runtime builds it, through the stub factory the package
// registers when it loads, when the implementation has to travel as a binder
// (registerAsService, or an IIris sent in a call); service code rarely
// constructs one itself. A stub is always held by sp (never on the stack):
// its destructor takes a weak reference to itself.
//
// Incoming transactions run onTransact on the runtime's binder threads,
// several at once; the implementation is then called concurrently and
// serialises what it needs. Codes 1 to 6 go to the handlers below, every
// other code to the runtime's base stub, which answers the root operations
// with the implementation's own answers.
//
// What a handler gives back (the status the transaction fails with, when not
// OK):
//   BAD_TYPE     the request names another interface; nothing is called.
//   BAD_VALUE, NOT_ENOUGH_DATA, ...
//                the request is malformed (a read failed); nothing is called.
//   OK           the reply went out: a success status and the results, or
//                the failure status the implementation's Return carried.
// A failed read of UNEXPECTED_NULL is answered with exception code -4
// (EX_NULL_POINTER) instead.
//
// The implementation's contract for the callback methods: call _hidl_cb once
// before returning, or return a failed Return without calling it. Returning
// OK without calling it, or calling it twice, ends the process with a fatal
// message: the client would otherwise hang or read a corrupt reply.
// Arguments (vectors, strings) live in the request and are valid only during
// the call. What is passed to _hidl_cb is sent before _hidl_cb returns, so it
// may live on the implementation's stack.
#pragma once

#include <hwrt/BaseBinder.h>
#include <hwrt/Parcel.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

class QBD_EXPORT BnHwIris : public ::android::hidl::base::V1_0::BnHwBase {
public:
    // _hidl_impl must not be null; the stub holds it strongly for its life.
    explicit BnHwIris(const ::android::sp<IIris>& _hidl_impl);
    ~BnHwIris() override;

    using Pure = IIris;

    // _hidl_cb: the runtime's reply callback, valid only during the call. The
    // flags are not looked at (a oneway request is answered all the same).
    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,
                                   TransactCallback _hidl_cb) override;

    // Answers locally, no transaction: success.
    ::android::hardware::Return<void> ping();
    // Calls _hidl_cb once with this process's id, this stub's address (0
    // unless the build is debuggable) and the 64-bit architecture.
    ::android::hardware::Return<void> getDebugInfo(::android::hidl::base::V1_0::IBase::getDebugInfo_cb _hidl_cb);

    // The handlers, one per code; _hidl_this is a BnHwIris.
    static ::android::status_t _hidl_irisConfigureSet(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                      const ::android::hardware::Parcel& _hidl_data,
                                                      ::android::hardware::Parcel* _hidl_reply,
                                                      TransactCallback _hidl_cb);
    static ::android::status_t _hidl_irisConfigureGet(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                      const ::android::hardware::Parcel& _hidl_data,
                                                      ::android::hardware::Parcel* _hidl_reply,
                                                      TransactCallback _hidl_cb);
    static ::android::status_t _hidl_registerCallback(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                      const ::android::hardware::Parcel& _hidl_data,
                                                      ::android::hardware::Parcel* _hidl_reply,
                                                      TransactCallback _hidl_cb);
    static ::android::status_t _hidl_registerCallback2(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                       const ::android::hardware::Parcel& _hidl_data,
                                                       ::android::hardware::Parcel* _hidl_reply,
                                                       TransactCallback _hidl_cb);
    static ::android::status_t _hidl_panelReadWrite(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                    const ::android::hardware::Parcel& _hidl_data,
                                                    ::android::hardware::Parcel* _hidl_reply,
                                                    TransactCallback _hidl_cb);
    static ::android::status_t _hidl_irisConfigureBatch(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                        const ::android::hardware::Parcel& _hidl_data,
                                                        ::android::hardware::Parcel* _hidl_reply,
                                                        TransactCallback _hidl_cb);

private:
    // The implementation; the same object the base stub holds.
    const ::android::sp<IIris> impl;
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
