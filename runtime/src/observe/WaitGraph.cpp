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
#include "ControlSocket.h"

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
    registerForkHandler();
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

// One word: whitespace and control characters become '?'.
std::string word(const std::string& s) {
    std::string out = s.empty() ? "-" : s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '?';
    return out;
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
        if (n) std::memcpy(f.descriptor, descriptor.data(), n);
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

std::string WaitGraph::report() {
    const int64_t now = monotonicNs();
    std::string out;
    char buf[192];
    std::snprintf(buf, sizeof(buf), "process %d %zu ", static_cast<int>(::getpid()),
                  transport::internal::Runtime::maxThreads());
    out += buf + word(processName()) + "\n";
    std::lock_guard<std::mutex> lock(*gSlotsMutex);
    for (Slot* s : *gSlots) {
        std::lock_guard<std::mutex> slotLock(s->mutex);
        if (!s->used || s->depth == 0) continue;
        std::snprintf(buf, sizeof(buf), "thread %d %zu\n", static_cast<int>(s->tid), s->depth);
        out += buf;
        const size_t shown = s->depth < kMaxFrames ? s->depth : kMaxFrames;
        for (size_t i = 0; i < shown; ++i) {
            const Frame& f = s->frames[i];
            std::snprintf(buf, sizeof(buf), "frame %s %d %" PRIu32 " %016" PRIx64 " %.1f ",
                          f.kind == kWaiting ? "waiting" : "serving", static_cast<int>(f.peer), f.code, f.chain,
                          double(now - f.sinceNs) / 1e6);
            out += buf + word(f.descriptor) + "\n";
        }
    }
    return out + "end\n";
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
