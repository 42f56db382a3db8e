#include "hwrt/Trace.h"

#include <atomic>

namespace {
std::atomic<uint64_t> gTags{0};
}

extern "C" uint64_t atrace_get_enabled_tags() { return gTags.load(std::memory_order_relaxed); }
extern "C" void atrace_begin_body(const char*) {}
extern "C" void atrace_end_body() {}

namespace android {
namespace hardware {
namespace trace {
void setEnabledTags(uint64_t tags) { gTags.store(tags, std::memory_order_relaxed); }
void startRecording() {}
void stopRecording() {}
std::vector<Event> recordedEvents() { return {}; }
bool openTraceFile(const std::string&) { return false; }
void closeTraceFile() {}
}  // namespace trace
}  // namespace hardware
}  // namespace android
