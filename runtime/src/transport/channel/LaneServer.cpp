// The serving side of a connection's channel: the doorbell's looper takes
// the calls the peer announced on its lanes, routes them as frames of the
// connection, and serves the last one itself (the others go to the pool).
#include "LaneServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "../Runtime.h"
#include "../connection/Connection.h"
#include "SharedChannel.h"
#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

LaneServer::LaneServer(Connection& conn, Runtime& runtime) : mConn(conn), mRuntime(runtime) {}

LaneServer::~LaneServer() = default;

void LaneServer::start(int doorbell, uint64_t token) {
    mDoorbell = doorbell;
    mDoorbellToken = token;
    mSpin.reset(new AdaptiveSpin);
}

void LaneServer::onDoorbell(bool holdsBell) {
    if (holdsBell) drainDoorbell();
    SharedChannel* ch = mConn.channel();
    // The doorbell's one looper gives it back (re-arms it) once it stops
    // looking, or before it runs a call, so that the peer's other calls
    // find another looper meanwhile.
    auto giveBack = [&] {
        if (holdsBell) mRuntime.rearmOnce(mDoorbell, mDoorbellToken);
        holdsBell = false;
    };
    if (ch == nullptr) return giveBack();
    // A wake-up (the doorbell, a notice, the end of a spin) that finds
    // nothing announced is empty, and so is each look at the announcements
    // that brings no call.
    bool woken = true;
    for (;;) {
        if (mConn.isDead()) return;  // the doorbell has left the epoll set
        uint32_t bits = ch->takeAnnounced();
        if (bits != 0) {
            // Each call but the last goes to the pool, so that they run at
            // once; the last runs here.
            Incoming mine;
            size_t calls = 0;
            for (; bits != 0; bits &= bits - 1) {
                const size_t lane = SharedChannel::peerLane(ch->peerSide(), __builtin_ctz(bits));
                if (takeLane(*ch, lane, (bits & (bits - 1)) == 0 ? &mine : nullptr)) ++calls;
            }
            if (!accountWake(calls)) return;
            woken = false;
            if (mine.hdr.type == kTransaction) {
                giveBack();
                // Third-party objects are resolved off the loopers (it may take long).
                if (mine.third.empty()) mRuntime.serveOrQueue(&mConn, std::move(mine));
                else mRuntime.resolveThenSubmit(&mConn, std::move(mine));
            }
            continue;
        }
        if (woken && !accountWake(0)) return;
        woken = false;
        // Watch the announcements a little (one looper at a time) before
        // going back to sleep: a peer calling again at once then needs no
        // doorbell. While this looper serves a call, none watches.
        if (!mSpinning.exchange(true, std::memory_order_acquire)) {
            ch->setWatched(true);
            const bool more = mSpin->spin([ch] { return ch->anyAnnounced() || ch->closed(); });
            ch->setWatched(false);
            mSpinning.store(false, std::memory_order_release);
            woken = more;
            if (more) continue;
        }
        if (!ch->anyAnnounced()) return giveBack();  // after setWatched(false): a later call rings
        woken = true;
    }
}

bool LaneServer::takeLane(SharedChannel& ch, size_t lane, Incoming* here) {
    if (!ch.claimPeerLane(lane)) return false;  // its holder serves it when it lets go
    ChannelMessage m;
    // Charged to the sender's frame budget before it is copied out, and held
    // while the call is queued and served, as a frame read from the socket.
    FrameCharge charge = mConn.frameCharge();
    status_t err = ch.take(lane, &m, [&](size_t bytes) { return charge.add(sizeof(Incoming) + bytes); });
    if (err == WOULD_BLOCK || (err == OK && m.kind == kMessageOnSocket)) {
        releaseClaim(static_cast<int>(lane));
        return false;  // nothing new (a marker is no call either: this version never sends one)
    }
    Incoming in;
    if (err == OK) err = mConn.acceptFromChannel(static_cast<int>(lane), std::move(m), &in);
    if (err != OK || in.hdr.type != kTransaction) {
        ch.unclaimPeerLane(lane);
        mConn.fail(err == NO_MEMORY ? NO_MEMORY : BAD_VALUE);
        return false;
    }
    in.charge = std::move(charge);
    in.laneClaim = true;
    Garbage garbage;
    mConn.dispatch(std::move(in), &garbage, here);
    return true;
}

void LaneServer::releaseClaim(int lane) {
    SharedChannel* ch = mConn.channel();
    if (ch == nullptr) return;
    ch->unclaimPeerLane(static_cast<size_t>(lane));
    // A call the peer started on the lane while we still held it found it
    // claimed: serve it now.
    if (ch->ready(static_cast<size_t>(lane))) {
        ch->reannounce(static_cast<size_t>(lane));
        sp<Connection> self = &mConn;  // keeps this server too
        mRuntime.postNotice([self, this] { onDoorbell(false); });
    }
}

void LaneServer::drainDoorbell() {
    // Each ring is a datagram; usually all of them go in one call.
    constexpr unsigned kBatch = 16;
    char drain[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch] = {};
    for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {&drain[i], 1};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (::recvmmsg(mDoorbell, msgs, kBatch, MSG_DONTWAIT, nullptr) == static_cast<int>(kBatch)) {
    }
}

bool LaneServer::accountWake(size_t calls) {
    if (calls == 0) {
        if (mWakeCredit.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
        details::logWarning("hwrt", "cut off pid " + std::to_string(mConn.peerPid()) + " (uid " +
                                        std::to_string(mConn.peerUid()) + "): " + std::to_string(kWakeCredit) +
                                        " wake-ups of its channel's looper brought no call (it rings or "
                                        "announces idly)");
        mConn.fail(BAD_VALUE);
        return false;
    }
    int credit = mWakeCredit.load(std::memory_order_relaxed);
    int earned;
    do {
        earned = std::min<int64_t>(kWakeCredit, int64_t(credit) + int64_t(calls) * kWakeCreditPerCall);
    } while (credit < earned && !mWakeCredit.compare_exchange_weak(credit, earned, std::memory_order_relaxed));
    return true;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
