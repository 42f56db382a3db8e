// Log lines: level filter, the line's shape (plain or journal), the sink.
#include "hwrt/Log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace android {
namespace hardware {

namespace {

constexpr LogLevel kDefaultLevel = LogLevel::Info;

struct LevelName {
    const char* name;
    const char* shortName;
    LogLevel level;
};
const LevelName kLevelNames[] = {
    {"error", "e", LogLevel::Error},
    {"warning", "w", LogLevel::Warning},
    {"warn", "w", LogLevel::Warning},
    {"info", "i", LogLevel::Info},
    {"debug", "d", LogLevel::Debug},
};

char levelLetter(LogLevel level) {
    switch (level) {
        case LogLevel::Fatal: return 'F';
        case LogLevel::Error: return 'E';
        case LogLevel::Warning: return 'W';
        case LogLevel::Info: return 'I';
        case LogLevel::Debug: return 'D';
    }
    return '?';
}

// Set when HWRT_LOG_LEVEL holds something that is not a level, to say so
// once the setting is in place.
std::string gBadLevelSetting;

int levelFromEnvironment() {
    const char* setting = std::getenv("HWRT_LOG_LEVEL");
    if (setting == nullptr || *setting == '\0') return int(kDefaultLevel);
    for (const LevelName& n : kLevelNames) {
        if (strcasecmp(setting, n.name) == 0 || strcasecmp(setting, n.shortName) == 0) return int(n.level);
    }
    gBadLevelSetting = setting;
    return int(kDefaultLevel);
}

std::atomic<int>& levelSetting() {
    static std::atomic<int> level{levelFromEnvironment()};
    return level;
}

void warnOfBadLevelSettingOnce() {
    static std::atomic<bool> checked{false};
    if (checked.load(std::memory_order_acquire)) return;
    levelSetting();  // reads the setting, noting a bad one
    if (checked.exchange(true)) return;
    if (gBadLevelSetting.empty()) return;
    logMessage(LogLevel::Warning, "hwrt",
               "HWRT_LOG_LEVEL='" + gBadLevelSetting + "' is not a level (error, warning, info, debug); using info");
}

// The sink and its cookie; also serialises every line, so that a sink never
// runs twice at once and lines of two threads never mix. Recursive, because
// a sink may log or swap the sink itself.
std::recursive_mutex gSinkMutex;
LogSink gSink = nullptr;      // guarded by gSinkMutex
void* gSinkCookie = nullptr;  // guarded by gSinkMutex
// Set while this thread runs the sink: what the sink logs goes to stderr.
thread_local bool tInSink = false;

// Control characters as \xNN: one event, one line, whatever the text.
void appendEscaped(std::string* line, const std::string& message) {
    for (unsigned char c : message) {
        if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            line->append(hex);
        } else {
            line->push_back(char(c));
        }
    }
}

std::string formatLine(LogLevel level, const char* tag, const std::string& message, long long timeNs) {
    std::string line;
    if (isJournalStream(STDERR_FILENO)) {
        line = "<" + std::to_string(int(level)) + ">";
    } else {
        const time_t seconds = time_t(timeNs / 1000000000);
        struct tm utc;
        gmtime_r(&seconds, &utc);
        char stamp[48];
        const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ %d %c ", int(timeNs / 1000000 % 1000), int(::getpid()),
                      levelLetter(level));
        line = stamp;
    }
    line += tag != nullptr ? tag : "";
    line += ": ";
    appendEscaped(&line, message);
    line += '\n';
    return line;
}

// The whole line in one write, so that lines of several processes sharing
// standard error stay whole.
void writeToStderr(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

long long nowNs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

// JOURNAL_STREAM holds the journal stream's "device:inode"; fd must still
// be that file (not redirected since).
bool isJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void writeProgramLine(LogLevel level, const std::string& line) {
    std::string whole = isJournalStream(STDERR_FILENO) ? "<" + std::to_string(int(level)) + ">" : std::string();
    appendEscaped(&whole, line);
    whole += '\n';
    std::lock_guard<std::recursive_mutex> lock(gSinkMutex);  // whole lines, never mixed with the runtime's
    writeToStderr(whole);
}

void setLogLevel(LogLevel level) { levelSetting().store(int(level)); }

LogLevel logLevel() { return LogLevel(levelSetting().load()); }

bool isLoggable(LogLevel level) { return level == LogLevel::Fatal || int(level) <= levelSetting().load(); }

void setLogSink(LogSink sink, void* cookie) {
    std::lock_guard<std::recursive_mutex> lock(gSinkMutex);
    gSink = sink;
    gSinkCookie = cookie;
}

void logMessage(LogLevel level, const char* tag, const std::string& message) {
    warnOfBadLevelSettingOnce();
    if (!isLoggable(level)) return;
    const long long time = nowNs();
    std::lock_guard<std::recursive_mutex> lock(gSinkMutex);
    if (gSink != nullptr && !tInSink) {
        struct InSink {
            InSink() { tInSink = true; }
            ~InSink() { tInSink = false; }
        } inSink;
        gSink(LogRecord{level, tag != nullptr ? tag : "", message, time, int(::getpid())}, gSinkCookie);
        return;
    }
    writeToStderr(formatLine(level, tag, message, time));
}

namespace details {

void logAlwaysFatal(const char* message) { __android_log_assert(nullptr, "hwrt", "%s", message); }

void logWarning(const char* tag, const std::string& message) { logMessage(LogLevel::Warning, tag, message); }

}  // namespace details
}  // namespace hardware
}  // namespace android

extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    std::string message;
    if (cond != nullptr) message = std::string("assertion failed: ") + cond + (fmt != nullptr ? ": " : "");
    if (fmt != nullptr) {
        char buffer[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buffer, sizeof buffer, fmt, ap);
        va_end(ap);
        message += buffer;
    }
    android::hardware::logMessage(android::hardware::LogLevel::Fatal, tag, message);
    std::abort();
}
