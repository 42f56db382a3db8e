// Logging of the runtime and of programs built on it: one line per event,
// with a level, on standard error (or through a sink the program installs).
//
// A line on a terminal or in a file reads
//   2026-01-31T12:00:00.123Z 4242 W hwrt: <message>
// (UTC time, process id, level letter E/W/I/D/F, tag). When standard error is
// the systemd journal (JOURNAL_STREAM names it), the line is
//   <4>hwrt: <message>
// instead: the journal keeps its own time and pid and reads the priority from
// the <N> prefix. Control characters in the message (a newline included) are
// written as \xNN, so that a message is always one line.
//
// HWRT_LOG_LEVEL (error, warning, info, debug; default info) drops lines
// below the level; setLogLevel changes it at run time. Fatal lines are never
// dropped: they are written, then the process aborts. Fatal logging is only
// for broken contracts inside a process, never for what a peer sends.
#pragma once

#include <string>

#include "hwrt/Export.h"

extern "C" {
[[noreturn]] HWRT_EXPORT void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}

namespace android {
namespace hardware {

// The syslog priorities, so that a level is its journal priority.
enum class LogLevel : int { Fatal = 2, Error = 3, Warning = 4, Info = 6, Debug = 7 };

// One log event as a sink receives it. The message is the text as the caller
// gave it (not escaped); time is in nanoseconds since the epoch (UTC).
struct HWRT_EXPORT LogRecord {
    LogLevel level;
    const char* tag;
    const std::string& message;
    long long timeNs;
    int pid;
};

// A sink takes every line instead of standard error, on the thread that
// logs. Calls are serialised: a sink never runs twice at the same time. A
// line that the sink itself logs goes to standard error.
using LogSink = void (*)(const LogRecord& record, void* cookie);

// Installs sink (with cookie passed back to it); null restores standard
// error. Returns once no call of the previous sink is running.
HWRT_EXPORT void setLogSink(LogSink sink, void* cookie);

// Lines below level are dropped (Fatal ones never are).
HWRT_EXPORT void setLogLevel(LogLevel level);
HWRT_EXPORT LogLevel logLevel();
HWRT_EXPORT bool isLoggable(LogLevel level);

// Writes one event (when its level is enabled).
HWRT_EXPORT void logMessage(LogLevel level, const char* tag, const std::string& message);

// Whether fd is the systemd journal's stream (JOURNAL_STREAM names it, and
// fd was not redirected since).
HWRT_EXPORT bool isJournalStream(int fd);

// A program's own line on standard error, for tools whose lines are for
// people first and keep their own shape ("qbd-iris: no service ..."): as it
// is, or with the journal's "<N>" priority first when standard error is the
// journal, so that `journalctl -p` sorts them as it does the runtime's.
// Written whole (control characters as \xNN), never dropped by the level,
// never handed to a sink.
HWRT_EXPORT void writeProgramLine(LogLevel level, const std::string& line);

namespace details {

[[noreturn]] HWRT_EXPORT void logAlwaysFatal(const char* message);

// A warning of the runtime itself (an unchecked failed call status, no
// service manager daemon): logMessage(LogLevel::Warning, tag, message).
HWRT_EXPORT void logWarning(const char* tag, const std::string& message);

}  // namespace details
}  // namespace hardware
}  // namespace android
