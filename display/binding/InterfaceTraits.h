// What the generic proxy, stub and passthrough code asks of an interface
// beyond its method table: its package and name (given to every proxy and
// wrapper's instrumentation base), the tag of its stubs' fatal messages, the
// passthrough labels of its root operations and its own digest (entry 0 of
// its hash chain). One specialisation per interface, generated with its
// method table (<Stem>Methods.h).
#pragma once

#include <cstdint>

#include "Tracing.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

template <typename I>
struct InterfaceTraits;

// The passthrough labels of I's root operations.
template <typename I>
constexpr const RootPassthroughLabels& rootPassthroughLabels() {
    return *InterfaceTraits<I>::rootLabels;
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
