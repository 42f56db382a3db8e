// qbd-iris: calls the IIris service registered under an instance name and
// prints what it answers, for people (text) or scripts (--json: one JSON
// object per line). Run `qbd-iris --help` for the commands and exit codes.
//
// The service is found through the service manager (never loaded into this
// process unless --passthrough asks for that), so that "no such service" is
// an answer and not a silent in-process stand-in.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <hwrt/Base.h>
#include <hwrt/Log.h>
#include <hwrt/ProcessState.h>
#include <hwrt/ServiceManager.h>
#include <hwrt/Support.h>
#include <hwrt/Transport.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>

#include "Call.h"
#include "Cli.h"
#include "../common/ProgramLines.h"
#include "../common/ToolVersion.h"
#include "Describe.h"
#include "Observe.h"
#include "Record.h"

using ::android::DEAD_OBJECT;
using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::LogLevel;
using ::android::hardware::Void;
using ::android::hardware::writeProgramLine;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;

using namespace qbd::cli;

namespace {

const char* const kProgram = "qbd-iris";

// ---- help -----------------------------------------------------------------

const char kUsage[] =
    "usage: qbd-iris [--json] [--passthrough] [--timeout DURATION] <instance> <method> [<arguments>]\n"
    "       qbd-iris [--json] call <instance> <method> [<argument>...|--json '<object>']\n"
    "       qbd-iris [--json] watch [--count N] [--id ID] [--no-follow] <instance>\n"
    "       qbd-iris [--json] info <instance>\n"
    "       qbd-iris [--json] list\n"
    "       qbd-iris [--json] describe <instance>\n"
    "       qbd-iris [--json] monitor [--count N] <instance>|--all\n"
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

// Help of each command.
const char kSetHelp[] =
    "usage: qbd-iris [--json] <instance> set <type> [<value>...]\n"
    "Calls irisConfigureSet(type, values) and prints its result. The sample\n"
    "service stores the values and tells every registered callback.\n";

const char kGetHelp[] =
    "usage: qbd-iris [--json] <instance> get <type> [<value>...]\n"
    "Calls irisConfigureGet(type, values) and prints the result and the values\n"
    "returned. The sample service ignores the values given and returns what is\n"
    "stored for the type (result 1: nothing stored).\n";

const char kPanelHelp[] =
    "usage: qbd-iris [--json] <instance> panel read <bank> <register> <count>\n"
    "       qbd-iris [--json] <instance> panel write [--readback] <bank> <register> <byte>...\n"
    "       qbd-iris [--json] <instance> panel raw <flag1> <byte1> <byte2> <flag2> <byte3> [<payload byte>...]\n"
    "Calls panelReadWrite(flag1, byte1, byte2, flag2, payload, byte3) and prints\n"
    "the result and the bytes returned. read and write use the\n"
    "sample service's meaning: flag1 write, byte1 bank, byte2 first register,\n"
    "byte3 count to read, flag2 read back after writing. raw passes the six\n"
    "arguments as given (flags 0 or 1, bytes 0 to 255).\n";

const char kBatchHelp[] =
    "usage: qbd-iris [--json] <instance> batch <type> <text>\n"
    "Calls irisConfigureBatch(type, text) and prints the result and the output.\n"
    "The sample service takes \"T=V,V;T=V\" with type 0 (apply) or 1 (validate).\n";

const char kRegisterHelp[] =
    "usage: qbd-iris [--json] <instance> register [--null] [<id>]\n"
    "Hands the service a callback object of this process: registerCallback, or\n"
    "registerCallback2(id, callback) with an id (unsigned 64-bit). With --null\n"
    "the callback is null (the sample service then unregisters the id). The\n"
    "process exits right after, so the service sees the callback die; use\n"
    "watch to receive calls.\n";

const char kWatchHelp[] =
    "usage: qbd-iris [--json] watch [--count N] [--id ID] [--no-follow] <instance>\n"
    "Registers a callback (registerCallback, or registerCallback2 with --id),\n"
    "links to the service's death and prints each onFeatureChanged as it\n"
    "arrives, until interrupted (exit 0) or N calls were printed (exit 0). The\n"
    "first line says the callback is registered, with the service's incarnation.\n"
    "When the service dies, watch says so (event serviceDied) and waits for it to\n"
    "come back; a new incarnation under the name (a restarted service) is told\n"
    "(event restarted) and gets the callback registered again. With --no-follow\n"
    "watch exits 4 when the service dies.\n";

const char kInfoHelp[] =
    "usage: qbd-iris [--json] info <instance>\n"
    "Prints the service's interface descriptor, interface chain, hash chain\n"
    "(hexadecimal), debug info (pid, address, architecture), the round-trip\n"
    "time of one ping, and its registration's incarnation and since.\n";

const char kListHelp[] =
    "usage: qbd-iris [--json] list\n"
    "Prints every service registered with the service manager: instance name,\n"
    "descriptor chain, the pid of the process that registered it, and the\n"
    "registration's incarnation (a number the manager gives each registration)\n"
    "and since (when it began, UTC).\n";

const char kHelpHelp[] =
    "usage: qbd-iris help [<command>]\n";

// ---- command line -----------------------------------------------------------

struct Options {
    bool json = false;
    bool help = false;
    bool passthrough = false;
    bool readback = false;
    bool nullCallback = false;
    bool haveCount = false;
    int64_t count = 0;
    bool haveId = false;
    uint64_t id = 0;
    bool noFollow = false;
    std::vector<std::string> words;
    // Index in words of the first word that followed "--" (words.size() if
    // none): such words are never taken as command names.
    size_t firstEscaped = 0;
    std::vector<std::string> usedOptions;  // for "applies only to" checks
};

// Standard output: one record per line, in the form asked for; failures on
// standard error as well.
class Output {
public:
    explicit Output(bool json) : mJson(json) {}
    bool json() const { return mJson; }

