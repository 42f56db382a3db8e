// Trace sections. The enabled-categories mask is read with one relaxed atomic
// load, inlined at the call site: a site with its category off costs that load
// and one branch (under a nanosecond; bench/trace_bench.cpp).
//
// The mask is set by setEnabledTags() or, at start-up, from the environment:
// HWRT_TRACE_TAGS (0x800 or 2048 for the HAL category).
// Sinks, any number at once:
//   - the kernel's trace_marker ("B|pid|label" / "E|pid"), when tracefs is
//     writable (HWRT_TRACE_MARKER=0 turns it off);
//   - Chrome / Perfetto JSON trace files, written as events happen, with
//     process and thread names, call arguments and flows between processes,
//     when HWRT_TRACE_FILE names one ("%p" in the name is replaced by the
//     process id) or openTraceFile() is called;
//   - an in-memory recorder for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hwrt/Export.h"

#define ATRACE_TAG_HAL (1ULL << 11)

namespace android {
namespace hardware {
namespace trace {
namespace details {
// The enabled-categories mask. Read it with atrace_get_enabled_tags(); set it
// with setEnabledTags().
extern HWRT_EXPORT std::atomic<uint64_t> gEnabledTags;
}  // namespace details
}  // namespace trace
}  // namespace hardware
}  // namespace android

extern "C" {
// Inline, so that a site whose category is off never leaves its caller.
inline uint64_t atrace_get_enabled_tags() {
    return android::hardware::trace::details::gEnabledTags.load(std::memory_order_relaxed);
}
HWRT_EXPORT void atrace_begin_body(const char* name);
HWRT_EXPORT void atrace_end_body();
}

namespace android {
namespace hardware {
namespace trace {

HWRT_EXPORT void setEnabledTags(uint64_t tags);

struct HWRT_EXPORT Event {
    enum Kind { BEGIN, END } kind;
    std::string label;  // empty for END
    uint64_t threadId;
};

// Starts recording into memory (clearing what was recorded); stopRecording
// ends it.
HWRT_EXPORT void startRecording();
HWRT_EXPORT void stopRecording();
HWRT_EXPORT std::vector<Event> recordedEvents();

// Opens a JSON trace file now (in addition to any from the environment);
// flushed and closed at exit or with closeTraceFile(). The file is private
// to this user (0600); a symbolic link, or a file of another user, at path
// is refused (false, with a warning).
HWRT_EXPORT bool openTraceFile(const std::string& path);
HWRT_EXPORT void closeTraceFile();

}  // namespace trace
}  // namespace hardware
}  // namespace android
