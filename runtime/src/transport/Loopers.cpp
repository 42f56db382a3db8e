// The process's binder threads (loopers): the epoll set, the connection
// slots, the serving slots and work queue, the re-watch timer.
#include "Runtime.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "budgets/DescriptorLimit.h"
#include "socket/Sockets.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// Both settings live outside Runtime, so a runtime created anew in a forked child still uses what
// configure() stored.
std::atomic<size_t> gMaxThreads{4};
std::atomic<bool> gCallerJoins{false};

// Arms a one-shot timer: it_interval stays zero, so it expires once per call. A delay of
// 1500000000 ns becomes 1 s and 500000000 ns. A delay of zero would disarm the timer instead of
// firing it at once.
void setTimer(int fd, std::chrono::nanoseconds delay) {
    itimerspec t{};
    t.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000000000);
    t.it_value.tv_nsec = static_cast<long>(delay.count() % 1000000000);
    ::timerfd_settime(fd, 0, &t, nullptr);
}


}  // namespace

Runtime::Runtime()
    : mDescriptorLimit(raiseDescriptorLimit()),
      mConnectionCapacity(internal::connectionCapacity(mDescriptorLimit)),
      mFrameDescriptors(internal::frameDescriptors(mDescriptorLimit)) {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    mWorkFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mEpoll >= 0) trackFd(mEpoll);
    if (mWorkFd >= 0) {
        trackFd(mWorkFd);
        // Edge-triggered: one looper wakes per signal; it passes the signal
        // on when more work is left than it takes.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = kWorkToken;
        ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mWorkFd, &ev);
    }
    mTimerFd = addTimer(kTimerToken);
    mHousekeepingFd = addTimer(kHousekeepingToken);
}

int Runtime::addTimer(uint64_t token) {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return fd;
    trackFd(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev);
    return fd;
}

size_t Runtime::maxThreads() { return gMaxThreads.load(std::memory_order_relaxed); }

void Runtime::configure(size_t maxThreads, bool callerJoins) {
    gMaxThreads.store(maxThreads, std::memory_order_relaxed);
    gCallerJoins.store(callerJoins, std::memory_order_relaxed);
}

// Only ever adds threads: a count below mLoopers changes nothing. The threads are detached and use
// this without holding it, so the Runtime must never be destroyed while they run.
void Runtime::ensureLoopers(size_t count) {
    std::lock_guard<std::mutex> lock(mLooperMutex);
    while (mLoopers < count) {
        std::thread([this] { looperLoop(); }).detach();
        ++mLoopers;
    }
}

void Runtime::startThreadPool() {
    mStarted.store(true, std::memory_order_seq_cst);
    const size_t max = maxThreads();
    // With max 4 and a joining caller, 3 + 1 loopers are made here and the caller is the fifth;
    // without one, 4 + 1 are made. The total is the same.
    const size_t own = gCallerJoins.load(std::memory_order_relaxed) ? max - 1 : max;
    // One more looper than serving slots, so that one always reads.
    ensureLoopers(own + 1);
    // Transactions queued before the start raised no signal, so this one gets them served.
    // mStarted is set first, since drain() does nothing without it.
    signalWork();
}

void Runtime::applyConfiguration() {
    // Before the start there is nothing to adjust: startThreadPool() reads the settings itself.
    if (mStarted.load(std::memory_order_seq_cst)) startThreadPool();
}

// Turns the calling thread into a looper. It is not counted in mLoopers, and it returns only if
// the epoll descriptor is no longer valid.
void Runtime::joinThreadPool() {
    mStarted.store(true, std::memory_order_seq_cst);
    ensureLoopers(1);
    signalWork();
    looperLoop();
}

