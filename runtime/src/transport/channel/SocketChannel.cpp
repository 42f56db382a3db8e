// The shared-memory channel of a socket connection: set up after the hello
// (the connecting side offers the memfd and its doorbell, the other side
// maps it and answers with its own doorbell; LaneServer serves what it
// brings), and its closing with the socket. The socket stays
// the connection's identity, carries descriptors and everything but
// synchronous calls, and its end is the channel's end.
#include <sys/socket.h>
#include <unistd.h>

#include "../Runtime.h"
#include "../socket/SocketConnection.h"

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
    mLaneServer.start(mDoorbell, mToken | Runtime::kDoorbellToken);
    if (mRuntime.watchOnce(mDoorbell, mToken | Runtime::kDoorbellToken) != OK) {
        ::close(memfd);
        ::close(ringEnd);
        return;
    }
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
    // Another build's geometry: declined as when the channel is off (the
    // connection goes on on the socket); an unsafe memfd cuts the peer off.
    if (!ch) return err == INVALID_OPERATION ? OK : BAD_VALUE;
    int ringEnd = -1;
    if (!makeDoorbell(&mDoorbell, &ringEnd)) return OK;
    trackFd(mDoorbell);
    mLaneServer.start(mDoorbell, mToken | Runtime::kDoorbellToken);
    if (mRuntime.watchOnce(mDoorbell, mToken | Runtime::kDoorbellToken) != OK) {
        ::close(ringEnd);
        return OK;
    }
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

void SocketConnection::releaseLaneClaim(int lane) { mLaneServer.releaseClaim(lane); }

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
