// Fatal logging: the tag and message go to standard error, then the process
// aborts. Used only for broken contracts inside a process, never for what a
// peer sends.
#pragma once

#include <string>

extern "C" {
[[noreturn]] void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}

namespace android {
namespace hardware {
namespace details {

[[noreturn]] void logAlwaysFatal(const char* message);

// One line "W <tag>: <message>" on standard error; for the runtime's own
// warnings (an unchecked failed call status, no service manager daemon).
void logWarning(const char* tag, const std::string& message);

}  // namespace details
}  // namespace hardware
}  // namespace android
