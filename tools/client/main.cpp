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

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hwrt/Base.h>
#include <hwrt/ProcessState.h>
#include <hwrt/ServiceManager.h>
#include <hwrt/Support.h>
#include <hwrt/Transport.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

#include "Cli.h"
#include "../common/ToolVersion.h"
#include "Describe.h"
#include "Observe.h"

using ::android::DEAD_OBJECT;
using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;

using namespace qbd::cli;

namespace {

const char* const kProgram = "qbd-iris";

// ---- help -----------------------------------------------------------------

const char kUsage[] =
    "usage: qbd-iris [--json] [--passthrough] <instance> <method> [<arguments>]\n"
    "       qbd-iris [--json] watch [--count N] [--id ID] <instance>\n"
    "       qbd-iris [--json] info <instance>\n"
    "       qbd-iris [--json] list\n"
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
    "  watch <instance>              print each onFeatureChanged as it arrives\n"
    "  info <instance>               descriptor, chains, debug info, ping time\n"
    "  list                          every registered service\n"
    "\n"
    "options:\n"
    "  --json          one JSON object per line on standard output\n"
    "  --passthrough   load the implementation into this process instead of\n"
    "                  calling a registered service\n"
    "  -h, --help      help (for a command: qbd-iris help <command>)\n"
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
    "\n"
    "settings: HWRT_SOCKET_DIR (where the service manager's socket is),\n"
    "HWRT_TRACE_FILE and HWRT_TRACE_TAGS=0x800 (trace files); see docs/settings.md.\n";

struct CommandHelp {
    const char* name;
    const char* text;
};

const CommandHelp kCommandHelp[] = {
    {"set",
     "usage: qbd-iris [--json] <instance> set <type> [<value>...]\n"
     "Calls irisConfigureSet(type, values) and prints its result. The sample\n"
     "service stores the values and tells every registered callback.\n"},
    {"get",
     "usage: qbd-iris [--json] <instance> get <type> [<value>...]\n"
     "Calls irisConfigureGet(type, values) and prints the result and the values\n"
     "returned. The sample service ignores the values given and returns what is\n"
     "stored for the type (result 1: nothing stored).\n"},
    {"panel",
     "usage: qbd-iris [--json] <instance> panel read <bank> <register> <count>\n"
     "       qbd-iris [--json] <instance> panel write [--readback] <bank> <register> <byte>...\n"
     "       qbd-iris [--json] <instance> panel raw <flag1> <byte1> <byte2> <flag2> <byte3> [<payload byte>...]\n"
     "Calls panelReadWrite(flag1, byte1, byte2, flag2, payload, byte3) and prints\n"
     "the result and the bytes returned (hexadecimal). read and write use the\n"
     "sample service's meaning: flag1 write, byte1 bank, byte2 first register,\n"
     "byte3 count to read, flag2 read back after writing. raw passes the six\n"
     "arguments as given (flags 0 or 1, bytes 0 to 255).\n"},
    {"batch",
     "usage: qbd-iris [--json] <instance> batch <type> <text>\n"
     "Calls irisConfigureBatch(type, text) and prints the result and the output.\n"
     "The sample service takes \"T=V,V;T=V\" with type 0 (apply) or 1 (validate).\n"},
    {"register",
     "usage: qbd-iris [--json] <instance> register [--null] [<id>]\n"
     "Hands the service a callback object of this process: registerCallback, or\n"
     "registerCallback2(id, callback) with an id (unsigned 64-bit). With --null\n"
     "the callback is null (the sample service then unregisters the id). The\n"
     "process exits right after, so the service sees the callback die; use\n"
     "watch to receive calls.\n"},
    {"watch",
     "usage: qbd-iris [--json] watch [--count N] [--id ID] <instance>\n"
     "Registers a callback (registerCallback, or registerCallback2 with --id),\n"
     "links to the service's death and prints each onFeatureChanged as it\n"
     "arrives, until interrupted (exit 0), N calls were printed (exit 0) or the\n"
     "service dies (exit 4). The first line says the callback is registered.\n"},
    {"info",
     "usage: qbd-iris [--json] info <instance>\n"
     "Prints the service's interface descriptor, interface chain, hash chain\n"
     "(hexadecimal), debug info (pid, address, architecture) and the round-trip\n"
     "time of one ping.\n"},
    {"list",
     "usage: qbd-iris [--json] list\n"
     "Prints every service registered with the service manager: instance name,\n"
     "descriptor chain and the pid of the process that registered it.\n"},
    {"help", "usage: qbd-iris help [<command>]\n"},
};

const CommandHelp* findHelp(const std::string& name) {
    for (const auto& h : kCommandHelp) {
        if (name == h.name) return &h;
    }
    return nullptr;
}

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
    std::vector<std::string> words;
    // Index in words of the first word that followed "--" (words.size() if
    // none): such words are never taken as command names.
    size_t firstEscaped = 0;
    std::vector<std::string> usedOptions;  // for "applies only to" checks
};

