// What the generic proxy, stub and passthrough code asks of an interface
// beyond its method table: its package and name (given to every proxy and
// wrapper's instrumentation base), the tag of its stubs' fatal messages, the
// passthrough labels of its root operations and its own digest (entry 0 of
// its hash chain). One specialisation per interface; a package whose
// interfaces extend these specialises it for its own.
#pragma once

#include <cstdint>

#include "Contract.h"
#include "Tracing.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

struct IIris;
struct IIrisCallback;

namespace internal {

template <typename I>
struct InterfaceTraits;

template <>
struct InterfaceTraits<IIris> {
    static constexpr const char* package = kPackageName;
    static constexpr const char* name = kIrisName;
    static constexpr const char* logTag = kLogTag;
    static constexpr const RootPassthroughLabels* rootLabels = &kIrisRootLabels;
    static constexpr const uint8_t* ownHash = kIrisHash;
};

template <>
struct InterfaceTraits<IIrisCallback> {
    static constexpr const char* package = kPackageName;
    static constexpr const char* name = kIrisCallbackName;
    static constexpr const char* logTag = kLogTag;
    static constexpr const RootPassthroughLabels* rootLabels = &kIrisCallbackRootLabels;
    static constexpr const uint8_t* ownHash = kIrisCallbackHash;
};

// The passthrough labels of I's root operations.
template <typename I>
constexpr const RootPassthroughLabels& rootPassthroughLabels() {
    return *InterfaceTraits<I>::rootLabels;
}

}  // namespace internal
}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
