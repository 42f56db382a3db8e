// Reads a socket peer's groups from the kernel, or from the user database
// where the kernel has no SO_PEERGROUPS.
#include "PeerGroups.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// The kernel's limit on supplementary groups (NGROUPS_MAX).
constexpr size_t kMostGroups = 65536;

bool groupsFromKernel(int fd, std::vector<gid_t>* groups) {
#ifdef SO_PEERGROUPS
    groups->resize(64);
    for (;;) {
        socklen_t len = static_cast<socklen_t>(groups->size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups->data(), &len) == 0) {
            groups->resize(len / sizeof(gid_t));
            return true;
        }
        // ERANGE: len is the size needed.
        const size_t needed = len / sizeof(gid_t);
        if (errno != ERANGE || needed <= groups->size() || needed > kMostGroups) break;
        groups->resize(needed);
    }
#endif
    groups->clear();
    return false;
}

bool groupsFromUserDatabase(uid_t uid, gid_t gid, std::vector<gid_t>* groups) {
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    int count = 64;
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups->resize(static_cast<size_t>(count));
        const int had = count;
        if (getgrouplist(found->pw_name, gid, groups->data(), &count) >= 0) {
            groups->resize(static_cast<size_t>(count));
            return true;
        }
        // count is the number needed now.
        if (count <= had || static_cast<size_t>(count) > kMostGroups) break;
    }
    groups->clear();
    return false;
}

}  // namespace

PeerGroups peerGroupsOf(int fd, uid_t uid, gid_t gid) {
    PeerGroups peer;
    peer.gid = gid;
    if (!groupsFromKernel(fd, &peer.groups)) groupsFromUserDatabase(uid, gid, &peer.groups);
    return peer;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
