// A connection to another process over a Unix stream socket: hello, the
// reader role with the loopers' edge-triggered watch, framed reads with a
// read-ahead, gathered sends, and the link's control frames.
#include "SocketConnection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "../Runtime.h"
#include "../connection/BpHwBinderImpl.h"
#include "../frames/SealedPayload.h"
#include "Sockets.h"
#include "hwrt/Log.h"
#include "hwrt/Transport.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// Read-ahead of a connection: small frames come in one read, and at most
// this much of a large payload is copied before the rest is read in place.
constexpr size_t kRxBuffer = 16 * 1024;

// A payload up to this size is given its whole room when its header comes;
// a larger one starts with this much and doubles as its bytes arrive, so a
// header alone never costs more.
constexpr size_t kPayloadFirstRoom = 1024 * 1024;

// A read of a frame's bytes that takes at least this much means the peer
// streams the frame; a looper then waits up to kStreamWait in all for more
// before it goes back to epoll (which costs a re-arm and a wake-up per gap).
constexpr size_t kStreamingRead = 16 * 1024;
constexpr auto kStreamWait = std::chrono::microseconds(2000);

}  // namespace

SocketConnection::SocketConnection(Runtime& runtime, int fd, pid_t pid, uid_t uid, bool inbound, int listener)
    : Connection(runtime.registry(), pid, uid),
      mRuntime(runtime),
      mFd(fd),
      mInbound(inbound),
      mListener(listener),
      mPeerUserQueued(runtime.queuedCountOf(uid)),
      mPeerDescriptors(runtime.frameDescriptors().accountOf(uid)),
      mPeerFrames(runtime.frameBudget().accountOf(uid)),
      mRxBuf(new uint8_t[kRxBuffer]),
      mLaneServer(*this, runtime) {}

SocketConnection::~SocketConnection() {
    if (!isCurrent()) {
        // The parent's, in a forked child: its descriptors are closed
        // already, and its channel's mapping is not in this process (the
        // address may be in use by now). What waited to be sent was the
        // parent's too.
        (void)mChannel.release();
        mOut.clear();
        return;
    }
    if (mFd >= 0) {
        untrackFd(mFd);
        ::close(mFd);
    }
    for (int fd : mRxFds) ::close(fd);
    dropPartialFrame();
    dropOutgoingLocked();  // nobody else refers to us any more
    closeChannel();
    closeChannelDescriptors();
}

void SocketConnection::closeSocket() {
    {
        std::lock_guard<std::mutex> send(mSendMutex);
        dropOutgoingLocked();
        std::lock_guard<std::mutex> lock(mFdMutex);
        if (mFd >= 0) {
            untrackFd(mFd);
            ::close(mFd);
            mFd = -1;
        }
    }
    for (int fd : mRxFds) ::close(fd);
    mRxFds.clear();
    dropPartialFrame();
    mRxBegin = mRxEnd = 0;
    mRxBuf.reset();
}

void SocketConnection::dropPartialFrame() { mRx = Rx(); }  // its charge goes back with it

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
    {
        // The hello may be waiting to go out already.
        std::lock_guard<std::mutex> lock(mWatchMutex);
        err = mRuntime.watch(mFd, token, mWatchOutput);
        mWatchLive = err == OK;
    }
    if (err != OK) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRegistered = false;
            mWatching = false;
        }
        mRuntime.removeSlot(token);
        return err;
    }
    if (!mInbound && wantsChannel()) offerChannel();
    return OK;
}

