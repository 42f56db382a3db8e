// The default passthrough folder comes from where the runtime library was
// loaded: <libdir>/hw next to it, with nothing compiled in. Seen as a client
// sees it: with no search path set, a passthrough lookup loads the sample
// implementation from hw/ beside the libhwrt this process mapped.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "hwrt/Base.h"
#include "hwrt/Support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kImplFile = "vendor.ovanu.hardware.quenbright_display@1.0-impl.so";
constexpr const char* kIrisDescriptor = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";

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

// The name the loader was given for the loaded implementation library
// (the path the runtime built), or empty.
std::string loadedImplementationName() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.size() > std::char_traits<char>::length(kImplFile) &&
                name.compare(name.size() - std::char_traits<char>::length(kImplFile), std::string::npos,
                             kImplFile) == 0) {
                *static_cast<std::string*>(out) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

TEST(InstallPaths, DefaultPassthroughFolderIsHwNextToTheRuntimeLibrary) {
    const std::string mapped = mappedRuntimeFolder();
    ASSERT_FALSE(mapped.empty()) << "libhwrt is not in /proc/self/maps";
    ASSERT_EQ(loadedImplementationName(), "") << "the implementation was loaded before the lookup";

    const char* saved = std::getenv("HWRT_PASSTHROUGH_PATH");
    const std::string keep = saved ? saved : "";
    ::unsetenv("HWRT_PASSTHROUGH_PATH");
    ::android::sp<::android::hidl::base::V1_0::IBase> impl =
        ::android::hardware::details::getRawServiceInternal(kIrisDescriptor, "default", false, true);
    if (saved) ::setenv("HWRT_PASSTHROUGH_PATH", keep.c_str(), 1);
    ASSERT_NE(impl, nullptr) << "no implementation found in the default folder";

    const std::string loaded = loadedImplementationName();
    ASSERT_FALSE(loaded.empty()) << "the implementation library is not loaded";
    // The loader may name the folder through a different but equal path.
    std::error_code ec;
    EXPECT_EQ(fs::canonical(fs::path(loaded).parent_path(), ec), fs::path(mapped) / "hw") << loaded;
}

// The build tree is laid out like an installed prefix, so that the tools in
// it find the sample implementation without any setting.
TEST(InstallPaths, BuildTreeHasTheImplementationInLibHw) {
    std::ifstream impl(std::string(QBD_LIB_DIR) + "/hw/" + kImplFile);
    EXPECT_TRUE(impl.good());
}

}  // namespace
