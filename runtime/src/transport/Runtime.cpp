// The process's transport runtime: loopers, the serving slots, the work
// queue, listening sockets, the connection table and fork handling.
#include "Runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "hwrt/Transport.h"
#include "../servicemanager/Bus.h"
#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// Loopers wait on one epoll set whose event token says what woke them: the work eventfd, the arm
// timer, a listening socket or a connection slot. A connection event makes one looper the reader
// of that socket; it reads one frame, dispatches it, lets the socket go and only then serves a
// transaction that came with it. Transactions run under a limited number of serving slots and wait
// in a queue when none is free. A calling thread may read its reply itself, and the socket is then
// unwatched for a while. A forked child drops the whole runtime and builds a new one on demand.
std::atomic<Runtime*> gRuntime{nullptr};
std::mutex* gInitMutex = new std::mutex;  // guards the creation of gRuntime; replaced in a forked child

std::mutex* gFdMutex = new std::mutex;  // guards gFds; held across fork()
std::set<int>* gFds = new std::set<int>;

// Read afresh at each slot request, so a changed limit applies to running loopers too. forkChild
// leaves it and gCallerJoins alone, so a child's new runtime starts with the parent's settings.
std::atomic<size_t> gMaxThreads{4};
std::atomic<bool> gCallerJoins{false};

// The own socket of this process, unlinked at exit by the process that made it.
std::mutex* gOwnSocketMutex = new std::mutex;  // guards gOwnSocketPath, gOwnSocketPid
std::string* gOwnSocketPath = new std::string;
pid_t gOwnSocketPid = -1;

void unlinkOwnSocket() {
    std::lock_guard<std::mutex> lock(*gOwnSocketMutex);
    // The pid check keeps a forked child that exits from removing the socket file its parent still
    // listens on.
    if (gOwnSocketPid == getpid() && !gOwnSocketPath->empty()) ::unlink(gOwnSocketPath->c_str());
}

// Taking gFdMutex before the fork means no other thread is halfway through changing gFds when the
// child gets its copy of the set.
void forkPrepare() { gFdMutex->lock(); }
void forkParent() { gFdMutex->unlock(); }
// Runs in the child with gFdMutex still locked by forkPrepare; the mutex is replaced, not
// unlocked. The inherited descriptors are closed because a copy left open here would keep the
// parent's peers from seeing end of file when the parent goes away.
void forkChild() {
    // Only this thread survives; locks held by the parent's other threads
    // stay held forever, so everything of the old runtime is abandoned.
    for (int fd : *gFds) ::close(fd);
    gFds->clear();
    gFdMutex = new std::mutex;
    gInitMutex = new std::mutex;
    gOwnSocketMutex = new std::mutex;
    gOwnSocketPath = new std::string;
    gOwnSocketPid = -1;
    gRuntime.store(nullptr, std::memory_order_release);
    advanceGeneration();
}

