// The process's descriptor limit, and how many connections from other
// processes it may hold within it.
#pragma once

#include <cstddef>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// Descriptors one accepted connection may hold: its socket, and with the
// shared-memory channel its doorbell and the peer's.
constexpr size_t kDescriptorsPerConnection = 3;

// Raises the soft RLIMIT_NOFILE to the hard one (a service unit starts
// with 1024 as soft limit, whatever its hard one); the soft limit in force
// afterwards.
size_t raiseDescriptorLimit();

// The connections from other processes a process whose descriptor limit
// is limit accepts in all: what the limit leaves after a reserve for the
// process's own use (its files, its connections to others, descriptors
// that travel in calls), at kDescriptorsPerConnection each. At least 1.
size_t connectionCapacity(size_t limit);

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
