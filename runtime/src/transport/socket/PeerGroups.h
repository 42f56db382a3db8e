// The group ids of the process at the other end of a Unix socket, as the
// kernel had them when the connection was made: what IPCThreadState's
// getCallingGid and getCallingGroups give a service.
#pragma once

#include <sys/types.h>

#include <vector>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

struct PeerGroups {
    gid_t gid = 0;               // SO_PEERCRED's
    std::vector<gid_t> groups;   // supplementary groups
};

// The peer of connected socket fd, whose SO_PEERCRED gave uid and gid. The
// groups come from SO_PEERGROUPS (Linux 4.13 and later); where the kernel
// does not give them, from the user database: uid's groups (getgrouplist),
// which may differ from the peer's own when they changed since its login.
PeerGroups peerGroupsOf(int fd, uid_t uid, gid_t gid);

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