// Turns an errno into a status. A socket file nobody listens on gives ECONNREFUSED and a missing
// one ENOENT; callers get NAME_NOT_FOUND for both. Other positive values are negated, so EMFILE
// (24 on Linux) becomes -24, and zero or less becomes UNKNOWN_ERROR.
status_t errnoToStatus(int e) {
    switch (e) {
        case ENOENT:
        case ECONNREFUSED:
            return NAME_NOT_FOUND;
        case EACCES:
        case EPERM:
            return PERMISSION_DENIED;
        case ENAMETOOLONG:
            return BAD_VALUE;
        default:
            return e > 0 ? -e : UNKNOWN_ERROR;
    }
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that the memset put there: with Linux's
    // 108-byte sun_path, 107 characters fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// Creates dir private to this user, or checks that an existing one is a
// directory owned by this user (anyone else could read our sockets' names
// and plant their own there).
status_t ensureSocketDir(const std::string& dir) {
    if (details::currentBus() == details::Bus::kSystem) {
        std::string why;
        const status_t err = details::checkSystemSocketDir(dir, &why);
        if (err != OK) details::logWarning("hwrt", why);
        return err;
    }
    // Creating first and looking afterwards leaves no gap between a check and the creation in
    // which another process could make the directory.
    if (::mkdir(dir.c_str(), 0700) == 0) return OK;
    if (errno != EEXIST) return errnoToStatus(errno);
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the S_ISDIR test even when it points
    // to a directory of this user.
    if (::lstat(dir.c_str(), &st) != 0) return errnoToStatus(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return PERMISSION_DENIED;
    return OK;
}

// A send that moves nothing for this long fails, and sendFrame reports DEAD_OBJECT, so a peer that
// has stopped reading does not hold mSendMutex for good.
constexpr int kSendTimeoutSeconds = 30;
constexpr int kSendBuffer = 1 << 20;
// A caller that read its reply leaves its connection unwatched this long, so
// that back-to-back calls cost no epoll changes; then the loopers watch it
// again (input that came meanwhile is reported at once).
constexpr auto kArmDelay = std::chrono::milliseconds(2);
constexpr auto kFrameWait = std::chrono::milliseconds(20);

// Read-ahead of a connection: small frames come in one read, and at most
// this much of a large payload is copied before the rest is read in place.
constexpr size_t kRxBuffer = 16 * 1024;

// Socket options of every connection: the send timeout, and room for a
// large frame in flight (as much as the system allows), so that a big
// payload crosses with few stalls.
void setSendTimeout(int fd) {
    timeval tv{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const int bytes = kSendBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

}  // namespace

// Enters a descriptor in the set that forkChild closes. It must leave the set through untrackFd
// before it is closed: the number can be reused at once, and a late erase would then remove
// another thread's new entry.
void trackFd(int fd) {
    std::lock_guard<std::mutex> lock(*gFdMutex);
    gFds->insert(fd);
}

void untrackFd(int fd) {
    std::lock_guard<std::mutex> lock(*gFdMutex);
    gFds->erase(fd);
}

// ---- Runtime ----------------------------------------------------------------

Runtime& Runtime::get() {
    // The usual path takes no lock: the acquire load pairs with the release store below, so a
    // thread that sees the pointer also sees the finished object. The second load, under
    // gInitMutex, finds a runtime that another thread made meanwhile.
    Runtime* r = gRuntime.load(std::memory_order_acquire);
    if (r) return *r;
    std::lock_guard<std::mutex> lock(*gInitMutex);
    r = gRuntime.load(std::memory_order_acquire);
    if (!r) {
        // Registered once even across forks: a child inherits the handlers and this flag, while
        // its gRuntime is null again. A second registration would make forkPrepare lock gFdMutex
        // twice in one fork and hang.
        static bool atForkRegistered = [] {
            pthread_atfork(forkPrepare, forkParent, forkChild);
            std::atexit(unlinkOwnSocket);
            return true;
        }();
        (void)atForkRegistered;
        r = new Runtime();
        gRuntime.store(r, std::memory_order_release);
    }
    return *r;
}

Runtime::Runtime() {
    mEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Nonblocking because two signals can wake two loopers and the first read resets the count;
    // the second looper must get EAGAIN in onWork, not sleep there.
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
    mTimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (mTimerFd >= 0) {
        trackFd(mTimerFd);
        epoll_event ev{};
        // Level-triggered, unlike the work descriptor: it stays readable until onTimer reads it.
        // Several loopers may wake for one expiry, and those that lose the read return at once.
        ev.events = EPOLLIN;
        ev.data.u64 = kTimerToken;
        ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, mTimerFd, &ev);
    }
}

size_t Runtime::maxThreads() { return gMaxThreads.load(std::memory_order_relaxed); }

// Only stores the settings. A pool that already runs takes them up through applyConfiguration,
// which may add loopers; a lower limit ends none, but tryAcquireSlot then hands out fewer slots.
void Runtime::configure(size_t maxThreads, bool callerJoins) {
    gMaxThreads.store(maxThreads, std::memory_order_relaxed);
    gCallerJoins.store(callerJoins, std::memory_order_relaxed);
}

// Brings the number of threads started here up to count and never lowers it. A thread that enters
// through joinThreadPool is not counted in mLoopers.
void Runtime::ensureLoopers(size_t count) {
    std::lock_guard<std::mutex> lock(mLooperMutex);
    while (mLoopers < count) {
        std::thread([this] { looperLoop(); }).detach();
        ++mLoopers;
    }
}

void Runtime::startThreadPool() {
    // Set before the signal below, because onWork and drain leave transactions alone while it is
    // false. The signal is needed for those queued before the start, for which submit raised none.
    mStarted.store(true, std::memory_order_seq_cst);
    const size_t max = maxThreads();
    // With a limit of 4 and a caller that joins, own is 3, so 4 loopers are started and the caller
    // makes 5; without one, own is 4 and 5 are started. Either way 4 can serve while one reads.
    const size_t own = gCallerJoins.load(std::memory_order_relaxed) ? max - 1 : max;
    // One more looper than serving slots, so that one always reads.
    ensureLoopers(own + 1);
    signalWork();
}

void Runtime::applyConfiguration() {
    if (mStarted.load(std::memory_order_seq_cst)) startThreadPool();
}

// Lends the calling thread to the pool; it returns only if the epoll descriptor becomes invalid.
// One started looper is ensured besides it, so that reading goes on while this thread serves.
void Runtime::joinThreadPool() {
    mStarted.store(true, std::memory_order_seq_cst);
    ensureLoopers(1);
    signalWork();
    looperLoop();
}

void Runtime::looperLoop() {
    for (;;) {
        epoll_event ev;
        // One event is taken at a time: a looper may spend long serving what it woke for, and
        // further events in its hands would wait although other loopers are idle.
        const int n = ::epoll_wait(mEpoll, &ev, 1, -1);
        if (n < 0 && errno != EINTR) {
            if (errno == EBADF) return;
            continue;
        }
        if (n <= 0) continue;
        const uint64_t token = ev.data.u64;
        // The two exact tokens are compared before the kSpecialToken bit is tested. What then has
        // the bit is a listener, its index in the low 32 bits; the rest are connection tokens,
        // generation above slot index.
        if (token == kWorkToken) {
            onWork();
        } else if (token == kTimerToken) {
            onTimer();
        } else if (token & kSpecialToken) {
            onListener(static_cast<size_t>(token & 0xffffffffu));
        } else {
            Slot* slot = slotAt(static_cast<uint32_t>(token));
            sp<SocketConnection> conn;
            if (slot) {
                std::lock_guard<std::mutex> lock(slot->mutex);
                // An event may be fetched just before its slot is emptied and given to another
                // connection. The generation in the token then no longer matches and the event is
                // dropped. The strong reference copied here keeps the connection alive after the
                // slot is unlocked.
                if (slot->generation == static_cast<uint32_t>(token >> 32)) conn = slot->conn;
            }
            if (conn) conn->onEvent(true);
        }
    }
}

// Finds a slot without a lock. Chunks are published whole with a release store and are neither
// moved nor freed, so a Slot pointer stays valid while the table grows. An index out of range or
// in a chunk not yet made gives null.
Runtime::Slot* Runtime::slotAt(uint32_t index) {
    const size_t chunk = index / kSlotChunk;
    if (chunk >= kSlotChunks) return nullptr;
    Slot* base = mSlotChunks[chunk].load(std::memory_order_acquire);
    return base ? base + index % kSlotChunk : nullptr;
}

// Puts conn in a free slot and returns its token, or 0 when the table is full, which start reports
// as NO_MEMORY. The slot's strong reference keeps the connection alive until removeSlot.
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
            // The first index that falls into a chunk allocates it. Writers are serialized by
            // mSlotMutex, so the relaxed load is enough; the release store is for slotAt, which
            // reads without that lock.
            const size_t chunk = index / kSlotChunk;
            if (!mSlotChunks[chunk].load(std::memory_order_relaxed))
                mSlotChunks[chunk].store(new Slot[kSlotChunk], std::memory_order_release);
        }
    }
    Slot* slot = slotAt(index);
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->conn = conn;
    // Generation 0 is never used, so that token 0 means "no slot".
    if (++slot->generation == 0) slot->generation = 1;
    // Generation 3 in slot 5 gives 0x0000000300000005.
    return (uint64_t(slot->generation) << 32) | index;
}

// Empties the slot if token still names it; a second call with the same token finds another
// generation and does nothing. Both adding and removing raise the generation, for example 1 when
// added, 2 when removed, 3 at the next use, so a late event matches neither the empty nor the
// reused slot.
void Runtime::removeSlot(uint64_t token) {
    const uint32_t index = static_cast<uint32_t>(token);
    Slot* slot = slotAt(index);
    if (!slot) return;
    sp<SocketConnection> released;  // dropped after the locks
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->generation != static_cast<uint32_t>(token >> 32)) return;
        released = std::move(slot->conn);
        if (++slot->generation == 0) slot->generation = 1;
    }
    std::lock_guard<std::mutex> lock(mSlotMutex);
    // The index goes back last, when the slot is already empty; earlier, addSlot could fill it and
    // the code above would remove the new connection.
    mFreeSlots.push_back(index);
}

