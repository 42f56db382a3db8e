// Routing the frames a connection receives (replies to waiting callers,
// transactions to the thread of their call chain or to this side's binder
// threads, control frames), serving a transaction and sending its answer.
#include "Connection.h"

#include <unistd.h>

#include "../../TraceFile.h"
#include "../channel/SharedChannel.h"
#include "../ObserveHooks.h"
#include "hwrt/ProcessState.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// A peer that queues more transactions than this for our binder threads is
// flooding us and is cut off (its user's connections together have a quota
// of their own, see the socket link).
constexpr size_t kMaxBacklog = 10000;

}  // namespace

Waiter* Connection::findWaiterLocked(uint64_t id) {
    for (Waiter* w = mNewest; w; w = w->older)
        if (w->id == id) return w;
    return nullptr;
}

uint64_t Connection::lanesWaitedOn() const {
    const SharedChannel* ch = channel();
    return ch ? ch->lanesInUse() : 0;
}

void Connection::dispatch(Incoming&& in, Garbage* garbage, Incoming* serveHere) {
    bool violation = false;
    bool refused = false;  // a call back into a given-up call
    switch (in.hdr.type) {
        case kReply: {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                Waiter* w = findWaiterLocked(in.hdr.id);
                if (w != nullptr) {
                    if (w->done) {
                        violation = true;  // answered already
                        break;
                    }
                    w->reply = std::move(in);
                    w->done = true;
                    w->cv.notify_one();
                    return;
                }
            }
            // The answer to a call on a lane that had to take the socket.
            if (deliverToLane(kAllLanes, [&](Waiter& w) {
                    if (w.id != in.hdr.id || w.done) return false;
                    w.reply = std::move(in);
                    w.done = true;
                    return true;
                })) {
                return;
            }
            bool late = false;
            uint64_t acquired = 0;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mAbandoned.find(in.hdr.id);
                if (it != mAbandoned.end()) {
                    late = true;
                    acquired = it->second.acquires;
                    mAbandoned.erase(it);
                }
            }
            if (late) {  // the caller gave up on it at its deadline
                // A granted reference nobody took: given back at once.
                if (acquired != 0 && static_cast<status_t>(in.hdr.code) == OK &&
                    sendControl(kRelease, 0, 0, acquired, 1) != OK)
                    fail(DEAD_OBJECT);
                dropLateReply(std::move(in), garbage);
                return;
            }
            violation = true;  // an answer to nothing we asked
            break;
        }
        case kTransaction: {
            // One taking of the lock per call: its target, the thread of its
            // call chain it may be for, and its place in the backlog.
            std::lock_guard<std::mutex> lock(mMutex);
            if (!pinTargetLocked(&in)) {
                violation = true;
                break;
            }
            if (!(in.hdr.txnFlags & IBinder::FLAG_ONEWAY)) {
                const uint64_t chain = in.hdr.aux;
                for (Waiter* w = mNewest; w; w = w->older) {
                    if (w->acceptsNested && !w->done && w->chain == chain) {
                        w->nested.push_back(std::move(in));
                        w->cv.notify_one();
                        return;
                    }
                }
                // A thread waiting on a lane takes its nested calls that
                // came by the socket (or on a lane of their own).
                if (deliverToLane(lanesWaitedOn(), [&](Waiter& w) {
                        if (!w.acceptsNested || w.done || w.chain != chain) return false;
                        w.nested.push_back(std::move(in));
                        return true;
                    })) {
                    return;
                }
                // A call back into a call given up on: nobody waits to serve
                // it, so it is answered at once (after the lock).
                for (const auto& a : mAbandoned) refused = refused || a.second.chain == chain;
                if (refused) break;
            }
            if (mBacklog.load(std::memory_order_relaxed) + 1 > kMaxBacklog || !admitQueued()) {
                violation = true;
                break;
            }
            ++mBacklog;
            if (serveHere) {
                *serveHere = std::move(in);
                return;
            }
            break;
        }
        case kRelease: {
            uint64_t dropped = 0;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mExports.find(in.hdr.node);
                if (it == mExports.end() || in.hdr.aux == 0 || in.hdr.aux > it->second.refs) {
                    violation = true;
                    break;
                }
                it->second.refs -= in.hdr.aux;
                if (it->second.refs == 0) {
                    garbage->push_back(std::move(it->second.object));
                    mExports.erase(it);
                    dropped = in.hdr.node;
                }
            }
            if (dropped) mRegistry.dropHolder(dropped);
            return;
        }
        case kAck: {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mHolds.find(in.hdr.id);
            if (it != mHolds.end()) {
                for (auto& b : it->second) garbage->push_back(std::move(b));
                mHolds.erase(it);
            }
            return;
        }
        default:
            violation = handleControl(in, garbage) != OK;
            break;
    }
    if (violation) {
        fail(BAD_VALUE);
        return;
    }
    if (refused) {
        refuseCall(std::move(in), garbage);
        return;
    }
    if (in.hdr.type == kTransaction) schedule(std::move(in));
}

