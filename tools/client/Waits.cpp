// qbd-iris waits: asks every process of the socket folder what its threads
// wait in and serve, joins the answers into the wait-for graph between calls
// and reports each cycle of it as a deadlock, and each wait longer than the
// threshold.
//
// The graph. A thread's innermost frame says what it does now. A call W
// that thread T of P waits in (sent to Q on chain c) waits for:
//   - the thread of Q that serves it (a serving frame with peer P and chain
//     c), when that thread itself waits in a call W2: W -> W2;
//   - when no thread of Q serves it and all of Q's binder threads are busy
//     serving, every call those threads wait in (W is queued behind them).
// A cycle of such edges never ends by itself.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CallDecoder.h"
#include "Cli.h"
#include "ControlClient.h"
#include "Record.h"
#include "Observe.h"

namespace qbd {
namespace cli {

namespace {

// Exit status when a deadlock is found.
constexpr int kExitDeadlock = 7;  // 6 is the access policy's refusal
// This limit and the next are handed to readAll for each process separately, so several silent
// processes add up their waiting times.
constexpr size_t kMaxReport = 1 << 20;
constexpr int kReportMillis = 2000;

// One call on a thread's stack. For a waiting frame, peer is the process called; for a serving
// frame, it is the caller. descriptor is empty when the report names none.
struct Frame {
    bool waiting = false;
    pid_t peer = 0;
    uint32_t code = 0;
    std::string chain;
    double forMs = 0;
    std::string descriptor;
};
struct Thread {
    pid_t tid = 0;
    std::vector<Frame> frames;  // outermost first
};
// A maxThreads of 0 means that buildEdges never regards the process as full.
struct Process {
    pid_t pid = 0;
    size_t maxThreads = 0;
    std::string name;
    std::vector<Thread> threads;
};

// Parses one process's answer; false when it is not in the expected form.
bool parseReport(const std::string& text, Process* p) {
    // Reads one item per line, by its first word: a process line, thread lines each followed by
    // their frame lines, and a closing end line. *p may be half filled when the result is false,
    // so the caller must discard it.
    std::istringstream lines(text);
    // Only the end line sets this, so an answer that was cut short is refused and not taken for a
    // process with fewer threads.
    bool ended = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::string kind;
        w >> kind;
        if (kind == "process") {
            w >> p->pid >> p->maxThreads >> p->name;
        } else if (kind == "thread") {
            Thread t;
            size_t depth = 0;
            w >> t.tid >> depth;
            p->threads.push_back(t);
        } else if (kind == "frame" && !p->threads.empty()) {
            Frame f;
            std::string k;
            w >> k >> f.peer >> f.code >> f.chain >> f.forMs >> f.descriptor;
            f.waiting = k == "waiting";
            // The report writes "-" for a missing descriptor, because reading by words cannot see
            // an empty field.
            if (f.descriptor == "-") f.descriptor.clear();
            // Belongs to the latest thread line, so the order of lines carries the structure.
            p->threads.back().frames.push_back(f);
        } else if (kind == "end") {
            ended = true;
        }
        // The stream has failed when a field is missing or is not a number, and also on a blank
        // line. A line of an unknown kind with a readable first word is passed over.
        if (!w && kind != "end") return false;
    }
    return ended && p->pid > 0;
}

// A waiting call: the innermost frame of a thread.
struct Wait {
    // These three point into the vector of processes, which must not grow or move while waits are
    // in use.
    const Process* process;
    const Thread* thread;
    const Frame* frame;
    std::vector<size_t> waitsFor;  // indices of other waits
    std::string why;               // how it waits on them
};

std::string callName(const CallDecoder& names, const Frame& f) {
    // Without a descriptor the interface shows as "?", while the method name is still asked for by
    // code.
    const std::string iface =
        f.descriptor.empty() ? "?" : ::android::hardware::observe::shortInterfaceName(f.descriptor);
    return printable(iface) + "." + names.methodName(f.descriptor, f.code);
}

// Gives caller pid and tid, target pid, call and duration, so a line starts like 120/124 -> 300
// and ends like (1500 ms).
std::string waitText(const CallDecoder& names, const Wait& w) {
    char ms[32];
    std::snprintf(ms, sizeof(ms), "%.0f ms", w.frame->forMs);
    return std::to_string(w.process->pid) + "/" + std::to_string(w.thread->tid) + " -> " +
           std::to_string(w.frame->peer) + " " + callName(names, *w.frame) + " (" + ms + ")";
}

// Always leaves one decimal, 12.46 becoming 12.5, in the form that addDecimal can print unquoted
// in JSON.
std::string millis(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f", ms);
    return buf;
}

// Shared by the lists of waits, deadlocks and long waits, so a call looks the same in each.
// waitsFor carries the explanation in words, not the indices.
Record waitRecord(const CallDecoder& names, const Wait& w) {
    return Record()
        .add("pid", int64_t(w.process->pid))
        .add("tid", int64_t(w.thread->tid))
        .add("target", int64_t(w.frame->peer))
        .add("interface", w.frame->descriptor)
        .add("method", names.methodName(w.frame->descriptor, w.frame->code))
        .add("code", int64_t(w.frame->code))
        .addDecimal("forMs", millis(w.frame->forMs))
        .add("waitsFor", w.why);
}

// Works in two passes: edges are indices into *waits, so every wait must have its place before the
// first edge is drawn. The second pass adds no waits, which keeps its references valid.
void buildEdges(const std::vector<Process>& procs, std::vector<Wait>* waits) {
    std::map<const Thread*, size_t> byThread;  // a waiting thread -> its wait
    for (const Process& p : procs)
        for (const Thread& t : p.threads)
            if (!t.frames.empty() && t.frames.back().waiting) {
                // Noted before the push, so the size is the index the new wait will get. Only the
                // last frame counts: a thread that waits further out but now serves a nested call
                // is not waiting.
                byThread[&t] = waits->size();
                waits->push_back({&p, &t, &t.frames.back(), {}, {}});
            }
    for (Wait& w : *waits) {
        const Process* target = nullptr;
        for (const Process& p : procs)
            if (p.pid == w.frame->peer) target = &p;
        // Nothing is known of the target's threads, so the wait gets no edge and cannot be part of
        // a cycle.
        if (target == nullptr) {
            w.why = "a process that did not answer";
            continue;
        }
        const Thread* server = nullptr;
        // Counts threads, not frames: one with several serving frames adds 1. A thread that waits
        // inside a call it serves is still busy, since its outer serving frame is seen.
        size_t busy = 0;
        for (const Thread& t : target->threads) {
            bool serves = false;
            for (const Frame& f : t.frames) {
                if (f.waiting) continue;
                serves = true;
                // The pid alone would not do, because two threads of one process can both have
                // calls at this target; the chain tells them apart.
                if (f.peer == w.process->pid && f.chain == w.frame->chain) server = &t;
            }
            busy += serves;
        }
        if (server != nullptr) {
            auto it = byThread.find(server);
            // The serving thread's last frame is not a wait, so it can make progress and no edge
            // is drawn.
            if (it == byThread.end()) {
                w.why = "served by " + std::to_string(target->pid) + "/" + std::to_string(server->tid) + ", running";
            } else {
                w.waitsFor.push_back(it->second);
                w.why =
                    "served by " + std::to_string(target->pid) + "/" + std::to_string(server->tid) + ", which waits";
            }
        } else if (target->maxThreads > 0 && busy >= target->maxThreads) {
            // With maxThreads 4 and four threads serving, no thread is left to take this call.
            // With a maxThreads of 0 the comparison alone would hold for any target, which is why
            // it is excluded first.
            w.why = "queued: all " + std::to_string(target->maxThreads) + " binder threads of " +
                    std::to_string(target->pid) + " are busy";
            for (const Thread& t : target->threads) {
                auto it = byThread.find(&t);
                if (it != byThread.end()) w.waitsFor.push_back(it->second);
            }
        } else {
            // A thread may still pick the call up, so this draws no edge.
            w.why = "not being served yet (in flight, or queued)";
        }
    }
}

// The strongly connected groups of waits that hold a cycle (Tarjan).
std::vector<std::vector<size_t>> cycles(const std::vector<Wait>& waits) {
    // index is the order in which a wait was first visited, -1 for not yet; low is the smallest
    // index known to be reachable from it within the open group. Both have one entry per wait, so
    // no waits give no groups.
    std::vector<int> index(waits.size(), -1), low(waits.size(), 0);
    std::vector<bool> onStack(waits.size(), false);
    std::vector<size_t> stack;
    std::vector<std::vector<size_t>> found;
    int next = 0;
    // A std::function because the lambda calls itself. The recursion can go as deep as the longest
    // path of waits.
    std::function<void(size_t)> visit = [&](size_t v) {
        index[v] = low[v] = next++;
        stack.push_back(v);
        onStack[v] = true;
        for (size_t u : waits[v].waitsFor) {
            if (index[u] < 0) {
                visit(u);
                low[v] = std::min(low[v], low[u]);
            } else if (onStack[u]) {
                // A wait that has left the stack belongs to a finished group and must not lower
                // low, or separate groups would run together.
                low[v] = std::min(low[v], index[u]);
            }
        }
        // v can reach an earlier wait, so it stays on the stack and is taken off with the group of
        // that one.
        if (low[v] != index[v]) return;
        std::vector<size_t> group;
        size_t u;
        do {
            u = stack.back();
            stack.pop_back();
            onStack[u] = false;
            group.push_back(u);
        } while (u != v);
        // A group of one is normally just a wait that nothing leads back to. It is a deadlock only
        // if it waits for itself, as when a process with a single binder thread, while serving
        // another process, calls itself and queues behind its own call.
        bool selfLoop = false;
        for (size_t x : waits[v].waitsFor) selfLoop = selfLoop || x == v;
        // Popping yields the group backwards, so it is reversed into the order of visiting. For 0
        // -> 1 -> 2 -> 0 the low of each becomes 0, the stack gives 2, 1, 0 and the result is 0,
        // 1, 2.
        if (group.size() > 1 || selfLoop) found.push_back(std::vector<size_t>(group.rbegin(), group.rend()));
    };
    // Not every wait can be reached from the first one, so a search starts from each that is still
    // unvisited.
    for (size_t v = 0; v < waits.size(); ++v)
        if (index[v] < 0) visit(v);
    return found;
}

}  // namespace

// Asks the processes one after another, then draws the edges, looks for cycles and prints. A
// process that cannot be opened, read or parsed is listed as unanswered and does not stop the
// others.
int runWaits(const ObserveOptions& opts) {
    std::vector<Process> procs;
    std::vector<std::string> unanswered;
    for (const ControlEndpoint& e : controlEndpoints()) {
        if (e.pid == ::getpid()) continue;
        std::string why;
        const int fd = openControl(e.path, "waits", &why);
        std::string text;
        // Fresh for each endpoint, so whatever a refused report left in it is dropped.
        Process p;
        const bool ok = fd >= 0 && readAll(fd, &text, kMaxReport, kReportMillis) && parseReport(text, &p);
        if (fd >= 0) ::close(fd);
        if (ok)
            procs.push_back(std::move(p));
        else
            unanswered.push_back(std::to_string(e.pid) + (why.empty() ? "" : " (" + why + ")"));
    }
    std::vector<Wait> waits;
    // From here on procs must stay as it is, since the waits hold pointers into it.
    buildEdges(procs, &waits);
    const std::vector<std::vector<size_t>> deadlocks = cycles(waits);
    const CallDecoder names;

    if (opts.json) {
        std::vector<Record> processes, all, deadlockRecords, longWaits;
        for (const Process& p : procs) {
            std::vector<Record> threads;
            for (const Thread& t : p.threads) {
                std::vector<Record> frames;
                for (const Frame& f : t.frames) {
                    frames.push_back(Record()
                                         .add("kind", f.waiting ? "waiting" : "serving")
                                         .add("peer", int64_t(f.peer))
                                         .add("interface", f.descriptor)
                                         .add("method", names.methodName(f.descriptor, f.code))
                                         .add("chain", f.chain)
                                         .addDecimal("forMs", millis(f.forMs)));
                }
                threads.push_back(Record().add("tid", int64_t(t.tid)).addRecords("frames", std::move(frames)));
            }
            processes.push_back(Record()
                                    .add("pid", int64_t(p.pid))
                                    .add("name", p.name)
                                    .add("maxThreads", int64_t(p.maxThreads))
                                    .addRecords("threads", std::move(threads)));
        }
        for (const Wait& w : waits) {
            all.push_back(waitRecord(names, w));
            // Strictly longer: with the default threshold, a wait of exactly 1000 ms is not
            // listed. The text form below applies the same limit.
            if (w.frame->forMs > double(opts.thresholdMs)) longWaits.push_back(waitRecord(names, w));
        }
        for (const auto& cycle : deadlocks) {
            std::vector<Record> calls;
            // A cycle holds indices into waits, not copies.
            for (size_t i : cycle) calls.push_back(waitRecord(names, waits[i]));
            deadlockRecords.push_back(Record().addRecords("calls", std::move(calls)));
        }
        // ok says that the survey was made, even when it found deadlocks or some processes gave no
        // answer; the lists and the exit status tell the rest.
        const Record report = Record()
                                  .addBool("ok", true)
                                  .addRecords("processes", std::move(processes))
                                  .addRecords("waits", std::move(all))
                                  .addRecords("deadlocks", std::move(deadlockRecords))
                                  .add("thresholdMs", int64_t(opts.thresholdMs))
                                  .addRecords("longWaits", std::move(longWaits))
                                  .addStrings("unanswered", unanswered);
        std::printf("%s\n", report.format(true).c_str());
    } else {
        std::printf("processes:\n");
        for (const Process& p : procs) {
            std::printf("  %d %s (%zu binder threads)\n", static_cast<int>(p.pid), printable(p.name).c_str(),
                        p.maxThreads);
            for (const Thread& t : p.threads) {
                // Joins the frames from the outermost to the innermost with " > ", so the last
                // part is what the thread does now. It stays empty for a thread without frames.
                std::string chain;
                for (const Frame& f : t.frames) {
                    char ms[32];
                    std::snprintf(ms, sizeof(ms), " for %.0f ms", f.forMs);
                    chain += (chain.empty() ? "" : " > ") + std::string(f.waiting ? "waiting on " : "serving ") +
                             std::to_string(f.peer) + " " + callName(names, f) + ms;
                }
                std::printf("    thread %d: %s\n", static_cast<int>(t.tid), chain.c_str());
            }
        }
        for (const std::string& u : unanswered) std::printf("  %s: no answer\n", u.c_str());
        std::printf("waits for:\n");
        if (waits.empty()) std::printf("  (no thread waits in a call)\n");
        for (const Wait& w : waits) std::printf("  %s: %s\n", waitText(names, w).c_str(), w.why.c_str());
        for (size_t d = 0; d < deadlocks.size(); ++d) {
            // Numbered from 1 for the reader, while the vector counts from 0.
            std::printf("DEADLOCK %zu: a cycle of %zu calls\n", d + 1, deadlocks[d].size());
            for (size_t i : deadlocks[d]) std::printf("  %s\n", waitText(names, waits[i]).c_str());
        }
        std::printf("waiting longer than %lld ms:\n", opts.thresholdMs);
        bool any = false;
        for (const Wait& w : waits) {
            if (w.frame->forMs <= double(opts.thresholdMs)) continue;
            std::printf("  %s\n", waitText(names, w).c_str());
            any = true;
        }
        if (!any) std::printf("  (none)\n");
    }
    std::fflush(stdout);
    // Only a cycle changes the status; long waits and unanswered processes leave it at kExitOk.
    return deadlocks.empty() ? kExitOk : kExitDeadlock;
}

}  // namespace cli
}  // namespace qbd