// Adds a connection's socket to the epoll set, edge-triggered. Input that is already waiting
// counts as an edge, so nothing that came before this call is missed. The token's slot must be
// filled first, or looperLoop would drop that event.
status_t Runtime::watch(int fd, uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = token;
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) return errnoToStatus(errno);
    ensureLoopers(1);
    return OK;
}

// Turns input events for fd on or off while it stays in the set; epoll still reports errors and
// hang-ups when they are off. Turning them on checks the socket again, so input that came while it
// was unwatched raises an event.
void Runtime::setWatch(int fd, uint64_t token, bool readable) {
    epoll_event ev{};
    ev.events = (readable ? (EPOLLIN | EPOLLRDHUP) : 0) | EPOLLET;
    ev.data.u64 = token;
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &ev);
}

void Runtime::unwatch(int fd) { ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr); }

// Takes one serving slot if fewer than maxThreads() are in use. A failed exchange reloads cur, so
// the limit is tested against the current count each time. Whoever gets true must decrement
// mServing afterwards.
bool Runtime::tryAcquireSlot() {
    const int max = static_cast<int>(maxThreads());
    int cur = mServing.load(std::memory_order_seq_cst);
    while (cur < max) {
        if (mServing.compare_exchange_weak(cur, cur + 1, std::memory_order_seq_cst)) return true;
    }
    return false;
}

// Serves queued transactions on this thread while slots are free. No transaction is stranded: a
// queuer raises mPendingCount and then tries for a slot, while a server gives its slot back and
// then reads mPendingCount. Both are sequentially consistent, so at least one of the two sees the
// other's change.
void Runtime::drain() {
    while (mStarted.load(std::memory_order_seq_cst) && mPendingCount.load(std::memory_order_seq_cst) > 0) {
        // The slot comes before the pop, so a transaction leaves the queue only when it can be
        // served at once. If another thread empties the queue in between, got stays false and the
        // slot is just given back.
        if (!tryAcquireSlot()) return;
        Work w;
        bool got = false;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(mQueueMutex);
            if (!mPending.empty()) {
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

// Serves txn on the calling looper when a slot is free, without looking at mPending, so it may
// overtake queued transactions. Otherwise it is queued, and the drain after that catches a slot
// freed between the failed attempt and the push.
void Runtime::serveOrQueue(const sp<Connection>& conn, Incoming&& txn) {
    if (mStarted.load(std::memory_order_seq_cst) && tryAcquireSlot()) {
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

// Queues txn without ever serving it on the calling thread. Before the pool has started it simply
// waits, and startThreadPool raises the signal.
void Runtime::submit(const sp<Connection>& conn, Incoming&& txn) {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mPending.push_back(Work{conn, std::move(txn)});
        mPendingCount.fetch_add(1, std::memory_order_seq_cst);
    }
    ensureLoopers(1);
    if (mStarted.load(std::memory_order_seq_cst)) signalWork();
}

// Has a looper run notice, even before the pool has started and without taking a serving slot. The
// caller may hold a connection's mMutex, as readerIdleLocked does, so the notice must not run
// here; onEvent, for one, takes that mutex.
void Runtime::postNotice(std::function<void()> notice) {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mNotices.push_back(std::move(notice));
    }
    ensureLoopers(1);
    signalWork();
}

// Several signals may merge into one wake-up, as the eventfd only adds them up. onWork therefore
// goes by the queues, not the count. Any error but EINTR is ignored.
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
        // Pending transactions count only once the pool has started. Before that, drain leaves
        // them in place, and loopers would go on signalling each other for work none of them
        // takes.
        more = !mNotices.empty() || (mStarted.load(std::memory_order_seq_cst) && !mPending.empty());
    }
    if (more) signalWork();  // another looper takes the rest meanwhile
    // Run outside mQueueMutex, because a notice may itself post notices or queue transactions.
    if (notice) notice();
    drain();
}

namespace {

// Fires once, since the interval stays zero. A delay of 2 ms becomes 0 s and 2000000 ns; a delay
// of zero would disarm the timer.
void setTimer(int fd, std::chrono::nanoseconds delay) {
    itimerspec t{};
    t.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000000000);
    t.it_value.tv_nsec = static_cast<long>(delay.count() % 1000000000);
    ::timerfd_settime(fd, 0, &t, nullptr);
}

}  // namespace

// Lists conn for onTimer. Only the first entry sets the timer; later ones share its expiry.
// mTimerSet stays true while onTimer works through its batch, so an entry added then is picked up
// when onTimer sets the timer again.
void Runtime::armLater(const sp<SocketConnection>& conn) {
    std::lock_guard<std::mutex> lock(mArmMutex);
    mArmLater.push_back(conn);
    if (!mTimerSet) {
        mTimerSet = true;
        setTimer(mTimerFd, kArmDelay);
    }
}

void Runtime::onTimer() {
    uint64_t expirations;
    if (::read(mTimerFd, &expirations, sizeof(expirations)) != static_cast<ssize_t>(sizeof(expirations))) return;
    // The list is taken out and mArmMutex released before armIfDue, which locks the connection's
    // mMutex. readerIdleLocked calls armLater with mMutex held, so holding both here in the
    // opposite order could deadlock.
    std::vector<sp<SocketConnection>> due;
    {
        std::lock_guard<std::mutex> lock(mArmMutex);
        due.swap(mArmLater);
    }
    const auto now = std::chrono::steady_clock::now();
    // Connections a caller used too recently. With the timer set at 0 ms and a connection whose
    // due time has moved to 3.5 ms, the expiry at 2 ms puts it back and the one at about 4 ms
    // watches it.
    std::vector<sp<SocketConnection>> again;
    for (sp<SocketConnection>& c : due)
        if (c->armIfDue(now)) again.push_back(std::move(c));
    std::lock_guard<std::mutex> lock(mArmMutex);
    for (sp<SocketConnection>& c : again) mArmLater.push_back(std::move(c));
    mTimerSet = !mArmLater.empty();
    if (mTimerSet) setTimer(mTimerFd, kArmDelay);
}

// ---- listening sockets -------------------------------------------------------