void SocketConnection::readerTakenLocked() {
    mCallerReads = true;
    // A waiting caller reads the socket itself: the loopers need not wake
    // for its reply.
    if (mWatching && mRegistered) {
        watchInputLocked(false);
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
                      mHangup.load(std::memory_order_acquire) ||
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
        // A looper that read part of a large frame.
        watchInputLocked(true);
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
    watchInputLocked(true);
    mWatching = true;
    mArmListed = false;
    return false;
}

void SocketConnection::onEvent(bool edge, bool hangup) {
    // The end of the stream may arrive with the last bytes, so that one read
    // takes both the bytes (short) and leaves the end for a read that the
    // edge-triggered watch would never ask for again: the hangup is noted
    // and the stream read to its end.
    if (hangup) mHangup.store(true, std::memory_order_release);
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
                mReaderBusy = true;  // for good: nobody reads a closed socket
            }
        } else {
            mReaderBusy = true;
            mCallerReads = false;
        }
    }
    if (cleanup) {
        // Whoever still holds a proxy of the peer's objects keeps this
        // object, not its socket and buffers.
        sp<SocketConnection> self = this;
        {
            std::lock_guard<std::mutex> lock(mWatchMutex);
            mWatchLive = false;
        }
        mRuntime.unwatch(mFd);
        mRuntime.removeSlot(token);
        closeSocket();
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
    if (mine.hdr.type != kTransaction) return;
    if (mine.third.empty()) mRuntime.serveOrQueue(this, std::move(mine));
    else mRuntime.resolveThenSubmit(this, std::move(mine));
}

void SocketConnection::schedule(Incoming&& txn) {
    if (txn.third.empty()) mRuntime.submit(this, std::move(txn));
    else mRuntime.resolveThenSubmit(this, std::move(txn));
}

void SocketConnection::postNotice(std::function<void()> notice) { mRuntime.postNotice(std::move(notice)); }

void SocketConnection::onClosed() {
    closeChannel();
    {
        // Wakes a sender blocked on the socket, and tells the peer at once.
        std::lock_guard<std::mutex> lock(mFdMutex);
        if (mFd >= 0) ::shutdown(mFd, SHUT_RDWR);
    }
    mRuntime.forget(this);
    // A peer that was killed leaves its own socket file behind: when it is
    // gone (or nobody listens there any more), the file goes too.
    const std::string name = peerName();
    if (!name.empty() && isCurrent()) removeWhenPeerGone(socketDir(), name);
    std::lock_guard<std::mutex> lock(mMutex);
    // Make sure a looper sees the closed socket and takes it out of the set.
    if (!mReaderBusy) readerIdleLocked();
}

bool SocketConnection::admitQueued() { return Runtime::admitQueued(mPeerUserQueued); }

void SocketConnection::releaseQueued() { Runtime::releaseQueued(mPeerUserQueued); }

FrameCharge SocketConnection::frameCharge() { return FrameCharge(&mRuntime.frameBudget(), &mPeerFrames); }

status_t SocketConnection::pendingRefusal() {
    FrameHeader h{};
    ssize_t n;
    {
        std::lock_guard<std::mutex> lock(mFdMutex);
        if (mFd < 0) return DEAD_OBJECT;
        n = ::recv(mFd, &h, sizeof(h), MSG_PEEK | MSG_DONTWAIT);
    }
    const bool refused = n == static_cast<ssize_t>(sizeof(h)) && h.magic == kFrameMagic && h.type == kRefused &&
                         static_cast<status_t>(h.code) == CONNECTION_LIMIT;
    if (refused) return CONNECTION_LIMIT;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mHello || mInbound) return DEAD_OBJECT;
    }
    // Before the peer's hello a looper may have taken its refusal off the
    // socket already, and fails the connection with it at once: wait a
    // moment for that rather than report the refusal as a death.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!isDead() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return isDead() ? closedStatus() : DEAD_OBJECT;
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

sp<IBinder> SocketConnection::resolveThirdParty(const ThirdPartyRef& ref, Deadline callerDeadline) {
    return mRuntime.resolveThirdParty(ref, callerDeadline);
}

status_t SocketConnection::handleControl(Incoming& in, Garbage* garbage) {
    const FrameHeader& h = in.hdr;
    if (h.type == kHello) {
        std::string name(reinterpret_cast<const char*>(in.payload.get()), h.payloadSize);
        if (h.code != kProtocolVersion || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos || name == "." || name == "..")
            return BAD_VALUE;
        name = verifiedName(std::move(name));
        std::lock_guard<std::mutex> lock(mMutex);
        if (mHello) return BAD_VALUE;
        mHello = true;
        mPeerName = std::move(name);
        return OK;
    }
    if (h.type == kRefused) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mHello || mInbound) return BAD_VALUE;  // only instead of the accepting side's hello
        }
        const status_t why = static_cast<status_t>(h.code) == CONNECTION_LIMIT ? CONNECTION_LIMIT : DEAD_OBJECT;
        details::logWarning("hwrt", "process " + std::to_string(peerPid()) + " refused the connection: " +
                                        (why == CONNECTION_LIMIT
                                             ? std::string("this user holds its share of the connections it "
                                                           "accepts (at most " +
                                                           std::to_string(kMaxConnectionsPerUid) +
                                                           ", fewer when many users connect)")
                                             : "status " + std::to_string(static_cast<int32_t>(h.code))));
        fail(why);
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

