// qbd-iris: calls the IIris service registered under an instance name and
// prints what it answers, for people (text) or scripts (--json: one JSON
// object per line). Run `qbd-iris --help` for the commands and exit codes.
//
// The service is found through the service manager (never loaded into this
// process unless --passthrough asks for that), so that "no such service" is
// an answer and not a silent in-process stand-in.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <hwrt/Log.h>

#include "Call.h"
#include "ClientCommand.h"
#include "Cli.h"
#include "../common/ProgramLines.h"
#include "../common/ToolVersion.h"
#include "Describe.h"
#include "Observe.h"
#include "Record.h"

using ::android::hardware::LogLevel;
using ::android::hardware::writeProgramLine;

using namespace qbd::cli;

namespace {

// ---- help -----------------------------------------------------------------

const char kUsage[] =
    "usage: qbd-iris [--json] [--passthrough] [--timeout DURATION] [--system|--user] <instance> <method> [<arguments>]\n"
    "       qbd-iris [--json] call <instance> <method> [<argument>...|--json '<object>']\n"
    "       qbd-iris [--json] watch [--count N] [--id ID] [--no-follow] <instance>\n"
    "       qbd-iris [--json] info <instance>\n"
    "       qbd-iris [--json] list\n"
    "       qbd-iris [--json] describe <instance>\n"
    "       qbd-iris [--json] monitor [--count N] [--method M] [--caller-pid P] [--uid U] <instance>|--all\n"
    "       qbd-iris [--json] waits [--threshold MS]\n"
    "       qbd-iris [--json] capture [--count N] -o FILE <instance>\n"
    "       qbd-iris [--json] replay FILE <instance>\n"
    "       qbd-iris --version\n"
    "       qbd-iris help [<command>]        (or: <command> --help)\n";

const char kOverview[] =
    "\n"
    "Calls the IIris service registered under <instance> and prints its answer.\n"
    "\n"
    "methods (qbd-iris <instance> <method> ...):\n"
    "  set <type> [<value>...]       irisConfigureSet: store values for a type\n"
    "  get <type> [<value>...]       irisConfigureGet: read the values of a type\n"
    "  panel read|write|raw ...      panelReadWrite: panel registers\n"
    "  batch <type> <text>           irisConfigureBatch: apply a text of settings\n"
    "  register [--null] [<id>]      registerCallback / registerCallback2\n"
    "commands:\n"
    "  call <instance> <method> ...  any method of the service's interfaces, by the\n"
    "                                installed definitions (checked by digest)\n"
    "  watch <instance>              print each onFeatureChanged as it arrives\n"
    "  info <instance>               descriptor, chains, debug info, ping time\n"
    "  list                          every registered service, once each\n"
    "  describe <instance>           the service's methods from the installed\n"
    "                                interface definitions (checked by digest)\n"
    "  monitor <instance>|--all      a line per call the process receives or sends\n"
    "  waits                         who waits for whom across processes; deadlocks\n"
    "                                (exit 7 when there is one)\n"
    "  capture <instance> -o FILE    record the calls the service receives\n"
    "  replay FILE <instance>        send them again; exit 5 when a reply differs\n"
    "\n"
    "options:\n"
    "  --json          one JSON object per line on standard output\n"
    "  --passthrough   load the implementation into this process instead of\n"
    "                  calling a registered service\n"
    "  --system, --user  (any command) the bus: the system bus or this user's\n"
    "                  (default: HWRT_BUS, else the user bus)\n"
    "  --timeout DURATION  (any command) each call to the service or the service\n"
    "                  manager waits at most this long (500ms, 5s): exit 8\n"
    "  -h, --help      help (for a command: qbd-iris help <command>)\n"
    "  --version       the version of qbd-iris and its runtime\n"
    "  --              what follows is not an option; `qbd-iris -- list get 1`\n"
    "                  calls an instance named \"list\"\n"
    "Numbers are decimal or 0x-prefixed hexadecimal; types and values are int32.\n"
    "\n"
    "exit status:\n"
    "  0  ok\n"
    "  1  other failure (e.g. no service manager answers)\n"
    "  2  bad arguments; nothing was called\n"
    "  3  no such service is registered\n"
    "  4  the service died (DEAD_OBJECT)\n"
    "  5  the call failed, or the service returned an error (non-zero result)\n"
    "  6  refused by the access policy (the message names the missing rule)\n"
    "  7  waits found a deadlock\n"
    "  8  no answer within --timeout\n"
    "  9  the service refused the connection: this user already holds as many\n"
    "     connections to it as it accepts (CONNECTION_LIMIT)\n"
    "\n"
    "settings: HWRT_SOCKET_DIR (where the service manager's socket is),\n"
    "HWRT_TRACE_FILE and HWRT_TRACE_TAGS=0x800 (trace files); see man qbd-iris and\n"
    "docs/settings.md in share/doc/quenbright-display of the installed prefix.\n";

const char kHelpHelp[] =
    "usage: qbd-iris help [<command>]\n";


// ---- the table of commands --------------------------------------------------

// Every command of qbd-iris. The rows of call, describe, monitor, waits,
// capture and replay name a family that reads its own command line (its
// options differ from the short commands'); the others run on the command
// line parsed here.
struct Command {
    const char* name;
    bool onInstance;  // qbd-iris <instance> <name> ...; else qbd-iris <name> ...
    std::vector<const char*> options;  // beyond --json and --help
    const char* help;
    int (*run)(const Invocation&);
    // Words after the name a command without an instance takes: -1 any.
    int words;
    // The family's own runner: true with *exitCode when argv asks for one of
    // its commands (help <command> included).
    bool (*ownCommandLine)(int argc, char** argv, int* exitCode) = nullptr;
};

int doHelp(const Invocation& in);

const Command kCommands[] = {
    {"set", true, {"--passthrough"}, kSetHelp, doSet, -1},
    {"get", true, {"--passthrough"}, kGetHelp, doGet, -1},
    {"panel", true, {"--passthrough", "--readback"}, kPanelHelp, doPanel, -1},
    {"batch", true, {"--passthrough"}, kBatchHelp, doBatch, -1},
    {"register", true, {"--passthrough", "--null"}, kRegisterHelp, doRegister, -1},
    {"call", false, {}, kCallHelp, nullptr, -1, runCallIfAsked},
    {"watch", false, {"--count", "--id", "--no-follow"}, kWatchHelp, doWatch, 1},
    {"info", false, {"--passthrough"}, kInfoHelp, doInfo, 1},
    {"list", false, {}, kListHelp, doList, 0},
    {"describe", false, {}, nullptr, nullptr, 1, runDescribeIfAsked},
    {"monitor", false, {}, nullptr, nullptr, -1, runObserveIfAsked},
    {"waits", false, {}, nullptr, nullptr, 0, runObserveIfAsked},
    {"capture", false, {}, nullptr, nullptr, -1, runObserveIfAsked},
    {"replay", false, {}, nullptr, nullptr, 2, runObserveIfAsked},
    {"help", false, {}, kHelpHelp, doHelp, -1},
};

const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

int printHelp(const std::string& command, Output* out) {
    if (command.empty()) {
        std::fputs(kUsage, stdout);
        std::fputs(kOverview, stdout);
        return kExitOk;
    }
    const Command* c = findCommand(command);
    if (c == nullptr) return out->badArguments("no command '" + printable(command) + "'");
    if (c->help == nullptr) {
        // The family prints its own commands' help.
        char program[] = "qbd-iris", help[] = "help";
        std::string name = c->name;
        char* argv[] = {program, help, name.data(), nullptr};
        int rc = kExitOk;
        c->ownCommandLine(3, argv, &rc);
        return rc;
    }
    std::fputs(c->help, stdout);
    if (command != "help") {
        std::fputs("--json prints one JSON object per line; the text form has the same fields.\n"
                   "Exit status: 0 ok, 1 other failure, 2 bad arguments, 3 no such service,\n"
                   "4 the service died, 5 the call failed or the service returned an error,\n"
                   "6 refused by the access policy, 8 no answer in time, 9 the service refused\n"
                   "the connection.\n",
                   stdout);
    }
    return kExitOk;
}

int doHelp(const Invocation& in) {
    if (in.args.size() > 1) return in.out->badArguments("help takes one command name");
    return printHelp(in.args.empty() ? "" : in.args[0], in.out);
}

// Options that only some commands take; anything else given is refused.
int checkOptions(const Options& opts, const Command& command, Output* out) {
    for (const auto& used : opts.usedOptions) {
        bool ok = false;
        for (const char* a : command.options) ok = ok || used == a;
        if (!ok) return out->badArguments(used + " does not apply to " + command.name, command.name);
    }
    return kExitOk;
}

int run(int argc, char** argv) {
    Options opts;
    {
        // Output mode is not known yet: scan for --json first so that even
        // argument errors come out in the requested form.
        bool json = false;
        for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
        Output early(json);
        if (int rc = parseCommandLine(argc, argv, &opts, &early)) return rc;
    }
    Output out(opts.json);
    const auto& w = opts.words;

    if (w.empty()) {
        if (opts.help) return printHelp("", &out);
        qbd::tools::writeProgramLines(LogLevel::Info, kUsage);
        return out.badArguments("no command given");
    }
    // A command without an instance, unless its name came after "--".
    const Command* standalone = opts.firstEscaped > 0 ? findCommand(w[0]) : nullptr;
    if (standalone != nullptr && !standalone->onInstance) {
        const Command& c = *standalone;
        if (c.run == doHelp) return c.run({opts, c.name, "", {w.begin() + 1, w.end()}, &out});
        if (opts.help) return printHelp(c.name, &out);
        if (int rc = checkOptions(opts, c, &out)) return rc;
        // A family with its own command line refused nothing it was given,
        // yet did not take it (an option before its command word).
        if (c.run == nullptr) return out.badArguments("options go after the command word " + std::string(c.name), c.name);
        const size_t words = w.size() - 1;
        if (c.words == 0 && words != 0) return out.badArguments(std::string(c.name) + " takes no arguments", c.name);
        if (c.words == 1 && words != 1) {
            return out.badArguments(std::string(c.name) + " needs exactly one <instance>", c.name);
        }
        return c.run({opts, c.name, c.words == 1 ? w[1] : "", {}, &out});
    }

    const std::string& instance = w[0];
    if (w.size() < 2) {
        if (opts.help) return printHelp("", &out);
        return out.badArguments("no method given for instance '" + printable(instance) + "'");
    }
    const Command* method = findCommand(w[1]);
    if (method == nullptr || !method->onInstance) {
        return out.badArguments("no method '" + printable(w[1]) + "' (set, get, panel, batch, register)");
    }
    if (opts.help) return printHelp(method->name, &out);
    if (int rc = checkOptions(opts, *method, &out)) return rc;
    return method->run({opts, method->name, instance, {w.begin() + 2, w.end()}, &out});
}

}  // namespace

int main(int argc, char** argv) {
    if (qbd::tools::printVersionIfAsked(argc, argv, kProgram)) return 0;
    // Every command: each call it makes waits at most this long.
    if (std::string why; !qbd::cli::takeTimeoutOption(&argc, argv, &why)) {
        const bool json = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--json") == 0; });
        const int rc = qbd::cli::reportFailure(json, kExitBadArguments, "bad-arguments", why);
        writeProgramLine(LogLevel::Info, "Try 'qbd-iris help'.");
        return rc;
    }
    if (std::string why; !qbd::cli::takeBusOption(&argc, argv, &why)) {
        const bool json = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--json") == 0; });
        const int rc = qbd::cli::reportFailure(json, kExitBadArguments, "bad-arguments", why);
        writeProgramLine(LogLevel::Info, "Try 'qbd-iris help'.");
        return rc;
    }
    for (const Command& c : kCommands) {
        if (int rc = 0; c.ownCommandLine != nullptr && c.ownCommandLine(argc, argv, &rc)) return rc;
    }
    const int rc = run(argc, argv);
    std::fflush(stdout);
    return rc;
}

