// The daemon's side of the system bus. Its folder's rules (who owns it,
// who may write where, the sockets' modes) are the transport's:
// transport/socket/SocketFolders.h.
#pragma once

#include <string>

#include "hwrt/Errors.h"

namespace android {
namespace hardware {
namespace details {

// The daemon's side, before it serves: makes dir, the system bus's folder,
// when it is missing (0755), checks that it is this user's, and takes it
// back for this user alone: write access of others is removed, and whatever
// another user (neither root nor this one) left at servicemanager or peers
// while they could write there is removed, or moved aside when it cannot
// be (a warning says each). Then makes peers/ (01777). OK, or
// PERMISSION_DENIED with *why naming the folder and the fix.
status_t prepareSystemSocketDir(const std::string& dir, std::string* why);

}  // namespace details
}  // namespace hardware
}  // namespace android
