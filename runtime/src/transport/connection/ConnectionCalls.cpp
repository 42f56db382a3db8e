// A connection's outgoing calls and control requests, and the waits for
// their answers (on a socket the waiting callers read it themselves: the
// reader role).
#include "Connection.h"

#include "../../TraceFile.h"
#include "../ObserveHooks.h"
#include "BpHwBinderImpl.h"
#include "hwrt/Deadline.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

void Connection::linkWaiterLocked(Waiter* w) {
    w->older = mNewest;
    w->newer = nullptr;
    if (mNewest) mNewest->newer = w;
    mNewest = w;
}

void Connection::unlinkWaiterLocked(Waiter* w) {
    if (w->newer) w->newer->older = w->older;
    else mNewest = w->older;
    if (w->older) w->older->newer = w->newer;
    w->older = w->newer = nullptr;
}

void Connection::releaseReaderLocked() {
    mReaderBusy = false;
    if (!mDead.load(std::memory_order_relaxed)) {
        for (Waiter* w = mNewest; w; w = w->older) {
            if (w->waiting && !w->done && w->nested.empty()) {
                w->cv.notify_one();
                return;
            }
        }
    }
    readerIdleLocked();
}

status_t Connection::transact(const BpHwBinder::Impl& target, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags, IBinder::TransactCallback callback) {
    if (!isCurrent()) return DEAD_OBJECT;
    // CONNECTION_LIMIT when the peer refused this connection: the call's
    // status says so, not that the peer died.
    if (isDead()) return closedStatus();
    GatheredImage image;
    status_t err = image.gather(data);
    if (err != OK) return err;
    const std::vector<int>& fds = data.fileDescriptors();
    const std::vector<sp<IBinder>>& binders = data.binders();
    if (image.total() > kMaxPayload || fds.size() > Parcel::kMaxFds || binders.size() > Parcel::kMaxObjects)
        return FAILED_TRANSACTION;

    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    FrameHeader h{};
    h.type = kTransaction;
    h.code = code;
    h.txnFlags = flags;
    h.node = target.node;
    h.aux = oneway ? 0 : currentChain();
    h.flowTag = trace::internal::takeOutgoingFlowTag();
    h.payloadSize = static_cast<uint32_t>(image.total());
    h.fdCount = static_cast<uint16_t>(fds.size());
    std::vector<uint8_t> table;
    Garbage holds;
    std::vector<sp<IBinder>> passed;
    if (!binders.empty()) {
        err = encodeObjects(binders, &table, &holds, &passed);
        if (err != OK) return err;
        h.objectCount = static_cast<uint16_t>(binders.size());
        h.objectsSize = static_cast<uint32_t>(table.size());
    }
    if (!holds.empty()) h.handoff = registerHolds(std::move(holds));

    observe::SentCall observed(mPeerPid, h, image);
    if (oneway) {
        if (sendFrame(h, table, image.wire(), &fds, &passed) != OK) {
            if (!sendFailureLeftToReader()) fail(DEAD_OBJECT);
            return DEAD_OBJECT;
        }
        return OK;
    }

    Waiter w;
    w.id = h.id = nextId();
    w.chain = h.aux;
    w.acceptsNested = true;
    w.deadline = callDeadline();
    // Past already (a deadline that ran out in an earlier call): not sent.
    if (w.deadline != Deadline::max() && w.deadline <= std::chrono::steady_clock::now()) return TIMED_OUT;
    // Frames with descriptors take the socket; so do calls when the channel
    // is off, not (yet) set up, or has no lane for them after a while in
    // line, and frames too large for it now. A call with a deadline made
    // inside a call served on a lane takes the socket too: given up, it
    // would leave that lane with an answer out of turn.
    bool reusedLane = false;
    int lane = fds.empty() && passed.empty() ? laneForCall(&reusedLane) : -1;
    if (reusedLane && w.deadline != Deadline::max()) lane = -1;
    // Its deadline passed while it waited in line for a lane: not sent either.
    if (lane < 0 && w.deadline != Deadline::max() && w.deadline <= std::chrono::steady_clock::now()) return TIMED_OUT;
    status_t st = OK;
    if (lane < 0 || !callOnChannel(w, lane, reusedLane, h, table, image, &st)) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mDead.load(std::memory_order_relaxed)) return DEAD_OBJECT;
        linkWaiterLocked(&w);
        lock.unlock();
        err = sendFrame(h, table, image.wire(), &fds, &passed);
        lock.lock();
        if (err != OK) {
            // This call ends; the connection's other calls may have their
            // answers in the socket still (see sendFailureLeftToReader).
            unlinkWaiterLocked(&w);
            lock.unlock();
            if (!sendFailureLeftToReader()) fail(DEAD_OBJECT);
            return DEAD_OBJECT;
        }
        st = waitFor(w, lock);
        const bool kept = st != TIMED_OUT || abandonLocked(w, -1);
        unlinkWaiterLocked(&w);
        lock.unlock();
        if (!kept) fail(TIMED_OUT);
    }
    observed.answered(st, w.reply);
    if (st == TIMED_OUT) startNewOwnChain();
    if (st != OK) return st;

    Incoming& in = w.reply;
    const status_t remote = static_cast<status_t>(in.hdr.code);
    if (remote != OK) return remote;
    if (resolveThird(in, w.deadline) != OK) {
        // The call's deadline ran out while an object its answer names was
        // being resolved: it ends as any call past its deadline, and the
        // answer goes as one that came too late.
        Garbage dropped;
        dropLateReply(std::move(in), &dropped);
        observed.failedAfterAnswer(TIMED_OUT);
        return TIMED_OUT;
    }
    Parcel scratch;
    Parcel* out = reply ? reply : &scratch;
    err = out->setFromWire(std::move(in.payload), in.hdr.payloadSize, std::move(in.binders), in.fds.release());
    if (err != OK) {
        fail(BAD_VALUE);  // a malformed reply: the peer is cut off
        return BAD_VALUE;
    }
    if (callback) callback(*out);
    return OK;
}

