// The daemon's side of the system bus: taking its folder for the daemon's
// user before it serves (the folders' rules: transport/socket/SocketFolders.h).
#include "Bus.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "../transport/socket/SocketFolders.h"
#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace details {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* kindOf(mode_t mode) {
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISREG(mode)) return "a file";
    return "a special file";
}

// Removes name, which uid st.st_uid left in the daemon's folder dirFd (dir)
// while others could write there. A folder with that user's files in it is
// moved aside under a hidden name: walking into a tree its owner may still
// change, to empty it, is what an attacker would wish.
status_t removeUntrusted(int dirFd, const std::string& dir, const char* name, const struct stat& st,
                         std::string* why) {
    const std::string what =
        std::string(kindOf(st.st_mode)) + " of uid " + std::to_string(st.st_uid) + " at " + dir + "/" + name;
    if (::unlinkat(dirFd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
        logWarning("hwrt", what + " is removed: that place is the daemon's");
        return OK;
    }
    uint32_t nonce = 0;
    if (getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce))) nonce = 0;
    char aside[64];
    std::snprintf(aside, sizeof(aside), ".untrusted-%s-%08" PRIx32, name, nonce);
    if (::renameat(dirFd, name, dirFd, aside) == 0) {
        logWarning("hwrt", what + " is not empty: moved aside to " + dir + "/" + aside + " (remove it as root)");
        return OK;
    }
    *why = "cannot remove " + what + ": " + std::strerror(errno);
    return PERMISSION_DENIED;
}

// The daemon's folder, open: its own, and written by nobody else from here on.
status_t takeFolder(const std::string& dir, int dirFd, std::string* why) {
    struct stat st;
    if (::fstat(dirFd, &st) != 0) {
        *why = "the system bus folder " + dir + " cannot be used: " + std::strerror(errno);
        return PERMISSION_DENIED;
    }
    const uid_t self = ::geteuid();
    if (st.st_uid != self) {
        // Its owner could replace the daemon's socket; and only the daemon
        // may make the folder of the processes' sockets in it.
        *why = "the system bus folder " + dir + " belongs to uid " + std::to_string(st.st_uid) +
               ", not to the daemon's user (uid " + std::to_string(self) + "): chown " + std::to_string(self) + " " +
               dir + " (a systemd unit: User= with RuntimeDirectory=)";
        return PERMISSION_DENIED;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const mode_t mode = st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH | S_ISVTX);
        if (::fchmod(dirFd, mode) != 0) {
            *why = "cannot close the system bus folder " + dir + " to other users: " + std::strerror(errno);
            return PERMISSION_DENIED;
        }
        logWarning("hwrt", "the system bus folder " + dir + " was open to other users (mode " + octal(st.st_mode) +
                               "): now " + octal(mode) + ", only the daemon's user writes there");
    }
    return OK;
}

}  // namespace

status_t prepareSystemSocketDir(const std::string& dir, std::string* why) {
    if (::mkdir(dir.c_str(), 0755) == 0) {
        ::chmod(dir.c_str(), 0755);  // mkdir applies the umask
    } else if (errno != EEXIST) {
        *why = "cannot make the system bus folder " + dir + ": " + std::strerror(errno);
        return PERMISSION_DENIED;
    }
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        *why = "the system bus folder " + dir + " cannot be used: " +
               (errno == ENOTDIR || errno == ELOOP ? std::string("it is not a directory") : std::strerror(errno));
        return PERMISSION_DENIED;
    }
    status_t err = takeFolder(dir, dirFd, why);
    // Whatever root or this user left is theirs to leave: a socket of an
    // earlier run is replaced when stale, and refused when one serves.
    const auto untrusted = [](const struct stat& st) { return st.st_uid != 0 && st.st_uid != ::geteuid(); };
    struct stat st;
    if (err == OK && ::fstatat(dirFd, kSystemDaemonSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && untrusted(st))
        err = removeUntrusted(dirFd, dir, kSystemDaemonSocketName, st, why);
    if (err == OK && ::fstatat(dirFd, kSystemPeersFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (untrusted(st) || !S_ISDIR(st.st_mode))) {
        err = removeUntrusted(dirFd, dir, kSystemPeersFolder, st, why);
    }
    if (err == OK) {
        const bool made = ::mkdirat(dirFd, kSystemPeersFolder, 01777) == 0;
        if (!made && errno != EEXIST) {
            *why = "cannot make the folder " + dir + "/" + kSystemPeersFolder + ": " + std::strerror(errno);
            err = PERMISSION_DENIED;
        } else if (::fstatat(dirFd, kSystemPeersFolder, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == ::geteuid() &&
                   (st.st_mode & 07777) != 01777) {
            // Sticky and open to all, whatever the umask or an earlier run left.
            ::fchmodat(dirFd, kSystemPeersFolder, 01777, 0);
        }
    }
    ::close(dirFd);
    return err == OK ? checkSystemSocketDir(dir + "/" + kSystemPeersFolder, why) : err;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
