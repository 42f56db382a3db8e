// What the commands of qbd-iris share: the parsed command line, the output
// (one record per line, text or JSON; failures on standard error as well),
// what one command is run with, and the calls every command that talks to an
// IIris makes (the lookup, the report of a failed call). Each family of
// commands has a file of its own: Methods.cpp (set, get, panel, batch,
// register), Watch.cpp, Registry.cpp (info, list), Call.cpp, Describe.cpp,
// Observe.cpp (monitor, waits, capture, replay); main.cpp holds the table of
// every command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <hwrt/Log.h>
#include <hwrt/ServiceManager.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

#include "Cli.h"
#include "Record.h"
#include "../common/ProgramLines.h"

namespace qbd {
namespace cli {

extern const char* const kProgram;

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
        ::android::hardware::writeProgramLine(::android::hardware::LogLevel::Error, std::string(kProgram) + ": " + message);
        if (mJson) print(context.addBool("ok", false).add("error", kind).add("message", message).add("exit", int64_t(code)));
        return code;
    }

    int badArguments(const std::string& message, const char* command = nullptr) {
        const int code = fail(kExitBadArguments, "bad-arguments", message);
        ::android::hardware::writeProgramLine(::android::hardware::LogLevel::Info, std::string("Try 'qbd-iris help") + (command ? " " : "") + (command ? command : "") + "'.");
        return code;
    }

private:
    const bool mJson;
};


// Splits argv into options and words. Returns kExitOk or a bad-arguments
// code (already reported).
int parseCommandLine(int argc, char** argv, Options* opts, Output* early);

bool parseInt32(const std::string& s, int32_t* out);
bool parseByte(const std::string& s, uint8_t* out);
// 0, 1, false or true.
bool parseFlag(const std::string& s, bool* out);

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
bool int32Args(const Invocation& in, size_t from, std::vector<int32_t>* values, int* rc);

// What went wrong with a failed call, as an exit code with its report.
int callFailed(const Invocation& in, const char* method, const ::android::hardware::Status& status);
std::string noManagerHint();
// The object registered as descriptor/instance, asked of the service manager
// (with its registration's *incarnation when that is not null). Returns
// kExitOk with *service set, or the exit code of the failure, reported by
// out with context: no manager, a refusal, no answer in time, nothing
// registered.
int getRegistered(Output* out, const Record& context, const std::string& descriptor, const std::string& instance,
                  ::android::hidl::manager::V1_0::IServiceManager::Incarnation* incarnation,
                  ::android::sp<::android::hidl::base::V1_0::IBase>* service);
// Finds the IIris registered under the invocation's instance. Returns
// kExitOk with *iris set (and, when asked, its registration's *incarnation),
// or the exit code of the failure (already reported).
int lookup(const Invocation& in, ::android::sp<::vendor::ovanu::hardware::quenbright_display::V1_0::IIris>* iris,
           ::android::hidl::manager::V1_0::IServiceManager::Incarnation* incarnation = nullptr);
// The record every method call starts with.
Record callRecord(const Invocation& in, const char* method, bool ok);
// The end of a method call: its record, and the exit code of its result (0
// is the service's success).
int reportResult(const Invocation& in, const Record& record, int32_t result);
// The registration's incarnation and since ("2026-12-23T12:06:11.123Z"),
// when the manager tells them.
Record& addIncarnation(Record& r, const ::android::hidl::manager::V1_0::IServiceManager::Incarnation& incarnation);

// The commands, each with its help.
int doSet(const Invocation& in);
int doGet(const Invocation& in);
int doPanel(const Invocation& in);
int doBatch(const Invocation& in);
int doRegister(const Invocation& in);
int doWatch(const Invocation& in);
int doInfo(const Invocation& in);
int doList(const Invocation& in);
extern const char kSetHelp[];
extern const char kGetHelp[];
extern const char kPanelHelp[];
extern const char kBatchHelp[];
extern const char kRegisterHelp[];
extern const char kWatchHelp[];
extern const char kInfoHelp[];
extern const char kListHelp[];

}  // namespace cli
}  // namespace qbd
