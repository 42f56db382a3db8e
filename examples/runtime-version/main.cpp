// Prints the runtime version this program was compiled against and the one
// of the libhwrt it runs with; exits 1 when their major versions differ.
#include <cstdio>
#include <cstdlib>

#include <hwrt/Version.h>

int main() {
    const char* loaded = android::hardware::runtimeVersion();
    std::printf("compiled against hwrt %s, running with hwrt %s\n", HWRT_VERSION_STRING, loaded);
    return std::atoi(loaded) == HWRT_VERSION_MAJOR ? 0 : 1;
}
