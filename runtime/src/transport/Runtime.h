// The process's transport runtime: binder threads (loopers), the socket
// connections to other processes, the listening sockets and the node
// namespace of this process.
//
// Loopers wait in one epoll set that holds every connection socket
// (edge-triggered; whoever takes an event holds the connection's reader
// role, and an event that comes while the role is held is counted for the
// holder to see when it lets go), the listening sockets, a work eventfd and
// a timer. A looper that reads a transaction serves it itself when a serving
// slot is free (at most the configured maximum run at once), so a call costs
// no thread hand-off on the serving side. One looper
// (the watcher) runs as soon as the process has a socket, even before the
// pool is started, so that replies, releases and deaths are noticed; until
// the pool is started it only queues incoming transactions.
//
// fork(): the child gets a fresh runtime. The parent's descriptors are
// closed in the child and objects of the parent's runtime answer DEAD_OBJECT
// there.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection/Connection.h"
#include "socket/SocketConnection.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

void advanceGeneration();

// Descriptors the runtime owns, closed in a forked child.
void trackFd(int fd);
void untrackFd(int fd);
// The process's own socket file, unlinked at exit by the process that made it.
void setOwnSocketPath(const std::string& path);
void unlinkOwnSocket();

// A caller that read its reply leaves its connection unwatched this long, so
// that back-to-back calls cost no epoll changes; then the loopers watch it
// again (input that came meanwhile is reported at once).
constexpr auto kArmDelay = std::chrono::milliseconds(2);

// How often the runtime looks at what waits on a clock of seconds: frames
// waiting to be sent past the send timeout.
constexpr auto kHousekeepingPeriod = std::chrono::milliseconds(100);

// What may wait to be sent to one peer that reads slower than it asks is
// charged to the peer's user's frame budget (FrameBudget.h); frames up to
// kSmallOutgoingFrame besides take at most kOutgoingQueueBytes per
// connection. A frame that finds no room cuts the peer off, as does a
// frame that has waited longer than the send timeout (sendTimeout()) to go
// out whole.
constexpr size_t kSmallOutgoingFrame = 64 * 1024;
constexpr size_t kOutgoingQueueBytes = 1024 * 1024;

// How long this process waits for another one that is to answer it: to
// connect (a listener that never accepts fills its backlog), and for the
// answer to the request sent there (the context object, or the reference
// to a third party's object). A peer that does not answer in time is cut
// off and the request fails with TIMED_OUT.
constexpr auto kAnswerTimeout = std::chrono::seconds(3);

// Inbound connections one user may hold open to this process, at most.
// The share of each is smaller when many users connect: the process
// accepts connectionCapacity() in all (DescriptorLimit.h), split evenly
// among the users that hold connections, so a user with few is always
// admitted (see Runtime::admitInboundLocked).
constexpr size_t kMaxConnectionsPerUid = 128;

// Transactions of one user's processes queued for (or being served by) this
// process's binder threads, over all their connections; a connection whose
// transaction would pass it is cut off, and other users are served on.
constexpr size_t kQueuedTransactionsPerUid = 10000;

// Threads that resolve third-party references of incoming calls, so that a
// process that never answers holds none of the serving threads.
constexpr size_t kMaxResolvers = 4;

// Tests only: when set, a resolver thread runs it each time it has handed a
// resolved transaction on to the loopers (a test holds the thread there to
// see what it still keeps). Null otherwise: one load per resolution.
extern std::atomic<void (*)()> gResolverHandedOn;

class Runtime final {
public:
    static Runtime& get();

    NodeRegistry& registry() { return mRegistry; }

    // ---- binder threads
    void startThreadPool();
    // After a new configuration: more loopers if the pool runs already.
    void applyConfiguration();
    void joinThreadPool();
    // From a looper that read txn: serve it here when a slot is free, else queue it.
    void serveOrQueue(const sp<Connection>& conn, Incoming&& txn);
    // From any other thread: queue txn for the loopers. The queue takes the
    // caller's reference to conn, so that a transaction served and dropped
    // leaves no reference behind on the submitting thread.
    void submit(sp<Connection> conn, Incoming&& txn);
    // A transaction naming third-party objects: they are resolved on a
    // resolver thread (each within kAnswerTimeout), then txn is queued.
    void resolveThenSubmit(const sp<Connection>& conn, Incoming&& txn);
    // The memory frames from other processes hold here (see FrameBudget.h);
    // a connection whose frame it refuses is cut off.
    FrameBudget& frameBudget() { return mFrameBudget; }
    // The number of user uid's transactions queued in this process
    // (kQueuedTransactionsPerUid at most). The counter lives as long as the
    // runtime: a connection looks its peer's up once, then counts without a
    // lock (admitQueued / releaseQueued).
    std::atomic<size_t>& queuedCountOf(uid_t uid);
    static bool admitQueued(std::atomic<size_t>& queued);
    static void releaseQueued(std::atomic<size_t>& queued);
    void postNotice(std::function<void()> notice);

