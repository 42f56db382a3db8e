// Two-way calls over a connection's shared-memory channel: a caller posts
// its request on a lane and waits on it (spinning, then on the futex),
// serving the nested calls that come back on the same lane; the thread that
// serves a call from a lane answers on it. What reaches a waiting caller by
// the socket instead (a reply or nested call with descriptors, or one too
// large for the channel) reaches its Waiter through the lane's slot
// (LaneWaiters.h) and kicks its lane. See SharedChannel.h for the layout.
#include "../connection/Connection.h"

#include <algorithm>
#include <mutex>

#include "../frames/SealedPayload.h"
#include "hwrt/Deadline.h"
#include "LaneWaiters.h"
#include "SharedChannel.h"
#include "SpinWait.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

thread_local LaneScope* tLaneScope = nullptr;

// How long a caller waits in line for a lane when all are in use. Far
// longer than a turn in the line with the calls of a busy service (tens to
// hundreds of microseconds); past it the lanes are held by slow calls or by
// a peer that does not answer, and the call takes the socket as it would
// without a line.
constexpr std::chrono::milliseconds kLaneLineLimit{10};

// One spin budget per thread: the thread waits on one lane at a time.
AdaptiveSpin& threadSpin() {
    thread_local AdaptiveSpin spin;
    return spin;
}

}  // namespace

LaneScope::LaneScope(Connection* c, int l, uint64_t id, bool claim)
    : conn(c), lane(l), servingId(id), holdsClaim(claim), mOuter(tLaneScope) {
    tLaneScope = this;
}

LaneScope::~LaneScope() {
    tLaneScope = mOuter;
    // Answered by the socket, or not at all (the connection failed).
    if (holdsClaim) conn->releaseLaneClaim(lane);
}

LaneScope* LaneScope::current() { return tLaneScope; }

int Connection::laneForCall(bool* reused) {
    SharedChannel* ch = channel();
    if (ch == nullptr || !channelReady()) return -1;
    if (mAbandonedLanes.load(std::memory_order_acquire) != 0) settleAbandonedLanes();
    const LaneScope* scope = LaneScope::current();
    if (scope != nullptr && scope->conn == this && scope->lane >= 0) {
        *reused = true;
        return scope->lane;
    }
    *reused = false;
    int lane = ch->acquireLane();
    // In line only while some lane is held by a call still waiting for its
    // answer: lanes that only given-up calls hold (a peer that leaves them
    // unanswered) may never come back, and the call takes the socket at
    // once, where a peer that goes on not answering is cut off.
    if (lane < 0 && (ch->ownLanesHeld() & ~mAbandonedLanes.load(std::memory_order_acquire)) != 0)
        lane = ch->waitForLane(std::min(callDeadline(), std::chrono::steady_clock::now() + kLaneLineLimit));
    if (lane >= 0) ch->takeKick(lane);  // a kick meant for the lane's last user
    return lane;
}

status_t Connection::acceptFromChannel(int lane, ChannelMessage&& m, Incoming* in) {
    in->hdr = m.hdr;
    in->objects = std::move(m.objects);
    in->payload = std::move(m.payload);
    in->lane = lane;
    const FrameHeader& h = in->hdr;
    if (h.payloadSize >= ReceiveBlock::kReusedFrom) watchIdleMemory();  // the block it came into is kept
    // Only the frames of synchronous calls travel on a lane, never with
    // descriptors (nor a sealed payload's).
    if (validateHeader(h) != OK || h.fdCount != 0 || sealedPayload(h)) return BAD_VALUE;
    if (h.type != kReply && !(h.type == kTransaction && !(h.txnFlags & IBinder::FLAG_ONEWAY))) return BAD_VALUE;
    return accept(in);
}

