// Per-thread frame stacks of the transport's calls, and their report.
#include "WaitGraph.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "../transport/Runtime.h"

namespace android {
namespace hardware {
namespace observe {

namespace {

constexpr size_t kMaxFrames = 8;  // deeper frames are counted, not described
constexpr size_t kMaxDescriptor = 96;

struct Frame {
    WaitGraph::Kind kind;
    pid_t peer;
    uint32_t code;
    uint64_t chain;
    int64_t sinceNs;  // CLOCK_MONOTONIC
    char descriptor[kMaxDescriptor];
};

struct Slot {
    std::mutex mutex;  // guards everything below (the owner thread and the reporter)
    pid_t tid = 0;
    bool used = false;
    size_t depth = 0;
    Frame frames[kMaxFrames];
};

// Slots are never freed: a thread that ends gives its slot back for the
// next thread, so the reporter can walk them under gSlotsMutex alone.
// Replaced in a forked child, where a thread that no longer exists may hold them.
std::mutex* gSlotsMutex = new std::mutex;  // guards gSlots (the list, not the slots' contents)
std::vector<Slot*>* gSlots = new std::vector<Slot*>;

struct SlotHolder {
    Slot* slot = nullptr;
    ~SlotHolder() {
        if (!slot) return;
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->used = false;
        slot->depth = 0;
    }
};
thread_local SlotHolder tSlot;

Slot* mySlot() {
    if (tSlot.slot) return tSlot.slot;
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::lock_guard<std::mutex> lock(*gSlotsMutex);
    for (Slot* s : *gSlots) {
        std::lock_guard<std::mutex> slotLock(s->mutex);
        if (!s->used) {
            s->used = true;
            s->tid = tid;
            s->depth = 0;
            tSlot.slot = s;
            return s;
        }
    }
    Slot* s = new Slot;
    s->used = true;
    s->tid = tid;
    gSlots->push_back(s);
    tSlot.slot = s;
    return s;
}

int64_t monotonicNs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string jsonText(const char* s) {
    std::string out = "\"";
    for (const char* p = s; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string processName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

void WaitGraph::push(Kind kind, pid_t peer, uint32_t code, uint64_t chain, std::string_view descriptor) {
    Slot* s = mySlot();
    const int64_t now = monotonicNs();
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->depth < kMaxFrames) {
        Frame& f = s->frames[s->depth];
        f.kind = kind;
        f.peer = peer;
        f.code = code;
        f.chain = chain;
        f.sinceNs = now;
        const size_t n = descriptor.size() < kMaxDescriptor - 1 ? descriptor.size() : kMaxDescriptor - 1;
        std::memcpy(f.descriptor, descriptor.data(), n);
        f.descriptor[n] = '\0';
    }
    ++s->depth;
}

void WaitGraph::pop() {
    Slot* s = tSlot.slot;
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->depth > 0) --s->depth;
}

void WaitGraph::forgetAfterFork() {
    gSlotsMutex = new std::mutex;
    gSlots = new std::vector<Slot*>;
    tSlot.slot = nullptr;  // the forking thread's slot belongs to the parent's list
}

std::string WaitGraph::reportJson() {
    const int64_t now = monotonicNs();
    std::string threads;
    {
        std::lock_guard<std::mutex> lock(*gSlotsMutex);
        for (Slot* s : *gSlots) {
            std::lock_guard<std::mutex> slotLock(s->mutex);
            if (!s->used || s->depth == 0) continue;
            std::string frames;
            const size_t shown = s->depth < kMaxFrames ? s->depth : kMaxFrames;
            for (size_t i = 0; i < shown; ++i) {
                const Frame& f = s->frames[i];
                char buf[160];
                std::snprintf(buf, sizeof(buf),
                              "{\"kind\":\"%s\",\"peer\":%d,\"code\":%" PRIu32 ",\"chain\":\"%016" PRIx64
                              "\",\"forMs\":%.1f,\"interface\":",
                              f.kind == kWaiting ? "waiting" : "serving", static_cast<int>(f.peer), f.code, f.chain,
                              double(now - f.sinceNs) / 1e6);
                frames += (frames.empty() ? "" : ",") + std::string(buf) + jsonText(f.descriptor) + "}";
            }
            threads += (threads.empty() ? "" : ",") + std::string("{\"tid\":") + std::to_string(s->tid) +
                       ",\"depth\":" + std::to_string(s->depth) + ",\"frames\":[" + frames + "]}";
        }
    }
    return "{\"pid\":" + std::to_string(::getpid()) + ",\"name\":" + jsonText(processName().c_str()) +
           ",\"maxThreads\":" + std::to_string(transport::internal::Runtime::maxThreads()) + ",\"threads\":[" +
           threads + "]}";
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
