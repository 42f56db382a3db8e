// The descriptor limit at the transport's start, and the connections it
// leaves room for.
#include "DescriptorLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// Kept for the process itself: an eighth of the limit, at least this many.
constexpr size_t kLeastReserve = 64;

}  // namespace

size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited hard limit is still bounded by the kernel's nr_open; a
    // soft limit too large for size_t cannot be.
    return limit.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(limit.rlim_cur);
}

size_t connectionCapacity(size_t limit) {
    const size_t reserve = std::max(kLeastReserve, limit / 8);
    if (limit <= reserve + kDescriptorsPerConnection) return 1;
    return (limit - reserve) / kDescriptorsPerConnection;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
