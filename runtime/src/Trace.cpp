// Trace sections: the enabled-categories mask, the entry points, and the sinks
// that record sections (kernel trace_marker, the in-memory recorder here; JSON
// trace files in TraceFile.cpp). docs/tracing.md describes the settings and
// the file format.
//
// Cost: atrace_get_enabled_tags() is one relaxed load, inlined at the call
// site. atrace_begin_body and atrace_end_body run only when a call site found
// its category on; each then costs two more relaxed loads when no sink is
// active.
//
// Fork: the state of every sink is taken over consistently by a child (its
// locks are held across fork). A child keeps no trace file of its parent's: a
// file whose name has "%p" is opened afresh for the child's pid.
#include "hwrt/Trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TraceFile.h"
#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace trace {

namespace details {
std::atomic<uint64_t> gEnabledTags{0};
}  // namespace details

namespace internal {
namespace {
std::atomic<int> gPid{0};
thread_local uint64_t tCachedTid = 0;
}  // namespace

int currentPid() { return gPid.load(std::memory_order_relaxed); }

uint64_t currentTid() {
    if (tCachedTid == 0) tCachedTid = static_cast<uint64_t>(syscall(SYS_gettid));
    return tCachedTid;
}
}  // namespace internal

namespace {

using internal::currentPid;
using internal::currentTid;

// Which sinks want events; the file sink keeps its own flag.
enum : uint32_t { kSinkMarker = 1u << 0, kSinkRecorder = 1u << 1 };
std::atomic<uint32_t> gSinks{0};

void setSink(uint32_t bit, bool on) {
    if (on) {
        gSinks.fetch_or(bit, std::memory_order_relaxed);
    } else {
        gSinks.fetch_and(~bit, std::memory_order_relaxed);
    }
}

// ---- kernel trace_marker ----------------------------------------------------

struct Marker {
    std::once_flag opened;
    int fd = -1;  // written once under `opened`, read-only afterwards
};

Marker& marker() {
    static Marker* m = new Marker;
    return *m;
}

void markerOpen() {
    static const char* const kPaths[] = {"/sys/kernel/tracing/trace_marker",
                                         "/sys/kernel/debug/tracing/trace_marker"};
    for (const char* path : kPaths) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            marker().fd = fd;
            return;
        }
    }
    setSink(kSinkMarker, false);
}

void markerWrite(bool begin, const char* label) {
    Marker& m = marker();
    std::call_once(m.opened, markerOpen);
    if (m.fd < 0) return;
    char line[1024];
    const int n = begin ? std::snprintf(line, sizeof(line), "B|%d|%s", currentPid(), label)
                        : std::snprintf(line, sizeof(line), "E|%d", currentPid());
    if (n <= 0) return;
    // One write per event: the kernel takes each write as one marker. A label
    // too long for the line is cut.
    const size_t len = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    (void)!::write(m.fd, line, len);
}

// ---- in-memory recorder -----------------------------------------------------

struct Recorder {
    std::mutex mutex;  // guards on and events
    bool on = false;
    std::vector<Event> events;
};

Recorder& recorder() {
    static Recorder* r = new Recorder;
    return *r;
}

void recorderWrite(bool begin, const char* label) {
    Recorder& r = recorder();
    Event e{begin ? Event::BEGIN : Event::END, begin ? std::string(label) : std::string(), currentTid()};
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.on) r.events.push_back(std::move(e));
}

void record(bool begin, const char* label) {
    const uint32_t sinks = gSinks.load(std::memory_order_relaxed);
    const bool file = internal::fileSinkOn();
    if (sinks == 0 && !file) return;
    if (label == nullptr) label = "";
    if (sinks & kSinkMarker) markerWrite(begin, label);
    if (file) internal::fileSection(begin, label);
    if (sinks & kSinkRecorder) recorderWrite(begin, label);
}

// ---- fork and start-up ------------------------------------------------------

void beforeFork() {
    internal::lockFilesForFork();
    recorder().mutex.lock();
}

