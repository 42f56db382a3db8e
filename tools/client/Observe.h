// qbd-iris monitor and waits: looking into running processes through their
// control sockets (hwrt/Observe.h).
#pragma once

#include <string>
#include <vector>

namespace qbd {
namespace cli {

// Runs monitor or waits when the first word of the command line (after
// options) names one of them: returns true with *exitCode set. False
// otherwise, having done nothing.
bool runObserveIfAsked(int argc, char** argv, int* exitCode);

// The commands, on their arguments after the command word.
struct ObserveOptions {
    bool json = false;
    bool all = false;
    long long count = 0;           // monitor: stop after this many calls (0: no limit)
    long long thresholdMs = 1000;  // waits: a wait longer than this is listed
    std::vector<std::string> words;
};
int runMonitor(const ObserveOptions& opts);
int runWaits(const ObserveOptions& opts);

}  // namespace cli
}  // namespace qbd
