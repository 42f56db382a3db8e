// The connection core shared by the socket transport and the in-process
// loopback: one Connection per peer, seen from one side.
//
// Objects. The side's NodeRegistry names each object it exports with a node
// id and a random key. Per connection, the export table holds each exported
// object strongly together with the number of references the peer holds on
// it (sends minus releases); the import table holds, per node of the peer, a
// weak reference to the one BpHwBinder standing for it here and the number
// of references received for it. When that BpHwBinder goes, one kRelease
// returns them all. Counting per message (rather than per proxy) makes the
// race between a release in flight and a new send of the same object
// harmless: the owner keeps the object while any send is unaccounted for.
//
// Third-party objects. A remote object of another process P travels as
// (P's pid, P's socket name, node, key). The receiver takes its own
// reference at P (kAcquire, answered) before it hands the parcel up, and only
// then acknowledges the frame (kAck); the sender holds the object until that
// acknowledgement or until the receiver disconnects, so the object cannot die
// between the sender's release and the receiver's acquire.
//
// Threads. Replies go to the waiting caller; a two-way transaction whose call
// chain matches a thread of this side that waits on this connection runs on
// that thread (nested call); any other transaction goes to the side's binder
// threads (schedule()). On a socket the waiting callers read the socket
// themselves, one at a time (the reader role), so that a reply costs no
// thread hand-off; when no caller waits, the process's loopers watch it.
//
// Locks: mMutex guards the list of waiters on the socket, the reader role,
// the node tables, the handoff holds and the dead flag; a socket link's send
// mutex keeps one frame's bytes together. Neither is held while user code
// runs: objects released under the lock are collected as Garbage and dropped
// afterwards, and death notices run on binder threads. A thread waiting on
// a channel lane is not in the list: it is found through its lane's slot
// (LaneWaiters, a hand-off word, no lock), so a small call on the channel
// takes no lock in the caller and mMutex once in the server (dispatch).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"
#include "hwrt/RefBase.h"
#include "../budgets/FrameBudget.h"
#include "../channel/LaneScope.h"
#include "../channel/LaneWaiters.h"
#include "../frames/GatheredImage.h"
#include "../frames/Wire.h"
#include "../socket/PeerGroups.h"
#include "ChainScope.h"
#include "Incoming.h"
#include "NodeRegistry.h"
#include "ThirdPartyRef.h"
#include "Waiter.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// A remote binder born dead (its object or process was gone on arrival).
// A binder whose calls fail with why (DEAD_OBJECT, or CONNECTION_LIMIT).
sp<IBinder> makeDeadBinder(status_t why = DEAD_OBJECT);

// Bumped in a forked child: objects of an older generation belong to the
// parent's runtime and only answer DEAD_OBJECT.
inline std::atomic<uint32_t> gGeneration{1};  // bumped by advanceGeneration (Runtime.h)
inline uint32_t currentGeneration() { return gGeneration.load(std::memory_order_acquire); }

class SharedChannel;
class LaneWaiters;
struct ChannelMessage;

class Connection : public virtual RefBase {
    friend class LaneServer;  // serves the calls of the channel's lanes

public:
    pid_t peerPid() const { return mPeerPid; }
    uid_t peerUid() const { return mPeerUid; }
    // Sockets: the peer's groups from the kernel, set once before the
    // connection is published (so never while it serves); unset for an
    // in-process link, whose callers have this process's groups.
    void setPeerGroups(PeerGroups groups) { mPeerGroups = std::make_shared<const PeerGroups>(std::move(groups)); }
    bool isDead() const { return mDead.load(std::memory_order_acquire); }
    // Once dead: what a request on the connection returns (DEAD_OBJECT, or
    // CONNECTION_LIMIT when the peer refused us).
    status_t closedStatus() const { return mClosedWith.load(std::memory_order_relaxed); }
    bool isCurrent() const { return mGeneration == currentGeneration(); }
    NodeRegistry& registry() { return mRegistry; }
    virtual bool isSocket() const = 0;

    // ---- used by BpHwBinder -------------------------------------------
    status_t transact(const BpHwBinder::Impl& target, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags, IBinder::TransactCallback callback);
    // Called by a dying proxy: returns the references of node it stood for.
    void dropProxy(uint64_t node, BpHwBinder* proxy);

