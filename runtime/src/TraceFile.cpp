// The JSON trace file sink: the Chrome / Perfetto "JSON array" format, one
// event per line, each line one write(2) as the event happens, so that a
// process killed at any moment leaves a file that loads, with every event up
// to the kill. docs/tracing.md gives the format.
//
// Besides the sections: the process's name when a file opens, a thread's name
// before its first event in a file, the arguments of the call a section was
// opened for, and flow events that join a client section to the server
// section it caused (the flow id is the caller's pid and a tag the request
// frame carries).
#include "TraceFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "hwrt/Log.h"
#include "hwrt/Parcel.h"
#include "PrivateFile.h"

namespace android {
namespace hardware {
namespace trace {
namespace internal {

namespace {

struct TraceFile {
    std::string pathTemplate;  // as given, "%p" not yet replaced
    int fd = -1;
    bool anyEvent = false;  // whether an event precedes the next (comma)
    uint64_t size = 0;      // bytes written so far
};

struct Files {
    std::mutex mutex;  // guards list, generation, and the writes to every file
    std::vector<TraceFile> list;
    // Bumped when a file opens: each thread writes its name again before its
    // next event, so that every file names every thread it shows.
    uint64_t generation = 1;
};

Files& files() {
    static Files* f = new Files;
    return *f;
}

std::atomic<bool> gFilesOn{false};

// Per thread, as the sink sees it (events come only while a file is open).
thread_local uint64_t tNamedIn = 0;              // the generation this thread's name went out in
thread_local int tDepth = 0;                     // sections open on this thread
thread_local IncomingCall* tServing = nullptr;   // the innermost call this thread serves
thread_local uint32_t tOutgoingTag = 0;          // for the request frame about to go out
// The arguments of the last call made in the section open at depth (0: none);
// that section takes them when it closes.
struct PendingArgs {
    int depth = 0;
    CallArgs args;
};
thread_local PendingArgs tPending;

std::atomic<uint32_t> gNextFlowTag{0};
constexpr uint32_t kFlowTagBits = 30;
constexpr uint32_t kFlowTagMask = (1u << kFlowTagBits) - 1;

// The id both ends compute from the caller's pid and the frame's tag. Below
// 2^53 (pids are below 2^22), so viewers that read numbers as doubles keep it.
uint64_t flowIdOf(pid_t callerPid, uint32_t tag) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(callerPid)) << kFlowTagBits) | (tag & kFlowTagMask);
}

uint64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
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

// One event: {"name":…,"ph":…,"pid":…,"tid":…[,"ts":…]<extra>}. ts is in
// microseconds of CLOCK_MONOTONIC with nanosecond digits; metadata has none.
std::string eventText(const char* name, char phase, const uint64_t* ns, const std::string& extra) {
    std::string e = "{";
    if (name != nullptr) {
        e += "\"name\":";
        appendJsonString(&e, name);
        e += ",";
    }
    char fields[128];
    std::snprintf(fields, sizeof(fields), "\"ph\":\"%c\",\"pid\":%d,\"tid\":%llu", phase, currentPid(),
                  static_cast<unsigned long long>(currentTid()));
    e += fields;
    if (ns != nullptr) {
        std::snprintf(fields, sizeof(fields), ",\"ts\":%llu.%03u", static_cast<unsigned long long>(*ns / 1000),
                      static_cast<unsigned>(*ns % 1000));
        e += fields;
    }
    e += extra;
    e += "}";
    return e;
}

// ,"args":{…}: the request's side, the reply's, or both.
std::string argsText(const CallArgs& a, bool request, bool reply) {
    std::string out = ",\"args\":{";
    bool first = true;
    auto number = [&](const char* key, unsigned long long v) {
        out += first ? "\"" : ",\"";
        out += key;
        out += "\":" + std::to_string(v);
        first = false;
    };
    if (request) {
        number("code", a.code);
        number("request_bytes", a.requestBytes);
        if (a.callerPid != 0) number("caller_pid", static_cast<unsigned long long>(a.callerPid));
    }
    if (reply && a.replied) {
        out += first ? "\"status\":" : ",\"status\":";
        appendJsonString(&out, statusToString(a.status).c_str());
        first = false;
        if (a.status == OK) number("reply_bytes", a.replyBytes);
    }
    return out + "}";
}

std::string flowText(char phase, uint64_t id, uint64_t ns) {
    return eventText("call", phase, &ns,
                     ",\"cat\":\"hidl\",\"id\":" + std::to_string(id) + (phase == 'f' ? ",\"bp\":\"e\"" : ""));
}

std::string nameText(const char* what, const char* name) {
    std::string extra = ",\"args\":{\"name\":";
    appendJsonString(&extra, name);
    extra += "}";
    return eventText(what, 'M', nullptr, extra);
}

// The kernel copies a write into a file one page at a time and stops between
// pages when the writer is killed. An event that would cross a page boundary
// of the file therefore starts on the next page, after blanks in the same
// write: a kill can cut only the blanks, never an event.
constexpr uint64_t kFilePage = 4096;

void writeTo(TraceFile* file, const std::string& event) {
    std::string line = file->anyEvent ? ",\n" : "\n";
    line += event;
    const uint64_t inPage = file->size % kFilePage;
    if (inPage + line.size() > kFilePage && line.size() <= kFilePage) line.insert(0, kFilePage - inPage, ' ');
    if (writeAll(file->fd, line.data(), line.size())) file->size += line.size();
    file->anyEvent = true;
}

// Writes event (or several, joined by ",\n") to every open file, after the
// thread's name where that is not out yet. f.mutex held.
void emitLocked(Files& f, const std::string& event) {
    if (tNamedIn != f.generation) {
        tNamedIn = f.generation;
        char name[64] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && name[0] != '\0') {
            const std::string named = nameText("thread_name", name);
            for (TraceFile& file : f.list)
                if (file.fd >= 0) writeTo(&file, named);
        }
    }
    for (TraceFile& file : f.list)
        if (file.fd >= 0) writeTo(&file, event);
}

// A server section's close, held until the reply went out; f.mutex held.
void writeHeldEndLocked(Files& f, IncomingCall* call) {
    call->endHeld = false;
    emitLocked(f, eventText(nullptr, 'E', &call->endNs, argsText(call->args, false, true)));
}

// Opens the file and writes the array's opening bracket and the process's
// name at once, so that a file cut short by a killed process still loads.
bool openLocked(TraceFile* file) {
    const std::string path = expandPath(file->pathTemplate, currentPid());
    // Call arguments go into it: private to this user.
    std::string why;
    const int fd = hardware::details::openPrivateFile(path, &why);
    if (fd >= 0 && !writeAll(fd, "[", 1)) {
        why = std::strerror(errno);
        ::close(fd);
    }
    if (fd < 0 || !why.empty()) {
        hardware::details::logWarning("hwrt", "trace file " + path + " cannot be written (" + why +
                                        "): no trace goes to it");
        return false;
    }
    file->fd = fd;
    file->anyEvent = false;
    file->size = 1;
    writeTo(file, nameText("process_name", program_invocation_short_name));
    return true;
}

}  // namespace