void Runtime::looperLoop() {
    for (;;) {
        epoll_event ev;
        const int n = ::epoll_wait(mEpoll, &ev, 1, -1);
        if (n < 0 && errno != EINTR) {
            if (errno == EBADF) return;
            continue;
        }
        if (n <= 0) continue;
        const uint64_t token = ev.data.u64;
        if (token == kWorkToken) {
            onWork();
        } else if (token == kTimerToken) {
            onTimer();
        } else if (token == kHousekeepingToken) {
            onHousekeeping();
        } else if (token & kSpecialToken) {
            onListener(static_cast<size_t>(token & 0xffffffffu));
        } else {
            const bool doorbell = (token & kDoorbellToken) != 0;
            Slot* slot = slotAt(static_cast<uint32_t>(token));
            sp<SocketConnection> conn;
            if (slot) {
                std::lock_guard<std::mutex> lock(slot->mutex);
                if (slot->generation == static_cast<uint32_t>((token & ~kDoorbellToken) >> 32)) conn = slot->conn;
            }
            if (conn && doorbell) {
                conn->laneServer().onDoorbell(true);
            } else if (conn) {
                if (ev.events & EPOLLOUT) conn->onWritable();
                if (ev.events & ~uint32_t(EPOLLOUT))
                    conn->onEvent(true, (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
            }
        }
    }
}

Runtime::Slot* Runtime::slotAt(uint32_t index) {
    const size_t chunk = index / kSlotChunk;
    if (chunk >= kSlotChunks) return nullptr;
    // Pairs with the release store in addSlot(), so a reader that sees the chunk also sees its
    // constructed slots. A chunk is never replaced or freed, which lets this lookup do without
    // mSlotMutex.
    Slot* base = mSlotChunks[chunk].load(std::memory_order_acquire);
    return base ? base + index % kSlotChunk : nullptr;
}

// Returns the token that epoll events carry: generation in the high 32 bits, index in the low
// ones. Returns 0 when all slots are in use.
uint64_t Runtime::addSlot(const sp<SocketConnection>& conn) {
    uint32_t index;
    {
        std::lock_guard<std::mutex> lock(mSlotMutex);
        if (!mFreeSlots.empty()) {
            index = mFreeSlots.back();
            mFreeSlots.pop_back();
        } else {
            if (mSlotCount >= kSlotChunk * kSlotChunks) return 0;
            index = mSlotCount++;
            const size_t chunk = index / kSlotChunk;
            if (!mSlotChunks[chunk].load(std::memory_order_relaxed))
                mSlotChunks[chunk].store(new Slot[kSlotChunk], std::memory_order_release);
        }
    }
    Slot* slot = slotAt(index);
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->conn = conn;
    // Generation 0 is never used, so that token 0 means "no slot"; it stays
    // below kDoorbellToken's bit.
    if (++slot->generation >= kMaxGeneration) slot->generation = 1;
    return (uint64_t(slot->generation) << 32) | index;
}

void Runtime::removeSlot(uint64_t token) {
    const uint32_t index = static_cast<uint32_t>(token);
    Slot* slot = slotAt(index);
    if (!slot) return;
    sp<SocketConnection> released;  // dropped after the locks
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // A second removal with the same token stops here; otherwise the index would enter the
        // free list twice and two connections would share one slot.
        if (slot->generation != static_cast<uint32_t>(token >> 32)) return;
        released = std::move(slot->conn);
        if (++slot->generation >= kMaxGeneration) slot->generation = 1;
    }
    std::lock_guard<std::mutex> lock(mSlotMutex);
    // Last, once the slot is empty and its generation has moved on: from here addSlot() may hand
    // the index out again.
    mFreeSlots.push_back(index);
}

status_t Runtime::watch(int fd, uint64_t token, bool writable) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writable ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = token;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) return errnoToStatus(errno);
    ensureLoopers(1);
    return OK;
}

void Runtime::setWatch(int fd, uint64_t token, bool readable, bool writable) {
    epoll_event ev{};
    ev.events = (readable ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) | (writable ? uint32_t(EPOLLOUT) : 0u) | EPOLLET;
    ev.data.u64 = token;
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &ev);
}

status_t Runtime::watchOnce(int fd, uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = token;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) return errnoToStatus(errno);
    ensureLoopers(1);
    return OK;
}

void Runtime::rearmOnce(int fd, uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = token;
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &ev);
}

void Runtime::unwatch(int fd) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr); }

bool Runtime::tryAcquireSlot() {
    const int max = static_cast<int>(maxThreads());
    int cur = mServing.load(std::memory_order_seq_cst);
    while (cur < max) {
        // A failed exchange reloads cur, so the limit is tested again. With max 4 and two threads
        // that both read 3, one gets the slot and the other sees 4 and gives up.
        if (mServing.compare_exchange_weak(cur, cur + 1, std::memory_order_seq_cst)) return true;
    }
    return false;
}

