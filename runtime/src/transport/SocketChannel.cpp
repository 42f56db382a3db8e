// The shared-memory channel of a socket connection: set up after the hello
// (the connecting side offers the memfd and its doorbell, the other side
// maps it and answers with its own doorbell), the serving side's loopers
// woken by the doorbell, and its closing with the socket. The socket stays
// the connection's identity, carries descriptors and everything but
// synchronous calls, and its end is the channel's end.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "Runtime.h"
#include "SocketConnection.h"
#include "hwrt/Log.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// A doorbell: a datagram socket pair. The watching side keeps one end in
// its epoll set and gives the other to the peer, which sends one byte with
// MSG_DONTWAIT: no flag the peer can set on a shared descriptor makes that
// block (a full queue means it rings already).
bool makeDoorbell(int* watchEnd, int* ringEnd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return false;
    *watchEnd = sv[0];
    *ringEnd = sv[1];
    return true;
}

// The peer's end of its doorbell: one end of an unnamed datagram pair. A
// socket connected to a named (or abstract) socket would carry our rings,
// under our credentials, to whatever process listens there.
bool isDoorbell(int fd) {
    int type = 0, domain = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) return false;
    len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return false;
    sockaddr_storage peer{};
    len = sizeof(peer);
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && len == sizeof(sa_family_t);
}

}  // namespace

bool SocketConnection::wantsChannel() const {
    if (!channelEnabled()) return false;
    return mInbound ? !mRuntime.servesServiceManager(mListener) : !mStayOnSocket;
}

SharedChannel* SocketConnection::channel() const { return mChannelMapped.load(std::memory_order_acquire); }

bool SocketConnection::channelReady() const { return mChannelReady.load(std::memory_order_acquire); }

void SocketConnection::offerChannel() {
    int memfd = -1, ringEnd = -1;
    status_t err;
    std::lock_guard<std::mutex> lock(mChannelMutex);
    std::unique_ptr<SharedChannel> ch = SharedChannel::create(&memfd, &err);
    if (!ch) return;  // the socket alone, then
    if (!makeDoorbell(&mDoorbell, &ringEnd)) {
        ::close(memfd);
        return;
    }
    trackFd(mDoorbell);
    if (mRuntime.watchOnce(mDoorbell, mToken | Runtime::kDoorbellToken) != OK) {
        ::close(memfd);
        ::close(ringEnd);
        return;
    }
    mServerSpin.reset(new AdaptiveSpin);
    mChannel = std::move(ch);
    mChannelMapped.store(mChannel.get(), std::memory_order_release);
    FrameHeader h{};
    h.type = kChannel;
    const std::vector<int> fds{memfd, ringEnd};
    static const std::vector<uint8_t> kNone;
    mChannelOffered = sendFrame(h, kNone, nullptr, &fds, nullptr) == OK;
    ::close(memfd);
    ::close(ringEnd);
}

status_t SocketConnection::onChannelFrame(Incoming& in) {
    std::vector<int> fds = in.fds.release();
    FdList owned;  // closed on return unless kept
    for (int fd : fds) owned.push(fd);
    std::lock_guard<std::mutex> lock(mChannelMutex);
    if (isDead() || mChannelReady.load(std::memory_order_relaxed)) return BAD_VALUE;
    if (!mInbound) {
        // The answer to our offer: the peer has mapped the channel.
        if (!mChannelOffered || fds.size() != 1 || !isDoorbell(fds[0])) return BAD_VALUE;
        mPeerRing = owned.release()[0];
        trackFd(mPeerRing);
        mChannelReady.store(true, std::memory_order_release);
        return OK;
    }
    if (mChannel) return BAD_VALUE;  // a second offer
    if (!wantsChannel()) return OK;  // declined: no answer, the socket alone
    if (fds.size() != 2 || !isDoorbell(fds[1])) return BAD_VALUE;
    status_t err;
    std::unique_ptr<SharedChannel> ch = SharedChannel::attach(fds[0], &err);
    if (!ch) return BAD_VALUE;  // not sealed, or not the size of a channel
    int ringEnd = -1;
    if (!makeDoorbell(&mDoorbell, &ringEnd)) return OK;
    trackFd(mDoorbell);
    if (mRuntime.watchOnce(mDoorbell, mToken | Runtime::kDoorbellToken) != OK) {
        ::close(ringEnd);
        return OK;
    }
    mServerSpin.reset(new AdaptiveSpin);
    mChannel = std::move(ch);
    std::vector<int> kept = owned.release();
    ::close(kept[0]);  // the mapping stays
    mPeerRing = kept[1];
    trackFd(mPeerRing);
    // Ready before the answer: the peer may call as soon as it has it.
    mChannelMapped.store(mChannel.get(), std::memory_order_release);
    mChannelReady.store(true, std::memory_order_release);
    FrameHeader h{};
    h.type = kChannel;
    const std::vector<int> answer{ringEnd};
    static const std::vector<uint8_t> kNone;
    err = sendFrame(h, kNone, nullptr, &answer, nullptr);
    ::close(ringEnd);
    return err == OK ? OK : DEAD_OBJECT;
}

