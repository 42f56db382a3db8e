// The bus a process is on, where its sockets go, and the checks of the
// system bus's folders.
#include "SocketFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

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

std::string systemDaemonSocketPath() { return systemSocketDir() + "/" + kSystemDaemonSocketName; }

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
