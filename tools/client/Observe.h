// qbd-iris monitor, waits, capture and replay: looking into running processes
// through their control sockets (hwrt/Observe.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qbd {
namespace cli {

// Runs monitor, waits, capture or replay when the first word of the command line (after
// options) names one of them: returns true with *exitCode set. False
// otherwise, having done nothing.
bool runObserveIfAsked(int argc, char** argv, int* exitCode);

// The commands, on their arguments after the command word.
struct ObserveOptions {
    bool json = false;
    bool all = false;
    long long count = 0;           // monitor: stop after this many calls (0: no limit)
    long long thresholdMs = 1000;  // waits: a wait longer than this is listed
    std::string output;            // capture: -o FILE
    // monitor and capture: only the calls that match every filter given.
    std::string method;            // --method: the method's name, or Interface.method
    long long callerPid = -1;      // --caller-pid (-1: any)
    long long callerUid = -1;      // --uid (-1: any)
    std::vector<std::string> words;
};
int runMonitor(const ObserveOptions& opts);
int runCapture(const ObserveOptions& opts);
int runReplay(const ObserveOptions& opts);

// Attaches like monitor and hands each call record (decoded, and its raw
// bytes after the u32 size) to handler, which says whether it counts
// towards --count. Returns monitor's exit code.
struct DecodedCall;
using CallHandler = std::function<bool(const DecodedCall& call, const uint8_t* record, size_t size)>;
int followCalls(const ObserveOptions& opts, const CallHandler& handler);
int runWaits(const ObserveOptions& opts);

}  // namespace cli
}  // namespace qbd