    void print(const Record& record) { line(record.format(mJson)); }

    // One finished line to standard output.
    void line(const std::string& s) {
        std::fputs(s.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // Reports a failure and returns its exit code: a text line on standard
    // error, and in JSON mode its record (context, then ok, error, message,
    // exit) on standard output as well.
    int fail(int code, const char* kind, const std::string& message, Record context = Record()) {
        writeProgramLine(LogLevel::Error, std::string(kProgram) + ": " + message);
        if (mJson) print(context.addBool("ok", false).add("error", kind).add("message", message).add("exit", int64_t(code)));
        return code;
    }

    int badArguments(const std::string& message, const char* command = nullptr) {
        const int code = fail(kExitBadArguments, "bad-arguments", message);
        writeProgramLine(LogLevel::Info, std::string("Try 'qbd-iris help") + (command ? " " : "") + (command ? command : "") + "'.");
        return code;
    }

private:
    const bool mJson;
};

bool takesValue(const std::string& option) { return option == "--count" || option == "--id"; }

// Splits argv into options and words. Returns kExitOk or a bad-arguments
// code (already reported).
int parseCommandLine(int argc, char** argv, Options* opts, Output* early) {
    bool escaped = false;
    opts->firstEscaped = SIZE_MAX;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (escaped || arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9') ||
            (arg[1] == '+' || (arg.size() > 2 && arg[1] == '-' && arg[2] >= '0' && arg[2] <= '9'))) {
            // A word; "-5" is a negative number, not an option.
            if (escaped && opts->firstEscaped == SIZE_MAX) opts->firstEscaped = opts->words.size();
            opts->words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            escaped = true;
            continue;
        }
        std::string value;
        bool haveValue = false;
        if (size_t eq = arg.find('='); arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            haveValue = true;
        }
        if (takesValue(arg) && !haveValue) {
            if (i + 1 >= argc) return early->badArguments(arg + " needs a value");
            value = argv[++i];
            haveValue = true;
        } else if (!takesValue(arg) && haveValue) {
            return early->badArguments(arg + " takes no value");
        }
        if (arg == "--json") {
            opts->json = true;
        } else if (arg == "-h" || arg == "--help") {
            opts->help = true;
        } else if (arg == "--passthrough") {
            opts->passthrough = true;
        } else if (arg == "--readback") {
            opts->readback = true;
        } else if (arg == "--null") {
            opts->nullCallback = true;
        } else if (arg == "--no-follow") {
            opts->noFollow = true;
        } else if (arg == "--count") {
            if (!parseInt(value, 1, INT64_MAX, &opts->count)) {
                return early->badArguments("--count needs a positive number, not '" + printable(value) + "'", "watch");
            }
            opts->haveCount = true;
        } else if (arg == "--id") {
            if (!parseUint64(value, &opts->id)) {
                return early->badArguments("--id needs an unsigned 64-bit number, not '" + printable(value) + "'",
                                           "watch");
            }
            opts->haveId = true;
        } else {
            return early->badArguments("unknown option '" + printable(arg) + "'");
        }
        if (arg != "--json" && arg != "-h" && arg != "--help") opts->usedOptions.push_back(arg);
    }
    if (opts->firstEscaped == SIZE_MAX) opts->firstEscaped = opts->words.size();
    return kExitOk;
}

bool parseInt32(const std::string& s, int32_t* out) {
    int64_t v;
    if (!parseInt(s, INT32_MIN, INT32_MAX, &v)) return false;
    *out = int32_t(v);
    return true;
}

bool parseByte(const std::string& s, uint8_t* out) {
    int64_t v;
    if (!parseInt(s, 0, 255, &v)) return false;
    *out = uint8_t(v);
    return true;
}

bool parseFlag(const std::string& s, bool* out) {
    if (s == "0" || s == "false") {
        *out = false;
    } else if (s == "1" || s == "true") {
        *out = true;
    } else {
        return false;
    }
    return true;
}

// What one command is run with.
struct Invocation {
    const Options& opts;
    const char* command;             // the command's name, for messages
    std::string instance;            // empty for commands without one
    std::vector<std::string> args;   // after the command name
    Output* out;