bool Connection::callOnChannel(Waiter& w, int lane, bool reused, FrameHeader h, const std::vector<uint8_t>& table,
                               const GatheredImage& image, status_t* st) {
    SharedChannel* ch = channel();
    LaneWaiters& waiters = *laneWaiters();
    // Findable from here on for what comes by the socket, without the
    // connection's lock; a call made inside a nested call on this lane
    // covers the waiter of the call it was made in.
    Waiter* const covered = waiters.enter(static_cast<size_t>(lane), &w);
    auto leave = [&] {
        waiters.leave(static_cast<size_t>(lane), &w, covered);
        if (!reused) ch->releaseLane(lane);
    };
    if (isDead()) {  // after enter: a failing connection sees us, or we see it
        leave();
        *st = w.done ? w.status : closedStatus();
        return true;
    }
    h.magic = kFrameMagic;
    h.objectsSize = static_cast<uint32_t>(table.size());
    h.payloadSize = static_cast<uint32_t>(image.total());
    h.fdCount = 0;
    status_t err = ch->post(lane, h, table.data(), image.pieces(), image.count());
    if (err == FAILED_TRANSACTION) {  // too large for the channel now
        leave();
        return false;
    }
    if (err == OK && !reused && ch->announce(lane)) ringPeer();
    if (err == OK && h.payloadSize > kPoolKeptSize) watchIdleMemory();
    Incoming answer;  // the reply, when it comes on the lane
    {
        // Our nested calls on this connection, made while we serve what
        // comes back, go on this lane too.
        LaneScope scope(this, lane, 0, false);
        AdaptiveSpin& spin = threadSpin();
        bool checkWaiter = err != OK;
        // At the top of each turn the answer has not been seen, and either
        // err is OK (the lane is open: take from it, or wait on it), or
        // checkWaiter is set and err says why the lane can no longer tell
        // (posting failed, or the channel closed): only the waiter can. A
        // kick is read as checkWaiter is: the socket side handed the waiter
        // something (the reply, a nested call, the end). Serving a nested
        // call clears checkWaiter and goes on; every other way out is a
        // break with err the call's outcome: OK with the reply in answer
        // (off the lane) or on the waiter (by the socket), TIMED_OUT at the
        // deadline, or the failure. A nested call is found on the waiter only
        // while err is OK: the lane closes (or refuses a post) only once the
        // connection has failed, and failing told the waiter its end and
        // dropped the nested calls handed to it first; so the loop never
        // leaves after a nested call with an answer still to look at.
        while (err == OK || checkWaiter) {
            if (checkWaiter || ch->takeKick(lane)) {
                // What came by the socket: the reply, a nested call, or the end.
                checkWaiter = false;
                Incoming txn;
                bool nested = false, done = false;
                status_t status = OK;
                waiters.withWaiter(static_cast<size_t>(lane), [&](Waiter& me) {
                    if (!me.nested.empty()) {
                        txn = std::move(me.nested.front());
                        me.nested.erase(me.nested.begin());
                        nested = true;
                    } else if (me.done) {
                        done = true;
                        status = me.status;
                    }
                    return true;
                });
                if (nested) {
                    serve(std::move(txn), false);
                    continue;
                }
                // An answer that came on the lane before the end is taken.
                const bool answered = err == OK && ch->ready(lane);
                if (done && (status == OK || !answered)) {
                    err = status;
                    break;
                }
                if (!done && isDead() && !answered) {
                    err = closedStatus();
                    break;
                }
                if (err != OK) break;
            }
            ChannelMessage m;
            FrameCharge charge = frameCharge();  // before the message is copied out
            err = ch->take(lane, &m, [&](size_t bytes) { return charge.add(sizeof(Incoming) + bytes); });
            if (err == WOULD_BLOCK) {
                err = ch->await(lane, spin, reused ? Deadline::max() : w.deadline);
                if (err == TIMED_OUT) break;
                // Closed: the connection failed; its status is on the
                // waiter, unless the answer came just before.
                if (err == DEAD_OBJECT && ch->ready(lane)) err = OK;
                if (err == DEAD_OBJECT) checkWaiter = true;
                continue;
            }
            if (err != OK) {
                fail(err == DEAD_OBJECT ? DEAD_OBJECT : BAD_VALUE);
                err = err == DEAD_OBJECT ? DEAD_OBJECT : BAD_VALUE;
                break;
            }
            if (m.kind == kMessageOnSocket) continue;  // it reaches the waiter by the socket
            Incoming in;
            err = acceptFromChannel(lane, std::move(m), &in);
            in.charge = std::move(charge);
            if (err == OK && in.hdr.type == kReply && in.hdr.id == w.id) {
                answer = std::move(in);
                break;
            }
            if (err == OK && in.hdr.type == kTransaction && in.hdr.aux == w.chain && pinTarget(&in)) {
                serve(std::move(in), false);  // a nested call: ours to serve, answered on the lane
                continue;
            }
            // Malformed, or not what this lane can carry now.
            fail(BAD_VALUE, w.id);
            err = BAD_VALUE;
            break;
        }
    }
    if (err == TIMED_OUT) {
        // Given up: the lane stays ours until the answer is taken off it.
        bool kept;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            kept = abandonLocked(w, lane);
        }
        waiters.leave(static_cast<size_t>(lane), &w, covered);
        // Calls back into it that came by the socket meanwhile: nobody will
        // serve them now.
        {
            Garbage garbage;
            for (Incoming& in : w.nested) refuseCall(std::move(in), &garbage);
            w.nested.clear();
        }
        if (w.done) {
            // It came by the socket just now: the call is answered after all
            // (or the connection ended), and the lane is free.
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mAbandoned.erase(w.id);
            }
            ch->releaseLane(lane);
            *st = w.status;
            return true;
        }
        mAbandonedLanes.fetch_or(uint64_t(1) << lane, std::memory_order_release);
        if (!kept) fail(TIMED_OUT);
        *st = TIMED_OUT;
        return true;
    }
    leave();
    // Nobody reaches w any more: what was handed to it is ours to read.
    if (err == OK && answer.hdr.type == kReply) {
        if (w.done && w.status == OK) {
            // The reply came by the socket as well: a peer that answers
            // twice is cut off.
            fail(BAD_VALUE, w.id);
            err = BAD_VALUE;
        } else {
            // Whole, even when the connection ended just after it came (a
            // peer that answers and exits): the answer stands.
            w.reply = std::move(answer);
        }
    } else if (err == OK) {
        // Done by the socket: the reply is on the waiter.
        err = w.status;
    }
    *st = err;
    return true;
}

