// The bus a process is on and the checks of its socket folder.
#include "Bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace details {

Bus currentBus() {
    const char* setting = std::getenv("HWRT_BUS");
    const std::string value = setting != nullptr ? setting : "";
    if (value == "system") return Bus::kSystem;
    if (!value.empty() && value != "user") {
        logWarning("hwrt", "HWRT_BUS=" + value + " is not one of user, system; using the user bus");
    }
    return Bus::kUser;
}

std::string systemSocketDir() {
    const char* dir = std::getenv("HWRT_SOCKET_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kSystemSocketDir);
}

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
    // Its owner is the daemon's user (trustsDaemon); anyone else who may
    // write there must be kept by the sticky bit from others' sockets.
    if ((st.st_mode & S_ISVTX) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "the system bus folder " + dir + " is writable by others but not sticky: chmod 1777 " + dir;
        return PERMISSION_DENIED;
    }
    return OK;
}

status_t prepareSystemSocketDir(const std::string& dir, std::string* why) {
    if (::mkdir(dir.c_str(), 01777) == 0) {
        // mkdir applies the umask: set the mode as meant.
        ::chmod(dir.c_str(), 01777);
    } else if (errno != EEXIST) {
        *why = "cannot make the system bus folder " + dir + ": " + std::strerror(errno);
        return PERMISSION_DENIED;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && st.st_uid != 0 && st.st_uid != ::geteuid()) {
        // Whoever owns it could replace the daemon's socket.
        *why = "the system bus folder " + dir + " belongs to uid " + std::to_string(st.st_uid) +
               ", not to root or the daemon's user: chown it to the daemon's user";
        return PERMISSION_DENIED;
    }
    return checkSystemSocketDir(dir, why);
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