status_t Runtime::createListener(const std::string& path, const sp<IBinder>& context) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return BAD_VALUE;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errnoToStatus(errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // bind gives EADDRINUSE whenever the file exists, whether or not a process still listens
        // on it, so only a connection attempt tells the two apart.
        if (errno != EADDRINUSE) {
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return errnoToStatus(e);
        }
        // Someone's socket file is there: refuse a live one, replace a stale one.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            ::close(fd);
            return ALREADY_EXISTS;
        }
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            const int e = errno;
            ::close(fd);
            return errnoToStatus(e);
        }
    }
    ::chmod(path.c_str(), details::socketFileMode());
    // The file's mode is set before this call: until the socket listens, connecting to it is
    // refused, so no peer gets in under the earlier mode.
    if (::listen(fd, 128) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return errnoToStatus(e);
    }
    trackFd(fd);
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mPeersMutex);
        // Listeners are only appended, so the index stays valid as part of the epoll token. The
        // entry must exist before the descriptor is added below: onListener returns without
        // re-arming for an index it does not know, and the one-shot event would be spent.
        index = mListeners.size();
        mListeners.push_back(std::unique_ptr<Listener>(new Listener{fd, path, context}));
        // The first context object served becomes the answer wherever no listener of its own
        // decides, as for connections this process opened.
        if (context && !mDefaultContext) mDefaultContext = context;
    }
    epoll_event ev{};
    // One-shot, so that a single looper accepts from a listener at a time; onListener arms it
    // again when done, and connections still waiting then raise a new event.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kSpecialToken | (uint64_t(1) << 32) | index;
    ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev);
    ensureLoopers(1);
    return OK;
}

void Runtime::onListener(size_t index) {
    Listener* l;
    {
        std::lock_guard<std::mutex> lock(mPeersMutex);
        if (index >= mListeners.size()) return;
        // Usable after the unlock: when the vector grows it moves the unique_ptrs, not the
        // Listener objects they own.
        l = mListeners[index].get();
    }
    const bool isContext = l->context != nullptr;
    for (;;) {
        // The accepted socket is a blocking one, although the listener is not; receive asks for
        // nonblocking reads call by call.
        const int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // EAGAIN, or out of descriptors: try again at the next event
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        // The kernel recorded these credentials when the connection was made. A pid of 0 means the
        // peer has none visible here, and without one it cannot be entered in mPeers.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mPeersMutex);
            size_t& count = mUidConnections[cred.uid];
            if (count >= kMaxConnectionsPerUid) {
                ::close(fd);
                continue;
            }
            // Counted before the connection object exists, so that the limit holds from the start;
            // forget takes it back for inbound connections.
            ++count;
        }
        setSendTimeout(fd);
        trackFd(fd);
        sp<SocketConnection> conn =
            new SocketConnection(*this, fd, cred.pid, cred.uid, true, isContext ? static_cast<int>(index) : -1);
        registerPeer(conn, nullptr);  // an earlier live connection of that process stays the one found by pid
        std::string own;
        if (ownName(&own) != OK || conn->start(own) != OK) conn->fail(DEAD_OBJECT, 0, false);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kSpecialToken | (uint64_t(1) << 32) | index;
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, l->fd, &ev);
}

// Gives the name of this process's own socket, creating it on first use. mOwnMutex is held
// throughout, so threads that come together get one socket, and mOwnName is set only on success,
// so a failure is tried again next time. Must be called without mPeersMutex, which createListener
// takes.
status_t Runtime::ownName(std::string* name) {
    std::lock_guard<std::mutex> lock(mOwnMutex);
    if (!mOwnName.empty()) {
        *name = mOwnName;
        return OK;
    }
    const std::string dir = socketDir();
    status_t err = ensureSocketDir(dir);
    if (err != OK) return err;
    uint32_t nonce = 0;
    if (getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce))) nonce = 0;
    char buf[64];
    // Pid 1234 with nonce 0xab gives p1234-000000ab. Even with nonce 0 the pid tells live
    // processes of one pid namespace apart.
    std::snprintf(buf, sizeof(buf), "p%d-%08" PRIx32, static_cast<int>(getpid()), nonce);
    const std::string path = dir + "/" + buf;
    err = createListener(path, nullptr);
    if (err != OK) return err;
    mOwnName = buf;
    {
        std::lock_guard<std::mutex> own(*gOwnSocketMutex);
        *gOwnSocketPath = path;
        gOwnSocketPid = getpid();
    }
    *name = mOwnName;
    return OK;
}

// Decides under one lock which connection is found by its pid: the first live one stays, a dead
// one is replaced. With existing given, the caller learns that it lost and to which connection.
void Runtime::registerPeer(const sp<SocketConnection>& conn, sp<SocketConnection>* existing) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    auto r = mPeers.emplace(conn->peerPid(), conn);
    if (r.second) return;
    if (r.first->second->isDead()) r.first->second = conn;
    else if (existing) *existing = r.first->second;
}

status_t Runtime::serveContext(const std::string& path, const sp<IBinder>& object) {
    if (object == nullptr) return BAD_VALUE;
    std::string own;
    status_t err = ownName(&own);
    if (err != OK) return err;
    const std::string dir = socketDir();
    // The prefix includes the slash: with dir /a, the path /a/ctx matches and /ab/ctx does not.
    if (path.compare(0, dir.size() + 1, dir + "/") == 0) ensureSocketDir(dir);
    err = createListener(path, object);
    if (err != OK) return err;
    startThreadPool();
    return OK;
}

// Gives the object of the listener a peer came through. Index -1, or a listener without an object,
// falls back to the default, which is null until a context is served.
sp<IBinder> Runtime::contextObject(int listener) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    if (listener >= 0 && static_cast<size_t>(listener) < mListeners.size() && mListeners[listener]->context)
        return mListeners[listener]->context;
    return mDefaultContext;
}

sp<IBinder> Runtime::contextObjectAt(const std::string& path) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    for (auto& l : mListeners)
        if (l->context && l->path == path) return l->context;
    return mDefaultContext;
}

// A dead entry counts as none; it stays in the map until forget erases it or registerPeer replaces
// it.
sp<SocketConnection> Runtime::peer(pid_t pid) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    auto it = mPeers.find(pid);
    if (it == mPeers.end() || it->second->isDead()) return nullptr;
    return it->second;
}

