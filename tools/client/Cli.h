// Pieces of qbd-iris that do not talk to a service: the exit codes, number
// parsing for arguments, and the escaping of both output forms (text for
// people, one JSON object per line for scripts; Record.h builds the lines).
//
// Everything printed that came from a service (strings, descriptors) is
// untrusted: text output escapes control characters so that a service cannot
// drive the user's terminal, and JSON output escapes them and replaces bytes
// that are not UTF-8 with U+FFFD so that every line stays valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <hwrt/Status.h>

#include "../common/Printable.h"

namespace qbd {
namespace cli {

// The process's exit status; what each tells a script.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,       // anything else: no service manager, output failed
    kExitBadArguments = 2,  // the command line is wrong; nothing was called
    kExitNoService = 3,     // no such instance is registered
    kExitDead = 4,          // the service died (before or during the call)
    kExitServiceError = 5,  // the call failed, or the service returned a non-zero result
    kExitRefused = 6,       // the service manager's access policy refused the lookup (system bus)
    // 7: waits found a deadlock (Waits.cpp)
    kExitTimedOut = 8,      // no answer within --timeout (the service or the manager)
    kExitConnectionLimit = 9,  // the service refused the connection: this user holds as many as it accepts
};

// The service manager refused the request by its access policy (the system
// bus): the status's message names the rule that would allow it.
inline bool isRefusal(const ::android::hardware::Status& status) {
    return status.exceptionCode() == ::android::hardware::Status::EX_SECURITY;
}

// Whether a failed call says the service died. Only this process's own
// transport says so: a DEAD_OBJECT the service hands on from something it
// called is the service's failure.
inline bool isDeath(const ::android::hardware::Status& status) {
    return status.exceptionCode() == ::android::hardware::Status::EX_TRANSACTION_FAILED &&
           status.transactionError() == ::android::DEAD_OBJECT && !status.fromPeer();
}

// The call was given up at its deadline (--timeout): the far side did not
// answer in time.
inline bool isTimeout(const ::android::hardware::Status& status) {
    return status.exceptionCode() == ::android::hardware::Status::EX_TRANSACTION_FAILED &&
           status.transactionError() == ::android::TIMED_OUT && !status.fromPeer();
}

// Takes every "--timeout DURATION" (or --timeout=DURATION) before a "--" out
// of argv and makes it the deadline of each call this process makes
// (setDefaultCallTimeout). False, with *why set, for a bad one.
bool takeTimeoutOption(int* argc, char** argv, std::string* why);

// Takes every --system and --user before a "--" out of argv and chooses that
// bus for this process (HWRT_BUS, docs/multi-user.md); without either, the
// environment's choice stands. False, with *why set, for both at once.
bool takeBusOption(int* argc, char** argv, std::string* why);

// Parses a whole argument as a number in [min, max]: decimal with an optional
// sign, or hexadecimal after "0x" ("-0x10" too). Leading zeros are decimal,
// never octal. False for anything else, including trailing characters.
bool parseInt(std::string_view text, int64_t min, int64_t max, int64_t* out);
bool parseUint64(std::string_view text, uint64_t* out);

// A quoted, escaped JSON string.
std::string jsonString(std::string_view s);

// Text forms.
// Text from another process as it is printed (tools/common/Printable.h).
using ::qbd::tools::printable;
// "01 ab ff"
std::string hexBytes(const uint8_t* data, size_t size, char separator = ' ');

// Reports a failure of a command and returns code: a line on standard error
// and, with json, {"ok":false,"error":kind,"message":...,"exit":code} on
// standard output.
int reportFailure(bool json, int code, const char* kind, const std::string& message);

}  // namespace cli
}  // namespace qbd
