// The calling thread's call deadline and the process default
// (HWRT_CALL_TIMEOUT).
#include "hwrt/Deadline.h"

#include <atomic>
#include <cstdlib>

#include "hwrt/Log.h"

namespace android {
namespace hardware {

namespace {

// The innermost ScopedCallDeadline's deadline; max() when none is alive.
thread_local CallClock::time_point tDeadline = CallClock::time_point::max();
thread_local bool tScoped = false;

int64_t timeoutFromSetting() {
    const char* setting = std::getenv("HWRT_CALL_TIMEOUT");
    if (setting == nullptr || *setting == '\0') return 0;
    std::chrono::microseconds us;
    if (!parseDuration(setting, &us)) {
        logMessage(LogLevel::Warning, "hwrt",
                   std::string("HWRT_CALL_TIMEOUT='") + setting +
                       "' is not a duration (a number with us, ms or s, at most an hour); calls have no deadline");
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(us).count();
}

// Milliseconds; 0 for none.
std::atomic<int64_t>& defaultTimeoutMs() {
    static std::atomic<int64_t> ms{timeoutFromSetting()};
    return ms;
}

}  // namespace

ScopedCallDeadline::ScopedCallDeadline(std::chrono::nanoseconds timeout)
    : ScopedCallDeadline(timeout.count() <= 0 ? CallClock::now()
                                             : CallClock::now() + std::chrono::duration_cast<CallClock::duration>(timeout)) {}

ScopedCallDeadline::ScopedCallDeadline(CallClock::time_point deadline) : mOuter(tDeadline), mHadOuter(tScoped) {
    if (!tScoped || deadline < tDeadline) tDeadline = deadline;
    tScoped = true;
}

ScopedCallDeadline::~ScopedCallDeadline() {
    tDeadline = mOuter;
    tScoped = mHadOuter;
}

namespace details {

ScopedDeadlineOverride::ScopedDeadlineOverride(std::chrono::nanoseconds timeout)
    : mOuter(tDeadline), mHadOuter(tScoped) {
    tDeadline = CallClock::now() + std::chrono::duration_cast<CallClock::duration>(timeout);
    tScoped = true;
}

ScopedDeadlineOverride::~ScopedDeadlineOverride() {
    tDeadline = mOuter;
    tScoped = mHadOuter;
}

}  // namespace details

CallClock::time_point callDeadline() {
    if (tScoped) return tDeadline;
    const int64_t ms = defaultTimeoutMs().load(std::memory_order_relaxed);
    if (ms <= 0) return CallClock::time_point::max();
    return CallClock::now() + std::chrono::milliseconds(ms);
}

void setDefaultCallTimeout(std::chrono::milliseconds timeout) {
    defaultTimeoutMs().store(timeout.count() > 0 ? timeout.count() : 0, std::memory_order_relaxed);
}

std::chrono::milliseconds defaultCallTimeout() {
    return std::chrono::milliseconds(defaultTimeoutMs().load(std::memory_order_relaxed));
}

bool parseDuration(const std::string& text, std::chrono::microseconds* out) {
    struct Unit {
        const char* suffix;
        uint64_t us;
    };
    static const Unit kUnits[] = {{"us", 1}, {"ms", 1000}, {"s", 1000000}};
    constexpr uint64_t kHourUs = 3600ull * 1000000;
    for (const Unit& u : kUnits) {
        const size_t n = std::char_traits<char>::length(u.suffix);
        if (text.size() <= n || text.compare(text.size() - n, n, u.suffix) != 0) continue;
        const std::string digits = text.substr(0, text.size() - n);
        if (digits.size() > 18) return false;
        uint64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + uint64_t(c - '0');
        }
        if (v > kHourUs / u.us) return false;
        *out = std::chrono::microseconds(v * u.us);
        return true;
    }
    return false;
}

}  // namespace hardware
}  // namespace android
