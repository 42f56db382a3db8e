// What the stubs share, a package's generated ones and the runtime's own:
// dispatch by code with its UNEXPECTED_NULL rewrite, and the server side of
// every method, driven by its method table row
// (MethodTable.h): check the token, read the arguments in order, open the
// server trace section (when the row has a label), call the implementation,
// write the reply. A package stub calls its implementation (getImpl()); a
// runtime interface's wire class (qbd-gen --wire) is served on the object
// that implements it, the runtime's stub itself. The
// result's delivery decides the shape: no result (the runtime sends the
// status), a returned result (written and handed back once the call
// returns), or results through a result callback (written and handed back
// from inside it, while what the implementation passed is still alive).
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
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "hwrt/BaseBinder.h"
#include "hwrt/Binder.h"
#include "hwrt/Errors.h"
#include "hwrt/Log.h"
#include "hwrt/Parcel.h"
#include "hwrt/ParcelItems.h"
#include "hwrt/Status.h"
#include "hwrt/Support.h"

#include "hwrt/binding/MethodTable.h"
#include "hwrt/binding/Received.h"
#include "hwrt/binding/Tracing.h"

namespace android {
namespace hardware {
namespace binding {

using ::android::hidl::base::V1_0::BnHwBase;

// A handler's UNEXPECTED_NULL becomes a reply carrying EX_NULL_POINTER; the
// write's status is then the transaction's. Without a reply parcel there is
// nothing to write into, and UNEXPECTED_NULL is the result.
inline ::android::status_t finishDispatch(::android::status_t err, ::android::hardware::Parcel* reply) {
    if (err != ::android::UNEXPECTED_NULL || reply == nullptr) return err;
    return ::android::hardware::writeToParcel(
        ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_NULL_POINTER), reply);
}

// A handler as the stubs' public static operations have it: a package
// stub's, which calls its implementation.
using Handler = ::android::status_t (*)(BnHwBase* stub, const ::android::hardware::Parcel& data,
                                        ::android::hardware::Parcel* reply,
                                        ::android::hardware::IBinder::TransactCallback replyCb);

// A handler of a runtime interface's wire class (qbd-gen --wire), which
// calls the object that implements it (the runtime's stub itself).
template <typename Wire>
using WireHandler = ::android::status_t (*)(Wire& target, const ::android::hardware::Parcel& data,
                                            ::android::hardware::Parcel* reply,
                                            ::android::hardware::IBinder::TransactCallback replyCb);

// Runs the handler for code from handlers (indexed by code - 1: codes are the
// methods' positions), with the UNEXPECTED_NULL rewrite; unknownCode for any
// other code.
template <size_t N, typename Unknown>
::android::status_t dispatch(const Handler (&handlers)[N], uint32_t code, BnHwBase* stub,
                             const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply,
                             ::android::hardware::IBinder::TransactCallback replyCb, Unknown&& unknownCode) {
    if (code == 0 || code > N) return unknownCode();
    return finishDispatch(handlers[code - 1](stub, data, reply, replyCb), reply);
}

// The same for a wire class's handlers, served on target.
template <typename Wire, size_t N, typename Unknown>
::android::status_t dispatch(const WireHandler<Wire> (&handlers)[N], uint32_t code, Wire& target,
                             const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply,
                             ::android::hardware::IBinder::TransactCallback replyCb, Unknown&& unknownCode) {
    if (code == 0 || code > N) return unknownCode();
    return finishDispatch(handlers[code - 1](target, data, reply, replyCb), reply);
}

template <typename M, typename Args = typename M::Args>
struct Server;

template <typename M, typename... A>
struct Server<M, Kinds<A...>> {
    using IType = typename M::Interface;

    // A package stub's request: its implementation is called.
    static ::android::status_t handle(BnHwBase* stub, const ::android::hardware::Parcel& data,
                                      ::android::hardware::Parcel* reply,
                                      ::android::hardware::IBinder::TransactCallback replyCb) {
        // What the handler uses, as the base stub demands it: the stub with
        // an implementation of this interface, the reply parcel, and the
        // reply callback where the reply goes out from inside the result
        // callback. UNEXPECTED_NULL when one is missing.
        if (stub == nullptr || reply == nullptr || dynamic_cast<IType*>(stub->getImpl().get()) == nullptr) {
            return ::android::UNEXPECTED_NULL;
        }
        return run(ImplTarget{stub}, data, reply, replyCb);
    }

    // A wire class's request, served by target.
    static ::android::status_t serve(IType& target, const ::android::hardware::Parcel& data,
                                     ::android::hardware::Parcel* reply,
                                     ::android::hardware::IBinder::TransactCallback replyCb) {
        if (reply == nullptr) return ::android::UNEXPECTED_NULL;
        return run(WireTarget{&target}, data, reply, replyCb);
    }

private:
    using ArgTuple = std::tuple<Received<A>...>;

    // The implementation of a package stub, held strongly only for the
    // duration of the call.
    struct ImplTarget {
        BnHwBase* stub;
        template <typename... X>
        auto call(X&&... x) const {
            const ::android::sp<::android::hidl::base::V1_0::IBase> impl = stub->getImpl();
            IType& target = *static_cast<IType*>(impl.get());
            return (target.*M::member)(std::forward<X>(x)...);
        }
    };
    // A wire class's implementation (held by the transport meanwhile).
    struct WireTarget {
        IType* target;
        template <typename... X>
        auto call(X&&... x) const {
            return (target->*M::member)(std::forward<X>(x)...);
        }
    };