status_t Connection::sendControl(uint16_t type, uint64_t id, uint32_t code, uint64_t node, uint64_t aux,
                                 const std::vector<uint8_t>* objects) {
    if (!isCurrent()) return DEAD_OBJECT;
    static const std::vector<uint8_t> kNone;
    FrameHeader h{};
    h.type = type;
    h.id = id;
    h.code = code;
    h.node = node;
    h.aux = aux;
    const std::vector<uint8_t>& table = objects ? *objects : kNone;
    if (objects) {
        h.objectCount = 1;
        h.objectsSize = static_cast<uint32_t>(objects->size());
    }
    return sendFrame(h, table, nullptr, nullptr, nullptr);
}

status_t Connection::sendError(uint64_t id, status_t err) {
    FrameHeader h{};
    h.type = kReply;
    h.id = id;
    h.code = static_cast<uint32_t>(err);
    status_t st;
    if (replyOnChannel(h, nullptr, nullptr, &st)) {
        if (st != OK) fail(DEAD_OBJECT);
        return st;
    }
    st = sendControl(kReply, id, static_cast<uint32_t>(err), 0, 0);
    if (st != OK) fail(DEAD_OBJECT);
    return st;
}
status_t Connection::sendReply(uint64_t id, Parcel& reply) {
    GatheredImage image;
    status_t err = image.gather(reply);
    if (err != OK) return sendError(id, err);
    if (image.total() > kMaxPayload || reply.fileDescriptors().size() > Parcel::kMaxFds)
        return sendError(id, FAILED_TRANSACTION);
    FrameHeader h{};
    h.type = kReply;
    h.id = id;
    h.code = OK;
    h.payloadSize = static_cast<uint32_t>(image.total());
    h.fdCount = static_cast<uint16_t>(reply.fileDescriptors().size());
    std::vector<uint8_t> table;
    Garbage holds;
    std::vector<sp<IBinder>> passed;
    if (!reply.binders().empty()) {
        err = encodeObjects(reply.binders(), &table, &holds, &passed);
        if (err != OK) return sendError(id, err == DEAD_OBJECT ? DEAD_OBJECT : FAILED_TRANSACTION);
        h.objectCount = static_cast<uint16_t>(reply.binders().size());
        h.objectsSize = static_cast<uint32_t>(table.size());
    }
    if (!holds.empty()) h.handoff = registerHolds(std::move(holds));
    if (reply.fileDescriptors().empty() && passed.empty() && replyOnChannel(h, &table, &image, &err)) {
        if (err != OK) fail(DEAD_OBJECT);
        return err;
    }
    err = sendFrame(h, table, image.wire(), &reply.fileDescriptors(), &passed);
    if (err != OK) fail(DEAD_OBJECT);
    return err;
}

void Connection::refuseCall(Incoming&& in, Garbage* garbage) {
    garbage->push_back(std::move(in.target));
    if (sendControl(kReply, in.hdr.id, static_cast<uint32_t>(TIMED_OUT), 0, 0) != OK) fail(DEAD_OBJECT);
    dropLateReply(std::move(in), garbage);
}

void Connection::dropLateReply(Incoming&& in, Garbage* garbage) {
    // Our references to the objects it brought go back to the peer once
    // released; third-party ones were never taken. Its descriptors close and
    // its charge is refunded as it goes.
    for (sp<IBinder>& b : in.binders)
        if (b != nullptr) garbage->push_back(std::move(b));
    if (in.hdr.handoff != 0 && sendControl(kAck, in.hdr.handoff, 0, 0, 0) != OK) fail(DEAD_OBJECT);
}

void Connection::serve(Incoming&& in, bool fromBacklog) {
    // The answer of a call that came on a lane goes back on it.
    LaneScope laneScope(this, in.lane, in.hdr.id, in.laneClaim);
    if (fromBacklog) {
        size_t queued = mBacklog.load(std::memory_order_relaxed);
        bool counted = false;
        while (queued != 0 &&
               !(counted = mBacklog.compare_exchange_weak(queued, queued - 1, std::memory_order_relaxed))) {
        }
        if (counted) releaseQueued();
    }
    if (!isCurrent() || isDead()) return;
    resolveThird(in);
    const FrameHeader h = in.hdr;
    const bool oneway = (h.txnFlags & IBinder::FLAG_ONEWAY) != 0;
    sp<IBinder> target = std::move(in.target);
    observe::ServedCall observed(h, in.payload.get(), mPeerPid, mPeerUid);
    Parcel data;
    status_t err = data.setFromWire(std::move(in.payload), h.payloadSize, std::move(in.binders), in.fds.release());
    if (err != OK) {
        fail(BAD_VALUE);  // a malformed request: the peer is cut off
        return;
    }
    IPCThreadState::CallerScope caller(mPeerPid, mPeerUid, mPeerGroups ? mPeerGroups->gid : getgid(),
                                       mPeerGroups ? &mPeerGroups->groups : nullptr);
    ChainScope chain(oneway ? 0 : h.aux);
    trace::internal::IncomingCall traced(h.code, h.payloadSize, mPeerPid, h.flowTag);
    Parcel reply;
    bool replied = false;
    auto sendIt = [&](Parcel& r) {
        if (replied) return;
        replied = true;
        traced.replied(OK, &r);
        if (!oneway) sendReply(h.id, r);
    };
    status_t st = INVALID_OPERATION;
    if (BHwBinder* local = target->localBinder())
        st = observed.run(local, data, &reply, sendIt);
    if (!replied && !oneway) {
        traced.replied(st, &reply);
        if (st == OK) sendReply(h.id, reply);
        else sendError(h.id, st);
    }
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