    int bad(const std::string& message) const { return out->badArguments(message, command); }
};

// int32 arguments args[from..] into values, or a bad-arguments report.
bool int32Args(const Invocation& in, size_t from, std::vector<int32_t>* values, int* rc) {
    values->resize(in.args.size() - from);
    for (size_t i = from; i < in.args.size(); ++i) {
        if (!parseInt32(in.args[i], &(*values)[i - from])) {
            *rc = in.bad("value '" + printable(in.args[i]) + "' is not an int32");
            return false;
        }
    }
    return true;
}

// ---- talking to the service ---------------------------------------------------

// What went wrong with a failed call, as an exit code with its report.
int callFailed(const Invocation& in, const char* method, const Status& status) {
    Record context;
    context.add("instance", in.instance).add("method", method).add("status", status.description());
    if (isDeath(status)) {
        return in.out->fail(kExitDead, "dead", "the service '" + printable(in.instance) + "' died (" + method + ")",
                            context);
    }
    if (isTimeout(status)) {
        return in.out->fail(kExitTimedOut, "timed-out",
                            "the service '" + printable(in.instance) + "' did not answer " + method + " in time (--timeout)",
                            context);
    }
    if (status.exceptionCode() == Status::EX_TRANSACTION_FAILED &&
        status.transactionError() == ::android::CONNECTION_LIMIT && !status.fromPeer()) {
        return in.out->fail(kExitConnectionLimit, "connection-limit",
                            "the service '" + printable(in.instance) + "' refused the connection (" + method +
                                "): this user holds its share of the connections it accepts (fewer while many users "
                                "connect to it); end some of this user's clients of it and try again",
                            context);
    }
    return in.out->fail(kExitServiceError, "call-failed",
                        std::string(method) + " failed: " + printable(status.description()), context);
}

std::string noManagerHint() {
    return "no qbd-servicemanager answers at " + ::android::hardware::transport::serviceManagerSocketPath() +
           " (start it, or set HWRT_SOCKET_DIR to its folder)";
}

// Finds the IIris registered under the invocation's instance. Returns
// kExitOk with *iris set (and, when asked, its registration's *incarnation),
// or the exit code of the failure (already reported).
int lookup(const Invocation& in, sp<IIris>* iris, IServiceManager::Incarnation* incarnation = nullptr) {
    Record context;
    context.add("instance", in.instance);
    if (in.opts.passthrough) {
        // The implementation itself, loaded into this process, then fronted
        // by the passthrough wrapper as an in-process client would get it.
        sp<IIris> impl = IIris::getService(in.instance, true /* getStub */);
        if (impl == nullptr) {
            return in.out->fail(kExitNoService, "no-service",
                                "no passthrough implementation of IIris/" + printable(in.instance) +
                                    " could be loaded (see HWRT_PASSTHROUGH_PATH; the sample library makes only the names in "
                                    "QBD_SAMPLE_INSTANCES, by default 'default')",
                                context);
        }
        *iris = new ::vendor::ovanu::hardware::quenbright_display::V1_0::BsIris(impl);
        return kExitOk;
    }
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return in.out->fail(kExitFailure, "no-manager", "no service manager can be had", context);
    Return<sp<IBase>> base = incarnation != nullptr ? sm->getWithIncarnation(IIris::descriptor, in.instance, incarnation)
                                                    : sm->get(IIris::descriptor, in.instance);
    if (isRefusal(base.status())) {
        return in.out->fail(kExitRefused, "refused", printable(base.status().exceptionMessage()), context);
    }
    if (isTimeout(base.status())) {
        return in.out->fail(kExitTimedOut, "timed-out", "the service manager did not answer in time (--timeout)",
                            context);
    }
    if (!base.isOk()) {
        return in.out->fail(kExitFailure, "no-manager", "the service manager failed: " + printable(base.description()),
                            context);
    }
    if (base.valueUnchecked() == nullptr) {
        std::string message =
            "no service " + std::string(IIris::descriptor) + "/" + printable(in.instance) + " is registered";
        if (!sm->isRemote()) message += "; " + noManagerHint();
        return in.out->fail(kExitNoService, "no-service", message, context);
    }
    Return<sp<IIris>> cast = IIris::castFrom(base.valueUnchecked(), true /* emptyOk: report failures */);
    if (!cast.isOk()) return callFailed(in, "interfaceChain", cast.status());
    if (cast.valueUnchecked() == nullptr) {
        return in.out->fail(kExitServiceError, "wrong-interface",
                            "the object registered as " + printable(in.instance) + " does not implement IIris",
                            context);
    }
    *iris = cast.valueUnchecked();
    return kExitOk;
}

// The record every method call starts with.
Record callRecord(const Invocation& in, const char* method, bool ok) {
    Record r;
    r.addBool("ok", ok).add("instance", in.instance).add("method", method);
    return r;
}

// The end of a method call: its record, and the exit code of its result (0
// is the service's success).
int reportResult(const Invocation& in, const Record& record, int32_t result) {
    in.out->print(record);
    return result == 0 ? kExitOk : kExitServiceError;
}

// Prints each onFeatureChanged; used by watch and register. The process's
// binder threads call it, several at once, hence the lock.
class PrintingCallback : public IIrisCallback {
public:
    struct State {
        std::mutex mutex;  // guards everything below and standard output
        std::condition_variable changed;
        int64_t printed = 0;
        int64_t limit = 0;  // 0: no limit
        bool died = false;
        int signal = 0;
        uint64_t generation = 0;  // the service watch follows: the cookie of its death link
        bool registration = false;  // a registration under the watched name was told
        uint64_t managerGeneration = 0;  // the manager watch is subscribed with: the cookie of its death link
        bool managerDied = false;
    };