    // ---- building blocks for the links --------------------------------
    // The proxy for the peer's node, counting refs more references received
    // for it. With refs == 0 only an existing live proxy is returned, and
    // only when key is the one it was imported with.
    sp<IBinder> importNode(uint64_t node, uint64_t key, uint64_t refs);
    // Exports object to the peer with one more reference; *node receives its
    // node. DEAD_OBJECT once the connection is closed.
    status_t exportObject(const sp<IBinder>& object, uint64_t* node, uint64_t* key);

    // Translates the objects of a frame read from this connection; BAD_VALUE
    // for a malformed frame. Runs in frame order (on a socket, while holding
    // the reader role).
    status_t accept(Incoming* in);
    // Routes an accepted frame, pinning a transaction's target first (a
    // node the peer was never given is a violation). A transaction for this
    // side's binder threads goes to *serveHere when given, else to
    // schedule(). Takes mMutex once for a transaction.
    void dispatch(Incoming&& in, Garbage* garbage, Incoming* serveHere);
    // Runs an accepted transaction on the calling thread and answers it;
    // fromBacklog: it was handed to this side's binder threads by dispatch.
    void serve(Incoming&& in, bool fromBacklog);

    // Closes the connection: every waiting call ends with DEAD_OBJECT (the
    // caller whose reply was at fault, culpritId, with BAD_VALUE; all of them
    // with CONNECTION_LIMIT when that is why the peer refused us), the
    // peer's references to our objects are dropped, our proxies of its
    // objects die and, when notify, their recipients are called on binder
    // threads.
    void fail(status_t why, uint64_t culpritId = 0, bool notify = true);

    // A serving thread is done with a peer lane it claimed (see LaneScope).
    virtual void releaseLaneClaim(int lane) {}
    // Ends the wait of the thread waiting on lane (something reached it by
    // the socket).
    virtual void kickLane(int lane) {}

    // Sends a request of a control type and waits for its kReply until
    // deadline (TIMED_OUT). A peer that does not answer by then is cut off;
    // with abandonAtDeadline (the deadline is a caller's, not the peer's
    // limit) the request is given up instead and its answer dropped when it
    // comes (the reference a kAcquire's answer grants is given back).
    status_t request(uint16_t type, uint64_t node, uint64_t aux, Incoming* reply,
                     Deadline deadline = Deadline::max(), bool abandonAtDeadline = false);
    // Resolves the third-party objects of an accepted frame and acknowledges
    // it (bounded in time: see Runtime::resolveThirdParty). TIMED_OUT when
    // callerDeadline, the deadline of the call the frame answers, ran out
    // first: the frame is left unacknowledged, to be dropped (dropLateReply).
    status_t resolveThird(Incoming& in, Deadline callerDeadline = Deadline::max());

protected:
    Connection(NodeRegistry& registry, pid_t peerPid, uid_t peerUid);
    ~Connection() override;