void SocketConnection::ringPeer() {
    const char one = 1;
    (void)!::send(mPeerRing, &one, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void SocketConnection::kickLane(int lane) {
    if (SharedChannel* ch = channel()) ch->kick(static_cast<size_t>(lane));
}

void SocketConnection::releaseLaneClaim(int lane) {
    SharedChannel* ch = channel();
    if (ch == nullptr) return;
    ch->unclaimPeerLane(static_cast<size_t>(lane));
    // A call the peer started on the lane while we still held it found it
    // claimed: serve it now.
    if (ch->ready(static_cast<size_t>(lane))) {
        ch->reannounce(static_cast<size_t>(lane));
        sp<SocketConnection> self = this;
        mRuntime.postNotice([self] { self->onDoorbell(false); });
    }
}

void SocketConnection::drainDoorbell() {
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

bool SocketConnection::accountWake(size_t calls) {
    if (calls == 0) {
        if (mWakeCredit.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
        details::logWarning("hwrt", "cut off pid " + std::to_string(peerPid()) + " (uid " +
                                        std::to_string(peerUid()) + "): " + std::to_string(kWakeCredit) +
                                        " wake-ups of its channel's looper brought no call (it rings or "
                                        "announces idly)");
        fail(BAD_VALUE);
        return false;
    }
    int credit = mWakeCredit.load(std::memory_order_relaxed);
    int earned;
    do {
        earned = std::min<int64_t>(kWakeCredit, int64_t(credit) + int64_t(calls) * kWakeCreditPerCall);
    } while (credit < earned && !mWakeCredit.compare_exchange_weak(credit, earned, std::memory_order_relaxed));
    return true;
}

void SocketConnection::onDoorbell(bool holdsBell) {
    if (holdsBell) drainDoorbell();
    SharedChannel* ch = channel();
    // The doorbell's one looper gives it back (re-arms it) once it stops
    // looking, or before it runs a call, so that the peer's other calls
    // find another looper meanwhile.
    auto giveBack = [&] {
        if (holdsBell) mRuntime.rearmOnce(mDoorbell, mToken | Runtime::kDoorbellToken);
        holdsBell = false;
    };
    if (ch == nullptr) return giveBack();
    // A wake-up (the doorbell, a notice, the end of a spin) that finds
    // nothing announced is empty, and so is each look at the announcements
    // that brings no call.
    bool woken = true;
    for (;;) {
        if (isDead()) return;  // the doorbell has left the epoll set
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
                if (mine.third.empty()) mRuntime.serveOrQueue(this, std::move(mine));
                else mRuntime.resolveThenSubmit(this, std::move(mine));
            }
            continue;
        }
        if (woken && !accountWake(0)) return;
        woken = false;
        // Watch the announcements a little (one looper at a time) before
        // going back to sleep: a peer calling again at once then needs no
        // doorbell. While this looper serves a call, none watches.
        if (!mServerSpinning.exchange(true, std::memory_order_acquire)) {
            ch->setWatched(true);
            const bool more = mServerSpin->spin([ch] { return ch->anyAnnounced() || ch->closed(); });
            ch->setWatched(false);
            mServerSpinning.store(false, std::memory_order_release);
            woken = more;
            if (more) continue;
        }
        if (!ch->anyAnnounced()) return giveBack();  // after setWatched(false): a later call rings
        woken = true;
    }
}

bool SocketConnection::takeLane(SharedChannel& ch, size_t lane, Incoming* here) {
    if (!ch.claimPeerLane(lane)) return false;  // its holder serves it when it lets go
    ChannelMessage m;
    // Charged to the sender's frame budget before it is copied out, and held
    // while the call is queued and served, as a frame read from the socket.
    FrameCharge charge = frameCharge();
    status_t err = ch.take(lane, &m, [&](size_t bytes) { return charge.add(sizeof(Incoming) + bytes); });
    if (err == WOULD_BLOCK || (err == OK && m.kind == kMessageOnSocket)) {
        releaseLaneClaim(static_cast<int>(lane));
        return false;  // nothing new (a marker is no call either: this version never sends one)
    }
    Incoming in;
    if (err == OK) err = acceptFromChannel(static_cast<int>(lane), std::move(m), &in);
    if (err != OK || in.hdr.type != kTransaction) {
        ch.unclaimPeerLane(lane);
        fail(err == NO_MEMORY ? NO_MEMORY : BAD_VALUE);
        return false;
    }
    in.charge = std::move(charge);
    in.laneClaim = true;
    Garbage garbage;
    dispatch(std::move(in), &garbage, here);
    return true;
}

void SocketConnection::closeChannel() {
    std::lock_guard<std::mutex> lock(mChannelMutex);
    if (mChannel) mChannel->close();
    // The descriptors stay open until the connection goes: a looper or a
    // caller may be using them right now.
    if (mDoorbell >= 0) mRuntime.unwatch(mDoorbell);
}

void SocketConnection::closeChannelDescriptors() {
    for (int* fd : {&mDoorbell, &mPeerRing}) {
        if (*fd < 0) continue;
        untrackFd(*fd);
        ::close(*fd);
        *fd = -1;
    }
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
