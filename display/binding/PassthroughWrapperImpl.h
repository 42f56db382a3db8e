// Bodies of PassthroughWrapper and the helpers every wrapper uses. Included
// only by the generated interface sources, which instantiate the template for
// their interface.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/1.0/PassthroughWrapper.h>

#include <tuple>
#include <utility>

#include "Conversion.h"
#include "InterfaceTraits.h"
#include "RuntimeBinding.h"
#include "Tracing.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {
namespace details {

inline constexpr int32_t kPassthroughFailure = ::android::hardware::Status::EX_TRANSACTION_FAILED;

// The result callback handed to the implementation in place of the caller's:
// closes the call's section, then passes the results on as the very
// references the implementation gave. It refers to the caller's callback and
// owns nothing, so it is valid only while the implementation's call runs
// (which is when the implementation must deliver its results anyway).
template <typename Callback>
auto forwardingCallback(const Callback& callerCallback) {
    return [&callerCallback](auto&&... results) {
        internal::traceEnd();
        callerCallback(std::forward<decltype(results)>(results)...);
    };
}

// A call whose outcome is its Return: traced around the implementation's call.
//
// The implementation's Return, failed or not, goes back to the caller as it
// is, still unchecked. Taking the value of a failed Return ends the process in
// this runtime, so the wrapper must not examine a value itself: that would let
// a failing implementation crash its caller. The caller's own examination of
// the Return applies, exactly as for a call through a proxy.
template <typename Call>
auto tracedDirectCall(const char* label, Call&& call) {
    internal::traceBegin(label);
    auto result = std::forward<Call>(call)();
    internal::traceEnd();
    return result;
}

// A call that delivers results through a callback: the section is closed by
// the forwarding callback, never here. An empty callback is refused with
// BAD_VALUE before anything is traced or called, as the proxy refuses it: the
// results would have nowhere to go, and client code behaves alike wherever
// the service runs.
template <typename Callback, typename Call>
::android::hardware::Return<void> tracedForwardedCall(const char* label, const Callback& callerCallback, Call&& call) {
    if (!callerCallback) return ::android::hardware::Status::fromStatusT(::android::BAD_VALUE);
    internal::traceBegin(label);
    return std::forward<Call>(call)(forwardingCallback(callerCallback));
}

// An argument as the implementation gets it: an in-process interface
// object inside the passthrough wrapper of its most derived interface
// (wrapInProcess), so that the implementation's calls on it are traced as
// passthrough calls and it can be cast down to what it is; null, a proxy and
// every other kind as they are. wrapped() is false for an object that cannot
// be wrapped: the call is then refused (cannotWrap) and the implementation
// is not called.
template <typename T>
struct PassthroughArg {
    explicit PassthroughArg(const T& arg) : value(arg) {}
    bool wrapped() const { return true; }
    const T& value;
};
template <typename T>
struct PassthroughArg<::android::sp<T>> {
    explicit PassthroughArg(const ::android::sp<T>& object)
        : value(object == nullptr || object->isRemote() ? object : wrapInProcess(object)),
          isWrapped(object == nullptr || value != nullptr) {}
    bool wrapped() const { return isWrapped; }
    const ::android::sp<T> value;
    const bool isWrapped;
};

inline ::android::hardware::Status cannotWrap() {
    return ::android::hardware::Status::fromExceptionCode(kPassthroughFailure, "Cannot wrap passthrough interface.");
}

// The passthrough side of every method, driven by its method table row
// (MethodTable.h): the traced call on the implementation, with the same
// arguments, and the implementation's Return handed back.
template <typename M, typename Args = typename M::Args>
struct Passthrough;

template <typename M, typename... A>
struct Passthrough<M, internal::Kinds<A...>> {
    using IType = typename M::Interface;

    static ::android::hardware::Return<typename M::Returned> call(IType& impl, const A&... args) {
        static_assert(M::delivery != internal::Delivery::kCallback, "results through a callback: use callWithResults");
        return tracedDirectCall(M::info.labels.passthrough, [&]() -> ::android::hardware::Return<typename M::Returned> {
            const std::tuple<PassthroughArg<A>...> passed{PassthroughArg<A>(args)...};
            if (!allWrapped(passed)) return cannotWrap();
            return std::apply([&](const auto&... p) { return (impl.*M::member)(p.value...); }, passed);
        });
    }