    PrintingCallback(std::shared_ptr<State> state, Output* out, std::string instance)
        : mState(std::move(state)), mOut(out), mInstance(std::move(instance)) {}

    Return<void> onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (mState->limit != 0 && mState->printed >= mState->limit) return Void();
        mOut->print(Record()
                        .add("event", "onFeatureChanged")
                        .add("instance", mInstance)
                        .add("type", int64_t(type))
                        .addNumbers("values", values));
        ++mState->printed;
        mState->changed.notify_all();
        return Void();
    }

private:
    const std::shared_ptr<State> mState;
    Output* const mOut;  // lives as long as the process's main()
    const std::string mInstance;
};

class DeathReporter : public hidl_death_recipient {
public:
    explicit DeathReporter(std::shared_ptr<PrintingCallback::State> state) : mState(std::move(state)) {}
    // cookie: the generation of the service that died; the death of one that
    // watch no longer follows is not news.
    void serviceDied(uint64_t cookie, const wp<IBase>& /*who*/) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (cookie != mState->generation) return;
        mState->died = true;
        mState->changed.notify_all();
    }

private:
    const std::shared_ptr<PrintingCallback::State> mState;
};

// ---- the methods ------------------------------------------------------------

int doSet(const Invocation& in) {
    int32_t type;
    if (in.args.empty()) return in.bad("set needs a type");
    if (!parseInt32(in.args[0], &type)) return in.bad("type '" + printable(in.args[0]) + "' is not an int32");
    std::vector<int32_t> values;
    int rc = kExitOk;
    if (!int32Args(in, 1, &values, &rc)) return rc;
    sp<IIris> iris;
    if ((rc = lookup(in, &iris))) return rc;
    Return<int32_t> ret = iris->irisConfigureSet(type, hidl_vec<int32_t>(values));
    if (!ret.isOk()) return callFailed(in, "irisConfigureSet", ret.status());
    const int32_t result = ret.valueUnchecked();
    return reportResult(in,
                        callRecord(in, "irisConfigureSet", result == 0)
                            .add("type", int64_t(type))
                            .addNumbers("values", values)
                            .add("result", int64_t(result)),
                        result);
}

int doGet(const Invocation& in) {
    int32_t type;
    if (in.args.empty()) return in.bad("get needs a type");
    if (!parseInt32(in.args[0], &type)) return in.bad("type '" + printable(in.args[0]) + "' is not an int32");
    std::vector<int32_t> query;
    int rc = kExitOk;
    if (!int32Args(in, 1, &query, &rc)) return rc;
    sp<IIris> iris;
    if ((rc = lookup(in, &iris))) return rc;
    bool answered = false;
    int32_t result = 0;
    std::vector<int32_t> values;
    Return<void> ret = iris->irisConfigureGet(type, hidl_vec<int32_t>(query), [&](int32_t r, const hidl_vec<int32_t>& v) {
        answered = true;
        result = r;
        values.assign(v.begin(), v.end());
    });
    if (!ret.isOk()) return callFailed(in, "irisConfigureGet", ret.status());
    if (!answered) return in.out->fail(kExitServiceError, "no-result", "irisConfigureGet returned no result");
    return reportResult(in,
                        callRecord(in, "irisConfigureGet", result == 0)
                            .add("type", int64_t(type))
                            .addNumbers("query", query)
                            .add("result", int64_t(result))
                            .addNumbers("values", values),
                        result);
}

// The six arguments of panelReadWrite from "read", "write" or "raw".
struct PanelCall {
    bool flag1 = false, flag2 = false;
    uint8_t byte1 = 0, byte2 = 0, byte3 = 0;
    std::vector<uint8_t> payload;
};

int parsePanel(const Invocation& in, PanelCall* call) {
    const auto& args = in.args;
    if (args.empty()) return in.bad("panel needs read, write or raw");
    const std::string& mode = args[0];
    int rc = kExitOk;
    auto byteArg = [&](size_t i, const char* what, uint8_t* b) {
        if (parseByte(args[i], b)) return true;
        rc = in.bad(std::string(what) + " '" + printable(args[i]) + "' is not a byte (0 to 255)");
        return false;
    };
    auto bytesFrom = [&](size_t from, const char* what) {
        call->payload.resize(args.size() - from);
        for (size_t i = from; i < args.size(); ++i) {
            if (!byteArg(i, what, &call->payload[i - from])) return false;
        }
        return true;
    };
    if (mode != "write" && in.opts.readback) return in.bad("--readback applies to panel write");
    if (mode == "read") {
        if (args.size() != 4) return in.bad("panel read needs <bank> <register> <count>");
        if (!byteArg(1, "bank", &call->byte1) || !byteArg(2, "register", &call->byte2) ||
            !byteArg(3, "count", &call->byte3)) {
            return rc;
        }
    } else if (mode == "write") {
        if (args.size() < 4) return in.bad("panel write needs <bank> <register> <byte>...");
        call->flag1 = true;
        call->flag2 = in.opts.readback;
        if (!byteArg(1, "bank", &call->byte1) || !byteArg(2, "register", &call->byte2) || !bytesFrom(3, "byte")) {
            return rc;
        }
    } else if (mode == "raw") {
        if (args.size() < 6) return in.bad("panel raw needs <flag1> <byte1> <byte2> <flag2> <byte3> [<payload byte>...]");
        if (!parseFlag(args[1], &call->flag1)) return in.bad("flag1 must be 0 or 1");
        if (!parseFlag(args[4], &call->flag2)) return in.bad("flag2 must be 0 or 1");
        if (!byteArg(2, "byte1", &call->byte1) || !byteArg(3, "byte2", &call->byte2) ||
            !byteArg(5, "byte3", &call->byte3) || !bytesFrom(6, "payload byte")) {
            return rc;
        }
    } else {
        return in.bad("panel needs read, write or raw, not '" + printable(mode) + "'");
    }
    return kExitOk;
}