// Serves queued transactions on this thread while slots allow. The count is read again after each
// slot is given back: a thread that queued work and found no slot relies on this to have it
// served.
void Runtime::drain() {
    while (mStarted.load(std::memory_order_seq_cst) && mPendingCount.load(std::memory_order_seq_cst) > 0) {
        if (!tryAcquireSlot()) return;
        Work w;
        bool got = false;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            if (!mPending.empty()) {
                // Another thread may have emptied the queue since the count was read; then got
                // stays false and the slot is merely given back.
                w = std::move(mPending.front());
                mPending.pop_front();
                mPendingCount.fetch_sub(1, std::memory_order_seq_cst);
                got = true;
                more = !mPending.empty();
            }
        }
        // Serve the rest in parallel when slots allow.
        if (more && mServing.load(std::memory_order_seq_cst) < static_cast<int>(maxThreads())) signalWork();
        if (got) w.conn->serve(std::move(w.txn), true);
        mServing.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void Runtime::serveOrQueue(const sp<Connection>& conn, Incoming&& txn) {
    // Served here at once only when no call waits in the queue: a looper
    // that keeps finding its connection's next call (it watches the
    // channel) must not serve that one caller ahead of the others.
    if (mStarted.load(std::memory_order_seq_cst) && mPendingCount.load(std::memory_order_seq_cst) == 0 &&
        tryAcquireSlot()) {
        conn->serve(std::move(txn), true);
        mServing.fetch_sub(1, std::memory_order_seq_cst);
        drain();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mPending.push_back(Work{conn, std::move(txn)});
        mPendingCount.fetch_add(1, std::memory_order_seq_cst);
    }
    drain();
}

void Runtime::submit(sp<Connection> conn, Incoming&& txn) {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mPending.push_back(Work{std::move(conn), std::move(txn)});
        mPendingCount.fetch_add(1, std::memory_order_seq_cst);
    }
    ensureLoopers(1);
    if (mStarted.load(std::memory_order_seq_cst)) signalWork();
}

void Runtime::resolveThenSubmit(const sp<Connection>& conn, Incoming&& txn) {
    std::lock_guard<std::mutex> lock(mResolveMutex);
    mToResolve.push_back(Work{conn, std::move(txn)});
    // A resolver checks for an empty queue and uncounts itself under this same lock, so an entry
    // pushed here cannot be missed by a resolver that is about to end.
    if (mResolvers < kMaxResolvers) {
        ++mResolvers;
        std::thread([this] { resolverLoop(); }).detach();
    }
}

std::atomic<void (*)()> gResolverHandedOn{nullptr};

void Runtime::resolverLoop() {
    for (;;) {
        Work w;
        {
            std::lock_guard<std::mutex> lock(mResolveMutex);
            if (mToResolve.empty()) {
                --mResolvers;  // made again when there is more
                return;
            }
            w = std::move(mToResolve.front());
            mToResolve.pop_front();
        }
        w.conn->resolveThird(w.txn);
        // Hands its reference on with the transaction: a resolver thread
        // holds no connection past this point. Otherwise the connection's
        // last reference could go on this short-lived thread, after the
        // loopers served the call and the connection closed, and its
        // teardown would run here at any later moment.
        submit(std::move(w.conn), std::move(w.txn));
        if (auto handedOn = gResolverHandedOn.load(std::memory_order_acquire)) handedOn();
    }
}

std::atomic<size_t>& Runtime::queuedCountOf(uid_t uid) {
    // One entry per user that ever connected; never erased, so a reference
    // to it stays valid (map nodes do not move).
    std::lock_guard<std::mutex> lock(mBudgetMutex);
    return mQueuedOf.try_emplace(uid, 0).first->second;
}

