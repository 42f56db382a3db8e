// A remote object of another process, named in a received frame: to be
// resolved at that process before the frame is handed up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

struct ThirdPartyRef {
    size_t slot;
    pid_t pid;
    std::string name;
    uint64_t node;
    uint64_t key;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