bool fileSinkOn() { return gFilesOn.load(std::memory_order_relaxed); }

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

bool openFile(const std::string& pathTemplate) {
    TraceFile file;
    file.pathTemplate = pathTemplate;
    Files& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!openLocked(&file)) return false;
    f.list.push_back(std::move(file));
    ++f.generation;
    gFilesOn.store(true, std::memory_order_relaxed);
    return true;
}

void closeAllFiles() {
    Files& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    gFilesOn.store(false, std::memory_order_relaxed);
    for (TraceFile& file : f.list) {
        if (file.fd < 0) continue;
        writeAll(file.fd, "\n]\n", 3);
        ::close(file.fd);
    }
    f.list.clear();
}

void fileSection(bool begin, const char* label) {
    const uint64_t ns = nowNs();
    Files& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.list.empty()) return;
    IncomingCall* served = tServing;
    // Nothing of this thread goes out before a close it holds.
    if (served != nullptr && served->endHeld) writeHeldEndLocked(f, served);
    if (begin) {
        ++tDepth;
        const bool serverSection = served != nullptr && !served->sectionSeen && tDepth == served->depth + 1;
        if (!serverSection) {
            emitLocked(f, eventText(label, 'B', &ns, ""));
            return;
        }
        served->sectionSeen = served->sectionOpen = true;
        // The flow's end 1 ns in, so that it lies inside the section it ends
        // in; both in one write.
        std::string events = eventText(label, 'B', &ns, argsText(served->args, true, false));
        if (served->flowId != 0) events += ",\n" + flowText('f', served->flowId, ns + 1);
        emitLocked(f, events);
        return;
    }
    const int depth = tDepth;
    if (tDepth > 0) --tDepth;
    // Arguments of a call made here, or left by a section already closed.
    CallArgs args;
    const bool ownCall = tPending.depth != 0 && tPending.depth == depth;
    if (ownCall) args = tPending.args;
    if (tPending.depth >= depth) tPending.depth = 0;
    if (served != nullptr && served->sectionOpen && depth == served->depth + 1) {
        served->sectionOpen = false;
        served->endHeld = true;
        served->endNs = ns;
        if (served->args.replied) writeHeldEndLocked(f, served);
        return;
    }
    emitLocked(f, eventText(nullptr, 'E', &ns, ownCall ? argsText(args, true, true) : ""));
}