status_t Connection::request(uint16_t type, uint64_t node, uint64_t aux, Incoming* reply, Deadline deadline,
                             bool abandonAtDeadline) {
    if (!isCurrent() || isDead()) return closedStatus();
    Waiter w;
    w.id = nextId();
    w.deadline = deadline;
    w.acquires = type == kAcquire ? node : 0;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mDead.load(std::memory_order_relaxed)) return closedStatus();
    linkWaiterLocked(&w);
    lock.unlock();
    status_t err = sendControl(type, w.id, 0, node, aux);
    lock.lock();
    if (err != OK) {
        unlinkWaiterLocked(&w);
        lock.unlock();
        const status_t why = pendingRefusal();  // a peer that refused us closes at once
        fail(why);
        return why;
    }
    status_t st = waitFor(w, lock);
    // A peer that does not answer in the transport's own time is of no use;
    // one the caller could not wait for may be slow only, and its answer is
    // dropped when it comes.
    const bool kept = st == TIMED_OUT && abandonAtDeadline && abandonLocked(w, -1);
    unlinkWaiterLocked(&w);
    lock.unlock();
    if (st == TIMED_OUT && !kept) fail(TIMED_OUT);
    if (st != OK) return st;
    *reply = std::move(w.reply);
    return static_cast<status_t>(reply->hdr.code);
}

status_t Connection::waitFor(Waiter& w, std::unique_lock<std::mutex>& lock) {
    Garbage garbage;
    bool timedOut = false;
    for (;;) {
        if (w.done) break;
        if (!w.nested.empty()) {
            Incoming txn = std::move(w.nested.front());
            w.nested.erase(w.nested.begin());
            lock.unlock();
            serve(std::move(txn), false);
            lock.lock();
            continue;
        }
        if (mDead.load(std::memory_order_relaxed)) {
            w.done = true;
            w.status = DEAD_OBJECT;
            break;
        }
        if (timedOut) {
            w.done = true;
            w.status = TIMED_OUT;
            break;
        }
        if (canRead() && !mReaderBusy) {
            mReaderBusy = true;
            readerTakenLocked();
            while (!w.done && w.nested.empty() && !mDead.load(std::memory_order_relaxed)) {
                lock.unlock();
                {
                    // A rejected frame may hold the only references to
                    // proxies it imported; they go (locking mMutex) here,
                    // before the lock is taken again.
                    Incoming in;
                    status_t st = readFrame(&in, w.deadline);
                    if (st == OK) dispatch(std::move(in), &garbage, nullptr);
                    else if (st != TIMED_OUT) fail(st);
                    if (st == TIMED_OUT) timedOut = true;
                }
                lock.lock();
                if (timedOut) break;
            }
            releaseReaderLocked();
            if (!garbage.empty()) {
                lock.unlock();
                garbage.clear();
                lock.lock();
            }
            continue;
        }
        w.waiting = true;
        if (w.deadline == Deadline::max()) w.cv.wait(lock);
        else if (w.cv.wait_until(lock, w.deadline) == std::cv_status::timeout && !w.done) timedOut = true;
        w.waiting = false;
    }
    return w.status;
}

bool Connection::abandonLocked(const Waiter& w, int lane) {
    if (mDead.load(std::memory_order_relaxed)) return true;
    mAbandoned.emplace(w.id, AbandonedCall{lane, w.chain, w.acquires});
    return mAbandoned.size() <= kMaxUnansweredCalls;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