    template <typename Target>
    static ::android::status_t run(const Target& target, const ::android::hardware::Parcel& data,
                                   ::android::hardware::Parcel* reply,
                                   ::android::hardware::IBinder::TransactCallback replyCb) {
        if (M::delivery == Delivery::kCallback && !replyCb) return ::android::UNEXPECTED_NULL;
        if (!data.enforceInterface(IType::descriptor)) return ::android::BAD_TYPE;
        // Everything is read before anything is called or written; a binder
        // is converted as it is read and its own reference dropped.
        ArgTuple args{};
        const ::android::status_t err =
            std::apply([&](auto&... a) { return ::android::hardware::readItems(data, &a...); }, args);
        if (err != ::android::OK) return err;
        if constexpr (M::delivery == Delivery::kNone) {
            return serveNoResult(target, reply, args);
        } else if constexpr (M::delivery == Delivery::kReturned) {
            return serveReturned(target, reply, replyCb, args);
        } else {
            return serveWithResults(target, reply, replyCb, args, static_cast<typename M::Results*>(nullptr));
        }
    }

    // Calls the target with the arguments read (and extra, the result
    // callback, when given).
    template <typename Target, typename... Extra>
    static auto invoke(const Target& target, const ArgTuple& args, Extra&&... extra) {
        return std::apply([&](const auto&... a) { return target.call(receivedValue(a)..., std::forward<Extra>(extra)...); },
                          args);
    }

    // The reply is the status alone and the runtime sends it when the
    // handler returns OK: success, or the implementation's failure (see the
    // top of this file). The status write's own result is not tested: a
    // reply without a readable status fails on the client's side.
    template <typename Target>
    static ::android::status_t serveNoResult(const Target& target, ::android::hardware::Parcel* reply,
                                             const ArgTuple& args) {
        traceBegin(M::info.labels.server);
        ::android::hardware::Return<void> ret = invoke(target, args);
        traceEnd(M::info.labels.server);
        (void)::android::hardware::writeToParcel(ret.status(), reply);
        return ::android::OK;
    }

    // The status and the returned result, handed back through replyCb. Its
    // reply holds no buffer of the implementation's, so without a reply
    // callback the runtime sends *reply when this returns OK.
    template <typename Target>
    static ::android::status_t serveReturned(const Target& target, ::android::hardware::Parcel* reply,
                                             ::android::hardware::IBinder::TransactCallback replyCb,
                                             const ArgTuple& args) {
        traceBegin(M::info.labels.server);
        ::android::hardware::Return<typename M::Returned> ret = invoke(target, args);
        ::android::status_t err;
        if (ret.isOk()) {
            (void)::android::hardware::writeToParcel(::android::hardware::Status::ok(), reply);
            err = ::android::hardware::writeItems(*reply, ret.valueUnchecked());
        } else {
            err = ::android::hardware::writeToParcel(ret.status(), reply);
        }
        traceEnd(M::info.labels.server);
        if (err != ::android::OK) return err;
        if (replyCb) replyCb(*reply);
        return ::android::OK;
    }

    // The state the result callback works on. It lives in the handler's
    // frame and the callback captures only its address, so the callback
    // fits std::function's inline storage and a call allocates nothing for
    // it.
    struct ResultState {
        ::android::hardware::Parcel* reply;
        ::android::hardware::IBinder::TransactCallback replyCb;
        // Set by the first invocation of the result callback; atomic, so
        // that of two threads invoking it at once exactly one writes the
        // reply and the other ends the process.
        std::atomic<bool> called;
        ::android::status_t status;
    };

    // The result callback's body: the status, then the results; the section
    // closes after the writes, and the reply goes out only when they all
    // succeeded.
    template <typename... R>
    static void deliver(ResultState* state, const R&... results) {
        if (state->called.exchange(true)) __android_log_assert(nullptr, StubLogTag<IType>::value, "%s", M::info.calledTwice);
        (void)::android::hardware::writeToParcel(::android::hardware::Status::ok(), state->reply);
        state->status = ::android::hardware::writeItems(*state->reply, results...);
        traceEnd(M::info.labels.server);
        if (state->status == ::android::OK) state->replyCb(*state->reply);
    }

    template <typename Target, typename... R>
    static ::android::status_t serveWithResults(const Target& target, ::android::hardware::Parcel* reply,
                                                ::android::hardware::IBinder::TransactCallback replyCb,
                                                const ArgTuple& args, Kinds<R...>*) {
        ResultState state{reply, replyCb, false, ::android::OK};
        traceBegin(M::info.labels.server);
        ::android::hardware::Return<void> ret =
            invoke(target, args, typename M::Callback([s = &state](const R&... results) { deliver(s, results...); }));
        if (!state.called) {
            // A failure instead of results: the client gets the failure.
            if (!ret.isOk()) {
                const ::android::status_t err = ::android::hardware::writeToParcel(ret.status(), reply);
                traceEnd(M::info.labels.server);
                if (err != ::android::OK) return err;
                replyCb(*reply);
                return ::android::OK;
            }
            __android_log_assert(nullptr, StubLogTag<IType>::value, "%s", M::info.notCalled);
        }
        // The reply already went out; a failure reported after the results
        // has nowhere to go and is dropped.
        (void)ret.isOk();
        return state.status;
    }
};

}  // namespace binding
}  // namespace hardware
}  // namespace android