void Runtime::forget(SocketConnection* conn) {
    // Declared before the lock and so destroyed after it: a last reference dropped here would run
    // the connection's destructor, which must not happen under mPeersMutex.
    sp<SocketConnection> released;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mPeersMutex);
    auto it = mPeers.find(conn->peerPid());
    // The entry may belong to another connection of the same process, as when this one lost in
    // registerPeer; that one must stay.
    if (it != mPeers.end() && it->second.get() == conn) {
        released = std::move(it->second);
        mPeers.erase(it);
    }
    if (conn->inbound()) {
        auto u = mUidConnections.find(conn->peerUid());
        // Takes back what onListener counted, once per call, so an inbound connection must be
        // forgotten only once. A user's entry goes at zero, which keeps the map to users with open
        // connections.
        if (u != mUidConnections.end() && u->second > 0 && --u->second == 0) mUidConnections.erase(u);
    }
}

// Returns the connection to the process listening at path, an existing one if there is one. The
// pid is known only after connecting, so a duplicate shows up late and its new socket is dropped.
// On null, err says why; ALREADY_EXISTS means the path leads to this process itself.
sp<SocketConnection> Runtime::connect(const std::string& path, status_t* err) {
    std::string own;
    status_t st = ownName(&own);
    if (st != OK) {
        *err = st;
        return nullptr;
    }
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        *err = BAD_VALUE;
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errnoToStatus(errno);
        return nullptr;
    }
    int rc;
    do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *err = errnoToStatus(errno);
        ::close(fd);
        return nullptr;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        *err = UNKNOWN_ERROR;
        ::close(fd);
        return nullptr;
    }
    if (cred.pid == getpid()) {
        ::close(fd);
        *err = ALREADY_EXISTS;
        return nullptr;
    }
    // A shortcut only: another thread may register the same process right after this look, so
    // registerPeer below has the final say.
    if (sp<SocketConnection> existing = peer(cred.pid)) {
        ::close(fd);
        *err = OK;
        return existing;
    }
    setSendTimeout(fd);
    trackFd(fd);
    sp<SocketConnection> conn = new SocketConnection(*this, fd, cred.pid, cred.uid, false, -1);
    sp<SocketConnection> other;
    registerPeer(conn, &other);
    if (other) {
        // Another thread connected to the same process meanwhile.
        conn->fail(DEAD_OBJECT, 0, false);
        *err = OK;
        return other;
    }
    st = conn->start(own);
    if (st != OK) {
        conn->fail(DEAD_OBJECT, 0, false);
        *err = DEAD_OBJECT;
        return nullptr;
    }
    *err = OK;
    return conn;
}

// Turns a reference to an object in a third process into a binder. A reference to this process is
// looked up in the registry; otherwise the owner's connection is found or made, and the owner is
// asked to count a reference unless the object is already imported.
sp<IBinder> Runtime::resolveThirdParty(const ThirdPartyRef& ref) {
    std::string own;
    if (ownName(&own) == OK && ref.pid == getpid() && ref.name == own) {
        sp<IBinder> local = mRegistry.reserveExisting(ref.node, ref.key);
        // The returned strong pointer keeps the object, so the hold that reserveExisting took is
        // given back.
        if (local) mRegistry.dropHolder(ref.node);
        return local;
    }
    sp<SocketConnection> conn = peer(ref.pid);
    if (!conn) {
        status_t err = OK;
        conn = connect(socketDir() + "/" + ref.name, &err);
        if (!conn) {
            if (err == ALREADY_EXISTS) {  // the name is one of ours after all
                sp<IBinder> local = mRegistry.reserveExisting(ref.node, ref.key);
                if (local) mRegistry.dropHolder(ref.node);
                return local;
            }
            return nullptr;
        }
    }
    // With 0 no new reference is claimed: this only finds an import already there. After the
    // kAcquire answer, 1 stands for the reference that the owner's handleControl counted.
    if (sp<IBinder> existing = conn->importNode(ref.node, ref.key, 0)) return existing;
    Incoming answer;
    if (conn->request(kAcquire, ref.node, ref.key, &answer) != OK) return nullptr;
    return conn->importNode(ref.node, ref.key, 1);
}

// ---- SocketConnection -------------------------------------------------------

SocketConnection::SocketConnection(Runtime& runtime, int fd, pid_t pid, uid_t uid, bool inbound, int listener)
    : Connection(runtime.registry(), pid, uid),
      mRuntime(runtime),
      mFd(fd),
      mInbound(inbound),
      mListener(listener),
      mRxBuf(new uint8_t[kRxBuffer]) {}

SocketConnection::~SocketConnection() {
    // In a forked child forkChild has already closed the tracked descriptor, and its number may
    // belong to something new. Otherwise the descriptors still in mRxFds, received but not yet
    // taken by a frame, are closed too.
    if (isCurrent()) {
        untrackFd(mFd);
        ::close(mFd);
        for (int fd : mRxFds) ::close(fd);
    }
}

// Empty until the peer's hello has been handled; encodeForeign then cannot tell others where to
// reach it.
std::string SocketConnection::peerName() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeerName;
}

// Introduces this process and then puts the socket in the loopers' care. The hello goes out before
// the socket is watched, so that nothing a looper reads here can be answered ahead of it.
status_t SocketConnection::start(const std::string& ownName) {
    FrameHeader h{};
    h.type = kHello;
    h.code = kProtocolVersion;
    h.payloadSize = static_cast<uint32_t>(ownName.size());
    Parcel::WireImage image;
    image.iov.push_back({const_cast<char*>(ownName.data()), ownName.size()});
    image.total = ownName.size();
    static const std::vector<uint8_t> kNone;
    status_t err = sendFrame(h, kNone, &image, nullptr, nullptr);
    if (err != OK) return err;
    const uint64_t token = mRuntime.addSlot(this);
    if (token == 0) return NO_MEMORY;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set before watch, since an event can reach another looper before watch returns, and
        // onEvent relies on these fields to clean up a dead connection.
        mToken = token;
        mRegistered = true;
        mWatching = true;
    }
    err = mRuntime.watch(mFd, token);
    if (err != OK) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRegistered = false;
            mWatching = false;
        }
        mRuntime.removeSlot(token);
    }
    return err;
}

// Called with mMutex held when a calling thread becomes the reader. mCallerReads makes
// readerIdleLocked delay the watching afterwards instead of restoring it at once.
void SocketConnection::readerTakenLocked() {
    mCallerReads = true;
    // A waiting caller reads the socket itself: the loopers need not wake
    // for its reply.
    if (mWatching && mRegistered) {
        mRuntime.setWatch(mFd, mToken, false);
        mWatching = false;
    }
}