int doPanel(const Invocation& in) {
    PanelCall c;
    if (int rc = parsePanel(in, &c)) return rc;
    sp<IIris> iris;
    if (int rc = lookup(in, &iris)) return rc;
    bool answered = false;
    int32_t result = 0;
    std::vector<uint8_t> data;
    Return<void> ret = iris->panelReadWrite(c.flag1, c.byte1, c.byte2, c.flag2, hidl_vec<uint8_t>(c.payload), c.byte3,
                                            [&](int32_t r, const hidl_vec<uint8_t>& d) {
                                                answered = true;
                                                result = r;
                                                data.assign(d.begin(), d.end());
                                            });
    if (!ret.isOk()) return callFailed(in, "panelReadWrite", ret.status());
    if (!answered) return in.out->fail(kExitServiceError, "no-result", "panelReadWrite returned no result");
    return reportResult(in,
                        callRecord(in, "panelReadWrite", result == 0)
                            .addBool("flag1", c.flag1)
                            .add("byte1", int64_t(c.byte1))
                            .add("byte2", int64_t(c.byte2))
                            .addBool("flag2", c.flag2)
                            .addNumbers("payload", c.payload)
                            .add("byte3", int64_t(c.byte3))
                            .add("result", int64_t(result))
                            .addNumbers("data", data),
                        result);
}

int doBatch(const Invocation& in) {
    int32_t type;
    if (in.args.size() != 2) return in.bad("batch needs <type> <text> (quote the text)");
    if (!parseInt32(in.args[0], &type)) return in.bad("type '" + printable(in.args[0]) + "' is not an int32");
    sp<IIris> iris;
    if (int rc = lookup(in, &iris)) return rc;
    bool answered = false;
    int32_t result = 0;
    std::string output;
    Return<void> ret = iris->irisConfigureBatch(type, hidl_string(in.args[1]), [&](int32_t r, const hidl_string& o) {
        answered = true;
        result = r;
        output.assign(o.c_str(), o.size());
    });
    if (!ret.isOk()) return callFailed(in, "irisConfigureBatch", ret.status());
    if (!answered) return in.out->fail(kExitServiceError, "no-result", "irisConfigureBatch returned no result");
    return reportResult(in,
                        callRecord(in, "irisConfigureBatch", result == 0)
                            .add("type", int64_t(type))
                            .add("config", in.args[1])
                            .add("result", int64_t(result))
                            .add("output", output),
                        result);
}

int doRegister(const Invocation& in) {
    uint64_t id = 0;
    if (in.args.size() > 1) return in.bad("register takes at most one id");
    const bool withId = !in.args.empty();
    if (withId && !parseUint64(in.args[0], &id)) {
        return in.bad("id '" + printable(in.args[0]) + "' is not an unsigned 64-bit number");
    }
    sp<IIris> iris;
    if (int rc = lookup(in, &iris)) return rc;
    auto state = std::make_shared<PrintingCallback::State>();
    sp<IIrisCallback> callback;
    if (!in.opts.nullCallback) callback = new PrintingCallback(state, in.out, in.instance);
    const char* method = withId ? "registerCallback2" : "registerCallback";
    Return<void> ret = withId ? iris->registerCallback2(id, callback) : iris->registerCallback(callback);
    if (!ret.isOk()) return callFailed(in, method, ret.status());
    Record r = callRecord(in, method, true);
    if (withId) r.addUnsigned("id", id);
    in.out->print(r.addBool("null", in.opts.nullCallback));
    return kExitOk;
}

// ---- watch, info, list ----------------------------------------------------------

// Runs sigwait for SIGINT and SIGTERM (blocked in every thread by then) and
// records the signal in state. Detached: it ends with the process.
void startSignalWaiter(std::shared_ptr<PrintingCallback::State> state) {
    std::thread([state] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->signal = sig;
        state->changed.notify_all();
    }).detach();
}