void afterForkParent() {
    recorder().mutex.unlock();
    internal::unlockFilesInParent();
}

void afterForkChild() {
    internal::gPid.store(static_cast<int>(getpid()), std::memory_order_relaxed);
    internal::tCachedTid = 0;
    recorder().mutex.unlock();
    internal::reopenFilesInChild();
}

bool envIsZero(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "0") == 0;
}

// HWRT_TRACE_TAGS: hexadecimal with 0x, else decimal, never octal ("0800" is
// 800). False when it is not such a number.
bool parseTags(const char* text, uint64_t* tags) {
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    if (*digits == '\0') return false;
    uint64_t v = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9') {
            d = static_cast<unsigned>(*p - '0');
        } else if (hex && *p >= 'a' && *p <= 'f') {
            d = static_cast<unsigned>(*p - 'a' + 10);
        } else if (hex && *p >= 'A' && *p <= 'F') {
            d = static_cast<unsigned>(*p - 'A' + 10);
        } else {
            return false;
        }
        const unsigned base = hex ? 16 : 10;
        if (v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    *tags = v;
    return true;
}

// The mask from the environment, with one warning line when what was asked
// for records nothing.
void readTagsSetting() {
    const char* text = std::getenv("HWRT_TRACE_TAGS");
    const char* file = std::getenv("HWRT_TRACE_FILE");
    if (text == nullptr || *text == '\0') {
        if (file != nullptr && *file != '\0')
            hardware::details::logWarning("hwrt", "HWRT_TRACE_FILE is set but HWRT_TRACE_TAGS is not: nothing is traced "
                                        "(the HAL category is HWRT_TRACE_TAGS=0x800)");
        return;
    }
    uint64_t tags = 0;
    if (!parseTags(text, &tags)) {
        hardware::details::logWarning("hwrt", std::string("HWRT_TRACE_TAGS=") + text +
                                        " is not a number (0x800 or 2048 for the HAL category): nothing is traced");
        return;
    }
    if (!(tags & ATRACE_TAG_HAL)) {
        char hex[32];
        std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(tags));
        hardware::details::logWarning("hwrt", std::string("HWRT_TRACE_TAGS=") + text + " (" + hex +
                                        ") lacks the HAL category 0x800: no section is traced");
    }
    details::gEnabledTags.store(tags, std::memory_order_relaxed);
}

struct StartUp {
    StartUp() {
        internal::gPid.store(static_cast<int>(getpid()), std::memory_order_relaxed);
        pthread_atfork(beforeFork, afterForkParent, afterForkChild);
        readTagsSetting();
        if (!envIsZero("HWRT_TRACE_MARKER")) setSink(kSinkMarker, true);
        if (const char* path = std::getenv("HWRT_TRACE_FILE")) {
            if (*path != '\0') openTraceFile(path);
        }
    }
};

const StartUp gStartUp;

}  // namespace

void setEnabledTags(uint64_t tags) { details::gEnabledTags.store(tags, std::memory_order_relaxed); }

void startRecording() {
    Recorder& r = recorder();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.events.clear();
        r.on = true;
    }
    setSink(kSinkRecorder, true);
}

void stopRecording() {
    Recorder& r = recorder();
    setSink(kSinkRecorder, false);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.on = false;
}

std::vector<Event> recordedEvents() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.events;
}

bool openTraceFile(const std::string& path) {
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(internal::closeAllFiles); });
    return internal::openFile(path);
}

void closeTraceFile() { internal::closeAllFiles(); }

}  // namespace trace
}  // namespace hardware
}  // namespace android

// The mask's reader is inline in the header; the library still exports it,
// for callers built against an earlier header or from C.
__attribute__((used)) static uint64_t (*const kExportedTagsReader)() = &atrace_get_enabled_tags;

extern "C" void atrace_begin_body(const char* name) { android::hardware::trace::record(true, name); }

extern "C" void atrace_end_body() { android::hardware::trace::record(false, nullptr); }