// Settles, with mMutex held, how the next input will be noticed once nobody reads: by a posted
// read, by watching at once, or by watching after kArmDelay.
void SocketConnection::readerIdleLocked() {
    if (!mRegistered) return;
    // Input the last reader may not have taken: an edge after its last read
    // of the socket, frames read ahead, or a read that stopped before the
    // socket was empty. The edge-triggered registration will not report it
    // again, so a looper is asked to read.
    const bool more = isDead() || mEdges.load(std::memory_order_acquire) != mEdgesSeen ||
                      (mRxLast == OK && (buffered() > 0 || !mRxDrained));
    if (more) {
        // One outstanding notice is enough; onEvent clears the flag when it runs. The captured
        // strong pointer keeps the connection alive until then.
        if (!mReadPosted) {
            mReadPosted = true;
            sp<SocketConnection> self = this;
            mRuntime.postNotice([self] { self->onEvent(false); });
        }
        return;
    }
    if (!mWatching && !mCallerReads) {
        // A looper that waited for the rest of a large frame.
        mRuntime.setWatch(mFd, mToken, true);
        mWatching = true;
        return;
    }
    if (!mWatching) {
        // A caller read last: leave the loopers out a little longer, in case
        // it calls again at once.
        mArmDue = std::chrono::steady_clock::now() + kArmDelay;
        if (!mArmListed) {
            mArmListed = true;
            mRuntime.armLater(this);
        }
    }
}

// Returns true if the connection must stay on the timer's list. Each caller read moves mArmDue
// forward without listing it again, so a run of calls costs one entry and no epoll change.
bool SocketConnection::armIfDue(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Done when nothing is left to restore, or a caller reads it now (it
    // lists it again when it lets go).
    if (!mRegistered || mWatching || mReaderBusy) {
        mArmListed = false;
        return false;
    }
    if (now < mArmDue) return true;  // a caller read a moment ago
    mRuntime.setWatch(mFd, mToken, true);
    mWatching = true;
    mArmListed = false;
    return false;
}

void SocketConnection::onEvent(bool edge) {
    // Counted before the lock is taken. Suppose the reader's last receive saw 5 and an edge makes
    // it 6: this call returns because the reader is busy, and readerIdleLocked finds 6 against 5
    // and posts another read.
    if (edge) mEdges.fetch_add(1, std::memory_order_acq_rel);
    bool cleanup = false;
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!edge) mReadPosted = false;
        // Someone reads: it sees the edge count when it lets go.
        if (mReaderBusy) return;
        if (isDead()) {
            // Clearing mRegistered under the lock lets just one looper take the connection out of
            // the epoll set and empty its slot.
            if (mRegistered) {
                mRegistered = false;
                cleanup = true;
                token = mToken;
            }
        } else {
            mReaderBusy = true;
            mCallerReads = false;
        }
    }
    if (cleanup) {
        mRuntime.unwatch(mFd);
        mRuntime.removeSlot(token);
        return;
    }
    Garbage garbage;
    Incoming mine;
    Incoming in;
    const status_t st = readSome(&in, false);
    // The frame is dispatched while this thread is still the reader, so no other thread handles a
    // later frame of this connection first. A transaction left for this thread comes back in mine.
    if (st == OK) dispatch(std::move(in), &garbage, &mine);
    else if (st != WOULD_BLOCK) fail(st);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        releaseReaderLocked();
    }
    // Cleared without mMutex, because dropping a last reference can run a destructor.
    garbage.clear();
    // Served only after the reader role is given up: a service may take long, and meanwhile
    // another thread can read this socket.
    if (mine.hdr.type == kTransaction) mRuntime.serveOrQueue(this, std::move(mine));
}

void SocketConnection::schedule(Incoming&& txn) { mRuntime.submit(this, std::move(txn)); }

void SocketConnection::postNotice(std::function<void()> notice) { mRuntime.postNotice(std::move(notice)); }

// The shutdown wakes threads blocked reading or sending on the socket. The descriptor itself stays
// open until the destructor, so its number cannot be reused while such a thread still holds it.
void SocketConnection::onClosed() {
    ::shutdown(mFd, SHUT_RDWR);
    mRuntime.forget(this);
    std::lock_guard<std::mutex> lock(mMutex);
    // Make sure a looper sees the closed socket and takes it out of the set.
    if (!mReaderBusy) readerIdleLocked();
}

// Describes an object owned by another process so that the receiver can reach the owner directly:
// pid, socket name, node and key. An object whose owner is gone is sent as kDeadObject, not
// refused. The binder is added to holds, so the reference lives while the entry is in use.
status_t SocketConnection::encodeForeign(const sp<IBinder>& binder, WireObject* entry, std::string* name,
                                         Garbage* holds, std::vector<sp<IBinder>>* passed) {
    (void)passed;
    const BpHwBinder::Impl& impl = binder->remoteBinder()->impl();
    if (!impl.conn || impl.conn->isDead() || impl.dead) {
        entry->kind = kDeadObject;
        return OK;
    }
    if (!impl.conn->isSocket()) return FAILED_TRANSACTION;  // a loopback object cannot leave the process
    auto* owner = static_cast<SocketConnection*>(impl.conn.get());
    std::string ownerName = owner->peerName();
    if (ownerName.empty()) return FAILED_TRANSACTION;  // its process has no socket to be reached at
    entry->kind = kThirdParty;
    entry->pid = static_cast<uint32_t>(owner->peerPid());
    entry->node = impl.node;
    entry->key = impl.key;
    *name = std::move(ownerName);
    holds->push_back(binder);
    return OK;
}

sp<IBinder> SocketConnection::resolveThirdParty(const ThirdPartyRef& ref) { return mRuntime.resolveThirdParty(ref); }