// The registration's incarnation and since ("2026-12-23T12:06:11.123Z"),
// when the manager tells them.
Record& addIncarnation(Record& r, const IServiceManager::Incarnation& incarnation) {
    if (incarnation.number == 0) return r;
    const time_t seconds = static_cast<time_t>(incarnation.sinceMs / 1000);
    std::tm utc{};
    char since[40] = "?";
    if (incarnation.sinceMs >= 0 && gmtime_r(&seconds, &utc) != nullptr) {
        char day[32];
        std::strftime(day, sizeof(day), "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(since, sizeof(since), "%s.%03dZ", day, static_cast<int>(incarnation.sinceMs % 1000));
    }
    return r.addUnsigned("incarnation", incarnation.number).add("since", since);
}

// Tells watch of every registration under the watched name, on a binder
// thread; watch then asks whether it is a new incarnation.
class RegistrationListener : public IServiceNotification {
public:
    explicit RegistrationListener(std::shared_ptr<PrintingCallback::State> state) : mState(std::move(state)) {}
    Return<void> onRegistration(const hidl_string& /*fqName*/, const hidl_string& /*name*/,
                                bool /*preexisting*/) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->registration = true;
        mState->changed.notify_all();
        return Void();
    }

private:
    const std::shared_ptr<PrintingCallback::State> mState;
};

// Tells watch that the manager it is subscribed with died (cookie: that
// manager's generation), and the subscription with it.
class ManagerDeathReporter : public hidl_death_recipient {
public:
    explicit ManagerDeathReporter(std::shared_ptr<PrintingCallback::State> state) : mState(std::move(state)) {}
    void serviceDied(uint64_t cookie, const wp<IBase>& /*who*/) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (cookie != mState->managerGeneration) return;
        mState->managerDied = true;
        mState->changed.notify_all();
    }

private:
    const std::shared_ptr<PrintingCallback::State> mState;
};

// watch's subscription to the registrations of its instance, made again
// with the daemon that replaces one that died.
struct Subscription {
    enum class Result { kSubscribed, kRefused, kNoManager };

    const Invocation& in;
    std::shared_ptr<PrintingCallback::State> state;
    sp<IServiceNotification> listener;
    sp<ManagerDeathReporter> death;
    sp<IServiceManager> manager;  // the manager subscribed with; used by watch's thread only

    // Subscribes with the process's manager now and links to its death.
    // kRefused (said on standard error): the manager answers, but will not
    // tell; kNoManager: none answers now.
    Result subscribe() {
        manager = ::android::hardware::defaultServiceManager();
        Return<bool> subscribed = manager->registerForNotifications(IIris::descriptor, in.instance, listener);
        if (!subscribed.isOk() && isDeath(subscribed.status())) return Result::kNoManager;
        if (!subscribed.isOk() || !subscribed.valueUnchecked()) {
            writeProgramLine(LogLevel::Warning,
                             std::string(kProgram) + ": restarts of '" + printable(in.instance) +
                                 "' cannot be followed (" +
                                 (subscribed.isOk() ? "the manager refused" : printable(subscribed.description())) +
                                 "); watch ends when it dies");
            return Result::kRefused;
        }
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            generation = ++state->managerGeneration;
        }
        Return<bool> linked = manager->linkToDeath(death, generation);
        return linked.isOk() && linked.valueUnchecked() ? Result::kSubscribed : Result::kNoManager;
    }
};

// What watch registers with each incarnation it follows.
struct Watcher {
    const Invocation& in;
    std::shared_ptr<PrintingCallback::State> state;
    sp<DeathReporter> death;
    sp<IIrisCallback> callback;

    const char* method() const { return in.opts.haveId ? "registerCallback2" : "registerCallback"; }

    // Links to iris's death (cookie: generation) and registers the callback
    // with it. OK, or the failed call's status with *failed its name.
    Status attach(const sp<IIris>& iris, uint64_t generation, bool* deathNotices, const char** failed) const {
        Return<bool> linked = iris->linkToDeath(death, generation);
        *failed = "linkToDeath";
        if (!linked.isOk()) return linked.status();
        *deathNotices = linked.valueUnchecked();
        Return<void> ret = in.opts.haveId ? iris->registerCallback2(in.opts.id, callback)
                                          : iris->registerCallback(callback);
        *failed = method();
        return ret.isOk() ? Status::ok() : ret.status();
    }
};

