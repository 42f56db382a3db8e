// What the package's stubs share: the implementation settings applied at
// construction, the stub-map cleanup at destruction, the stubs' own ping and
// debug information, the UNEXPECTED_NULL rewrite of dispatch, and the three
// handler shapes (no result, one result by value, two results through a
// result callback). Each handler reads its own request items and then hands
// the call to one of the shapes, which opens and closes the server trace
// section, calls the implementation and writes the reply.
//
// All per-request state lives in the handler's frame; the stubs keep none, so
// any number of requests may be served on one stub at once.
//
// A failed Return from the implementation. The runtime's value checks end
// the process on a failed status, and writing a success status after one
// would report a failure as success. So a failed Return goes to the client
// as the reply's status instead, whenever the reply has not gone out yet; the
// implementation of a callback method may thus report a failure (say, the
// service it forwards to died) by returning it without calling _hidl_cb.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include <hwrt/BaseBinder.h>
#include <hwrt/Binder.h>
#include <hwrt/Errors.h>
#include <hwrt/Log.h>
#include <hwrt/Parcel.h>
#include <hwrt/Status.h>
#include <hwrt/Support.h>

#include "Contract.h"
#include "Records.h"
#include "Tracing.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {
namespace internal {

using ::android::hidl::base::V1_0::BnHwBase;

// Scheduling and caller-identity settings registered for the implementation.
inline void applyImplSettings(::android::hardware::BHwBinder* stub,
                              const ::android::sp<::android::hidl::base::V1_0::IBase>& impl) {
    const std::pair<int, int> policy = ::android::hardware::getMinSchedulerPolicy(impl);
    stub->setMinSchedulerPolicy(policy.first, policy.second);
    stub->setRequestingSid(::android::hardware::getRequestingSid(impl));
}

// Removes the stub map's entry for impl, but only while it still names this
// stub: the runtime may already have made a newer stub for the same object.
inline void forgetStub(const ::android::hidl::base::V1_0::IBase* impl, ::android::hardware::BHwBinder* stub) {
    ::android::hardware::details::gBnMap.eraseIfEqual(impl, ::android::wp<::android::hardware::BHwBinder>(stub));
}

// The stub's own debug info (this process, the stub's address when
// addresses may be shown), handed to callback once.
inline ::android::hardware::Return<void> stubDebugInfo(
    const void* stub, const ::android::hidl::base::V1_0::IBase::getDebugInfo_cb& callback) {
    callback(BnHwBase::makeStubDebugInfo(stub));
    return ::android::hardware::Void();
}

// A handler's UNEXPECTED_NULL becomes a reply carrying EX_NULL_POINTER; the
// write's status is then the transaction's. Without a reply parcel there is
// nothing to write into, and UNEXPECTED_NULL is the result.
inline ::android::status_t finishDispatch(::android::status_t err, ::android::hardware::Parcel* reply) {
    if (err != ::android::UNEXPECTED_NULL || reply == nullptr) return err;
    return ::android::hardware::writeToParcel(
        ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_NULL_POINTER), reply);
}

// What every handler needs before it reads anything, as the base stub
// demands it: the stub with its implementation, and the reply parcel; a
// handler whose reply goes out from inside the implementation's result
// callback needs the reply callback too. UNEXPECTED_NULL when one is missing.
inline ::android::status_t checkHandlerArgs(BnHwBase* stub, const ::android::hardware::Parcel* reply,
                                            const ::android::hardware::IBinder::TransactCallback* replyCb) {
    if (stub == nullptr || stub->getImpl() == nullptr || reply == nullptr) return ::android::UNEXPECTED_NULL;
    if (replyCb != nullptr && !*replyCb) return ::android::UNEXPECTED_NULL;
    return ::android::OK;
}

// Calls call(IType&) on the stub's implementation, holding a strong
// reference to it only for the duration of the call.
template <typename IType, typename Call>
auto callImpl(BnHwBase* stub, Call&& call) {
    const ::android::sp<::android::hidl::base::V1_0::IBase> impl = stub->getImpl();
    return call(*static_cast<IType*>(impl.get()));
}