// BAD_VALUE means the peer broke the protocol: a frame before its hello, a second hello, another
// version or an unknown type. A request that merely cannot be met gets a reply carrying the error,
// and this returns OK.
status_t SocketConnection::handleControl(Incoming& in, Garbage* garbage) {
    const FrameHeader& h = in.hdr;
    if (h.type == kHello) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mHello || h.code != kProtocolVersion) return BAD_VALUE;
        std::string name(reinterpret_cast<const char*>(in.payload.get()), h.payloadSize);
        // The name is later appended to the socket directory to form a path, as in
        // resolveThirdParty, so it must be a single file name; a zero byte would cut that path
        // short.
        if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
            name == "..")
            return BAD_VALUE;
        mHello = true;
        mPeerName = std::move(name);
        return OK;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mHello) return BAD_VALUE;  // every peer introduces itself first
    }
    switch (h.type) {
        case kAcquire: {
            sp<IBinder> object = mRegistry.reserveExisting(h.node, h.aux);
            status_t answer = NAME_NOT_FOUND;
            if (object) {
                bool extra = true;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    if (!isDead()) {
                        // The first acquire inserts the entry, makes refs 1 and leaves the
                        // registry hold to it. A second makes refs 2, and its extra hold is
                        // dropped, so each entry has one hold however many references the peer
                        // has. On a dead connection nothing is entered and the hold is dropped as
                        // well.
                        auto r = mExports.try_emplace(h.node, Export{object, 0});
                        ++r.first->second.refs;
                        extra = !r.second;
                        answer = OK;
                    }
                }
                if (extra) mRegistry.dropHolder(h.node);
                garbage->push_back(std::move(object));
            }
            if (sendControl(kReply, h.id, static_cast<uint32_t>(answer), 0, 0) != OK) fail(DEAD_OBJECT);
            return OK;
        }
        case kGetContext: {
            sp<IBinder> context = mRuntime.contextObject(mListener);
            if (!context) {
                if (sendControl(kReply, h.id, static_cast<uint32_t>(NAME_NOT_FOUND), 0, 0) != OK) fail(DEAD_OBJECT);
                return OK;
            }
            std::vector<uint8_t> table;
            // Lives until the reply has been sent, so the objects named in the table are still
            // held when it goes out.
            Garbage holds;
            std::vector<sp<IBinder>> passed;
            std::vector<sp<IBinder>> one{context};
            status_t err = encodeObjects(one, &table, &holds, &passed);
            if (err != OK) {
                if (sendControl(kReply, h.id, static_cast<uint32_t>(err), 0, 0) != OK) fail(DEAD_OBJECT);
                return OK;
            }
            if (sendControl(kReply, h.id, OK, 0, 0, &table) != OK) fail(DEAD_OBJECT);
            return OK;
        }
        default:
            return BAD_VALUE;
    }
}

namespace {

// Room for the most descriptors the kernel passes in one message.
constexpr size_t kMaxFdsPerMessage = 253;
// Linux takes at most this many pieces in one sendmsg; sendFrame spreads a longer list over
// several calls.
constexpr size_t kMaxIov = 1024;

}  // namespace

// Reads once, appending any descriptors to mRxFds. OK means at least one byte, WOULD_BLOCK that
// the socket is empty, DEAD_OBJECT an error or end of file. The edge count is noted before the
// read, so an edge that comes during it still counts as unseen.
status_t SocketConnection::receive(uint8_t* dst, size_t length, bool block, size_t* got) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    // Every edge counted so far is covered by this read.
    mEdgesSeen = mEdges.load(std::memory_order_acquire);
    iovec iov{dst, length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do n = ::recvmsg(mFd, &msg, MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return DEAD_OBJECT;
        mRxDrained = true;
        return WOULD_BLOCK;
    }
    const size_t fdsBefore = mRxFds.size();
    // Descriptors are stored before the checks that can fail, so that the destructor closes them
    // if this read is rejected. With a 16-byte aligned header, a cmsg_len of 24 holds (24 - 16) /
    // 4 = 2 of them.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            mRxFds.push_back(fd);
        }
    }
    // A short read took everything the socket had at that moment, unless it
    // stopped at a message with descriptors, where the kernel ends a read.
    mRxDrained = static_cast<size_t>(n) < length && mRxFds.size() == fdsBefore;
    // Some descriptors did not fit and are lost, so the rest could no longer be matched to their
    // frames.
    if (msg.msg_flags & MSG_CTRUNC) return BAD_VALUE;
    // At most the descriptors of the frame being read and of the next one.
    if (mRxFds.size() > 2 * Parcel::kMaxFds) return BAD_VALUE;
    if (n == 0) return DEAD_OBJECT;
    *got = static_cast<size_t>(n);
    return OK;
}

status_t SocketConnection::readSome(Incoming* out, bool block) {
    // Kept for readerIdleLocked: after OK more input may be at hand, while after WOULD_BLOCK the
    // next input raises an edge.
    mRxLast = readFrameOnce(out, block);
    return mRxLast;
}

void SocketConnection::unwatchDuringFrame() {
    // Only this looper reads this socket until the frame is in; the others
    // need not wake for each piece of it.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mWatching && mRegistered) {
        mRuntime.setWatch(mFd, mToken, false);
        mWatching = false;
    }
}

// Waits for more of a frame and charges the time to budget: 20 ms with data after 5 ms leaves 15.
// If data uses up the last of it, 1 ms remains so that a frame that is arriving gets one more
// short wait; without data it ends at zero.
bool SocketConnection::awaitRestOfFrame(std::chrono::milliseconds* budget) {
    if (budget->count() <= 0) return false;
    unwatchDuringFrame();
    const auto start = std::chrono::steady_clock::now();
    pollfd p{mFd, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(budget->count()));
    while (rc < 0 && errno == EINTR);
    *budget -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (budget->count() < 1) *budget = std::chrono::milliseconds(rc > 0 ? 1 : 0);
    return rc > 0;
}

