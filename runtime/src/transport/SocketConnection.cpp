// A connection to another process over a Unix stream socket: hello, the
// reader role with the loopers' edge-triggered watch, framed reads with a
// read-ahead, gathered sends, and the link's control frames.
#include "SocketConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Runtime.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

constexpr auto kFrameWait = std::chrono::milliseconds(20);

// Read-ahead of a connection: small frames come in one read, and at most
// this much of a large payload is copied before the rest is read in place.
constexpr size_t kRxBuffer = 16 * 1024;


}  // namespace

SocketConnection::SocketConnection(Runtime& runtime, int fd, pid_t pid, uid_t uid, bool inbound, int listener)
    : Connection(runtime.registry(), pid, uid),
      mRuntime(runtime),
      mFd(fd),
      mInbound(inbound),
      mListener(listener),
      mRxBuf(new uint8_t[kRxBuffer]) {}

SocketConnection::~SocketConnection() {
    if (isCurrent()) {
        untrackFd(mFd);
        ::close(mFd);
        for (int fd : mRxFds) ::close(fd);
        closeChannel();
        closeChannelDescriptors();
    } else {
        // A forked child: the parent's mapping is not in this process (and
        // its address may be in use by now).
        (void)mChannel.release();
    }
}

std::string SocketConnection::peerName() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPeerName;
}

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
        return err;
    }
    if (!mInbound && channelEnabled()) offerChannel();
    return OK;
}

void SocketConnection::readerTakenLocked() {
    mCallerReads = true;
    // A waiting caller reads the socket itself: the loopers need not wake
    // for its reply.
    if (mWatching && mRegistered) {
        mRuntime.setWatch(mFd, mToken, false);
        mWatching = false;
    }
}

void SocketConnection::readerIdleLocked() {
    if (!mRegistered) return;
    // Input the last reader may not have taken: an edge after its last read
    // of the socket, frames read ahead, or a read that stopped before the
    // socket was empty. The edge-triggered registration will not report it
    // again, so a looper is asked to read.
    const bool more = isDead() || mEdges.load(std::memory_order_acquire) != mEdgesSeen ||
                      (mRxLast == OK && (buffered() > 0 || !mRxDrained));
    if (more) {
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
    if (edge) mEdges.fetch_add(1, std::memory_order_acq_rel);
    bool cleanup = false;
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!edge) mReadPosted = false;
        // Someone reads: it sees the edge count when it lets go.
        if (mReaderBusy) return;
        if (isDead()) {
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
    if (st == OK) dispatch(std::move(in), &garbage, &mine);
    else if (st != WOULD_BLOCK) fail(st);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        releaseReaderLocked();
    }
    garbage.clear();
    if (mine.hdr.type == kTransaction) mRuntime.serveOrQueue(this, std::move(mine));
}

void SocketConnection::schedule(Incoming&& txn) { mRuntime.submit(this, std::move(txn)); }

void SocketConnection::postNotice(std::function<void()> notice) { mRuntime.postNotice(std::move(notice)); }

void SocketConnection::onClosed() {
    closeChannel();
    ::shutdown(mFd, SHUT_RDWR);
    mRuntime.forget(this);
    std::lock_guard<std::mutex> lock(mMutex);
    // Make sure a looper sees the closed socket and takes it out of the set.
    if (!mReaderBusy) readerIdleLocked();
}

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

status_t SocketConnection::handleControl(Incoming& in, Garbage* garbage) {
    const FrameHeader& h = in.hdr;
    if (h.type == kHello) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mHello || h.code != kProtocolVersion) return BAD_VALUE;
        std::string name(reinterpret_cast<const char*>(in.payload.get()), h.payloadSize);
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
        case kChannel:
            return onChannelFrame(in);
        case kAcquire: {
            sp<IBinder> object = mRegistry.reserveExisting(h.node, h.aux);
            status_t answer = NAME_NOT_FOUND;
            if (object) {
                bool extra = true;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    if (!isDead()) {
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
constexpr size_t kMaxIov = 1024;

}  // namespace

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
    if (msg.msg_flags & MSG_CTRUNC) return BAD_VALUE;
    // At most the descriptors of the frame being read and of the next one.
    if (mRxFds.size() > 2 * Parcel::kMaxFds) return BAD_VALUE;
    if (n == 0) return DEAD_OBJECT;
    *got = static_cast<size_t>(n);
    return OK;
}

status_t SocketConnection::readSome(Incoming* out, bool block) {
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
            if (validateHeader(h) != OK) return BAD_VALUE;
            mRxBegin += sizeof(h);
            Incoming frame;
            frame.hdr = h;
            if (h.payloadSize) {
                frame.payload.reset(new (std::nothrow) uint8_t[h.payloadSize]);
                if (!frame.payload) return NO_MEMORY;
            }
            frame.objects.resize(h.objectsSize);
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
    for (size_t i = 0; i < rx.frame.hdr.fdCount; ++i) {
        rx.frame.fds.push(mRxFds.front());
        mRxFds.pop_front();
    }
    if (!mRxFds.empty() && buffered() == 0) return BAD_VALUE;  // descriptors of no frame
    *out = std::move(rx.frame);
    rx.frame = Incoming();
    rx.inFrame = false;
    return accept(out);
}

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