class Output {
public:
    explicit Output(bool json) : mJson(json) {}
    bool json() const { return mJson; }

    // One finished line to standard output.
    void line(const std::string& s) {
        std::fputs(s.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // Reports a failure and returns its exit code: a text line on standard
    // error, and in JSON mode an object on standard output as well.
    int fail(int code, const char* kind, const std::string& message, JsonObject context = JsonObject()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
        if (mJson) {
            context.addBool("ok", false).add("error", kind).add("message", message).add("exit", int64_t(code));
            line(context.str());
        }
        return code;
    }

    int badArguments(const std::string& message, const char* command = nullptr) {
        const int code = fail(kExitBadArguments, "bad-arguments", message);
        std::fprintf(stderr, "Try 'qbd-iris help%s%s'.\n", command ? " " : "", command ? command : "");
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

// Options that only some commands take; anything else given is refused.
int checkOptions(const Options& opts, const std::string& command, std::initializer_list<const char*> allowed,
                 Output* out) {
    for (const auto& used : opts.usedOptions) {
        bool ok = false;
        for (const char* a : allowed) ok = ok || used == a;
        if (!ok) return out->badArguments(used + " does not apply to " + command, command.c_str());
    }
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

// ---- talking to the service ---------------------------------------------------

// What went wrong with a failed call, as an exit code with its report.
int callFailed(Output* out, const std::string& instance, const char* method, const Status& status) {
    JsonObject ctx;
    ctx.add("instance", instance).add("method", method).add("status", status.description());
    if (status.exceptionCode() == Status::EX_TRANSACTION_FAILED && status.transactionError() == DEAD_OBJECT) {
        return out->fail(kExitDead, "dead", "the service '" + printable(instance) + "' died (" + method + ")", ctx);
    }
    return out->fail(kExitServiceError, "call-failed",
                     std::string(method) + " failed: " + printable(status.description()), ctx);
}

std::string noManagerHint() {
    return "no qbd-servicemanager answers at " + ::android::hardware::transport::serviceManagerSocketPath() +
           " (start it, or set HWRT_SOCKET_DIR to its folder)";
}

// Finds the IIris registered under instance. Returns kExitOk with *iris set,
// or the exit code of the failure (already reported).
int lookup(const Options& opts, const std::string& instance, Output* out, sp<IIris>* iris) {
    JsonObject ctx;
    ctx.add("instance", instance);
    if (opts.passthrough) {
        // The implementation itself, loaded into this process, then fronted
        // by the passthrough wrapper as an in-process client would get it.
        sp<IIris> impl = IIris::getService(instance, true /* getStub */);
        if (impl == nullptr) {
            return out->fail(kExitNoService, "no-service",
                             "no passthrough implementation of IIris/" + printable(instance) +
                                 " could be loaded (see HWRT_PASSTHROUGH_PATH)",
                             ctx);
        }
        *iris = ::android::hardware::details::wrapPassthrough(impl);
        if (*iris == nullptr) {
            return out->fail(kExitFailure, "no-wrapper", "no passthrough wrapper for IIris is registered", ctx);
        }
        return kExitOk;
    }
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return out->fail(kExitFailure, "no-manager", "no service manager can be had", ctx);
    Return<sp<IBase>> base = sm->get(IIris::descriptor, instance);
    if (!base.isOk()) {
        return out->fail(kExitFailure, "no-manager",
                         "the service manager failed: " + printable(base.description()), ctx);
    }
    if (base.valueUnchecked() == nullptr) {
        std::string message = "no service " + std::string(IIris::descriptor) + "/" + printable(instance) +
                              " is registered";
        if (!sm->isRemote()) message += "; " + noManagerHint();
        return out->fail(kExitNoService, "no-service", message, ctx);
    }
    Return<sp<IIris>> cast = IIris::castFrom(base.valueUnchecked(), true /* emptyOk: report failures */);
    if (!cast.isOk()) return callFailed(out, instance, "interfaceChain", cast.status());
    if (cast.valueUnchecked() == nullptr) {
        return out->fail(kExitServiceError, "wrong-interface",
                         "the object registered as " + printable(instance) + " does not implement IIris", ctx);
    }
    *iris = cast.valueUnchecked();
    return kExitOk;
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
    };

    PrintingCallback(std::shared_ptr<State> state, Output* out, std::string instance)
        : mState(std::move(state)), mOut(out), mInstance(std::move(instance)) {}

    Return<void> onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (mState->limit != 0 && mState->printed >= mState->limit) return Void();
        if (mOut->json()) {
            mOut->line(JsonObject()
                           .add("event", "onFeatureChanged")
                           .add("instance", mInstance)
                           .add("type", int64_t(type))
                           .addRaw("values", jsonNumbers(values))
                           .str());
        } else {
            mOut->line("onFeatureChanged(type=" + std::to_string(type) + ", values=" + textNumbers(values) + ")");
        }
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
    void serviceDied(uint64_t /*cookie*/, const wp<IBase>& /*who*/) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->died = true;
        mState->changed.notify_all();
    }

private:
    const std::shared_ptr<PrintingCallback::State> mState;
};

// ---- the methods ------------------------------------------------------------

int doSet(const Options& opts, const std::string& instance, const std::vector<std::string>& args, Output* out) {
    int32_t type;
    if (args.empty()) return out->badArguments("set needs a type", "set");
    if (!parseInt32(args[0], &type)) return out->badArguments("type '" + printable(args[0]) + "' is not an int32", "set");
    std::vector<int32_t> values(args.size() - 1);
    for (size_t i = 1; i < args.size(); ++i) {
        if (!parseInt32(args[i], &values[i - 1])) {
            return out->badArguments("value '" + printable(args[i]) + "' is not an int32", "set");
        }
    }
    sp<IIris> iris;
    if (int rc = lookup(opts, instance, out, &iris)) return rc;
    Return<int32_t> ret = iris->irisConfigureSet(type, hidl_vec<int32_t>(values));
    if (!ret.isOk()) return callFailed(out, instance, "irisConfigureSet", ret.status());
    const int32_t result = ret.valueUnchecked();
    if (out->json()) {
        out->line(JsonObject()
                      .addBool("ok", result == 0)
                      .add("instance", instance)
                      .add("method", "irisConfigureSet")
                      .add("type", int64_t(type))
                      .addRaw("values", jsonNumbers(values))
                      .add("result", int64_t(result))
                      .str());
    } else {
        out->line("irisConfigureSet(type=" + std::to_string(type) + ", values=" + textNumbers(values) +
                  ") -> result " + std::to_string(result));
    }
    return result == 0 ? kExitOk : kExitServiceError;
}

int doGet(const Options& opts, const std::string& instance, const std::vector<std::string>& args, Output* out) {
    int32_t type;
    if (args.empty()) return out->badArguments("get needs a type", "get");
    if (!parseInt32(args[0], &type)) return out->badArguments("type '" + printable(args[0]) + "' is not an int32", "get");
    std::vector<int32_t> query(args.size() - 1);
    for (size_t i = 1; i < args.size(); ++i) {
        if (!parseInt32(args[i], &query[i - 1])) {
            return out->badArguments("value '" + printable(args[i]) + "' is not an int32", "get");
        }
    }
    sp<IIris> iris;
    if (int rc = lookup(opts, instance, out, &iris)) return rc;
    bool answered = false;
    int32_t result = 0;
    std::vector<int32_t> values;
    Return<void> ret = iris->irisConfigureGet(type, hidl_vec<int32_t>(query),
                                              [&](int32_t r, const hidl_vec<int32_t>& v) {
                                                  answered = true;
                                                  result = r;
                                                  values.assign(v.begin(), v.end());
                                              });
    if (!ret.isOk()) return callFailed(out, instance, "irisConfigureGet", ret.status());
    if (!answered) return out->fail(kExitServiceError, "no-result", "irisConfigureGet returned no result");
    if (out->json()) {
        out->line(JsonObject()
                      .addBool("ok", result == 0)
                      .add("instance", instance)
                      .add("method", "irisConfigureGet")
                      .add("type", int64_t(type))
                      .addRaw("query", jsonNumbers(query))
                      .add("result", int64_t(result))
                      .addRaw("values", jsonNumbers(values))
                      .str());
    } else {
        out->line("irisConfigureGet(type=" + std::to_string(type) + ", values=" + textNumbers(query) +
                  ") -> result " + std::to_string(result) + ", values " + textNumbers(values));
    }
    return result == 0 ? kExitOk : kExitServiceError;
}

int doPanel(const Options& opts, const std::string& instance, const std::vector<std::string>& args, Output* out) {
    if (args.empty()) return out->badArguments("panel needs read, write or raw", "panel");
    const std::string& mode = args[0];
    bool flag1 = false, flag2 = false;
    uint8_t byte1 = 0, byte2 = 0, byte3 = 0;
    std::vector<uint8_t> payload;
    auto byteArg = [&](size_t i, const char* what, uint8_t* b) {
        if (parseByte(args[i], b)) return true;
        out->badArguments(std::string(what) + " '" + printable(args[i]) + "' is not a byte (0 to 255)", "panel");
        return false;
    };
    if (mode == "read") {
        if (opts.readback) return out->badArguments("--readback applies to panel write", "panel");
        if (args.size() != 4) return out->badArguments("panel read needs <bank> <register> <count>", "panel");
        if (!byteArg(1, "bank", &byte1) || !byteArg(2, "register", &byte2) || !byteArg(3, "count", &byte3)) {
            return kExitBadArguments;
        }
    } else if (mode == "write") {
        if (args.size() < 4) return out->badArguments("panel write needs <bank> <register> <byte>...", "panel");
        flag1 = true;
        flag2 = opts.readback;
        if (!byteArg(1, "bank", &byte1) || !byteArg(2, "register", &byte2)) return kExitBadArguments;
        payload.resize(args.size() - 3);
        for (size_t i = 3; i < args.size(); ++i) {
            if (!byteArg(i, "byte", &payload[i - 3])) return kExitBadArguments;
        }
    } else if (mode == "raw") {
        if (opts.readback) return out->badArguments("--readback applies to panel write", "panel");
        if (args.size() < 6) {
            return out->badArguments("panel raw needs <flag1> <byte1> <byte2> <flag2> <byte3> [<payload byte>...]",
                                     "panel");
        }
        if (!parseFlag(args[1], &flag1)) return out->badArguments("flag1 must be 0 or 1", "panel");
        if (!parseFlag(args[4], &flag2)) return out->badArguments("flag2 must be 0 or 1", "panel");
        if (!byteArg(2, "byte1", &byte1) || !byteArg(3, "byte2", &byte2) || !byteArg(5, "byte3", &byte3)) {
            return kExitBadArguments;
        }
        payload.resize(args.size() - 6);
        for (size_t i = 6; i < args.size(); ++i) {
            if (!byteArg(i, "payload byte", &payload[i - 6])) return kExitBadArguments;
        }
    } else {
        return out->badArguments("panel needs read, write or raw, not '" + printable(mode) + "'", "panel");
    }
    sp<IIris> iris;
    if (int rc = lookup(opts, instance, out, &iris)) return rc;
    bool answered = false;
    int32_t result = 0;
    std::vector<uint8_t> data;
    Return<void> ret = iris->panelReadWrite(flag1, byte1, byte2, flag2, hidl_vec<uint8_t>(payload), byte3,
                                            [&](int32_t r, const hidl_vec<uint8_t>& d) {
                                                answered = true;
                                                result = r;
                                                data.assign(d.begin(), d.end());
                                            });
    if (!ret.isOk()) return callFailed(out, instance, "panelReadWrite", ret.status());
    if (!answered) return out->fail(kExitServiceError, "no-result", "panelReadWrite returned no result");
    if (out->json()) {
        out->line(JsonObject()
                      .addBool("ok", result == 0)
                      .add("instance", instance)
                      .add("method", "panelReadWrite")
                      .addBool("flag1", flag1)
                      .add("byte1", int64_t(byte1))
                      .add("byte2", int64_t(byte2))
                      .addBool("flag2", flag2)
                      .addRaw("payload", jsonNumbers(payload))
                      .add("byte3", int64_t(byte3))
                      .add("result", int64_t(result))
                      .addRaw("data", jsonNumbers(data))
                      .str());
    } else {
        std::string call = "panelReadWrite(" + std::string(flag1 ? "write" : "read") + ", bank=" +
                           std::to_string(byte1) + ", register=" + std::to_string(byte2) + ", " +
                           (flag2 ? "readback" : "no readback") + ", payload=[" +
                           hexBytes(payload.data(), payload.size()) + "], count=" + std::to_string(byte3) + ")";
        out->line(call + " -> result " + std::to_string(result) + ", data [" + hexBytes(data.data(), data.size()) +
                  "]");
    }
    return result == 0 ? kExitOk : kExitServiceError;
}

int doBatch(const Options& opts, const std::string& instance, const std::vector<std::string>& args, Output* out) {
    int32_t type;
    if (args.size() != 2) return out->badArguments("batch needs <type> <text> (quote the text)", "batch");
    if (!parseInt32(args[0], &type)) {
        return out->badArguments("type '" + printable(args[0]) + "' is not an int32", "batch");
    }
    sp<IIris> iris;
    if (int rc = lookup(opts, instance, out, &iris)) return rc;
    bool answered = false;
    int32_t result = 0;
    std::string output;
    Return<void> ret = iris->irisConfigureBatch(type, hidl_string(args[1]), [&](int32_t r, const hidl_string& o) {
        answered = true;
        result = r;
        output.assign(o.c_str(), o.size());
    });
    if (!ret.isOk()) return callFailed(out, instance, "irisConfigureBatch", ret.status());
    if (!answered) return out->fail(kExitServiceError, "no-result", "irisConfigureBatch returned no result");
    if (out->json()) {
        out->line(JsonObject()
                      .addBool("ok", result == 0)
                      .add("instance", instance)
                      .add("method", "irisConfigureBatch")
                      .add("type", int64_t(type))
                      .add("config", args[1])
                      .add("result", int64_t(result))
                      .add("output", output)
                      .str());
    } else {
        out->line("irisConfigureBatch(type=" + std::to_string(type) + ", \"" + printable(args[1]) + "\") -> result " +
                  std::to_string(result) + ", output \"" + printable(output, true) + "\"");
    }
    return result == 0 ? kExitOk : kExitServiceError;
}

int doRegister(const Options& opts, const std::string& instance, const std::vector<std::string>& args, Output* out) {
    uint64_t id = 0;
    if (args.size() > 1) return out->badArguments("register takes at most one id", "register");
    const bool withId = !args.empty();
    if (withId && !parseUint64(args[0], &id)) {
        return out->badArguments("id '" + printable(args[0]) + "' is not an unsigned 64-bit number", "register");
    }
    sp<IIris> iris;
    if (int rc = lookup(opts, instance, out, &iris)) return rc;
    auto state = std::make_shared<PrintingCallback::State>();
    sp<IIrisCallback> callback;
    if (!opts.nullCallback) callback = new PrintingCallback(state, out, instance);
    const char* method = withId ? "registerCallback2" : "registerCallback";
    Return<void> ret = withId ? iris->registerCallback2(id, callback) : iris->registerCallback(callback);
    if (!ret.isOk()) return callFailed(out, instance, method, ret.status());
    if (out->json()) {
        JsonObject o;
        o.addBool("ok", true).add("instance", instance).add("method", method);
        if (withId) o.addUnsigned("id", id);
        out->line(o.addBool("null", opts.nullCallback).str());
    } else {
        out->line(std::string(method) + "(" + (withId ? "id=" + std::to_string(id) + ", " : std::string()) +
                  (opts.nullCallback ? "null" : "callback") + ") -> ok");
    }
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

int doWatch(const Options& opts, const std::string& instance, Output* out) {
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
    if (int rc = lookup(opts, instance, out, &iris)) return rc;
    auto state = std::make_shared<PrintingCallback::State>();
    state->limit = opts.haveCount ? opts.count : 0;
    startSignalWaiter(state);

    sp<DeathReporter> death = new DeathReporter(state);
    Return<bool> linked = iris->linkToDeath(death, 0);
    if (!linked.isOk()) return callFailed(out, instance, "linkToDeath", linked.status());
    const bool deathNotices = linked.valueUnchecked();

    sp<IIrisCallback> callback = new PrintingCallback(state, out, instance);
    const char* method = opts.haveId ? "registerCallback2" : "registerCallback";
    Return<void> ret = opts.haveId ? iris->registerCallback2(opts.id, callback) : iris->registerCallback(callback);
    if (!ret.isOk()) return callFailed(out, instance, method, ret.status());
    {
        // Under the lock, so that no event line can come before this one.
        std::lock_guard<std::mutex> lock(state->mutex);
        if (out->json()) {
            JsonObject o;
            o.add("event", "registered").add("instance", instance).add("method", method);
            if (opts.haveId) o.addUnsigned("id", opts.id);
            out->line(o.addBool("deathNotices", deathNotices).str());
        } else {
            out->line("watching IIris/" + printable(instance) + " (" + method +
                      (deathNotices ? ", linked to its death" : ", no death notices") + "); Ctrl-C stops");
        }
    }

    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] {
        return state->died || state->signal != 0 || (state->limit != 0 && state->printed >= state->limit);
    });
    if (state->limit != 0 && state->printed >= state->limit) return kExitOk;
    if (state->died) {
        if (out->json()) {
            out->line(JsonObject().add("event", "serviceDied").add("instance", instance).str());
        } else {
            out->line("the service IIris/" + printable(instance) + " died");
        }
        return kExitDead;
    }
    if (!out->json()) std::fprintf(stderr, "%s: stopped (%s)\n", kProgram, strsignal(state->signal));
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

int doInfo(const Options& opts, const std::string& instance, Output* out) {
    sp<IIris> iris;
    if (int rc = lookup(opts, instance, out, &iris)) return rc;

    std::string descriptor;
    Return<void> r1 = iris->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
    if (!r1.isOk()) return callFailed(out, instance, "interfaceDescriptor", r1.status());

    std::vector<std::string> chain;
    Return<void> r2 = iris->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& s : c) chain.push_back(s);
    });
    if (!r2.isOk()) return callFailed(out, instance, "interfaceChain", r2.status());

