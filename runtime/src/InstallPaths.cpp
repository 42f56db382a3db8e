// Folders the runtime finds from where its own library was loaded, so that a
// prefix works wherever it is installed or moved to, and no path of the
// build is compiled in.
#include "InstallPaths.h"

#include <dlfcn.h>

namespace android {
namespace hardware {
namespace details {

std::string runtimeLibraryFolder() {
    Dl_info info{};
    // Any function of this library names the object it was loaded from.
    if (::dladdr(reinterpret_cast<void*>(&runtimeLibraryFolder), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    // A name without a folder (or a relative one) says nothing reliable.
    if (slash == std::string::npos || file[0] != '/') return std::string();
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

std::string defaultPassthroughFolder() {
    const std::string libdir = runtimeLibraryFolder();
    if (libdir.empty()) return std::string();
    return (libdir == "/" ? libdir : libdir + "/") + "hw";
}

}  // namespace details
}  // namespace hardware
}  // namespace android
