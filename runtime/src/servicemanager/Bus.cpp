// The bus a process is on and the checks of its socket folders.
#include "Bus.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace details {

namespace {

constexpr const char* kDaemonSocketName = "servicemanager";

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

Bus currentBus() {
    const char* setting = std::getenv("HWRT_BUS");
    const std::string value = setting != nullptr ? setting : "";
    if (value == "system") return Bus::kSystem;
    if (!value.empty() && value != "user") {
        logWarning("hwrt", "HWRT_BUS=" + value + " is not one of user, system; using the user bus");
    }
    return Bus::kUser;
}

std::string socketDirSetting() {
    const char* setting = std::getenv("HWRT_SOCKET_DIR");
    if (setting == nullptr || *setting == '\0') return "";
    if (setting[0] == '/') return setting;
    static std::mutex mutex;  // guards made
    static auto* made = new std::map<std::string, std::string>;  // relative value -> absolute folder
    std::lock_guard<std::mutex> lock(mutex);
    auto it = made->find(setting);
    if (it != made->end()) return it->second;
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(setting, ec).lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    if (ec || absolute.empty() || absolute[0] != '/') {
        logWarning("hwrt", std::string("HWRT_SOCKET_DIR=") + setting +
                               " is a relative path and the working directory is unknown; set an absolute folder");
        return setting;
    }
    logWarning("hwrt", std::string("HWRT_SOCKET_DIR=") + setting + " is a relative path: using " + absolute +
                           " (other processes must name the same folder: set an absolute one)");
    return made->emplace(setting, absolute).first->second;
}

std::string systemSocketDir() {
    const std::string dir = socketDirSetting();
    return !dir.empty() ? dir : std::string(kSystemSocketDir);
}

std::string systemPeersDir() { return systemSocketDir() + "/" + kSystemPeersFolder; }

std::string systemDaemonSocketPath() { return systemSocketDir() + "/" + kDaemonSocketName; }

status_t checkSystemSocketDir(const std::string& dir, std::string* why) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        const int e = errno;
        *why = "the system bus folder " + dir + " cannot be used: " + std::strerror(e) +
               " (qbd-servicemanager --system makes it)";
        return e == ENOENT ? NAME_NOT_FOUND : PERMISSION_DENIED;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "the system bus folder " + dir + " is not a directory";
        return PERMISSION_DENIED;
    }
    // Its owner may unlink anything in it, sticky or not.
    if (!trustsDaemon(st.st_uid)) {
        *why = "the system bus folder " + dir + " belongs to uid " + std::to_string(st.st_uid) +
               ", neither root nor the daemon's user (qbd-servicemanager --system makes it)";
        return PERMISSION_DENIED;
    }
    // Anyone else who may write there must be kept by the sticky bit from
    // others' sockets.
    if ((st.st_mode & S_ISVTX) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "the system bus folder " + dir + " is writable by others but not sticky: chmod 1777 " + dir;
        return PERMISSION_DENIED;
    }
    return OK;
}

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
    if (err == OK && ::fstatat(dirFd, kDaemonSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && untrusted(st))
        err = removeUntrusted(dirFd, dir, kDaemonSocketName, st, why);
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

mode_t socketFileMode() { return currentBus() == Bus::kSystem ? 0666 : 0600; }

bool trustsDaemon(uid_t uid) {
    if (uid == 0) return true;
    if (currentBus() == Bus::kUser) return uid == ::geteuid();
    struct stat st;
    const std::string dir = systemSocketDir();
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
