// A private system bus for a test that runs the daemon and services as
// processes: a fresh folder open to all (0755) that holds the processes'
// output files, and in it bus/ (0755), the system bus folder as a deployment
// has it: the daemon's user owns it, and the daemon makes the processes'
// folder in it. make() points this process's environment (and so the
// children it starts) at it; remove() takes the folder away and unsets the
// bus variables. Not thread-safe: call it from the test's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace hwrt_test {

class SystemBusFolder {
public:
    SystemBusFolder() = default;
    SystemBusFolder(const SystemBusFolder&) = delete;
    SystemBusFolder& operator=(const SystemBusFolder&) = delete;
    ~SystemBusFolder() { remove(); }

    // Makes the folders from a mkdtemp template ("/tmp/name.XXXXXX"); bus/
    // is given to owner:group when they are not root's. Empty when done,
    // else what failed.
    std::string make(const std::string& tmpl, uid_t owner = 0, gid_t group = 0) {
        std::string path = tmpl;
        if (mkdtemp(&path[0]) == nullptr) return "mkdtemp: " + std::string(strerror(errno));
        mRoot = path;
        if (chmod(mRoot.c_str(), 0755) != 0) return "chmod: " + std::string(strerror(errno));
        mBus = mRoot + "/bus";
        if (mkdir(mBus.c_str(), 0755) != 0) return "mkdir bus: " + std::string(strerror(errno));
        if ((owner != 0 || group != 0) && chown(mBus.c_str(), owner, group) != 0)
            return "chown bus: " + std::string(strerror(errno));
        setenv("HWRT_BUS", "system", 1);
        setenv("HWRT_SOCKET_DIR", mBus.c_str(), 1);
        setenv("HWRT_PASSTHROUGH_PATH", "", 1);
        unsetenv("HWRT_SERVICE_MANAGER");
        return {};
    }

    void remove() {
        unsetenv("HWRT_BUS");
        unsetenv("HWRT_SOCKET_DIR");
        std::error_code ec;
        if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ec);
        mRoot.clear();
        mBus.clear();
    }

    const std::string& root() const { return mRoot; }
    const std::string& bus() const { return mBus; }

private:
    std::string mRoot;
    std::string mBus;
};

}  // namespace hwrt_test