int doWatch(const Invocation& in) {
    // SIGINT and SIGTERM are waited for with sigwait: they are blocked here,
    // before this process has any thread besides this one (parsing the
    // command line starts none), so that every thread inherits the mask and
    // the signal reaches the waiting thread. Other commands keep the default
    // action, so Ctrl-C ends a call that hangs.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    sp<IIris> iris;
    IServiceManager::Incarnation incarnation;
    if (int rc = lookup(in, &iris, &incarnation)) return rc;
    auto state = std::make_shared<PrintingCallback::State>();
    state->limit = in.opts.haveCount ? in.opts.count : 0;
    startSignalWaiter(state);

    // Subscribed before the callback is registered, so that a restart from
    // then on is heard of. Without a subscription watch cannot follow, and
    // ends when the service dies.
    Subscription subscription{in, state, new RegistrationListener(state), new ManagerDeathReporter(state), nullptr};
    const Subscription::Result subscribed =
        in.opts.noFollow ? Subscription::Result::kRefused : subscription.subscribe();
    bool follows = subscribed != Subscription::Result::kRefused;
    // The daemon died just now: subscribed again as after any later death.
    if (subscribed == Subscription::Result::kNoManager) state->managerDied = true;

    const Watcher watcher{in, state, new DeathReporter(state), new PrintingCallback(state, in.out, in.instance)};
    bool deathNotices = false;
    const char* failed = nullptr;
    Status attached = watcher.attach(iris, 0, &deathNotices, &failed);
    if (!attached.isOk()) return callFailed(in, failed, attached);
    {
        // Under the lock, so that no event line can come before this one.
        std::lock_guard<std::mutex> lock(state->mutex);
        Record r;
        r.add("event", "registered").add("instance", in.instance).add("method", watcher.method());
        if (in.opts.haveId) r.addUnsigned("id", in.opts.id);
        addIncarnation(r, incarnation);
        in.out->print(r.addBool("deathNotices", deathNotices));
    }

    // While the manager is gone, watch subscribes again with backoff (the
    // runtime finds a daemon that starts again on a later ask).
    constexpr auto kFirstRetry = std::chrono::milliseconds(50);
    constexpr auto kLastRetry = std::chrono::milliseconds(1000);
    auto retryIn = kFirstRetry;
    bool resubscribe = false;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        auto ready = [&] {
            return state->died || state->registration || state->managerDied || state->signal != 0 ||
                   (state->limit != 0 && state->printed >= state->limit);
        };
        if (!resubscribe) {
            state->changed.wait(lock, ready);
        } else if (!state->changed.wait_for(lock, retryIn, ready)) {
            lock.unlock();
            const Subscription::Result result = subscription.subscribe();
            lock.lock();
            retryIn = std::min(retryIn * 2, kLastRetry);
            if (result == Subscription::Result::kNoManager) continue;
            resubscribe = false;
            follows = result == Subscription::Result::kSubscribed;
            if (!follows && iris == nullptr) return kExitDead;
            continue;
        }
        if (state->limit != 0 && state->printed >= state->limit) return kExitOk;
        if (state->signal != 0) break;
        if (state->managerDied) {
            state->managerDied = false;
            resubscribe = follows;
            retryIn = kFirstRetry;
            continue;
        }
        if (state->died) {
            state->died = false;
            iris = nullptr;
            in.out->print(Record().add("event", "serviceDied").add("instance", in.instance));
            if (!follows) return kExitDead;
            continue;
        }
        // A registration under the name: a new incarnation, or the one
        // followed (told again, told when watch subscribed, or registered
        // with a daemon that restarted: same object, a new daemon's number).
        state->registration = false;
        lock.unlock();
        IServiceManager::Incarnation now;
        Return<sp<IBase>> base = subscription.manager->getWithIncarnation(IIris::descriptor, in.instance, &now);
        sp<IIris> next;
        if (base.isOk() && base.valueUnchecked() != nullptr) next = IIris::castFrom(base.valueUnchecked());
        const bool same = iris != nullptr && next != nullptr &&
                          ::android::hardware::getOrCreateCachedBinder(next.get()) ==
                              ::android::hardware::getOrCreateCachedBinder(iris.get());
        lock.lock();
        if (same) incarnation = now;
        if (next == nullptr || same) continue;
        // Told before the callback is registered with it, so that no
        // callback of the new incarnation comes before this line.
        const uint64_t generation = ++state->generation;
        state->died = false;
        iris = next;
        incarnation = now;
        Record r;
        r.add("event", "restarted").add("instance", in.instance);
        in.out->print(addIncarnation(r, incarnation));
        lock.unlock();
        attached = watcher.attach(iris, generation, &deathNotices, &failed);
        lock.lock();
        if (attached.isOk()) continue;
        if (!isDeath(attached)) return callFailed(in, failed, attached);
        // It died at once: told as any death is.
        if (state->generation == generation) state->died = true;
    }
    lock.unlock();
    if (!in.out->json()) writeProgramLine(LogLevel::Info, std::string(kProgram) + ": stopped (" + strsignal(state->signal) + ")");
    return kExitOk;
}

const char* architectureName(DebugInfo::Architecture a) {
    switch (a) {
        case DebugInfo::Architecture::IS_64BIT:
            return "64-bit";
        case DebugInfo::Architecture::IS_32BIT:
            return "32-bit";
        default:
            return "unknown";
    }
}

