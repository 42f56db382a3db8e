// Trace sections: the enabled-categories mask and the sinks that record
// sections (kernel trace_marker, JSON trace files, the in-memory recorder).
// docs/tracing.md describes the settings and the file format.
//
// Cost: atrace_get_enabled_tags() is one relaxed load. atrace_begin_body and
// atrace_end_body run only when a call site found its category on; each then
// costs one more relaxed load when no sink is active.
//
// Fork: the state of every sink is taken over consistently by a child (its
// locks are held across fork). A child keeps no trace file of its parent's:
// its copy of the parent's unwritten events is dropped, and a file whose name
// has "%p" is opened afresh for the child's pid.
#include "hwrt/Trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<uint64_t> gTags{0};

// Which sinks want events.
enum : uint32_t { kSinkMarker = 1u << 0, kSinkFile = 1u << 1, kSinkRecorder = 1u << 2 };
std::atomic<uint32_t> gSinks{0};

void setSink(uint32_t bit, bool on) {
    if (on) {
        gSinks.fetch_or(bit, std::memory_order_relaxed);
    } else {
        gSinks.fetch_and(~bit, std::memory_order_relaxed);
    }
}

std::atomic<int> gPid{0};
thread_local uint64_t tCachedTid = 0;

int currentPid() { return gPid.load(std::memory_order_relaxed); }

uint64_t currentTid() {
    if (tCachedTid == 0) tCachedTid = static_cast<uint64_t>(syscall(SYS_gettid));
    return tCachedTid;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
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

// ---- JSON trace files -------------------------------------------------------

// Flushed once this much is buffered.
constexpr size_t kFlushBytes = 64 * 1024;

struct TraceFile {
    std::string pathTemplate;  // as given, "%p" not yet replaced
    int fd = -1;
    std::string buffer;        // events not yet written
    bool anyEvent = false;     // whether an event precedes the next (comma)
};

struct Files {
    std::mutex mutex;  // guards list and each TraceFile in it
    std::vector<TraceFile> list;
};

Files& files() {
    static Files* f = new Files;
    return *f;
}

std::string expandPath(const std::string& pathTemplate, int pid) {
    std::string out;
    for (size_t i = 0; i < pathTemplate.size(); ++i) {
        if (pathTemplate[i] == '%' && i + 1 < pathTemplate.size() && pathTemplate[i + 1] == 'p') {
            out += std::to_string(pid);
            ++i;
        } else {
            out += pathTemplate[i];
        }
    }
    return out;
}

// Opens the file and writes the array's opening bracket at once, so that a
// file cut short by a killed process still loads in a viewer.
bool openFile(TraceFile* file, int pid) {
    const std::string path = expandPath(file->pathTemplate, pid);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (!writeAll(fd, "[", 1)) {
        ::close(fd);
        return false;
    }
    file->fd = fd;
    file->buffer.clear();
    file->anyEvent = false;
    return true;
}

void flushFile(TraceFile* file) {
    if (file->fd >= 0 && !file->buffer.empty()) writeAll(file->fd, file->buffer.data(), file->buffer.size());
    file->buffer.clear();
}

void closeFile(TraceFile* file) {
    if (file->fd < 0) return;
    file->buffer += "\n]\n";
    flushFile(file);
    ::close(file->fd);
    file->fd = -1;
}

void appendJsonString(std::string* out, const char* s) {
    out->push_back('"');
    for (; *s != '\0'; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            *out += esc;
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

void fileWrite(bool begin, const char* label) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Microseconds with nanosecond digits; CLOCK_MONOTONIC is shared by all
    // processes of the machine, so files of several processes line up.
    char tail[160];
    std::snprintf(tail, sizeof(tail), "\"ph\":\"%c\",\"pid\":%d,\"tid\":%llu,\"ts\":%lld.%03ld}", begin ? 'B' : 'E',
                  currentPid(), static_cast<unsigned long long>(currentTid()),
                  static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, now.tv_nsec % 1000);
    std::string event = "{";
    if (begin) {
        event += "\"name\":";
        appendJsonString(&event, label);
        event += ",";
    }
    event += tail;

    Files& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (TraceFile& file : f.list) {
        if (file.fd < 0) continue;
        file.buffer += file.anyEvent ? ",\n" : "\n";
        file.buffer += event;
        file.anyEvent = true;
        if (file.buffer.size() >= kFlushBytes) flushFile(&file);
    }
}

void closeAllFiles() {
    Files& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    setSink(kSinkFile, false);
    for (TraceFile& file : f.list) closeFile(&file);
    f.list.clear();
}

// ---- in-memory recorder -----------------------------------------------------

struct Recorder {
    std::mutex mutex;  // guards on and events
    bool on = false;
    std::vector<android::hardware::trace::Event> events;
};

Recorder& recorder() {
    static Recorder* r = new Recorder;
    return *r;
}

void recorderWrite(bool begin, const char* label) {
    Recorder& r = recorder();
    android::hardware::trace::Event e{begin ? android::hardware::trace::Event::BEGIN
                                            : android::hardware::trace::Event::END,
                                      begin ? std::string(label) : std::string(), currentTid()};
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.on) r.events.push_back(std::move(e));
}

void record(bool begin, const char* label) {
    const uint32_t sinks = gSinks.load(std::memory_order_relaxed);
    if (sinks == 0) return;
    if (label == nullptr) label = "";
    if (sinks & kSinkMarker) markerWrite(begin, label);
    if (sinks & kSinkFile) fileWrite(begin, label);
    if (sinks & kSinkRecorder) recorderWrite(begin, label);
}

// ---- fork and start-up ------------------------------------------------------

void beforeFork() {
    files().mutex.lock();
    recorder().mutex.lock();
}

void afterForkParent() {
    recorder().mutex.unlock();
    files().mutex.unlock();
}

void afterForkChild() {
    gPid.store(static_cast<int>(getpid()), std::memory_order_relaxed);
    tCachedTid = 0;
    recorder().mutex.unlock();
    Files& f = files();
    std::vector<TraceFile> kept;
    for (TraceFile& file : f.list) {
        // The parent's unwritten events stay the parent's.
        file.buffer.clear();
        if (file.fd >= 0) ::close(file.fd);
        file.fd = -1;
        if (file.pathTemplate.find("%p") != std::string::npos && openFile(&file, currentPid())) {
            kept.push_back(std::move(file));
        }
    }
    f.list.swap(kept);
    setSink(kSinkFile, !f.list.empty());
    f.mutex.unlock();
}

bool envIsZero(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "0") == 0;
}