    // ---- sockets
    // The file name of this process's own socket, created on first use.
    status_t ownName(std::string* name);
    // A connection to the process listening at path (an existing one to the
    // same process when there is one). ALREADY_EXISTS when that is this
    // process itself; TIMED_OUT when it does not accept by deadline;
    // PERMISSION_DENIED for a service manager socket served by another user
    // (but root). A socket file nobody listens on any more is removed.
    sp<SocketConnection> connect(const std::string& path, status_t* err, Deadline deadline);
    sp<SocketConnection> peer(pid_t pid);
    void forget(SocketConnection* conn);
    // Makes conn the one found by its pid unless a live one is there
    // (*existing then receives it).
    void registerPeer(const sp<SocketConnection>& conn, sp<SocketConnection>* existing);
    status_t serveContext(const std::string& path, const sp<IBinder>& object);
    // Serves object on a socket that is already bound and listening (passed
    // by a socket-activating service manager such as systemd).
    status_t serveContextOn(int listeningFd, const sp<IBinder>& object);
    // The context object of the listener a connection came in on, else the
    // first one this process serves.
    sp<IBinder> contextObject(int listener);
    // Whether the context listener at index listener is the service
    // manager's socket.
    bool servesServiceManager(int listener);
    sp<IBinder> contextObjectAt(const std::string& path);
    // maxThreads as configured (at least 1).
    static size_t maxThreads();
    static void configure(size_t maxThreads, bool callerJoins);
    // Waits for the owner at most kAnswerTimeout, and no later than
    // callerDeadline (that of the call whose frame names ref). An owner that
    // does not answer in kAnswerTimeout is cut off; when callerDeadline ends
    // the wait, a connection to the owner that was there before stays (and
    // so do its proxies).
    sp<IBinder> resolveThirdParty(const ThirdPartyRef& ref, Deadline callerDeadline);

    // conn's registration is to report input again once it has been idle
    // for kArmDelay (see SocketConnection::readerIdleLocked).
    void armLater(const sp<SocketConnection>& conn);
    // conn has frames waiting to be sent: the housekeeping timer looks at
    // it until they are out (SocketConnection::checkOutgoing).
    void watchOutgoing(const sp<SocketConnection>& conn);
    // The inbound connections this process accepts in all.
    size_t connectionCapacity() const { return mConnectionCapacity; }
    // The descriptors frames from other processes may hold here.
    DescriptorBudget& frameDescriptors() { return mFrameDescriptors; }

    // Epoll registration of a connection, by its slot token: input, and
    // the socket becoming writable while frames wait to be sent.
    status_t watch(int fd, uint64_t token, bool writable = false);
    void setWatch(int fd, uint64_t token, bool readable, bool writable);
    void unwatch(int fd);
    // A descriptor that reports readiness to one looper at a time
    // (level-triggered, one shot): after an event it reports nothing until
    // its looper re-arms it.
    status_t watchOnce(int fd, uint64_t token);
    void rearmOnce(int fd, uint64_t token);
    uint64_t addSlot(const sp<SocketConnection>& conn);
    void removeSlot(uint64_t token);

private:
    Runtime();
    ~Runtime() = delete;

    struct Listener {
        int fd;
        std::string path;
        sp<IBinder> context;  // null for the process's own socket
    };
    // Epoll tokens: connections by slot (index | generation << 32); listeners
    // and the work eventfd with the top bit set.
    static constexpr uint64_t kSpecialToken = 1ull << 63;
    static constexpr uint64_t kWorkToken = kSpecialToken;
    static constexpr uint64_t kTimerToken = kSpecialToken | (uint64_t(2) << 32);
    static constexpr uint64_t kHousekeepingToken = kSpecialToken | (uint64_t(3) << 32);
    // A connection's channel doorbell: its slot token with this bit.
    static constexpr uint64_t kDoorbellToken = 1ull << 62;
    static constexpr uint32_t kMaxGeneration = 1u << 30;
    struct Slot {
        std::mutex mutex;  // guards conn, generation
        sp<SocketConnection> conn;
        uint32_t generation = 0;
    };
    static constexpr size_t kSlotChunk = 1024;
    static constexpr size_t kSlotChunks = 4096;
    Slot* slotAt(uint32_t index);
    struct Work {
        sp<Connection> conn;
        Incoming txn;
    };

