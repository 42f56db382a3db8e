// The default passthrough folder comes from where the runtime library was
// loaded: <libdir>/hw next to it, with nothing compiled in.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../runtime/src/InstallPaths.h"
#include "../../runtime/src/servicemanager/Internal.h"

namespace {

// The folder the loader mapped libhwrt from, as the kernel tells it.
std::string mappedRuntimeFolder() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t path = line.find('/');
        if (path == std::string::npos) continue;
        const std::string file = line.substr(path);
        if (file.find("/libhwrt.so") == std::string::npos) continue;
        return file.substr(0, file.rfind('/'));
    }
    return std::string();
}

TEST(InstallPaths, DefaultPassthroughFolderIsHwNextToTheRuntimeLibrary) {
    using ::android::hardware::details::passthroughSearchPath;
    using ::android::hardware::details::runtimeLibraryFolder;
    const std::string mapped = mappedRuntimeFolder();
    ASSERT_FALSE(mapped.empty()) << "libhwrt is not in /proc/self/maps";
    // The loader may name the folder through a different but equal path.
    char* real = ::realpath(runtimeLibraryFolder().c_str(), nullptr);
    ASSERT_NE(real, nullptr) << runtimeLibraryFolder();
    EXPECT_EQ(std::string(real), mapped);
    std::free(real);

    const char* saved = std::getenv("HWRT_PASSTHROUGH_PATH");
    const std::string keep = saved ? saved : "";
    ::unsetenv("HWRT_PASSTHROUGH_PATH");
    EXPECT_EQ(passthroughSearchPath(), std::vector<std::string>{runtimeLibraryFolder() + "/hw"});
    if (saved) ::setenv("HWRT_PASSTHROUGH_PATH", keep.c_str(), 1);
}

// The build tree is laid out like an installed prefix, so that the tools in
// it find the sample implementation without any setting.
TEST(InstallPaths, BuildTreeHasTheImplementationInLibHw) {
    std::ifstream impl(std::string(QBD_LIB_DIR) + "/hw/vendor.ovanu.hardware.quenbright_display@1.0-impl.so");
    EXPECT_TRUE(impl.good());
}

}  // namespace
