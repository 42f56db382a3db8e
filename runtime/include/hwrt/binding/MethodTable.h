// A method of an interface as the generic client, server and passthrough code
// sees it: one row of its interface's method table. A row names the member
// function of the interface and its fixed facts (code, name, trace labels,
// fatal messages, oneway or not); the argument and result kinds come from the
// member's own declaration, so the interface header stays the one place that
// spells a signature:
//
//   Return<R> (I::*)(A..., std::function<void(Q...)>)  results Q..., through
//                                                      the result callback
//   Return<R> (I::*)(A...), R not void                 result R, returned
//   Return<void> (I::*)(A...)                          no result
//
// Argument kinds are the parameters' types without const and reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "hwrt/Binder.h"
#include "hwrt/RefBase.h"
#include "hwrt/Status.h"
#include "hwrt/binding/Tracing.h"

namespace android {
namespace hardware {
namespace binding {

// A list of item kinds.
template <typename... T>
struct Kinds {};

// The fixed facts of one method.
struct MethodInfo {
    uint32_t code;  // its position in the interface, from 1
    const char* name;
    MethodLabels labels;
    // The stub's fatal messages when the implementation breaks the
    // result-callback contract; null for a method without a result callback.
    const char* notCalled;
    const char* calledTwice;
    bool oneway;  // sent with the oneway flag, no reply
};

// The tag of the fatal messages of I's stubs (value, a constant string):
// specialised for each interface with its method table.
template <typename I>
struct StubLogTag;

// The result callback type of a method that has none.
struct NoCallback {};

// How a method's results reach its caller.
enum class Delivery { kNone, kReturned, kCallback };

namespace signature {

template <typename MemberType>
struct Of;
template <typename R, typename I, typename... P>
struct Of<::android::hardware::Return<R> (I::*)(P...)> {
    using Interface = I;
    using Returned = R;
    using Params = std::tuple<P...>;
    static constexpr size_t kParams = sizeof...(P);
};

template <typename T>
struct ResultCallback : std::false_type {};
template <typename... Q>
struct ResultCallback<std::function<void(Q...)>> : std::true_type {
    using Results = Kinds<std::remove_cv_t<std::remove_reference_t<Q>>...>;
};

template <typename Last, typename Returned, bool = ResultCallback<Last>::value>
struct ResultsOf {
    using type = typename ResultCallback<Last>::Results;
};
template <typename Last, typename Returned>
struct ResultsOf<Last, Returned, false> {
    using type = std::conditional_t<std::is_void<Returned>::value, Kinds<>, Kinds<Returned>>;
};

template <typename Sig, bool = (Sig::kParams > 0)>
struct Last {
    using type = void;
};
template <typename Sig>
struct Last<Sig, true> {
    using type = std::tuple_element_t<Sig::kParams - 1, typename Sig::Params>;
};

template <typename Tuple, typename Indices>
struct Leading;
template <typename Tuple, size_t... I>
struct Leading<Tuple, std::index_sequence<I...>> {
    using type = Kinds<std::remove_cv_t<std::remove_reference_t<std::tuple_element_t<I, Tuple>>>...>;
};

template <typename T>
struct IsInterface : std::false_type {};
template <typename T>
struct IsInterface<::android::sp<T>> : std::true_type {};
// A binder as such is handed by the runtime's own code, which starts the
// pool itself where it hands out one of this process's objects.
template <>
struct IsInterface<::android::sp<::android::hardware::IBinder>> : std::false_type {};

template <typename K>
struct AnyInterface;
template <typename... T>
struct AnyInterface<Kinds<T...>> : std::bool_constant<(IsInterface<T>::value || ...)> {};

}  // namespace signature

template <auto Member, const MethodInfo& Info>
struct Method {
private:
    using Sig = signature::Of<decltype(Member)>;
    using Last = typename signature::Last<Sig>::type;
    static constexpr bool kHasCallback = signature::ResultCallback<Last>::value;

public:
    static constexpr const MethodInfo& info = Info;
    static constexpr auto member = Member;
    using Interface = typename Sig::Interface;
    using Args = typename signature::Leading<typename Sig::Params,
                                             std::make_index_sequence<Sig::kParams - (kHasCallback ? 1 : 0)>>::type;
    static constexpr Delivery delivery = kHasCallback                                ? Delivery::kCallback
                                         : std::is_void<typename Sig::Returned>::value ? Delivery::kNone
                                                                                       : Delivery::kReturned;
    // The result callback's type (NoCallback without one).
    using Callback = std::conditional_t<kHasCallback, Last, NoCallback>;
    // The returned result's type (void for none, and with a result callback).
    using Returned = typename Sig::Returned;
    // What the result callback receives, or the returned result.
    using Results = typename signature::ResultsOf<Last, Returned>::type;
    // A method passing an interface starts the binder thread pool: the far
    // side may call the object back as soon as it has it.
    static constexpr bool passesInterface = signature::AnyInterface<Args>::value;

    static_assert(delivery != Delivery::kCallback || (Info.notCalled != nullptr && Info.calledTwice != nullptr),
                  "a method with a result callback has both fatal messages");
    static_assert(!Info.oneway || delivery == Delivery::kNone, "a oneway method has no results");
};

}  // namespace binding
}  // namespace hardware
}  // namespace android