    void ensureLoopers(size_t count);
    void looperLoop();
    void resolverLoop();
    bool tryAcquireSlot();
    void drain();
    void signalWork();
    void onWork();
    void onTimer();
    void onHousekeeping();
    // A timer in the epoll set, reported with token; -1 when none can be had.
    int addTimer(uint64_t token);
    // Runs the housekeeping timer while it has something to look at; with
    // mHousekeepingMutex held.
    void armHousekeepingLocked();
    void onListener(size_t index);
    // Tells a peer why it is not accepted, and closes fd.
    static void refuse(int fd, status_t why);
    // Whether a connection of user uid is accepted now (it is then counted
    // for uid); *evict: a connection to close to make room for it.
    bool admitInboundLocked(uid_t uid, sp<SocketConnection>* evict);
    // Out of descriptors: listener index is watched again at the next
    // housekeeping tick rather than at once (its backlog would wake a
    // looper for nothing, again and again).
    void pauseListener(size_t index);
    void rearmListener(size_t index);
    void warnOutOfDescriptors(int err);
    status_t createListener(const std::string& path, const sp<IBinder>& context);
    // Watches a listening fd for connections; takes fd over.
    void addListener(int fd, const std::string& path, const sp<IBinder>& context);

    NodeRegistry mRegistry;
    int mEpoll = -1;
    int mWorkFd = -1;
    int mTimerFd = -1;

    std::mutex mArmMutex;  // guards mArmLater, mTimerSet
    std::vector<sp<SocketConnection>> mArmLater;
    bool mTimerSet = false;

    // A slower timer for what is looked at every kHousekeepingPeriod: the
    // connections whose frames wait to be sent.
    int mHousekeepingFd = -1;
    std::mutex mHousekeepingMutex;  // guards mOutgoing, mPausedListeners, mHousekeepingSet, mLastDescriptorWarning
    std::vector<sp<SocketConnection>> mOutgoing;
    std::vector<size_t> mPausedListeners;
    bool mHousekeepingSet = false;
    std::chrono::steady_clock::time_point mLastDescriptorWarning;

    std::atomic<Slot*> mSlotChunks[kSlotChunks] = {};
    std::mutex mSlotMutex;  // guards mFreeSlots, mSlotCount and chunk creation
    std::vector<uint32_t> mFreeSlots;
    uint32_t mSlotCount = 0;

    std::mutex mQueueMutex;  // guards mPending, mNotices
    std::deque<Work> mPending;
    std::deque<std::function<void()>> mNotices;
    std::atomic<size_t> mPendingCount{0};
    std::atomic<int> mServing{0};
    std::atomic<bool> mStarted{false};

    std::mutex mLooperMutex;  // guards mLoopers
    size_t mLoopers = 0;

    std::mutex mResolveMutex;  // guards mToResolve, mResolvers
    std::deque<Work> mToResolve;
    size_t mResolvers = 0;  // resolver threads running

    FrameBudget mFrameBudget{FrameBudget::configuredTotal()};
    // guards the mQueuedOf map (its counters are atomic); a leaf: taken
    // under connection locks
    std::mutex mBudgetMutex;
    std::unordered_map<uid_t, std::atomic<size_t>> mQueuedOf;  // entries stay: connections refer to them

    std::mutex mOwnMutex;  // guards mOwnName; held while the own socket is made
    std::string mOwnName;

    std::mutex mPeersMutex;  // guards mPeers, mInbound, mInboundCount, mListeners, mDefaultContext
    std::unordered_map<pid_t, sp<SocketConnection>> mPeers;
    // The inbound connections of each user, oldest first (each leaves in
    // forget(), before it goes); count includes those being set up.
    struct UserConnections {
        size_t count = 0;
        std::deque<SocketConnection*> held;
    };
    std::unordered_map<uid_t, UserConnections> mInbound;
    size_t mInboundCount = 0;
    const size_t mDescriptorLimit;  // the soft limit, raised at start
    const size_t mConnectionCapacity;
    DescriptorBudget mFrameDescriptors;
    std::vector<std::unique_ptr<Listener>> mListeners;  // live as long as the process
    sp<IBinder> mDefaultContext;

    friend class SocketConnection;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