void Connection::settleAbandonedLanes() {
    for (uint64_t mask = mAbandonedLanes.load(std::memory_order_acquire); mask != 0; mask &= mask - 1) {
        const int lane = __builtin_ctzll(mask);
        const uint64_t bit = uint64_t(1) << lane;
        if ((mAbandonedLanes.fetch_and(~bit, std::memory_order_acq_rel) & bit) == 0) continue;  // another has it
        if (!settleAbandonedLane(lane)) mAbandonedLanes.fetch_or(bit, std::memory_order_release);
    }
}

bool Connection::settleAbandonedLane(int lane) {
    SharedChannel* ch = channel();
    // Each pass takes one message off the lane; the loop ends when the
    // given-up call's answer is taken (or came by the socket: the lane is
    // free), or when nothing more is there yet.
    for (;;) {
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const auto& a : mAbandoned) {
                if (a.second.lane == lane) {
                    id = a.first;
                    break;
                }
            }
        }
        if (id == 0 || isDead()) {
            // Answered by the socket (its marker, if still on the lane, is
            // skipped by the lane's next caller), or the connection is gone.
            ch->releaseLane(lane);
            return true;
        }
        ChannelMessage m;
        FrameCharge charge = frameCharge();  // before the message is copied out
        status_t err = ch->take(lane, &m, [&](size_t bytes) { return charge.add(sizeof(Incoming) + bytes); });
        if (err == WOULD_BLOCK) return false;
        if (err == OK && m.kind == kMessageOnSocket) continue;  // what follows comes by the socket
        Incoming in;
        if (err == OK) err = acceptFromChannel(lane, std::move(m), &in);
        in.charge = std::move(charge);
        if (err != OK) {
            fail(err == DEAD_OBJECT ? DEAD_OBJECT : BAD_VALUE);
            ch->releaseLane(lane);
            return true;
        }
        Garbage garbage;
        if (in.hdr.type == kReply && in.hdr.id == id) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mAbandoned.erase(id);
            }
            dropLateReply(std::move(in), &garbage);
            ch->releaseLane(lane);
            return true;
        }
        if (in.hdr.type == kTransaction) {
            // A call back into the given-up call (only its call chain comes
            // on its lane): nobody waits to serve it. It is answered at once,
            // so that the peer's thread goes on and answers the call it
            // serves.
            FrameHeader h{};
            h.magic = kFrameMagic;
            h.type = kReply;
            h.id = in.hdr.id;
            h.code = static_cast<uint32_t>(TIMED_OUT);
            if (ch->post(static_cast<size_t>(lane), h, nullptr, nullptr, 0) != OK) fail(DEAD_OBJECT);
            dropLateReply(std::move(in), &garbage);
            continue;
        }
        fail(BAD_VALUE);  // nothing the lane can carry now
        ch->releaseLane(lane);
        return true;
    }
}

bool Connection::replyOnChannel(FrameHeader h, const std::vector<uint8_t>* table, const GatheredImage* image,
                                status_t* st) {
    LaneScope* scope = LaneScope::current();
    if (scope == nullptr || scope->conn != this || scope->lane < 0 || scope->servingId != h.id) return false;
    SharedChannel* ch = channel();
    if (ch == nullptr) return false;
    h.magic = kFrameMagic;
    h.objectsSize = static_cast<uint32_t>(table ? table->size() : 0);
    h.payloadSize = static_cast<uint32_t>(image ? image->total() : 0);
    h.fdCount = 0;
    const status_t err = ch->post(static_cast<size_t>(scope->lane), h, table ? table->data() : nullptr,
                                  image ? image->pieces() : nullptr, image ? image->count() : 0, scope->holdsClaim);
    if (err == FAILED_TRANSACTION) return false;  // too large: the socket carries it
    if (err == OK) scope->holdsClaim = false;    // given back with the answer
    if (err == OK && h.payloadSize > kPoolKeptSize) watchIdleMemory();
    *st = err;
    return true;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