// Reads one whole frame, resuming where an earlier call stopped. mRx keeps the unfinished frame
// and its progress, so WOULD_BLOCK in the middle loses nothing and the next reader, whichever
// thread it is, goes on from there.
status_t SocketConnection::readFrameOnce(Incoming* out, bool block) {
    if (!isCurrent()) return DEAD_OBJECT;
    Rx& rx = mRx;
    // A looper waits this long in all for the rest of a frame that has begun
    // before it lets others have the socket (a peer that trickles a frame
    // holds it no longer than that at a time).
    std::chrono::milliseconds waitBudget = block ? std::chrono::milliseconds(0) : kFrameWait;
    for (;;) {
        if (!rx.inFrame) {
            if (buffered() < sizeof(FrameHeader)) {
                // The start of a header is moved to the front, so that the read-ahead has room for
                // the rest of it.
                if (mRxBegin > 0) {
                    std::memmove(mRxBuf.get(), mRxBuf.get() + mRxBegin, buffered());
                    mRxEnd -= mRxBegin;
                    mRxBegin = 0;
                }
                size_t got = 0;
                const status_t st = receive(mRxBuf.get() + mRxEnd, kRxBuffer - mRxEnd, block, &got);
                if (st != OK) return st;
                mRxEnd += got;
                continue;
            }
            FrameHeader h;
            std::memcpy(&h, mRxBuf.get() + mRxBegin, sizeof(h));
            // Checked before the sizes in it are used to allocate memory.
            if (validateHeader(h) != OK) return BAD_VALUE;
            mRxBegin += sizeof(h);
            Incoming frame;
            frame.hdr = h;
            if (h.payloadSize) {
                frame.payload.reset(new (std::nothrow) uint8_t[h.payloadSize]);
                if (!frame.payload) return NO_MEMORY;
            }
            frame.objects.resize(h.objectsSize);
            // With 1000 bytes read ahead, a body of up to 17384 bytes leaves the socket watched; a
            // larger one takes several reads, each of which could wake other loopers for nothing.
            if (!block && size_t(h.objectsSize) + h.payloadSize > buffered() + kRxBuffer) unwatchDuringFrame();
            rx.frame = std::move(frame);
            rx.objectsHave = rx.payloadHave = 0;
            rx.inFrame = true;
        }
        const FrameHeader& h = rx.frame.hdr;
        // The table, then the payload: first what was read ahead, then
        // straight from the socket into their final place.
        uint8_t* dst;
        size_t need;
        size_t* have;
        if (rx.objectsHave < h.objectsSize) {
            dst = rx.frame.objects.data() + rx.objectsHave;
            need = h.objectsSize - rx.objectsHave;
            have = &rx.objectsHave;
        } else if (rx.payloadHave < h.payloadSize) {
            dst = rx.frame.payload.get() + rx.payloadHave;
            need = h.payloadSize - rx.payloadHave;
            have = &rx.payloadHave;
        } else {
            break;
        }
        // The read-ahead must be used up before the socket is read into dst, or later bytes would
        // land ahead of earlier ones.
        if (buffered() > 0) {
            const size_t take = std::min(need, buffered());
            std::memcpy(dst, mRxBuf.get() + mRxBegin, take);
            mRxBegin += take;
            *have += take;
            continue;
        }
        mRxBegin = mRxEnd = 0;
        size_t got = 0;
        // A short tail goes through the read-ahead, so that the read also
        // tells whether more follows; the bulk goes straight to its place.
        const bool viaBuffer = need <= kRxBuffer / 2;
        const status_t st = viaBuffer ? receive(mRxBuf.get(), kRxBuffer, block, &got) : receive(dst, need, block, &got);
        if (st == WOULD_BLOCK && awaitRestOfFrame(&waitBudget)) continue;
        if (st != OK) return st;
        if (viaBuffer) mRxEnd = got;
        else *have += got;
    }
    // Complete: the frame takes its descriptors, which came no later than its first byte.
    if (mRxFds.size() < rx.frame.hdr.fdCount) return BAD_VALUE;
    // Descriptors are taken in order of arrival, the order in which their frames were sent.
    for (size_t i = 0; i < rx.frame.hdr.fdCount; ++i) {
        rx.frame.fds.push(mRxFds.front());
        mRxFds.pop_front();
    }
    // With bytes still read ahead, the remaining descriptors may belong to the next frame; without
    // any, no frame can claim them.
    if (!mRxFds.empty() && buffered() == 0) return BAD_VALUE;  // descriptors of no frame
    *out = std::move(rx.frame);
    rx.frame = Incoming();
    rx.inFrame = false;
    return accept(out);
}

// Sends one frame, filling in the sizes and descriptor count itself. FAILED_TRANSACTION is
// returned before the first byte, so the connection stays usable; after DEAD_OBJECT part of a
// frame may have gone out.
status_t SocketConnection::sendFrame(const FrameHeader& hdr, const std::vector<uint8_t>& objects,
                                     const Parcel::WireImage* payload, const std::vector<int>* fds,
                                     std::vector<sp<IBinder>>* passed) {
    if (!isCurrent()) return DEAD_OBJECT;
    if (passed && !passed->empty()) return FAILED_TRANSACTION;
    if (fds && fds->size() > Parcel::kMaxFds) return FAILED_TRANSACTION;
    FrameHeader h = hdr;
    h.magic = kFrameMagic;
    h.objectsSize = static_cast<uint32_t>(objects.size());
    h.payloadSize = static_cast<uint32_t>(payload ? payload->total : 0);
    h.fdCount = static_cast<uint16_t>(fds ? fds->size() : 0);

    // The frame as one list of pieces: header, object table, payload pieces;
    // gathered by sendmsg, never copied.
    constexpr size_t kInlinePieces = 16;
    iovec inlinePieces[kInlinePieces];
    std::vector<iovec> manyPieces;
    // An upper bound, as empty payload pieces are left out below. One left at the end of the list
    // would make sendmsg return 0, which is taken for a dead connection.
    const size_t pieceCount = 1 + (objects.empty() ? 0 : 1) + (payload ? payload->iov.size() : 0);
    iovec* pieces = inlinePieces;
    if (pieceCount > kInlinePieces) {
        manyPieces.resize(pieceCount);
        pieces = manyPieces.data();
    }
    size_t np = 0;
    pieces[np++] = {&h, sizeof(h)};
    if (!objects.empty()) pieces[np++] = {const_cast<uint8_t*>(objects.data()), objects.size()};
    if (payload)
        for (const iovec& v : payload->iov)
            if (v.iov_len) pieces[np++] = v;

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Parcel::kMaxFds)];
    // Held for the whole frame, since it may take several sendmsg calls and another thread's frame
    // must not fall between them.
    std::lock_guard<std::mutex> lock(mSendMutex);
    bool first = true;
    size_t at = 0;
    while (at < np) {
        msghdr msg{};
        msg.msg_iov = pieces + at;
        msg.msg_iovlen = std::min(np - at, kMaxIov);
        if (first && fds && !fds->empty()) {
            // The descriptors ride on the frame's first byte.
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds->size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds->size());
            std::memcpy(CMSG_DATA(c), fds->data(), sizeof(int) * fds->size());
        }
        ssize_t n;
        do n = ::sendmsg(mFd, &msg, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return DEAD_OBJECT;  // gone, or stuck past the send timeout
        first = false;
        size_t left = static_cast<size_t>(n);
        // Skips what was sent. With pieces of 40, 100 and 5000 bytes and n = 1140, the first two
        // are done and the third goes on 1000 bytes in, with 4000 left.
        while (left > 0 && left >= pieces[at].iov_len) {
            left -= pieces[at].iov_len;
            ++at;
        }
        if (left > 0) {
            pieces[at].iov_base = static_cast<uint8_t*>(pieces[at].iov_base) + left;
            pieces[at].iov_len -= left;
        }
    }
    return OK;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