    std::vector<std::string> hashes;
    Return<void> r3 = iris->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
        for (const auto& a : h) hashes.push_back(hexBytes(a.data(), a.size(), 0));
    });
    if (!r3.isOk()) return callFailed(out, instance, "getHashChain", r3.status());

    DebugInfo info;
    Return<void> r4 = iris->getDebugInfo([&](const DebugInfo& d) { info = d; });
    if (!r4.isOk()) return callFailed(out, instance, "getDebugInfo", r4.status());

    const auto start = std::chrono::steady_clock::now();
    Return<void> r5 = iris->ping();
    const auto end = std::chrono::steady_clock::now();
    if (!r5.isOk()) return callFailed(out, instance, "ping", r5.status());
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
    if (out->json()) {
        out->line(JsonObject()
                      .addBool("ok", true)
                      .add("instance", instance)
                      .add("descriptor", descriptor)
                      .addRaw("interfaceChain", jsonStrings(chain))
                      .addRaw("hashChain", jsonStrings(hashes))
                      .addRaw("debugInfo", JsonObject()
                                               .add("pid", int64_t(info.pid))
                                               .add("ptr", ptr)
                                               .add("arch", architectureName(info.arch))
                                               .str())
                      .addBool("remote", iris->isRemote())
                      .add("hostPid", int64_t(hostPid))
                      .addRaw("pingMicros", pingText)
                      .str());
    } else {
        out->line("instance:        " + printable(instance));
        out->line("descriptor:      " + printable(descriptor));
        for (size_t i = 0; i < chain.size(); ++i) {
            out->line((i == 0 ? "interface chain: " : "                 ") + printable(chain[i]));
        }
        for (size_t i = 0; i < hashes.size(); ++i) {
            out->line((i == 0 ? "hash chain:      " : "                 ") + hashes[i]);
        }
        out->line("debug info:      pid " + std::to_string(info.pid) + ", ptr " + ptr + ", " +
                  architectureName(info.arch));
        out->line(std::string("served:          ") + (iris->isRemote() ? "by process " : "in this process, ") +
                  std::to_string(hostPid));
        out->line(std::string("ping:            ") + pingText + " us");
    }
    return kExitOk;
}

