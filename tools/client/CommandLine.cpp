// The command line of qbd-iris: options and words, and the numbers of the
// short commands.
#include "ClientCommand.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qbd {
namespace cli {

const char* const kProgram = "qbd-iris";

namespace {

bool takesValue(const std::string& option) { return option == "--count" || option == "--id"; }

}  // namespace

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

}  // namespace cli
}  // namespace qbd
