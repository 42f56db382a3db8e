// Random 64-bit values for node keys and call chains: from the kernel, or
// a per-thread generator when that fails.
#pragma once

#include <cstdint>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

uint64_t randomU64();

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