    // Sends one frame; the payload iovecs and descriptors are borrowed.
    // Any failure means the link is unusable; the caller then fails the
    // connection.
    virtual status_t sendFrame(const FrameHeader& hdr, const std::vector<uint8_t>& objects,
                               const Parcel::WireImage* payload, const std::vector<int>* fds,
                               std::vector<sp<IBinder>>* passed) = 0;
    // After a failed send of a call: true when the peer has closed the link
    // and nothing was cut off, so that the connection's end is left to the
    // reader: what the peer sent before (the answers to other calls) is
    // read first, then the end of the stream fails the connection. False
    // (the caller fails the connection now) for any other failure: a peer
    // cut off for not reading, a frame that could not go whole, a peer
    // that takes no more but has not closed.
    virtual bool sendFailureLeftToReader() { return false; }
    // Socket links: waiting callers read frames themselves.
    virtual bool canRead() const { return false; }
    // Reads and accepts one frame (blocking until deadline: TIMED_OUT);
    // called by the reader only.
    virtual status_t readFrame(Incoming* in, Deadline deadline) { return INVALID_OPERATION; }
    // The reader role was taken / is free with no caller to take it; with
    // mMutex held.
    virtual void readerTakenLocked() {}
    virtual void readerIdleLocked() {}
    // Hands a transaction to this side's binder threads.
    virtual void schedule(Incoming&& txn) = 0;
    // Runs notice on one of this side's binder threads.
    virtual void postNotice(std::function<void()> notice) = 0;
    // After the connection is marked dead (mMutex not held).
    virtual void onClosed() {}
    // After a failed send: CONNECTION_LIMIT when the peer refused us (its
    // refusal waiting to be read, or just read by a looper), else
    // DEAD_OBJECT. Called with no lock held: it may wait a moment.
    virtual status_t pendingRefusal() { return DEAD_OBJECT; }
    // A transaction of the peer's user joins (or leaves) this process's
    // queue: the per-user quota of a link that has one. admitQueued is
    // called under mMutex, releaseQueued without it.
    virtual bool admitQueued() { return true; }
    virtual void releaseQueued() {}
    // An empty charge on the peer's user's frame budget, for a frame taken
    // from the channel (a link without a budget counts nothing).
    virtual FrameCharge frameCharge() { return FrameCharge(); }
    // A binder that is neither ours nor a remote of this connection.
    virtual status_t encodeForeign(const sp<IBinder>& binder, WireObject* entry, std::string* name,
                                   Garbage* holds, std::vector<sp<IBinder>>* passed) = 0;
    // A third-party reference, resolved by the thread that hands the frame up.
    virtual sp<IBinder> resolveThirdParty(const ThirdPartyRef& ref, Deadline callerDeadline) {
        return makeDeadBinder();
    }
    // The import table became non-empty / empty, with mMutex held; what the
    // second returns is released after the lock.
    virtual void importsStartedLocked() {}
    virtual sp<RefBase> importsEmptiedLocked() { return nullptr; }
    // Control frames the link handles itself (kHello, kAcquire, kGetContext).
    virtual status_t handleControl(Incoming& in, Garbage* garbage) { return BAD_VALUE; }

    // ---- the shared-memory channel (socket links; ChannelCalls.cpp) ----
    // The channel once this side has mapped it, else null; calls start on
    // it only once the peer has too.
    virtual SharedChannel* channel() const { return nullptr; }
    // The threads waiting on the channel's lanes (null without a channel).
    virtual LaneWaiters* laneWaiters() { return nullptr; }
    static constexpr uint64_t kAllLanes = ~uint64_t(0);
    // Runs fn(Waiter&) on the waiters of the lanes in mask (held: see
    // LaneWaiters) until it returns true, and kicks that one's lane; false
    // when it returned true for none.
    template <typename Fn>
    bool deliverToLane(uint64_t mask, Fn&& fn);
    // The lanes a thread of this side may wait on now (in use on the channel).
    uint64_t lanesWaitedOn() const;
    virtual bool channelReady() const { return false; }
    // Wakes the peer's loopers (its doorbell).
    virtual void ringPeer() {}
    // A large payload went by the channel: what it left (this side's pool
    // pages past kPoolKeptSize, the receive blocks kept for the next ones) is
    // given back once it has been idle (SharedChannel::trimIdlePool,
    // ReceiveBlock::releaseIdleReused).
    virtual void watchIdleMemory() {}
    // The lane a two-way call of this thread would use: the one it waits or
    // serves on for this connection (reused), else a free one; -1 for none.
    int laneForCall(bool* reused);
    // Carries a two-way call on lane and waits for its answer, with w
    // findable through the lane meanwhile (no lock taken). False (lane given
    // back, w unknown to the connection) when the frame does not fit the
    // channel: the caller uses the socket. Else *st is the outcome, the
    // reply in w.reply.
    bool callOnChannel(Waiter& w, int lane, bool reused, FrameHeader h, const std::vector<uint8_t>& table,
                       const GatheredImage& image, status_t* st);
    // The answer to the call the thread serves from a lane goes back on it:
    // true when sent there (*st the result), false to use the socket.
    bool replyOnChannel(FrameHeader h, const std::vector<uint8_t>* table, const GatheredImage* image,
                        status_t* st);
    // A message taken from lane as a received frame, validated and accepted.
    status_t acceptFromChannel(int lane, ChannelMessage&& m, Incoming* in);

    status_t sendControl(uint16_t type, uint64_t id, uint32_t code, uint64_t node, uint64_t aux,
                         const std::vector<uint8_t>* objects = nullptr);
    status_t sendReply(uint64_t id, Parcel& reply);
    status_t sendError(uint64_t id, status_t err);
    // Encodes binders into an object table; references taken for them are
    // counted, third-party ones held in *holds.
    status_t encodeObjects(const std::vector<sp<IBinder>>& binders, std::vector<uint8_t>* table, Garbage* holds,
                           std::vector<sp<IBinder>>* passed);
    uint64_t registerHolds(Garbage&& holds);