    static ::android::hardware::Return<void> callWithResults(IType& impl, const typename M::Callback& callback,
                                                             const A&... args) {
        static_assert(M::delivery == internal::Delivery::kCallback, "no result callback: use call");
        return tracedForwardedCall(M::info.labels.passthrough, callback,
                                   [&](auto&& forward) -> ::android::hardware::Return<void> {
                                       const std::tuple<PassthroughArg<A>...> passed{PassthroughArg<A>(args)...};
                                       if (!allWrapped(passed)) {
                                           internal::traceEnd();
                                           return cannotWrap();
                                       }
                                       return std::apply(
                                           [&](const auto&... p) { return (impl.*M::member)(p.value..., forward); },
                                           passed);
                                   });
    }

private:
    static bool allWrapped(const std::tuple<PassthroughArg<A>...>& passed) {
        return std::apply([](const auto&... p) { return (p.wrapped() && ...); }, passed);
    }
};

template <typename IType>
PassthroughWrapper<IType>::PassthroughWrapper(::android::sp<IType> implementation)
    : HidlInstrumentor(internal::InterfaceTraits<IType>::package, internal::InterfaceTraits<IType>::name),
      impl(std::move(implementation)) {
    onewayQueue.start(3000);
}

// Members go in reverse order (the queue, then impl), then the bases (the
// instrumentation base).
template <typename IType>
PassthroughWrapper<IType>::~PassthroughWrapper() = default;

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::interfaceChain(
    typename IType::interfaceChain_cb _hidl_cb) {
    return tracedForwardedCall(internal::rootPassthroughLabels<IType>().interfaceChain, _hidl_cb,
                               [&](auto&& forward) { return impl->interfaceChain(forward); });
}

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::debug(
    const ::android::hardware::hidl_handle& fd,
    const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) {
    return tracedDirectCall(internal::rootPassthroughLabels<IType>().debug, [&] { return impl->debug(fd, options); });
}

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::interfaceDescriptor(
    typename IType::interfaceDescriptor_cb _hidl_cb) {
    return tracedForwardedCall(internal::rootPassthroughLabels<IType>().interfaceDescriptor, _hidl_cb,
                               [&](auto&& forward) { return impl->interfaceDescriptor(forward); });
}

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::getHashChain(typename IType::getHashChain_cb _hidl_cb) {
    return tracedForwardedCall(internal::rootPassthroughLabels<IType>().getHashChain, _hidl_cb,
                               [&](auto&& forward) { return impl->getHashChain(forward); });
}

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::setHALInstrumentation() {
    configureInstrumentation(true);
    return ::android::hardware::Void();
}

template <typename IType>
::android::hardware::Return<bool> PassthroughWrapper<IType>::linkToDeath(
    const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) {
    return tracedDirectCall(internal::rootPassthroughLabels<IType>().linkToDeath,
                            [&] { return impl->linkToDeath(recipient, cookie); });
}

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::ping() {
    return tracedDirectCall(internal::rootPassthroughLabels<IType>().ping, [&] { return impl->ping(); });
}

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::getDebugInfo(typename IType::getDebugInfo_cb _hidl_cb) {
    return tracedForwardedCall(internal::rootPassthroughLabels<IType>().getDebugInfo, _hidl_cb,
                               [&](auto&& forward) { return impl->getDebugInfo(forward); });
}

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::notifySyspropsChanged() {
    // The section opens and closes inside the task, on the worker thread: a
    // section belongs to one thread, and a refused task records nothing.
    // The task keeps the implementation alive on its own: the wrapper may be
    // gone by the time the task runs.
    ::android::sp<IType> target = impl;
    return addOnewayTask([target] {
        internal::traceBegin(internal::rootPassthroughLabels<IType>().notifySyspropsChanged);
        target->notifySyspropsChanged();
        internal::traceEnd();
    });
}

template <typename IType>
::android::hardware::Return<bool> PassthroughWrapper<IType>::unlinkToDeath(
    const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {
    return tracedDirectCall(internal::rootPassthroughLabels<IType>().unlinkToDeath,
                            [&] { return impl->unlinkToDeath(recipient); });
}

template <typename IType>
::android::hardware::Return<void> PassthroughWrapper<IType>::addOnewayTask(OnewayTask task) {
    if (!onewayQueue.push(task)) {
        // The queue refuses a task when it is full, or when it never got its
        // worker thread (the thread could not be created at construction).
        return ::android::hardware::Status::fromExceptionCode(
            kPassthroughFailure, onewayQueue.started() ? "Passthrough oneway function queue exceeds maximum size."
                                                       : "Passthrough oneway function queue has no worker thread.");
    }
    return ::android::hardware::Void();
}

}  // namespace details
}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
