// Holding this side's calling lanes, and the line of threads waiting for
// one (see CallerLanes.h).
#include "CallerLanes.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(CallerLanes::Clock::now().time_since_epoch()).count();
}

}  // namespace

int CallerLanes::takeFree() {
    uint64_t held = mHeld.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t free = ~held & mAll;
        if (free == 0) return -1;
        // The first free lane from the one after the last taken, round the
        // lanes: a caller that calls again at once gets another lane than
        // its last, so that no thread keeps the lane the peer looks at first.
        const unsigned from = mNext.load(std::memory_order_relaxed) % 64;
        const uint64_t after = from == 0 ? free : free & (~uint64_t(0) << from);
        const uint64_t bit = after != 0 ? after & -after : free & -free;
        // Why seq_cst: the load half of a store-load pair with release (see
        // there), when called from the line.
        if (mHeld.compare_exchange_weak(held, held | bit, std::memory_order_seq_cst)) {
            const int lane = __builtin_ctzll(bit);
            mNext.store(static_cast<unsigned>(lane + 1), std::memory_order_relaxed);
            return lane;
        }
    }
}

int CallerLanes::tryAcquire() {
    if (mWaiting.load(std::memory_order_acquire) != 0) return -1;  // not past those who wait
    return takeFree();
}

int CallerLanes::acquire(Clock::time_point until) {
    const int lane = tryAcquire();
    if (lane >= 0) return lane;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mClosed) return -1;
    mLastLineNs.store(nowNs(), std::memory_order_relaxed);
    Ticket t;
    t.prev = mLast;
    (mLast ? mLast->next : mFirst) = &t;
    mLast = &t;
    // Why seq_cst: a store-load pair (mWaiting, then mHeld in grantLocked)
    // against release's (mHeld, then mWaiting): a lane given back just now
    // is either seen free here or given out through the line there.
    mWaiting.fetch_add(1, std::memory_order_seq_cst);
    grantLocked();
    while (t.lane < 0 && !mClosed) {
        if (t.granted.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    if (t.lane < 0) unlinkLocked(&t);  // given none: leaves the line
    return t.lane;
}

bool CallerLanes::crowded() const {
    if (mWaiting.load(std::memory_order_relaxed) != 0) return true;
    const int64_t last = mLastLineNs.load(std::memory_order_relaxed);
    if (last == kNever) return false;  // (no clock read for a connection that never had a line)
    return nowNs() - last < std::chrono::duration_cast<std::chrono::nanoseconds>(kCrowdedFor).count();
}

void CallerLanes::release(int lane) {
    if (lane < 0 || lane >= 64) return;
    // Why seq_cst: see acquire.
    mHeld.fetch_and(~(uint64_t(1) << lane), std::memory_order_seq_cst);
    if (mWaiting.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    grantLocked();
}

void CallerLanes::grantLocked() {
    while (mFirst != nullptr) {
        const int lane = takeFree();
        if (lane < 0) return;
        Ticket* t = mFirst;
        unlinkLocked(t);
        t->lane = lane;
        // Under the lock: once it is unlocked the waiter may return and
        // its ticket be gone.
        t->granted.notify_one();
    }
}

void CallerLanes::unlinkLocked(Ticket* t) {
    (t->prev ? t->prev->next : mFirst) = t->next;
    (t->next ? t->next->prev : mLast) = t->prev;
    t->next = t->prev = nullptr;
    mWaiting.fetch_sub(1, std::memory_order_seq_cst);
}

void CallerLanes::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    for (Ticket* t = mFirst; t != nullptr; t = t->next) t->granted.notify_one();
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