    uint64_t nextId() { return mNextId.fetch_add(1, std::memory_order_relaxed); }

    // The reader-role and waiting logic, with mMutex held by lock.
    status_t waitFor(Waiter& w, std::unique_lock<std::mutex>& lock);

    // ---- calls given up on at their deadline (hwrt/Deadline.h) ---------
    // The peer may still answer such a call: its answer is dropped when it
    // comes, and a channel lane it was posted on stays this side's until the
    // answer is taken off it (the lane's messages alternate), then is given
    // back by the next caller that looks for a lane.
    // Notes w's call, posted on lane (-1: the socket), as given up; with
    // mMutex held. A call back into it (its call chain) that finds no
    // waiting thread is answered TIMED_OUT. False when the peer has left too many unanswered: the caller
    // then cuts it off.
    bool abandonLocked(const Waiter& w, int lane);
    // Releases what a late answer (or a call refused unread) carries: its
    // objects into *garbage (to be dropped with no lock held), its hand-off
    // acknowledged.
    void dropLateReply(Incoming&& in, Garbage* garbage);
    // Answers a call back into a given-up call TIMED_OUT, unserved.
    void refuseCall(Incoming&& in, Garbage* garbage);
    // Gives back the lanes of given-up calls whose answers have come, taking
    // them off the lanes; answers a nested call that comes on such a lane
    // with TIMED_OUT.
    void settleAbandonedLanes();
    bool settleAbandonedLane(int lane);
    void linkWaiterLocked(Waiter* w);
    void unlinkWaiterLocked(Waiter* w);
    Waiter* findWaiterLocked(uint64_t id);
    // Sets in->target to the exported object the transaction calls; false
    // for a node the peer holds no reference to.
    bool pinTargetLocked(Incoming* in);
    bool pinTarget(Incoming* in);
    void releaseReaderLocked();

    NodeRegistry& mRegistry;
    const pid_t mPeerPid;
    const uid_t mPeerUid;
    std::shared_ptr<const PeerGroups> mPeerGroups;  // see setPeerGroups
    const uint32_t mGeneration;

    // guards the socket waiters (mNewest), mReaderBusy, mExports, mImports,
    // mHolds and the writing of mDead / mClosedWith
    mutable std::mutex mMutex;
    // ---- guarded by mMutex
    std::atomic<bool> mDead{false};  // written under mMutex, read anywhere
    std::atomic<status_t> mClosedWith{DEAD_OBJECT};  // set with mDead
    bool mReaderBusy = false;
    Waiter* mNewest = nullptr;
    struct Export {
        sp<IBinder> object;
        uint64_t refs;
    };
    std::unordered_map<uint64_t, Export> mExports;
    struct Import {
        wp<BpHwBinder> proxy;
        uint64_t refs;
        uint64_t key;
    };
    std::unordered_map<uint64_t, Import> mImports;
    std::unordered_map<uint64_t, Garbage> mHolds;
    // Calls given up on at their deadline and not answered yet, by request
    // id.
    struct AbandonedCall {
        int lane;  // the channel lane it was posted on; -1: the socket
        uint64_t chain;
        uint64_t acquires;  // a kAcquire of this node: the reference its answer grants goes back
    };
    std::unordered_map<uint64_t, AbandonedCall> mAbandoned;
    // ---- end of guarded state

    // Bit per lane of this side's held by a given-up call. The thread that
    // clears a bit owns that lane until it gives it back or sets the bit
    // again.
    std::atomic<uint64_t> mAbandonedLanes{0};

    // Transactions scheduled and not yet served: counted up by dispatch
    // (under mMutex), down by serve without the lock, so that serving a
    // call does not take mMutex once more.
    std::atomic<size_t> mBacklog{0};
    std::atomic<uint64_t> mNextId{1};
};

template <typename Fn>
bool Connection::deliverToLane(uint64_t mask, Fn&& fn) {
    LaneWaiters* waiters = laneWaiters();
    size_t lane = 0;
    if (waiters == nullptr || !waiters->withFirst(mask, fn, &lane)) return false;
    kickLane(static_cast<int>(lane));  // its thread looks at its waiter
    return true;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