std::string SocketConnection::verifiedName(std::string name) const {
    // Relayed to third processes, which connect there: so it must be this
    // peer's own socket. Its names embed its pid (which the kernel vouches
    // for), and the file in the socket folder must be a socket of its user.
    const std::string prefix = "p" + std::to_string(peerPid()) + "-";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) return std::string();
    struct stat st;
    if (::lstat((socketDir() + "/" + name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != peerUid())
        return std::string();
    return name;
}

status_t SocketConnection::receive(uint8_t* dst, size_t length, bool block, Deadline deadline, size_t* got,
                                   uint8_t* ahead, size_t aheadLength) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    if (block && deadline != Deadline::max()) {
        // A reader that must give up at the deadline waits for input first.
        for (;;) {
            // Rounded up: a reader never gives up before its deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return TIMED_OUT;
            pollfd p{mFd, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc > 0) break;
            if (rc < 0 && errno != EINTR) return DEAD_OBJECT;
        }
    }
    // Every edge counted so far is covered by this read.
    mEdgesSeen = mEdges.load(std::memory_order_acquire);
    iovec iov[2] = {{dst, length}, {ahead, aheadLength}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = ahead ? 2 : 1;
    length += ahead ? aheadLength : 0;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do n = ::recvmsg(mFd, &msg, MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return DEAD_OBJECT;
        mRxDrained = true;
        // Nothing to read, so the end has not come yet: when it does, the
        // watch reports it as a new event.
        mHangup.store(false, std::memory_order_release);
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
    // At most the descriptors of the frame being read and of the next one
    // (each may bring its payload's memfd besides).
    if (mRxFds.size() > 2 * (Parcel::kMaxFds + 1)) return BAD_VALUE;
    if (n == 0) return DEAD_OBJECT;
    *got = static_cast<size_t>(n);
    return OK;
}

status_t SocketConnection::readFrame(Incoming* in, Deadline deadline) { return readSome(in, true, deadline); }

status_t SocketConnection::readSome(Incoming* out, bool block, Deadline deadline) {
    mRxLast = readFrameOnce(out, block, deadline);
    return mRxLast;
}

status_t SocketConnection::growPayload() {
    Rx& rx = mRx;
    const size_t size = rx.frame.hdr.payloadSize;
    const size_t room = rx.payloadRoom == 0 ? std::min(size, kPayloadFirstRoom) : std::min(size, 2 * rx.payloadRoom);
    // The block is made once, for the whole payload the header announced: it
    // costs address space, and its pages only as the bytes land in them. The
    // room that may be filled is charged as it grows, so the budget bounds
    // what a frame holds as before. (A block grown by copying faulted in
    // every new block and handed the old one back to the allocator, at each
    // step of every large frame.)
    if (!rx.charge.add(room - rx.payloadRoom)) return NO_MEMORY;
    if (!rx.frame.payload) {
        rx.frame.payload = ReceiveBlock::allocate(size);
        if (!rx.frame.payload) return NO_MEMORY;
    }
    rx.payloadRoom = room;
    return OK;
}

void SocketConnection::unwatchDuringFrame() {
    // Only this looper reads this socket until the frame is in; the others
    // need not wake for each piece of it.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mWatching && mRegistered) {
        watchInputLocked(false);
        mWatching = false;
    }
}

bool SocketConnection::awaitStream(std::chrono::microseconds* budget) {
    if (budget->count() <= 0) return false;
    const auto start = std::chrono::steady_clock::now();
    const timespec wait{0, static_cast<long>(budget->count()) * 1000};
    pollfd p{mFd, POLLIN, 0};
    const int rc = ::ppoll(&p, 1, &wait, nullptr);
    *budget -= std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return rc > 0;
}

status_t SocketConnection::readFrameOnce(Incoming* out, bool block, Deadline deadline) {
    if (!isCurrent() || mFd < 0) return DEAD_OBJECT;
    Rx& rx = mRx;
    // A peer that streams a large frame gets a looper's wait of at most this
    // much in all, between reads that each took a full chunk; a peer that
    // drips gets none.
    std::chrono::microseconds streamWait = block ? std::chrono::microseconds(0) : kStreamWait;
    size_t lastGot = 0;
    for (;;) {
        if (!rx.inFrame) {
            if (buffered() < sizeof(FrameHeader)) {
                if (mRxBegin > 0) {
                    std::memmove(mRxBuf.get(), mRxBuf.get() + mRxBegin, buffered());
                    mRxEnd -= mRxBegin;
                    mRxBegin = 0;
                }
                size_t got = 0;
                const status_t st = receive(mRxBuf.get() + mRxEnd, kRxBuffer - mRxEnd, block, deadline, &got);
                if (st != OK) return st;
                mRxEnd += got;
                continue;
            }
            FrameHeader h;
            std::memcpy(&h, mRxBuf.get() + mRxBegin, sizeof(h));
            if (validateHeader(h) != OK) return BAD_VALUE;
            mRxBegin += sizeof(h);
            if (mSealedPending.load(std::memory_order_relaxed)) {
                // The peer may have read the sealed payloads sent to it by
                // now: their charge goes before this frame's is taken.
                std::lock_guard<std::mutex> lock(mSendMutex);
                settleSealedLocked();
            }
            rx = Rx();
            rx.frame.hdr = h;
            // Every frame is charged from its header on: what holding it
            // costs and its object table now, its payload as room is made
            // (a sealed one once it is mapped).
            rx.charge = FrameCharge(&mRuntime.frameBudget(), &mPeerFrames);
            if (!rx.charge.add(sizeof(Incoming) + h.objectsSize)) return NO_MEMORY;
            rx.frame.objects.resize(h.objectsSize);
            rx.inFrame = true;
            const size_t onStream = sealedPayload(h) ? 0 : h.payloadSize;
            if (onStream) {
                const status_t st = growPayload();
                if (st != OK) return st;
            }
            if (!block && size_t(h.objectsSize) + onStream > buffered() + kRxBuffer) unwatchDuringFrame();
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
        } else if (!sealedPayload(h) && rx.payloadHave < h.payloadSize) {
            if (rx.payloadHave == rx.payloadRoom) {
                const status_t st = growPayload();
                if (st != OK) return st;
            }
            dst = rx.frame.payload.get() + rx.payloadHave;
            need = rx.payloadRoom - rx.payloadHave;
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
        // What follows the bulk lands in the read-ahead: a read that fills
        // the bulk alone then tells whether more is there (the next frame
        // or nothing), without another read (or a looper woken to look).
        const status_t st = viaBuffer ? receive(mRxBuf.get(), kRxBuffer, block, deadline, &got)
                                      : receive(dst, need, block, deadline, &got, mRxBuf.get(), kRxBuffer);
        if (st == WOULD_BLOCK && lastGot >= kStreamingRead && awaitStream(&streamWait)) continue;
        if (st != OK) return st;  // WOULD_BLOCK: the rest comes with a later event
        lastGot = got;
        if (viaBuffer) {
            mRxEnd = got;
        } else {
            const size_t bulk = std::min(got, need);
            *have += bulk;
            mRxEnd = got - bulk;
        }
    }
    // Complete: the frame takes its descriptors, which came no later than its
    // first byte (a sealed payload's memfd after them).
    const bool sealed = sealedPayload(rx.frame.hdr);
    if (mRxFds.size() < size_t(rx.frame.hdr.fdCount) + (sealed ? 1 : 0)) return BAD_VALUE;
    if (rx.frame.hdr.fdCount &&
        !rx.frame.fdCharge.take(&mRuntime.frameDescriptors(), &mPeerDescriptors, rx.frame.hdr.fdCount)) {
        // Descriptors count against the process's limit, which its own
        // work and other users need too.
        warnOverShare("its user's calls hold " + std::to_string(mRuntime.frameDescriptors().perUser()) +
                      " descriptors here, or all frames together hold as many as they may");
        return NO_MEMORY;
    }
    for (size_t i = 0; i < rx.frame.hdr.fdCount; ++i) {
        rx.frame.fds.push(mRxFds.front());
        mRxFds.pop_front();
    }
    if (sealed) {
        const int memfd = mRxFds.front();
        mRxFds.pop_front();
        const status_t st = mapPayload(memfd);
        ::close(memfd);  // the mapping keeps what it maps
        if (st != OK) return st;
    }
    if (!mRxFds.empty() && buffered() == 0) return BAD_VALUE;  // descriptors of no frame
    *out = std::move(rx.frame);
    // The charge goes with the frame until it is served.
    out->charge = std::move(rx.charge);
    dropPartialFrame();
    return accept(out);
}

status_t SocketConnection::mapPayload(int memfd) {
    Rx& rx = mRx;
    const size_t size = rx.frame.hdr.payloadSize;
    // Charged as a payload on the stream is, before it is mapped; the memfd
    // is mapped only when the kernel's size is the one declared.
    if (!rx.charge.add(size)) return NO_MEMORY;
    SealedCheck why = SealedCheck::kOk;
    const status_t st = mapSealedPayload(memfd, size, &rx.frame.payload, &why);
    if (st == BAD_VALUE) warnOverShare(std::string("it sent ") + describe(why));
    return st;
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
    // gathered by sendmsg, never copied (unless the peer does not take it
    // all at once).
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
    const int* fdData = fds && !fds->empty() ? fds->data() : nullptr;
    size_t fdCount = fdData ? fds->size() : 0;

    // A large payload goes in a sealed memfd of its own, after the frame's
    // descriptors; the stream carries the header and the object table.
    int sealedFd = -1;
    int withSealed[Parcel::kMaxFds + 1];
    FrameCharge sealedCharge;
    if (payload && payload->total >= sealedPayloadThreshold() && (h.type == kTransaction || h.type == kReply)) {
        {
            std::lock_guard<std::mutex> lock(mSendMutex);
            settleSealedLocked();
        }
        sealedCharge = frameCharge();
        // Written before the send lock is taken again: other frames go
        // meanwhile. A payload that finds no room in the budget, or cannot
        // be sealed (no memory or descriptors for a memfd), goes on the
        // stream.
        if (sealedCharge.add(payload->total) &&
            writeSealedPayload(payload->iov.data(), payload->iov.size(), payload->total, &sealedFd) == OK) {
            h.flags = kPayloadSealed;
            np = objects.empty() ? 1 : 2;
            std::copy(fdData, fdData + fdCount, withSealed);
            withSealed[fdCount++] = sealedFd;
            fdData = withSealed;
        } else {
            sealedCharge.release();
        }
    }
    struct CloseSealed {
        int fd;
        ~CloseSealed() {
            if (fd >= 0) ::close(fd);  // sent by now, or copied into the outgoing queue
        }
    } closeSealed{sealedFd};

    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mFd < 0) return DEAD_OBJECT;
    // Held until the peer has read it (it rides in the peer's socket).
    if (sealedFd >= 0) keepSealedLocked(std::move(sealedCharge));
    // Frames go out in order: after whatever waits already.
    if (!mOut.empty() && flushLocked() != OK) return DEAD_OBJECT;
    if (!mOut.empty()) return queueLocked(pieces, np, fdData, fdCount);
    size_t at = 0;
    bool fdsPending = fdCount > 0;
    const status_t st = writeNowLocked(pieces, np, &at, fdData, fdCount, &fdsPending);
    if (st != WOULD_BLOCK) return st;
    // The peer does not take it all now: no thread waits for that, the
    // rest waits with the connection and the loopers send it as the peer
    // reads.
    return queueLocked(pieces + at, np - at, fdsPending ? fdData : nullptr, fdsPending ? fdCount : 0);
}

bool SocketConnection::sendFailureLeftToReader() {
    if (mCutOff.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(mFdMutex);
    if (mFd < 0) return true;  // closed: the connection has ended already
    // The peer has shut its end (it exited, or closed the socket): the
    // reader takes what is buffered, then finds the end (or ECONNRESET).
    pollfd p{mFd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

status_t SocketConnection::writeNowLocked(iovec* pieces, size_t np, size_t* at, const int* fds, size_t fdCount,
                                          bool* fdsPending) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (Parcel::kMaxFds + 1))];
    while (*at < np) {
        msghdr msg{};
        msg.msg_iov = pieces + *at;
        msg.msg_iovlen = std::min(np - *at, kMaxIov);
        if (*fdsPending) {
            // The descriptors ride on the frame's first byte.
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
            std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
        }
        ssize_t n;
        do n = ::sendmsg(mFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WOULD_BLOCK;
        if (n <= 0) return DEAD_OBJECT;  // gone
        *fdsPending = false;
        size_t left = static_cast<size_t>(n);
        while (left > 0 && left >= pieces[*at].iov_len) {
            left -= pieces[*at].iov_len;
            ++*at;
        }
        if (left > 0) {
            pieces[*at].iov_base = static_cast<uint8_t*>(pieces[*at].iov_base) + left;
            pieces[*at].iov_len -= left;
        }
    }
    return OK;
}

status_t SocketConnection::queueLocked(const iovec* pieces, size_t np, const int* fds, size_t fdCount) {
    size_t rest = 0;
    for (size_t i = 0; i < np; ++i) rest += pieces[i].iov_len;
    // Small frames are few bytes each, but a peer that asks and never
    // reads could pile them up without end: they have a bound of their own.
    const bool small = rest <= kSmallOutgoingFrame;
    if (small && mOutSmallBytes + rest > kOutgoingQueueBytes) {
        warnNotReading(std::to_string(mOutSmallBytes) + " bytes waiting");
        mCutOff.store(true, std::memory_order_release);
        return DEAD_OBJECT;
    }
    Outgoing o;
    o.small = small;
    o.charge = frameCharge();
    if (!o.charge.add(rest)) {
        warnNotReading("the frame memory for its user is taken");
        mCutOff.store(true, std::memory_order_release);
        return DEAD_OBJECT;
    }
    o.bytes.reset(new (std::nothrow) uint8_t[rest]);
    bool ok = o.bytes != nullptr;
    for (size_t i = 0; ok && i < fdCount; ++i) {
        const int dup = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            ok = false;
            break;
        }
        trackFd(dup);
        o.fds.push_back(dup);
    }
    if (!ok) {
        for (int fd : o.fds) {
            untrackFd(fd);
            ::close(fd);
        }
        mCutOff.store(true, std::memory_order_release);  // the stream may hold part of the frame
        return DEAD_OBJECT;
    }
    for (size_t i = 0; i < np; ++i) {
        std::memcpy(o.bytes.get() + o.size, pieces[i].iov_base, pieces[i].iov_len);
        o.size += pieces[i].iov_len;
    }
    if (mOut.empty()) mOutDeadline = std::chrono::steady_clock::now() + sendTimeout();
    if (o.small) mOutSmallBytes += o.size;
    mOut.push_back(std::move(o));
    watchOutputLocked(true);
    if (!mOutListed) {
        mOutListed = true;
        mRuntime.watchOutgoing(this);
    }
    return OK;
}

status_t SocketConnection::flushLocked() {
    while (!mOut.empty()) {
        Outgoing& o = mOut.front();
        iovec piece{o.bytes.get() + o.sent, o.size - o.sent};
        size_t at = 0;
        bool fdsPending = !o.fds.empty();
        const status_t st = writeNowLocked(&piece, 1, &at, o.fds.data(), o.fds.size(), &fdsPending);
        o.sent = o.size - (at == 1 ? 0 : piece.iov_len);
        if (!fdsPending) {
            // They went with the first byte: the peer has its own now.
            for (int fd : o.fds) {
                untrackFd(fd);
                ::close(fd);
            }
            o.fds.clear();
        }
        if (st == WOULD_BLOCK) return OK;  // the loopers send the rest when the peer reads
        if (st != OK) return DEAD_OBJECT;
        if (o.small) mOutSmallBytes -= o.size;
        mOut.pop_front();  // and its charge goes back
        // Each frame has its own send timeout, from when it is first in line.
        mOutDeadline = std::chrono::steady_clock::now() + sendTimeout();
    }
    watchOutputLocked(false);
    return OK;
}

void SocketConnection::keepSealedLocked(FrameCharge charge) {
    if (mSealedInFlight.empty()) {
        mSealedDeadline = std::chrono::steady_clock::now() + sendTimeout();
        if (!mOutListed) {
            mOutListed = true;
            mRuntime.watchOutgoing(this);
        }
    }
    mSealedInFlight.push_back(std::move(charge));
    mSealedPending.store(true, std::memory_order_relaxed);
}

void SocketConnection::settleSealedLocked() {
    if (mSealedInFlight.empty() || mFd < 0) return;
    // The bytes the peer has not read yet: the memfds go with them.
    int unread = 0;
    if (::ioctl(mFd, SIOCOUTQ, &unread) == 0 && unread == 0) {
        mSealedInFlight.clear();
        mSealedPending.store(false, std::memory_order_relaxed);
    }
}

void SocketConnection::dropOutgoingLocked() {
    for (Outgoing& o : mOut) {
        for (int fd : o.fds) {
            untrackFd(fd);
            ::close(fd);
        }
        o.fds.clear();
    }
    mOut.clear();
    mOutSmallBytes = 0;
    mSealedInFlight.clear();
    mSealedPending.store(false, std::memory_order_relaxed);
}

void SocketConnection::onWritable() {
    status_t st;
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        if (mFd < 0 || mOut.empty()) return;
        st = flushLocked();
    }
    if (st != OK) fail(DEAD_OBJECT);
}