int doInfo(const Invocation& in) {
    sp<IIris> iris;
    IServiceManager::Incarnation incarnation;
    if (int rc = lookup(in, &iris, in.opts.passthrough ? nullptr : &incarnation)) return rc;

    std::string descriptor;
    Return<void> r1 = iris->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
    if (!r1.isOk()) return callFailed(in, "interfaceDescriptor", r1.status());

    std::vector<std::string> chain;
    Return<void> r2 = iris->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& s : c) chain.push_back(s);
    });
    if (!r2.isOk()) return callFailed(in, "interfaceChain", r2.status());

    std::vector<std::string> hashes;
    Return<void> r3 = iris->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
        for (const auto& a : h) hashes.push_back(hexBytes(a.data(), a.size(), 0));
    });
    if (!r3.isOk()) return callFailed(in, "getHashChain", r3.status());

    DebugInfo info;
    Return<void> r4 = iris->getDebugInfo([&](const DebugInfo& d) { info = d; });
    if (!r4.isOk()) return callFailed(in, "getDebugInfo", r4.status());

    const auto start = std::chrono::steady_clock::now();
    Return<void> r5 = iris->ping();
    const auto end = std::chrono::steady_clock::now();
    if (!r5.isOk()) return callFailed(in, "ping", r5.status());
    const double pingUs = std::chrono::duration<double, std::micro>(end - start).count();

    // The process that serves the object, from the transport's own record of
    // the connection (a service's getDebugInfo may leave its pid unreported).
    pid_t hostPid = getpid();
    if (iris->isRemote()) {
        hostPid = ::android::hardware::transport::hostPid(::android::hardware::getOrCreateCachedBinder(iris.get()));
    }

    char ptr[32];
    std::snprintf(ptr, sizeof(ptr), "0x%llx", static_cast<unsigned long long>(info.ptr));
    char pingText[32];
    std::snprintf(pingText, sizeof(pingText), "%.1f", pingUs);
    Record r;
    r.addBool("ok", true)
        .add("instance", in.instance)
        .add("descriptor", descriptor)
        .addStrings("interfaceChain", chain)
        .addStrings("hashChain", hashes)
        .addRecord("debugInfo",
                   Record().add("pid", int64_t(info.pid)).add("ptr", ptr).add("arch", architectureName(info.arch)))
        .addBool("remote", iris->isRemote())
        .add("hostPid", int64_t(hostPid))
        .addDecimal("pingMicros", pingText);
    in.out->print(addIncarnation(r, incarnation));
    return kExitOk;
}

int doList(const Invocation& in) {
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return in.out->fail(kExitFailure, "no-manager", "no service manager can be had");
    if (!sm->isRemote()) return in.out->fail(kExitFailure, "no-manager", noManagerHint());
    std::vector<IServiceManager::Entry> entries;
    Return<void> ret = sm->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; });
    if (isRefusal(ret.status())) return in.out->fail(kExitRefused, "refused", printable(ret.status().exceptionMessage()));
    if (!ret.isOk()) {
        return in.out->fail(ret.isDeadObject() ? kExitDead : kExitServiceError, "call-failed",
                            "debugDump failed: " + printable(ret.description()));
    }
    // The manager holds one entry per descriptor of a service's chain; a
    // service is shown once, under its most derived descriptor, with the
    // descriptors it can be found by ("registeredAs"), in the manager's order.
    struct Service {
        const IServiceManager::Entry* first;
        std::vector<std::string> registeredAs;
    };
    std::vector<Service> grouped;
    // Found by what makes entries one registration, so that a manager with
    // many names is grouped at once.
    using Same = std::tuple<const std::string&, int32_t, const std::vector<std::string>&, uint64_t>;
    std::map<Same, size_t> serviceOf;
    for (const auto& e : entries) {
        auto found = serviceOf.emplace(Same(e.name, e.pid, e.chain, e.incarnation.number), grouped.size());
        if (found.second) grouped.push_back(Service{&e, {}});
        grouped[found.first->second].registeredAs.push_back(e.descriptor);
    }
    std::vector<Record> services;
    for (const Service& s : grouped) {
        const auto& e = *s.first;
        const std::string& descriptor = e.chain.empty() ? e.descriptor : e.chain.front();
        Record r;
        r.add("name", e.name)
            .add("descriptor", descriptor)
            .addStrings("chain", e.chain)
            .addStrings("registeredAs", s.registeredAs)
            .add("pid", int64_t(e.pid));
        services.push_back(addIncarnation(r, e.incarnation));
    }
    in.out->print(Record().addBool("ok", true).addRecords("services", std::move(services)));
    return kExitOk;
}

// ---- the table of commands --------------------------------------------------

struct Command {
    const char* name;
    bool onInstance;  // qbd-iris <instance> <name> ...; else qbd-iris <name> ...
    std::vector<const char*> options;  // beyond --json and --help
    const char* help;
    int (*run)(const Invocation&);
    // Words after the name a command without an instance takes: -1 any.
    int words;
};

int doHelp(const Invocation& in);

const Command kCommands[] = {
    {"set", true, {"--passthrough"}, kSetHelp, doSet, -1},
    {"get", true, {"--passthrough"}, kGetHelp, doGet, -1},
    {"panel", true, {"--passthrough", "--readback"}, kPanelHelp, doPanel, -1},
    {"batch", true, {"--passthrough"}, kBatchHelp, doBatch, -1},
    {"register", true, {"--passthrough", "--null"}, kRegisterHelp, doRegister, -1},
    {"watch", false, {"--count", "--id", "--no-follow"}, kWatchHelp, doWatch, 1},
    {"info", false, {"--passthrough"}, kInfoHelp, doInfo, 1},
    {"list", false, {}, kListHelp, doList, 0},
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
        std::fprintf(stderr, "Try 'qbd-iris help'.\n");
        return rc;
    }
    if (int rc = 0; qbd::cli::runCallIfAsked(argc, argv, &rc)) return rc;
    if (int rc = 0; qbd::cli::runDescribeIfAsked(argc, argv, &rc)) return rc;
    if (int rc = 0; qbd::cli::runObserveIfAsked(argc, argv, &rc)) return rc;
    const int rc = run(argc, argv);
    std::fflush(stdout);
    return rc;
}
