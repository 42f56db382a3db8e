// --version, the same in every tool: the tool's name and the version it was
// built as, then the version of the runtime library it runs with.
#pragma once

#include <cstdio>
#include <cstring>

#include <hwrt/Version.h>

namespace qbd {
namespace tools {

// True when an argument before "--" is --version; then the version lines
// have been printed on standard output.
inline bool printVersionIfAsked(int argc, char** argv, const char* program) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--version") != 0) continue;
        std::printf("%s (quenbright-display) %s\nruntime libhwrt %s\n", program, HWRT_VERSION_STRING,
                    ::android::hardware::runtimeVersion());
        std::fflush(stdout);
        return true;
    }
    return false;
}

}  // namespace tools
}  // namespace qbd