int doList(Output* out) {
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return out->fail(kExitFailure, "no-manager", "no service manager can be had");
    if (!sm->isRemote()) return out->fail(kExitFailure, "no-manager", noManagerHint());
    std::vector<IServiceManager::Entry> entries;
    Return<void> ret = sm->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; });
    if (!ret.isOk()) {
        return out->fail(ret.isDeadObject() ? kExitDead : kExitServiceError, "call-failed",
                         "debugDump failed: " + printable(ret.description()));
    }
    if (out->json()) {
        std::string list = "[";
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) list += ',';
            list += JsonObject()
                        .add("name", entries[i].name)
                        .add("descriptor", entries[i].descriptor)
                        .addRaw("chain", jsonStrings(entries[i].chain))
                        .add("pid", int64_t(entries[i].pid))
                        .str();
        }
        out->line(JsonObject().addBool("ok", true).addRaw("services", list + "]").str());
        return kExitOk;
    }
    if (entries.empty()) {
        out->line("no services registered");
        return kExitOk;
    }
    // A service is registered under each descriptor of its chain: one block
    // per (name, pid, chain), in the manager's order, with the descriptors it
    // is registered under.
    struct Service {
        const IServiceManager::Entry* first;
        std::vector<std::string> descriptors;
    };
    std::vector<Service> services;
    for (const auto& e : entries) {
        Service* found = nullptr;
        for (auto& svc : services) {
            if (svc.first->name == e.name && svc.first->pid == e.pid && svc.first->chain == e.chain) found = &svc;
        }
        if (found == nullptr) {
            services.push_back({&e, {}});
            found = &services.back();
        }
        found->descriptors.push_back(e.descriptor);
    }
    for (const auto& svc : services) {
        out->line(printable(svc.first->name) + "  (pid " + std::to_string(svc.first->pid) + ")");
        std::string chain;
        for (const auto& d : svc.first->chain) chain += (chain.empty() ? "" : " -> ") + printable(d);
        out->line("    interface chain: " + chain);
        std::string as;
        for (const auto& d : svc.descriptors) as += (as.empty() ? "" : ", ") + printable(d);
        out->line("    registered as:   " + as);
    }
    return kExitOk;
}