bool SocketConnection::checkOutgoing(std::chrono::steady_clock::time_point now) {
    std::string why;
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        settleSealedLocked();
        const bool queued = !mOut.empty();
        const bool sealed = !mSealedInFlight.empty();
        SharedChannel* ch = channel();
        // Both asked every round: each gives back what has been idle long enough.
        const bool poolHeld = ch != nullptr && ch->trimIdlePool(now);
        const bool blocksKept = ReceiveBlock::releaseIdleReused(kPoolIdleTrim);
        const bool pool = poolHeld || blocksKept;
        const bool late = (queued && now >= mOutDeadline) || (sealed && now >= mSealedDeadline);
        if (mFd >= 0 && !isDead() && (queued || sealed || pool) && !late) return true;
        mOutListed = false;
        if (mFd < 0 || isDead() || !late) return false;  // closed for another reason, or nothing waits
        why = queued && now >= mOutDeadline ? "a frame waited " : "a sealed payload sent stayed unread for ";
    }
    warnNotReading(why + std::to_string(sendTimeout().count()) + " ms");
    fail(DEAD_OBJECT);
    return false;
}

void SocketConnection::watchIdleMemory() {
    std::lock_guard<std::mutex> lock(mSendMutex);
    if (mOutListed || mFd < 0 || isDead()) return;
    mOutListed = true;
    mRuntime.watchOutgoing(this);
}

void SocketConnection::warnNotReading(const std::string& why) const {
    warnOverShare("it does not read what is sent to it (" + why + ")");
}

void SocketConnection::warnOverShare(const std::string& why) const {
    details::logWarning("hwrt", "cut off process " + std::to_string(peerPid()) + " (uid " +
                                    std::to_string(peerUid()) + "): " + why);
}

void SocketConnection::watchOutputLocked(bool on) {
    std::lock_guard<std::mutex> lock(mWatchMutex);
    if (mWatchOutput == on) return;
    mWatchOutput = on;
    if (mWatchLive) mRuntime.setWatch(mFd, mToken, mWatchInput, mWatchOutput);
}

void SocketConnection::watchInputLocked(bool on) {
    std::lock_guard<std::mutex> lock(mWatchMutex);
    mWatchInput = on;
    if (mWatchLive) mRuntime.setWatch(mFd, mToken, mWatchInput, mWatchOutput);
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
