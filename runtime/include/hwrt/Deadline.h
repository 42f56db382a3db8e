// Deadlines of outgoing calls: how long a thread waits for a remote object's
// answer before it gives up with TIMED_OUT.
//
// A two-way call on a remote object (a proxy's method, a root operation,
// IBinder::transact) waits at most until the calling thread's deadline:
//   - the deadline of the innermost ScopedCallDeadline alive on the thread;
//   - else now plus the process default (setDefaultCallTimeout, initially
//     the HWRT_CALL_TIMEOUT setting, see docs/settings.md);
//   - else no limit.
// At the deadline the call returns TIMED_OUT (a failed Return whose
// transactionError() is TIMED_OUT). The service goes on with the call: what
// it does is not undone. Its late answer is dropped when it comes (objects
// and descriptors in it are released), and the connection stays usable for
// the next call. A service that leaves too many given-up calls unanswered
// (kMaxUnansweredCalls) is cut off: its calls then fail with DEAD_OBJECT.
//
// The deadline also bounds getService's wait for a name to be registered
// (it then returns null). It does not apply to oneway calls, to calls on
// objects of the caller's own process, or to the time a service spends in a
// callback the caller serves for it (nested calls run on the caller's
// thread; the caller's deadline is checked again once they return).
//
// Threads: a ScopedCallDeadline belongs to the thread that made it and must
// end on it, in reverse order of creation. setDefaultCallTimeout may be
// called from any thread at any time; calls already waiting keep the
// deadline they started with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "hwrt/Export.h"

namespace android {
namespace hardware {

using CallClock = std::chrono::steady_clock;

// Bounds the calls this thread makes while the object lives. An inner
// deadline never extends an outer one: the nearer of the two holds.
class HWRT_EXPORT ScopedCallDeadline {
public:
    // timeout from now; zero or negative: every call fails at once.
    explicit ScopedCallDeadline(std::chrono::nanoseconds timeout);
    explicit ScopedCallDeadline(CallClock::time_point deadline);
    ~ScopedCallDeadline();
    ScopedCallDeadline(const ScopedCallDeadline&) = delete;
    ScopedCallDeadline& operator=(const ScopedCallDeadline&) = delete;

private:
    CallClock::time_point mOuter;
    bool mHadOuter;
};

// The deadline a call made by this thread now would have (see above);
// CallClock::time_point::max() for none.
HWRT_EXPORT CallClock::time_point callDeadline();

// The process default for calls made outside every ScopedCallDeadline;
// zero (or less) for none.
HWRT_EXPORT void setDefaultCallTimeout(std::chrono::milliseconds timeout);
HWRT_EXPORT std::chrono::milliseconds defaultCallTimeout();

// Parses a duration as the settings and tools write it: a decimal number
// with the unit us, ms or s ("1500us", "250ms", "5s"), at most an hour.
// False for anything else (*out is then unchanged).
HWRT_EXPORT bool parseDuration(const std::string& text, std::chrono::microseconds* out);

namespace details {

// The runtime's own clean-up after a wait gave up (unsubscribing, say):
// replaces the thread's deadline, nearer or farther, while it lives.
class HWRT_EXPORT ScopedDeadlineOverride {
public:
    explicit ScopedDeadlineOverride(std::chrono::nanoseconds timeout);
    ~ScopedDeadlineOverride();
    ScopedDeadlineOverride(const ScopedDeadlineOverride&) = delete;
    ScopedDeadlineOverride& operator=(const ScopedDeadlineOverride&) = delete;

private:
    CallClock::time_point mOuter;
    bool mHadOuter;
};

}  // namespace details

// How many calls given up on at their deadline a connection keeps waiting
// for the late answers of before it cuts the peer off.
constexpr size_t kMaxUnansweredCalls = 1024;

}  // namespace hardware
}  // namespace android
