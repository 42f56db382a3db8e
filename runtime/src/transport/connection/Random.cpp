// Random 64-bit values (see Random.h).
#include "Random.h"

#include <sys/random.h>
#include <sys/types.h>

#include <random>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

uint64_t randomU64() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof(v), 0) == static_cast<ssize_t>(sizeof(v))) return v;
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    return fallback();
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
