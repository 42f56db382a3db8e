#include "hwrt/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    std::fprintf(stderr, "F %s: ", tag ? tag : "");
    if (cond) std::fprintf(stderr, "assertion failed: %s: ", cond);
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(stderr, fmt, ap);
        va_end(ap);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

namespace android {
namespace hardware {
namespace details {

void logAlwaysFatal(const char* message) { __android_log_assert(nullptr, "hwrt", "%s", message); }

void logWarning(const char* tag, const std::string& message) {
    std::fprintf(stderr, "W %s: %s\n", tag, message.c_str());
}

}  // namespace details
}  // namespace hardware
}  // namespace android