void lockFilesForFork() { files().mutex.lock(); }
void unlockFilesInParent() { files().mutex.unlock(); }

void reopenFilesInChild() {
    // The forking thread's state describes the parent's calls.
    tNamedIn = 0;
    tDepth = 0;
    tServing = nullptr;
    tOutgoingTag = 0;
    tPending = PendingArgs{};
    Files& f = files();
    std::vector<TraceFile> kept;
    for (TraceFile& file : f.list) {
        if (file.fd >= 0) ::close(file.fd);
        file.fd = -1;
        if (file.pathTemplate.find("%p") != std::string::npos && openLocked(&file)) kept.push_back(std::move(file));
    }
    f.list.swap(kept);
    ++f.generation;
    gFilesOn.store(!f.list.empty(), std::memory_order_relaxed);
    f.mutex.unlock();
}

// ---- calls ------------------------------------------------------------------

void OutgoingCall::start(uint32_t code, const Parcel& request) {
    if (tDepth == 0) return;  // no section to show the call in
    mDepth = tDepth;
    mArgs.code = code;
    mArgs.requestBytes = request.wireSize();
    uint32_t tag;
    do {
        tag = gNextFlowTag.fetch_add(1, std::memory_order_relaxed) + 1;
    } while ((tag & kFlowTagMask) == 0);
    tOutgoingTag = tag;
    const uint64_t ns = nowNs();
    Files& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!f.list.empty()) emitLocked(f, flowText('s', flowIdOf(currentPid(), tag), ns));
}

void OutgoingCall::finish(status_t status, const Parcel* reply) {
    tOutgoingTag = 0;  // not taken when no frame went out
    mArgs.replied = true;
    mArgs.status = status;
    mArgs.replyBytes = status == OK && reply != nullptr ? reply->wireSize() : 0;
    tPending = PendingArgs{mDepth, mArgs};
}

uint32_t takeOutgoingFlowTag() {
    const uint32_t tag = tOutgoingTag;
    tOutgoingTag = 0;
    return tag;
}

void IncomingCall::start(uint32_t code, size_t requestBytes, pid_t callerPid, uint32_t flowTag) {
    mActive = true;
    args.code = code;
    args.requestBytes = requestBytes;
    args.callerPid = callerPid;
    flowId = flowTag != 0 ? flowIdOf(callerPid, flowTag) : 0;
    depth = tDepth;
    outer = tServing;
    tServing = this;
}

void IncomingCall::noteReply(status_t status, const Parcel* reply) {
    args.replied = true;
    args.status = status;
    args.replyBytes = status == OK && reply != nullptr ? reply->wireSize() : 0;
    if (!endHeld) return;
    Files& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!f.list.empty()) writeHeldEndLocked(f, this);
    endHeld = false;
}

void IncomingCall::stop() {
    if (endHeld) {
        Files& f = files();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (!f.list.empty()) writeHeldEndLocked(f, this);
    }
    if (tServing == this) tServing = outer;
}

}  // namespace internal
}  // namespace trace
}  // namespace hardware
}  // namespace android