// registerCallback, registerCallback2, onFeatureChanged: the reply is the
// status alone and the runtime sends it when the handler returns OK.
template <typename IType, typename Invoke>
::android::status_t serveNoResult(BnHwBase* stub, const char* label, ::android::hardware::Parcel* reply,
                                  Invoke&& invoke) {
    traceBegin(label);
    ::android::hardware::Return<void> ret = callImpl<IType>(stub, std::forward<Invoke>(invoke));
    traceEnd();
    // OK, or the implementation's failure (see the top of this file). The
    // status write's own result is not tested: a reply without a readable
    // status fails on the client's side.
    (void)::android::hardware::writeToParcel(ret.status(), reply);
    return ::android::OK;
}

// irisConfigureSet: status and one int32_t, handed back through replyCb.
template <typename IType, typename Invoke>
::android::status_t serveOneResult(BnHwBase* stub, const char* label, ::android::hardware::Parcel* reply,
                                   ::android::hardware::IBinder::TransactCallback replyCb, Invoke&& invoke) {
    traceBegin(label);
    ::android::hardware::Return<int32_t> ret = callImpl<IType>(stub, std::forward<Invoke>(invoke));
    ::android::status_t err;
    if (ret.isOk()) {
        (void)::android::hardware::writeToParcel(::android::hardware::Status::ok(), reply);
        err = reply->writeInt32(ret.valueUnchecked());
    } else {
        err = ::android::hardware::writeToParcel(ret.status(), reply);
    }
    traceEnd();
    if (err != ::android::OK) return err;
    // Without a reply callback the runtime sends *reply when this returns
    // OK: the reply holds no buffer of the implementation's.
    if (replyCb) replyCb(*reply);
    return ::android::OK;
}

// A two-result method's name in its fatal messages and its server label.
struct TwoResultMethod {
    const char* label;
    const char* notCalled;
    const char* calledTwice;
};

// The state a two-result handler's _hidl_cb works on. It lives in the
// handler's frame and _hidl_cb captures only its address, so the callback
// fits std::function's inline storage and a call allocates nothing for it.
struct TwoResultState {
    ::android::hardware::Parcel* reply;
    ::android::hardware::IBinder::TransactCallback replyCb;
    const TwoResultMethod* method;
    // Set by the first invocation of _hidl_cb; atomic, so that of two
    // threads invoking it at once exactly one writes the reply and the other
    // ends the process.
    std::atomic<bool> called;
    ::android::status_t status;
};

// _hidl_cb's body: status, result, the second result's record and its data;
// the section closes after the writes, and the reply goes out only when they
// all succeeded.
template <typename Record>
void deliverTwoResults(TwoResultState* state, int32_t result, const Record& second) {
    if (state->called.exchange(true)) __android_log_assert(nullptr, kLogTag, "%s", state->method->calledTwice);
    (void)::android::hardware::writeToParcel(::android::hardware::Status::ok(), state->reply);
    state->status = state->reply->writeInt32(result);
    if (state->status == ::android::OK) state->status = writeRecord(*state->reply, second);
    traceEnd();
    if (state->status == ::android::OK) state->replyCb(*state->reply);
}

// irisConfigureGet, panelReadWrite, irisConfigureBatch. invoke(impl, cb)
// calls the implementation with cb as its _hidl_cb.
template <typename IType, typename Record, typename Invoke>
::android::status_t serveTwoResults(BnHwBase* stub, const TwoResultMethod& method,
                                    ::android::hardware::Parcel* reply,
                                    ::android::hardware::IBinder::TransactCallback replyCb, Invoke&& invoke) {
    TwoResultState state{reply, replyCb, &method, false, ::android::OK};
    traceBegin(method.label);
    ::android::hardware::Return<void> ret = callImpl<IType>(stub, [&](IType& impl) {
        return invoke(impl, [s = &state](int32_t result, const Record& second) {
            deliverTwoResults(s, result, second);
        });
    });
    if (!state.called) {
        // A failure instead of results: the client gets the failure.
        if (!ret.isOk()) {
            const ::android::status_t err = ::android::hardware::writeToParcel(ret.status(), reply);
            traceEnd();
            if (err != ::android::OK) return err;
            replyCb(*reply);
            return ::android::OK;
        }
        __android_log_assert(nullptr, kLogTag, "%s", method.notCalled);
    }
    // The reply already went out; a failure reported after the results has
    // nowhere to go and is dropped.
    (void)ret.isOk();
    return state.status;
}

}  // namespace internal
}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
