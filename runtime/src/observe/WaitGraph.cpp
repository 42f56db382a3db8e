// Per-thread frame stacks of the transport's calls, and their report.
#include "WaitGraph.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "../transport/Runtime.h"
#include "ControlSocket.h"

namespace android {
namespace hardware {
namespace observe {

namespace {

constexpr size_t kMaxFrames = 8;  // deeper frames are counted, not described
constexpr size_t kMaxDescriptor = 96;
constexpr size_t kDescriptorWords = kMaxDescriptor / sizeof(uint64_t);

// A frame as the reporter copies it out.
struct Frame {
    WaitGraph::Kind kind;
    pid_t peer;
    uint32_t code;
    uint64_t chain;
    int64_t sinceNs;  // CLOCK_MONOTONIC
    char descriptor[kMaxDescriptor];
};

// A frame in its slot: written by the owner thread only, read by the
// reporter at any time, so every field is an atomic (the slot's sequence
// word tells the reporter whether its copy is whole).
struct SharedFrame {
    std::atomic<uint8_t> kind{0};
    std::atomic<pid_t> peer{0};
    std::atomic<uint32_t> code{0};
    std::atomic<uint64_t> chain{0};
    std::atomic<int64_t> sinceNs{0};
    std::atomic<uint64_t> descriptor[kDescriptorWords] = {};  // NUL-terminated text, packed in words
};

// One thread's frames. Written without a lock by the thread itself, as a
// sequence lock: the sequence word is odd while the owner changes the slot,
// and the reporter keeps a copy only when the word was even and unchanged
// around it (else it reads again).
struct Slot {
    std::atomic<uint32_t> sequence{0};
    std::atomic<size_t> depth{0};
    SharedFrame frames[kMaxFrames];
    // Guarded by gSlotsMutex: taken by a thread, and its thread id.
    bool used = false;
    pid_t tid = 0;

    // The owner thread's changes, between begin and end.
    // The changes are release stores and the reporter's reads acquire
    // loads, so a reporter that sees a change sees the odd word before it.
    void beginChange() { sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void endChange() { sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    // A consistent copy of the frames (their count in *depth); false when
    // the owner kept changing them.
    bool copy(size_t* depth, Frame* out) const;
};

bool Slot::copy(size_t* depthOut, Frame* out) const {
    constexpr int kAttempts = 1000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint32_t before = sequence.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();  // the owner is mid-change
            continue;
        }
        const size_t d = depth.load(std::memory_order_acquire);
        const size_t shown = d < kMaxFrames ? d : kMaxFrames;
        for (size_t i = 0; i < shown; ++i) {
            const SharedFrame& f = frames[i];
            out[i].kind = static_cast<WaitGraph::Kind>(f.kind.load(std::memory_order_acquire));
            out[i].peer = f.peer.load(std::memory_order_acquire);
            out[i].code = f.code.load(std::memory_order_acquire);
            out[i].chain = f.chain.load(std::memory_order_acquire);
            out[i].sinceNs = f.sinceNs.load(std::memory_order_acquire);
            for (size_t w = 0; w < kDescriptorWords; ++w) {
                const uint64_t word = f.descriptor[w].load(std::memory_order_acquire);
                std::memcpy(out[i].descriptor + w * sizeof(word), &word, sizeof(word));
            }
            out[i].descriptor[kMaxDescriptor - 1] = '\0';
        }
        if (sequence.load(std::memory_order_relaxed) == before) {
            *depthOut = d;
            return true;
        }
    }
    return false;
}

// Slots are never freed: a thread that ends gives its slot back for the
// next thread, so the reporter can walk them under gSlotsMutex alone.
// Replaced in a forked child, where a thread that no longer exists may hold them.
std::mutex* gSlotsMutex = new std::mutex;  // guards gSlots (the list) and each slot's used and tid
std::vector<Slot*>* gSlots = new std::vector<Slot*>;

struct SlotHolder {
    Slot* slot = nullptr;
    ~SlotHolder() {
        if (!slot) return;
        slot->beginChange();
        slot->depth.store(0, std::memory_order_release);
        slot->endChange();
        std::lock_guard<std::mutex> lock(*gSlotsMutex);
        slot->used = false;
    }
};
thread_local SlotHolder tSlot;

Slot* mySlot() {
    if (tSlot.slot) return tSlot.slot;
    const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::lock_guard<std::mutex> lock(*gSlotsMutex);
    for (Slot* s : *gSlots) {
        if (!s->used) {
            // A slot given back has no frames (its last owner emptied it).
            s->used = true;
            s->tid = tid;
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
    const size_t depth = s->depth.load(std::memory_order_relaxed);
    // The text with its terminating NUL, stored word by word up to the word
    // that holds the NUL.
    alignas(uint64_t) char text[kMaxDescriptor] = {};
    const size_t n = descriptor.size() < kMaxDescriptor - 1 ? descriptor.size() : kMaxDescriptor - 1;
    if (n) std::memcpy(text, descriptor.data(), n);
    s->beginChange();
    if (depth < kMaxFrames) {
        SharedFrame& f = s->frames[depth];
        f.kind.store(kind, std::memory_order_release);
        f.peer.store(peer, std::memory_order_release);
        f.code.store(code, std::memory_order_release);
        f.chain.store(chain, std::memory_order_release);
        f.sinceNs.store(now, std::memory_order_release);
        for (size_t w = 0; w <= n / sizeof(uint64_t); ++w) {
            uint64_t word;
            std::memcpy(&word, text + w * sizeof(word), sizeof(word));
            f.descriptor[w].store(word, std::memory_order_release);
        }
    }
    s->depth.store(depth + 1, std::memory_order_release);
    s->endChange();
}

void WaitGraph::pop() {
    Slot* s = tSlot.slot;
    if (!s) return;
    const size_t depth = s->depth.load(std::memory_order_relaxed);
    if (depth == 0) return;
    s->beginChange();
    s->depth.store(depth - 1, std::memory_order_release);
    s->endChange();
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
    Frame frames[kMaxFrames];
    for (Slot* s : *gSlots) {
        size_t depth = 0;
        if (!s->used || !s->copy(&depth, frames) || depth == 0) continue;
        std::snprintf(buf, sizeof(buf), "thread %d %zu\n", static_cast<int>(s->tid), depth);
        out += buf;
        const size_t shown = depth < kMaxFrames ? depth : kMaxFrames;
        for (size_t i = 0; i < shown; ++i) {
            const Frame& f = frames[i];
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
