// A non-owning reference to a callable, for callbacks that run only while the
// call that received them is on the stack (reply readers and reply
// callbacks). Costs two pointers and never allocates.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace android {
namespace hardware {

template <typename Sig>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    FunctionRef() noexcept = default;
    FunctionRef(std::nullptr_t) noexcept {}  // NOLINT
    template <typename F, typename = std::enable_if_t<!std::is_same<std::decay_t<F>, FunctionRef>::value &&
                                                      std::is_invocable_r<R, F&, Args...>::value>>
    FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
        : mObj(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          mCall([](void* obj, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return mCall(mObj, std::forward<Args>(args)...); }
    explicit operator bool() const { return mCall != nullptr; }

private:
    void* mObj = nullptr;
    R (*mCall)(void*, Args...) = nullptr;
};

}  // namespace hardware
}  // namespace android