struct StartUp {
    StartUp() {
        gPid.store(static_cast<int>(getpid()), std::memory_order_relaxed);
        pthread_atfork(beforeFork, afterForkParent, afterForkChild);
        if (const char* tags = std::getenv("HWRT_TRACE_TAGS")) {
            char* end = nullptr;
            const unsigned long long v = std::strtoull(tags, &end, 0);
            if (end != tags && *end == '\0') gTags.store(v, std::memory_order_relaxed);
        }
        if (!envIsZero("HWRT_TRACE_MARKER")) setSink(kSinkMarker, true);
        if (const char* path = std::getenv("HWRT_TRACE_FILE")) {
            if (*path != '\0') android::hardware::trace::openTraceFile(path);
        }
    }
};

const StartUp gStartUp;

}  // namespace

extern "C" uint64_t atrace_get_enabled_tags() { return gTags.load(std::memory_order_relaxed); }

extern "C" void atrace_begin_body(const char* name) { record(true, name); }

extern "C" void atrace_end_body() { record(false, nullptr); }

namespace android {
namespace hardware {
namespace trace {

void setEnabledTags(uint64_t tags) { gTags.store(tags, std::memory_order_relaxed); }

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
    std::call_once(atExit, [] { std::atexit(closeAllFiles); });
    TraceFile file;
    file.pathTemplate = path;
    if (!openFile(&file, currentPid())) return false;
    Files& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.list.push_back(std::move(file));
    setSink(kSinkFile, true);
    return true;
}

void closeTraceFile() { closeAllFiles(); }

}  // namespace trace
}  // namespace hardware
}  // namespace android
