// This side's calling lanes of a channel: which are held, and the threads
// that wait in line for one when all are.
//
// A caller that finds every lane held joins the line; a lane given back
// goes to the thread that has waited longest, and while anyone waits, a
// newcomer does not take a free lane past them. So with more calling
// threads than lanes each gets its turn in the order it came. The line is
// private to the process: the peer can only hold lanes (by not answering),
// and a waiter leaves the line at the time it was given (the caller then
// takes the socket, or gives up) or at once when the channel closes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <mutex>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

class CallerLanes {
public:
    using Clock = std::chrono::steady_clock;

    // lanes: how many (at most 64), numbered from 0.
    explicit CallerLanes(size_t lanes) : mAll(lanes >= 64 ? ~uint64_t(0) : (uint64_t(1) << lanes) - 1) {}
    CallerLanes(const CallerLanes&) = delete;
    CallerLanes& operator=(const CallerLanes&) = delete;

    // A free lane, or -1 when all are held or others wait for one.
    int tryAcquire();
    // A lane, waiting in line for one until `until`: -1 when that came
    // first or the lanes are closed.
    int acquire(Clock::time_point until);
    // Gives lane back: to the longest waiter, if any.
    void release(int lane);
    // Bit per held lane.
    uint64_t held() const { return mHeld.load(std::memory_order_acquire); }
    // Threads in the line now.
    size_t waiting() const { return mWaiting.load(std::memory_order_acquire); }
    // Whether a thread waits in line, or did within the last kCrowdedFor:
    // more threads call than there are lanes.
    bool crowded() const;
    static constexpr std::chrono::milliseconds kCrowdedFor{20};
    // Every waiter leaves the line at once; nobody waits from now on.
    void close();

private:
    // One waiting thread, on its stack while it is in the line.
    struct Ticket {
        Ticket* next = nullptr;
        Ticket* prev = nullptr;
        int lane = -1;  // given to it (it is out of the line then)
        std::condition_variable granted;
    };
    int takeFree();
    // Free lanes go to the first waiters.
    void grantLocked();
    void unlinkLocked(Ticket* t);

    const uint64_t mAll;
    std::atomic<uint64_t> mHeld{0};
    std::atomic<unsigned> mNext{0};  // where takeFree starts looking
    // Threads in the line: a newcomer that sees none takes a free lane
    // without the lock; a lane given back while someone waits goes
    // through the line.
    std::atomic<uint32_t> mWaiting{0};
    static constexpr int64_t kNever = INT64_MIN;
    std::atomic<int64_t> mLastLineNs{kNever};  // when a thread last joined the line (steady clock, ns)

    std::mutex mMutex;  // guards the line (mFirst, mLast, the tickets) and mClosed
    Ticket* mFirst = nullptr;
    Ticket* mLast = nullptr;
    bool mClosed = false;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
