// The command line of qbd-iris monitor, waits, capture and replay.
#include "Observe.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Cli.h"

namespace qbd {
namespace cli {

namespace {

const char kMonitorUsage[] =
    "usage: qbd-iris [--json] monitor [--count N] [<filter>...] <instance>\n"
    "       qbd-iris [--json] monitor [--count N] [<filter>...] --all\n"
    "Prints a line per transaction the service's process receives or sends, as it\n"
    "happens: time (UTC), caller pid and uid, interface, method, the arguments and\n"
    "results decoded with the installed interface definitions (otherwise the code\n"
    "and sizes), status and latency. --all: every process in the socket folder,\n"
    "including those that start later. Stops after N calls (exit 0), when the\n"
    "process ends (exit 4), or on Ctrl-C. Only the process's own user (or root)\n"
    "may monitor it. A monitor that falls behind by 4 MiB of records is cut off.\n"
    "Filters (each given must match; --count counts only the calls shown):\n"
    "  --method NAME      the method's name (irisConfigureSet, get, ping) or\n"
    "                     Interface.method (IServiceManager.get)\n"
    "  --caller-pid PID   calls made by that process\n"
    "  --uid UID          calls made by processes of that user\n";

// The default of 1000 repeats the initial value of ObserveOptions::thresholdMs; change both
// together.
const char kWaitsUsage[] =
    "usage: qbd-iris [--json] waits [--threshold MS]\n"
    "Asks every process in the socket folder which of its threads wait in an\n"
    "outgoing call and what its binder threads serve, prints the wait-for graph\n"
    "between the calls, marks every cycle as a deadlock with the calls that form\n"
    "it, and lists calls waiting longer than MS milliseconds (default 1000).\n"
    "Exit status 0: no deadlock; 7: a deadlock was found; 1: failure.\n";

const char kCaptureUsage[] =
    "usage: qbd-iris [--json] capture [--count N] [<filter>...] -o FILE <instance>\n"
    "Writes every call the service's process receives, request and reply, to FILE\n"
    "as it comes (a versioned format, see docs/observing.md), and prints a line for\n"
    "each. Stops after N calls, when the process ends (exit 4), or on Ctrl-C;\n"
    "what was captured until then is in the file. The filters are monitor's\n"
    "(--method, --caller-pid, --uid): only the calls that match are captured.\n";

const char kReplayUsage[] =
    "usage: qbd-iris [--json] replay FILE <instance>\n"
    "Sends the requests captured in FILE to the service, in order, and compares\n"
    "each reply with the recorded one: the status and, by the installed interface\n"
    "definitions, the results (without a definition: the reply's size). Calls that\n"
    "carried an object or a descriptor are shown and skipped; null objects are\n"
    "sent as null. Exit status 0 only when no reply differs; 5 when one does.\n";

// For mistakes on the command line only; failures at run time are reported by the commands
// themselves, with other codes.
int bad(bool json, const std::string& message) {
    return reportFailure(json, kExitBadArguments, "bad-arguments", message);
}

}  // namespace


bool runObserveIfAsked(int argc, char** argv, int* exitCode) {
    // The command word is the first word; options may come before or after it.
    std::string command;
    bool help = false;
    ObserveOptions opts;
    std::vector<std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "help" && command.empty() && i + 1 < argc) {
            command = argv[i + 1];
            help = true;
            break;
        }
        if (!a.empty() && a[0] == '-') {
            options.push_back(a);
            if ((a == "--count" || a == "--threshold" || a == "-o" || a == "--output" || a == "--method" ||
                 a == "--caller-pid" || a == "--uid") &&
                i + 1 < argc)
                options.push_back(argv[++i]);
            continue;
        }
        if (command.empty()) command = a;
        else opts.words.push_back(a);
    }
    if (command != "monitor" && command != "waits" && command != "capture" && command != "replay") return false;
    // capture follows calls as monitor does, and takes its options.
    const bool monitor = command == "monitor" || command == "capture";
    const bool waits = command == "waits";
    for (size_t i = 0; i < options.size(); ++i) {
        const std::string& o = options[i];
        int64_t n = 0;
        if (o == "--json") {
            opts.json = true;
        } else if (o == "-h" || o == "--help") {
            help = true;
        } else if (command == "monitor" && o == "--all") {
            opts.all = true;
        } else if (command == "capture" && (o == "-o" || o == "--output") && i + 1 < options.size()) {
            opts.output = options[++i];
        } else if (monitor && o == "--method") {
            if (i + 1 >= options.size() || options[i + 1].empty()) {
                *exitCode = bad(opts.json, "--method needs a method name (or Interface.method)");
                return true;
            }
            opts.method = options[++i];
        } else if (monitor && (o == "--caller-pid" || o == "--uid")) {
            if (i + 1 >= options.size() || !parseInt(options[i + 1], 0, INT32_MAX, &n)) {
                *exitCode = bad(opts.json, o + " needs a number");
                return true;
            }
            (o == "--uid" ? opts.callerUid : opts.callerPid) = n;
            ++i;
        } else if ((monitor && o == "--count") || (waits && o == "--threshold")) {
            if (i + 1 >= options.size() || !parseInt(options[i + 1], monitor ? 1 : 0, INT64_MAX, &n)) {
                *exitCode = bad(opts.json, o + " needs a " + (monitor ? "positive " : "") + "number");
                return true;
            }
            (monitor ? opts.count : opts.thresholdMs) = n;
            ++i;
        } else {
            *exitCode = bad(opts.json, "unknown option '" + printable(o) + "' for " + command);
            return true;
        }
    }
    if (help) {
        const char* usage = command == "monitor" ? kMonitorUsage
                            : waits              ? kWaitsUsage
                            : command == "capture" ? kCaptureUsage
                                                   : kReplayUsage;
        std::fputs(usage, stdout);
        *exitCode = kExitOk;
    } else if (command == "monitor" && opts.all != opts.words.empty()) {
        *exitCode = bad(opts.json, "monitor needs exactly one <instance>, or --all");
    } else if (command == "capture" && (opts.words.size() != 1 || opts.output.empty())) {
        *exitCode = bad(opts.json, "capture needs -o FILE and exactly one <instance>");
    } else if (command == "replay" && opts.words.size() != 2) {
        *exitCode = bad(opts.json, "replay needs FILE and <instance>");
    } else if (waits && !opts.words.empty()) {
        *exitCode = bad(opts.json, "waits takes no arguments");
    } else if (command == "monitor") {
        *exitCode = runMonitor(opts);
    } else if (command == "capture") {
        *exitCode = runCapture(opts);
    } else {
        *exitCode = waits ? runWaits(opts) : runReplay(opts);
    }
    std::fflush(stdout);
    return true;
}

}  // namespace cli
}  // namespace qbd