int printHelp(const std::string& command, Output* out) {
    if (command.empty()) {
        std::fputs(kUsage, stdout);
        std::fputs(kOverview, stdout);
        return kExitOk;
    }
    const CommandHelp* h = findHelp(command);
    if (h == nullptr) return out->badArguments("no command '" + printable(command) + "'");
    std::fputs(h->text, stdout);
    if (command != "help") {
        std::fputs("--json prints one JSON object per line. Exit status: 0 ok, 1 other failure,\n"
                   "2 bad arguments, 3 no such service, 4 the service died, 5 the call failed or\n"
                   "the service returned an error.\n",
                   stdout);
    }
    return kExitOk;
}

bool isCommandName(const std::string& w) { return w == "watch" || w == "info" || w == "list" || w == "help"; }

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
        std::fputs(kUsage, stderr);
        return out.badArguments("no command given");
    }
    const bool command = opts.firstEscaped > 0 && isCommandName(w[0]);
    if (command) {
        const std::string& name = w[0];
        if (name == "help") {
            if (w.size() > 2) return out.badArguments("help takes one command name");
            return printHelp(w.size() == 2 ? w[1] : "", &out);
        }
        if (opts.help) return printHelp(name, &out);
        if (name == "list") {
            if (int rc = checkOptions(opts, name, {}, &out)) return rc;
            if (w.size() != 1) return out.badArguments("list takes no arguments", "list");
            return doList(&out);
        }
        if (w.size() != 2) return out.badArguments(name + " needs exactly one <instance>", name.c_str());
        if (name == "info") {
            if (int rc = checkOptions(opts, name, {"--passthrough"}, &out)) return rc;
            return doInfo(opts, w[1], &out);
        }
        if (int rc = checkOptions(opts, name, {"--count", "--id"}, &out)) return rc;
        return doWatch(opts, w[1], &out);
    }

    const std::string& instance = w[0];
    if (w.size() < 2) {
        if (opts.help) return printHelp("", &out);
        return out.badArguments("no method given for instance '" + printable(instance) + "'");
    }
    const std::string& method = w[1];
    const std::vector<std::string> args(w.begin() + 2, w.end());
    const CommandHelp* help = findHelp(method);
    if (help == nullptr || isCommandName(method)) {
        return out.badArguments("no method '" + printable(method) + "' (set, get, panel, batch, register)");
    }
    if (opts.help) return printHelp(method, &out);
    if (method == "set") {
        if (int rc = checkOptions(opts, method, {"--passthrough"}, &out)) return rc;
        return doSet(opts, instance, args, &out);
    }
    if (method == "get") {
        if (int rc = checkOptions(opts, method, {"--passthrough"}, &out)) return rc;
        return doGet(opts, instance, args, &out);
    }
    if (method == "panel") {
        if (int rc = checkOptions(opts, method, {"--passthrough", "--readback"}, &out)) return rc;
        return doPanel(opts, instance, args, &out);
    }
    if (method == "batch") {
        if (int rc = checkOptions(opts, method, {"--passthrough"}, &out)) return rc;
        return doBatch(opts, instance, args, &out);
    }
    if (int rc = checkOptions(opts, method, {"--passthrough", "--null"}, &out)) return rc;
    return doRegister(opts, instance, args, &out);
}

}  // namespace

int main(int argc, char** argv) {
    if (qbd::tools::printVersionIfAsked(argc, argv, kProgram)) return 0;
    if (int rc = 0; qbd::cli::runDescribeIfAsked(argc, argv, &rc)) return rc;
    if (int rc = 0; qbd::cli::runObserveIfAsked(argc, argv, &rc)) return rc;
    const int rc = run(argc, argv);
    std::fflush(stdout);
    return rc;
}