// Checks and counts in one atomic step, so concurrent callers cannot exceed the limit together.
// Each success needs one releaseQueued(). Relaxed order is enough, since the counter publishes no
// other data.
bool Runtime::admitQueued(std::atomic<size_t>& queued) {
    size_t n = queued.load(std::memory_order_relaxed);
    do {
        if (n >= kQueuedTransactionsPerUid) return false;
    } while (!queued.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
}

void Runtime::releaseQueued(std::atomic<size_t>& queued) {
    size_t n = queued.load(std::memory_order_relaxed);
    while (n > 0 && !queued.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
}

// Notices run even before the pool is started and take no serving slot, hence the signal
// regardless of mStarted.
void Runtime::postNotice(std::function<void()> notice) {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mNotices.push_back(std::move(notice));
    }
    ensureLoopers(1);
    signalWork();
}

// Signals add up in the eventfd's counter, so several may wake just one looper; onWork() therefore
// signals again for what it leaves.
void Runtime::signalWork() {
    const uint64_t one = 1;
    ssize_t n;
    do n = ::write(mWorkFd, &one, sizeof(one));
    while (n < 0 && errno == EINTR);
}

void Runtime::onWork() {
    uint64_t v;
    (void)!::read(mWorkFd, &v, sizeof(v));  // resets the count; the queues say what there is
    std::function<void()> notice;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        if (!mNotices.empty()) {
            notice = std::move(mNotices.front());
            mNotices.pop_front();
        }
        // The calls queued are this looper's to take (drain() wakes one
        // more looper per call it leaves behind); another is woken only
        // for what waits while this one runs a notice.
        more = !mNotices.empty() || (notice && mStarted.load(std::memory_order_seq_cst) && !mPending.empty());
    }
    if (more) signalWork();
    if (notice) notice();
    drain();
}

void Runtime::armLater(const sp<SocketConnection>& conn) {
    std::lock_guard<std::mutex> lock(mArmMutex);
    mArmLater.push_back(conn);
    // One timer serves all waiting connections. Later ones join the running delay rather than
    // restart it, so a steady stream cannot put off the expiry.
    if (!mTimerSet) {
        mTimerSet = true;
        setTimer(mTimerFd, kArmDelay);
    }
}

void Runtime::onTimer() {
    uint64_t expirations;
    // The descriptor does not block: of the loopers woken for one expiry, one reads the count and
    // the others fail here and leave.
    if (::read(mTimerFd, &expirations, sizeof(expirations)) != static_cast<ssize_t>(sizeof(expirations))) return;
    std::vector<sp<SocketConnection>> due;
    {
        std::lock_guard<std::mutex> lock(mArmMutex);
        // Empties the list so that armIfDue() runs without mArmMutex. mTimerSet stays true
        // meanwhile, so armLater() only appends and leaves the timer to the end of this method.
        due.swap(mArmLater);
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<sp<SocketConnection>> again;
    for (sp<SocketConnection>& c : due)
        if (c->armIfDue(now)) again.push_back(std::move(c));
    std::lock_guard<std::mutex> lock(mArmMutex);
    for (sp<SocketConnection>& c : again) mArmLater.push_back(std::move(c));
    // Counts both the connections not yet finished and those added during the loop; the timer is
    // set again for either.
    mTimerSet = !mArmLater.empty();
    if (mTimerSet) setTimer(mTimerFd, kArmDelay);
}

void Runtime::watchOutgoing(const sp<SocketConnection>& conn) {
    std::lock_guard<std::mutex> lock(mHousekeepingMutex);
    mOutgoing.push_back(conn);
    armHousekeepingLocked();
}

void Runtime::pauseListener(size_t index) {
    std::lock_guard<std::mutex> lock(mHousekeepingMutex);
    mPausedListeners.push_back(index);
    armHousekeepingLocked();
}

void Runtime::armHousekeepingLocked() {
    const bool wanted = !mOutgoing.empty() || !mPausedListeners.empty();
    if (wanted == mHousekeepingSet) return;
    mHousekeepingSet = wanted;
    itimerspec t{};
    if (wanted) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kHousekeepingPeriod).count();
        t.it_value.tv_sec = t.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000);
        t.it_value.tv_nsec = t.it_interval.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(mHousekeepingFd, 0, &t, nullptr);
}

void Runtime::onHousekeeping() {
    uint64_t expirations;
    if (::read(mHousekeepingFd, &expirations, sizeof(expirations)) != static_cast<ssize_t>(sizeof(expirations)))
        return;
    std::vector<sp<SocketConnection>> listed;
    std::vector<size_t> paused;
    {
        std::lock_guard<std::mutex> lock(mHousekeepingMutex);
        listed.swap(mOutgoing);
        paused.swap(mPausedListeners);
    }
    for (size_t index : paused) rearmListener(index);
    const auto now = std::chrono::steady_clock::now();
    std::vector<sp<SocketConnection>> again;
    for (sp<SocketConnection>& c : listed)
        if (c->checkOutgoing(now)) again.push_back(std::move(c));
    std::lock_guard<std::mutex> lock(mHousekeepingMutex);
    for (sp<SocketConnection>& c : again) mOutgoing.push_back(std::move(c));
    armHousekeepingLocked();
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
