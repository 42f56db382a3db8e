// The shared-memory channel of one connection: making and mapping its memfd,
// lanes and their claims, posting and taking messages, the pool for large
// payloads, and the wake-up handshake on the sleeping words (layout and
// trust in SharedChannel.h).
#include "SharedChannel.h"
#include "../frames/SealedPayload.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

enum Where : uint32_t { kInline = 1, kInPool = 2 };

// Where a mailbox's message is; copied out whole before any field is used.
struct Placement {
    uint32_t kind;
    uint32_t where;
    uint64_t poolOffset;  // kInPool: offset of the payload in the writer's pool
    uint8_t reserved[48];
};
static_assert(sizeof(Placement) == 64, "placement is one cache line");

struct MessageHead {
    Placement placement;
    FrameHeader hdr;
};

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

constexpr uint32_t kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

uint8_t* mapChannel(int fd) {
    void* p = ::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    // A forked child starts a fresh runtime: it must not inherit the
    // parent's channels.
    ::madvise(p, kMappingSize, MADV_DONTFORK);
    return static_cast<uint8_t*>(p);
}

}  // namespace

// The words of one side's loopers: which of the peer's lanes carry a new
// call, and whether any looper watches for them.
struct ChannelServerWords {
    std::atomic<uint32_t> announced;  // written by the peer's callers
    std::atomic<uint32_t> sleeping;   // written by the server: ring the doorbell
    uint8_t pad[56];
};
static_assert(sizeof(ChannelServerWords) == 64, "server words fill one cache line");

struct ChannelMailbox {
    std::atomic<uint32_t> seq;       // written by the writer once a message is complete
    // The reader's futex word: 1 while it is (about to be) asleep; whoever
    // wakes it (the writer after a message, this side on a kick or close)
    // sets it to 0 first, so a wake-up cannot be lost.
    std::atomic<uint32_t> sleeping;
    std::atomic<uint32_t> taken;     // written by the reader: the seq it has copied out
    uint8_t pad[52];
    MessageHead head;
    uint8_t data[kInlineCapacity];
};
static_assert(sizeof(ChannelMailbox) == kMailboxSize, "mailbox size");
static_assert(64 + sizeof(MessageHead) == kMailboxDataOffset, "inline data offset");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared words must be lock-free");

void copyNonTemporal(void* dst, const void* src, size_t n) {
#if defined(__SSE2__)
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
    if (head > n) head = n;
    std::memcpy(d, s, head);
    d += head;
    s += head;
    n -= head;
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    _mm_sfence();  // the stores are visible before the message is published
    std::memcpy(d, s, n);
#else
    std::memcpy(dst, src, n);
#endif
}

namespace {
std::atomic<size_t> gNonTemporalThreshold{512 * 1024};
std::atomic<size_t> gPoolLimit{kPoolSize};

std::atomic<bool>& channelSetting() {
    static std::atomic<bool> on{[] {
        const char* v = std::getenv("HWRT_CHANNEL");
        return v == nullptr || std::strcmp(v, "socket") != 0;
    }()};
    return on;
}
}  // namespace

bool channelEnabled() { return channelSetting().load(std::memory_order_relaxed); }

void setChannelEnabled(bool on) { channelSetting().store(on, std::memory_order_relaxed); }

size_t nonTemporalThreshold() { return gNonTemporalThreshold.load(std::memory_order_relaxed); }

void setNonTemporalThreshold(size_t bytes) { gNonTemporalThreshold.store(bytes, std::memory_order_relaxed); }

size_t channelPoolLimit() { return gPoolLimit.load(std::memory_order_relaxed); }

void setChannelPoolLimit(size_t bytes) { gPoolLimit.store(std::min(bytes, kPoolSize), std::memory_order_relaxed); }

std::unique_ptr<SharedChannel> SharedChannel::create(int* fd, status_t* err) {
    *fd = -1;
    const int memfd = ::memfd_create("hwrt-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) {
        *err = NO_MEMORY;
        return nullptr;
    }
    uint8_t* base = nullptr;
    if (::ftruncate(memfd, static_cast<off_t>(kMappingSize)) != 0 || ::fcntl(memfd, F_ADD_SEALS, kSeals) != 0 ||
        (base = mapChannel(memfd)) == nullptr) {
        ::close(memfd);
        *err = NO_MEMORY;
        return nullptr;
    }
    std::unique_ptr<SharedChannel> channel(new SharedChannel(base, kCreatorSide));
    *fd = memfd;
    *err = OK;
    return channel;
}

std::unique_ptr<SharedChannel> SharedChannel::attach(int fd, status_t* err) {
    *err = BAD_VALUE;
    // Only a memfd on the ordinary shared-memory file system, sealed so that
    // it can neither shrink (an access past its end would raise SIGBUS) nor
    // grow, and exactly as large as the layout. A memfd that is safe but of
    // another size is another build's channel, not an attack.
    const SealedCheck check = checkSealedMemfd(fd, kSeals, kMappingSize);
    if (check == SealedCheck::kWrongSize) *err = INVALID_OPERATION;
    if (check != SealedCheck::kOk) return nullptr;
    uint8_t* base = mapChannel(fd);
    if (base == nullptr) return nullptr;
    *err = OK;
    return std::unique_ptr<SharedChannel>(new SharedChannel(base, kAttacherSide));
}

SharedChannel::SharedChannel(uint8_t* base, ChannelSide side) : mBase(base), mSide(side) {
    setWatched(false);
}

SharedChannel::~SharedChannel() { ::munmap(mBase, kMappingSize); }

SharedChannel::Mailbox* SharedChannel::mailbox(size_t lane, ChannelSide writer) const {
    return reinterpret_cast<Mailbox*>(mBase + kLanesOffset + (lane * 2 + writer) * kMailboxSize);
}

ChannelServerWords* SharedChannel::serverWords(ChannelSide server) const {
    return reinterpret_cast<ChannelServerWords*>(mBase + server * sizeof(ChannelServerWords));
}

uint8_t* SharedChannel::pool(ChannelSide writer) const { return mBase + kPoolOffset + writer * kPoolSize; }

int SharedChannel::acquireLane() {
    const int lane = mOwnLanes.tryAcquire();
    return lane < 0 ? -1 : static_cast<int>(mSide * kLanesPerSide) + lane;
}

int SharedChannel::waitForLane(std::chrono::steady_clock::time_point until) {
    const int lane = mOwnLanes.acquire(until);
    return lane < 0 ? -1 : static_cast<int>(mSide * kLanesPerSide) + lane;
}

void SharedChannel::releaseLane(int lane) { mOwnLanes.release(lane % static_cast<int>(kLanesPerSide)); }

// Both acquire and release: a looper whose claim fails because the holder
// still has the lane synchronises with the holder's later unclaim, so the
// holder then sees the call that was announced meanwhile (ready()).
bool SharedChannel::claimPeerLane(size_t lane) {
    const uint64_t bit = uint64_t(1) << (lane % kLanesPerSide);
    return (mPeerLanesBusy.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
}

void SharedChannel::unclaimPeerLane(size_t lane) {
    mPeerLanesBusy.fetch_and(~(uint64_t(1) << (lane % kLanesPerSide)), std::memory_order_acq_rel);
}

uint64_t SharedChannel::lanesInUse() const {
    const uint64_t peer = mPeerLanesBusy.load(std::memory_order_acquire);
    return ownLanesHeld() | (peer << (peerSide() * kLanesPerSide));
}

void SharedChannel::reannounce(size_t lane) {
    serverWords(mSide)->announced.fetch_or(uint32_t(1) << (lane % kLanesPerSide), std::memory_order_seq_cst);
}

int SharedChannel::allocateChunk(size_t lane, size_t count) {
    std::lock_guard<std::mutex> lock(mPoolMutex);
    int first = findBlocksLocked(count);
    if (first < 0) {
        reclaimTakenLocked();
        first = findBlocksLocked(count);
        if (first < 0) return -1;
    }
    if (first + count > kPoolKeptBlocks) {
        mHighResident = true;
        mHighUsedAt = std::chrono::steady_clock::now();
    }
    LanePrivate& lp = mLanes[lane];
    lp.chunkBlock = first;
    lp.chunkBlocks = count;
    lp.chunkSeq = lp.sent + 1;
    return first;
}

void SharedChannel::reclaimTakenLocked() {
    for (size_t l = 0; l < kLanes; ++l) {
        LanePrivate& other = mLanes[l];
        if (other.chunkBlock < 0 || mailbox(l, mSide)->taken.load(std::memory_order_acquire) != other.chunkSeq) {
            continue;
        }
        for (size_t j = 0; j < other.chunkBlocks; ++j) mPoolUsed[other.chunkBlock + j] = false;
        other.chunkBlock = -1;
    }
}

bool SharedChannel::trimIdlePool(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mPoolMutex);
    if (!mHighResident) return false;
    if (now - mHighUsedAt < kPoolIdleTrim) return true;
    reclaimTakenLocked();
    for (size_t i = kPoolKeptBlocks; i < kPoolBlocks; ++i) {
        if (mPoolUsed[i]) return true;  // the peer has not taken it yet
    }
    // No chunk there, and none can be allocated while we hold the lock:
    // nothing of ours writes those pages now. A peer still reading them
    // reads zeros, and only garbles a message it has already taken.
    ::madvise(pool(mSide) + kPoolKeptSize, kPoolSize - kPoolKeptSize, MADV_REMOVE);
    mHighResident = false;
    return false;
}

int SharedChannel::findBlocksLocked(size_t count) {
    size_t run = 0;
    for (size_t i = 0; i < kPoolBlocks; ++i) {
        run = mPoolUsed[i] ? 0 : run + 1;
        if (run == count) {
            const size_t first = i + 1 - count;
            for (size_t j = first; j <= i; ++j) mPoolUsed[j] = true;
            return static_cast<int>(first);
        }
    }
    return -1;
}

void SharedChannel::dropChunk(size_t lane) {
    LanePrivate& lp = mLanes[lane];
    if (lp.chunkBlock.load(std::memory_order_relaxed) < 0) return;
    std::lock_guard<std::mutex> lock(mPoolMutex);
    if (lp.chunkBlock < 0) return;  // given back meanwhile
    for (size_t j = 0; j < lp.chunkBlocks; ++j) mPoolUsed[lp.chunkBlock + j] = false;
    lp.chunkBlock = -1;
    lp.chunkBlocks = 0;
}

void SharedChannel::wakeReader(Mailbox* box) {
    // Why seq_cst: the second half of publish's store-load pair (seq, then
    // sleeping) against await's (sleeping, then seq); see publish.
    if (box->sleeping.load(std::memory_order_seq_cst) != 0 && box->sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
        futexWake(&box->sleeping, INT_MAX);
    }
}

status_t SharedChannel::publish(size_t lane, Mailbox* box, bool releaseClaim) {
    LanePrivate& lp = mLanes[lane];
    const uint32_t seq = ++lp.sent;
    if (releaseClaim) unclaimPeerLane(lane);  // lp is not touched below
    // Why seq_cst: a store-load pair (seq here, sleeping in wakeReader)
    // against the reader's in await (sleeping, then seq). With all four
    // accesses sequentially consistent one side sees the other's store:
    // this side the reader asleep (and wakes it), or the reader the new
    // message (and does not sleep). With release/acquire both loads could
    // pass the stores, and the reader would sleep on a message until its
    // futex timeout.
    box->seq.store(seq, std::memory_order_seq_cst);
    wakeReader(box);
    return OK;
}

status_t SharedChannel::post(size_t lane, const FrameHeader& hdr, const uint8_t* objects, const iovec* pieces,
                             size_t pieceCount, bool releaseClaim) {
    if (closed()) return DEAD_OBJECT;
    if (lane >= kLanes) return BAD_VALUE;
    size_t total = 0;
    for (size_t i = 0; i < pieceCount; ++i) total += pieces[i].iov_len;
    if (total != hdr.payloadSize) return BAD_VALUE;
    const size_t objectsSize = hdr.objectsSize;
    if (objectsSize > kInlineCapacity) return FAILED_TRANSACTION;

    dropChunk(lane);  // the peer answered the lane's last message, so it has taken it
    Mailbox* box = mailbox(lane, mSide);
    MessageHead head{};
    head.placement.kind = kMessageFrame;
    head.hdr = hdr;
    uint8_t* dst;
    const size_t payloadAt = align8(objectsSize);
    if (total <= kInlineCapacity - payloadAt) {
        head.placement.where = kInline;
        dst = box->data + payloadAt;
    } else {
        const size_t blocks = (total + kPoolBlock - 1) / kPoolBlock;
        const int first = total <= channelPoolLimit() ? allocateChunk(lane, blocks) : -1;
        if (first < 0) return FAILED_TRANSACTION;
        head.placement.where = kInPool;
        head.placement.poolOffset = uint64_t(first) * kPoolBlock;
        dst = pool(mSide) + head.placement.poolOffset;
    }
    std::memcpy(&box->head, &head, sizeof(head));
    if (objectsSize != 0) std::memcpy(box->data, objects, objectsSize);
    const bool nonTemporal = total >= nonTemporalThreshold();
    for (size_t i = 0; i < pieceCount; ++i) {
        if (nonTemporal && pieces[i].iov_len >= 4096) {
            copyNonTemporal(dst, pieces[i].iov_base, pieces[i].iov_len);
        } else if (pieces[i].iov_len != 0) {
            std::memcpy(dst, pieces[i].iov_base, pieces[i].iov_len);
        }
        dst += pieces[i].iov_len;
    }
    return publish(lane, box, releaseClaim);
}

status_t SharedChannel::postOnSocketMarker(size_t lane) {
    if (closed()) return DEAD_OBJECT;
    if (lane >= kLanes) return BAD_VALUE;
    dropChunk(lane);
    Mailbox* box = mailbox(lane, mSide);
    MessageHead head{};
    head.placement.kind = kMessageOnSocket;
    std::memcpy(&box->head, &head, sizeof(head));
    return publish(lane, box, false);
}

bool SharedChannel::announce(size_t lane) {
    ChannelServerWords* peer = serverWords(peerSide());
    // Why seq_cst: a store-load pair (announced, then sleeping) against a
    // looper's (setWatched(false), then anyAnnounced): either this caller
    // sees the loopers unwatched and rings the doorbell, or the looper sees
    // the announcement before it gives the channel back.
    peer->announced.fetch_or(uint32_t(1) << (lane % kLanesPerSide), std::memory_order_seq_cst);
    return peer->sleeping.load(std::memory_order_seq_cst) != 0;
}

uint32_t SharedChannel::takeAnnounced() {
    return serverWords(mSide)->announced.exchange(0, std::memory_order_acq_rel);
}

// Why seq_cst: the load half of the looper's pair with announce (see there).
bool SharedChannel::anyAnnounced() const {
    return serverWords(mSide)->announced.load(std::memory_order_seq_cst) != 0;
}

// Why seq_cst: the store half of the looper's pair with announce.
void SharedChannel::setWatched(bool watched) {
    serverWords(mSide)->sleeping.store(watched ? 0 : 1, std::memory_order_seq_cst);
}

bool SharedChannel::ready(size_t lane) const {
    return lane < kLanes && mailbox(lane, peerSide())->seq.load(std::memory_order_acquire) != mLanes[lane].taken.load(std::memory_order_relaxed);
}

status_t SharedChannel::await(size_t lane, AdaptiveSpin& spin, std::chrono::steady_clock::time_point deadline) {
    if (lane >= kLanes) return BAD_VALUE;
    Mailbox* box = mailbox(lane, peerSide());
    const uint32_t taken = mLanes[lane].taken.load(std::memory_order_relaxed);
    const std::atomic<bool>& kicked = mLanes[lane].kicked;
    // Why seq_cst: these loads close the store-load pairs of publish (seq)
    // and kick (kicked) against the store of sleeping below.
    auto arrived = [&] {
        return box->seq.load(std::memory_order_seq_cst) != taken || kicked.load(std::memory_order_seq_cst) || closed();
    };
    // Spinning helps only while a thread of the peer is on our message: one
    // of its loopers watches the announcements (and will take it), or one
    // has taken it and is serving it. (The peer can set both words as it
    // likes: it only makes this side spin within its budget, or not.)
    const Mailbox* ours = mailbox(lane, mSide);
    const uint32_t sent = mLanes[lane].sent;
    const ChannelServerWords* peerServer = serverWords(peerSide());
    auto peerOnIt = [&] {
        return ours->taken.load(std::memory_order_relaxed) == sent ||
               peerServer->sleeping.load(std::memory_order_relaxed) == 0;
    };
    // Nor while callers of this side wait in line for a lane, or did a
    // moment ago: the peer has then all the calls it can take and answers
    // at its own pace; a caller that spins would only run ahead of the
    // others (it keeps its CPU while they wait for one to take their turn).
    const bool crowded = mOwnLanes.crowded();
    bool late = false;
    if (!arrived() && (crowded || !spin.spin(arrived, peerOnIt))) {
        for (;;) {
            // Why seq_cst: the reader's store-load pair (sleeping, then seq
            // and kicked in arrived) against publish's and kick's: a message
            // or kick that this check misses sees the word set and wakes.
            box->sleeping.store(1, std::memory_order_seq_cst);
            if (arrived()) break;
            // The peer may clear the word at any time: that is only a
            // spurious wake-up, checked again above. The time limit bounds
            // what a peer that sets it back could make us miss.
            std::chrono::nanoseconds wait = std::chrono::seconds(1);
            if (deadline != std::chrono::steady_clock::time_point::max()) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left.count() <= 0) {
                    late = true;
                    break;
                }
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
            }
            futexWait(&box->sleeping, 1, wait);
        }
        box->sleeping.store(0, std::memory_order_relaxed);
    }
    if (late) return TIMED_OUT;
    return closed() && arrivedSeq(lane) == taken ? DEAD_OBJECT : OK;
}

uint32_t SharedChannel::arrivedSeq(size_t lane) const {
    // Once closed, only what was complete when it closed: a peer that goes
    // on writing the mapping cannot keep a reader taking messages.
    if (closed()) return mLanes[lane].finalSeq.load(std::memory_order_relaxed);
    return mailbox(lane, peerSide())->seq.load(std::memory_order_acquire);
}

status_t SharedChannel::take(size_t lane, ChannelMessage* out, FunctionRef<bool(size_t)> admit) {
    if (lane >= kLanes) return BAD_VALUE;
    LanePrivate& lp = mLanes[lane];
    const ChannelSide peer = peerSide();
    Mailbox* box = mailbox(lane, peer);
    // A message the peer completed before the channel closed (it answered,
    // then died) is still taken: the mapping stays until this object goes.
    const uint32_t seq = arrivedSeq(lane);
    if (seq == lp.taken.load(std::memory_order_relaxed)) return closed() ? DEAD_OBJECT : WOULD_BLOCK;
    lp.taken.store(seq, std::memory_order_relaxed);
    dropChunk(lane);  // the peer answered, so it has taken our last message on this lane

    MessageHead head;
    std::memcpy(&head, &box->head, sizeof(head));
    if (head.placement.kind == kMessageOnSocket) {
        out->kind = kMessageOnSocket;
        out->hdr = FrameHeader{};
        out->objects.clear();
        out->payload.reset();
        return OK;
    }
    if (head.placement.kind != kMessageFrame) return BAD_VALUE;
    const size_t objectsSize = head.hdr.objectsSize;
    const size_t payloadSize = head.hdr.payloadSize;
    if (objectsSize > kInlineCapacity) return BAD_VALUE;
    const uint8_t* src;
    if (head.placement.where == kInline) {
        const size_t payloadAt = align8(objectsSize);
        if (payloadSize > kInlineCapacity - payloadAt) return BAD_VALUE;
        src = box->data + payloadAt;
    } else if (head.placement.where == kInPool) {
        if (payloadSize > kMaxPayload || head.placement.poolOffset > kPoolSize - payloadSize) return BAD_VALUE;
        src = pool(peer) + head.placement.poolOffset;
    } else {
        return BAD_VALUE;
    }
    // Charged before a byte is copied out: a refused message costs nothing.
    if (admit && !admit(objectsSize + payloadSize)) return NO_MEMORY;
    // Small ones from the thread's cache, large ones in the block kept for
    // them: no allocation, no fresh pages per call.
    ReceiveBlock payload;
    if (payloadSize != 0) {
        payload = ReceiveBlock::allocateReused(payloadSize);
        if (!payload) return NO_MEMORY;
        // A large one with non-temporal stores: it cannot stay in the cache
        // anyway, and the stores need no ownership of the lines they fill.
        if (payloadSize >= ReceiveBlock::kReusedFrom) {
            copyNonTemporal(payload.get(), src, payloadSize);
        } else {
            std::memcpy(payload.get(), src, payloadSize);
        }
    }
    out->kind = kMessageFrame;
    out->hdr = head.hdr;
    out->objects.assign(box->data, box->data + objectsSize);
    out->payload = std::move(payload);
    box->taken.store(seq, std::memory_order_release);
    return OK;
}

void SharedChannel::kick(size_t lane) {
    if (lane >= kLanes) return;
    // Why seq_cst: a store-store pair (kicked, then sleeping) against the
    // waiter's store-load (sleeping, then kicked in await's arrived): a
    // waiter whose store of sleeping comes after this one sees kicked; one
    // whose store comes before is woken below.
    mLanes[lane].kicked.store(true, std::memory_order_seq_cst);
    Mailbox* box = mailbox(lane, peerSide());
    box->sleeping.store(0, std::memory_order_seq_cst);
    futexWake(&box->sleeping, INT_MAX);
}

bool SharedChannel::takeKick(size_t lane) {
    return lane < kLanes && mLanes[lane].kicked.exchange(false, std::memory_order_seq_cst);
}

void SharedChannel::close() {
    if (mClosing.exchange(true, std::memory_order_acq_rel)) return;
    mOwnLanes.close();  // callers waiting for a lane take the connection's end at once
    for (size_t lane = 0; lane < kLanes; ++lane) {
        mLanes[lane].finalSeq.store(mailbox(lane, peerSide())->seq.load(std::memory_order_acquire),
                                    std::memory_order_relaxed);
    }
    mClosed.store(true, std::memory_order_release);  // after finalSeq, which closed() readers then see
    for (size_t lane = 0; lane < kLanes; ++lane) {
        Mailbox* box = mailbox(lane, peerSide());
        // Why seq_cst: this store pairs with no load; the wake below is
        // unconditional. A waiter that sets the word again afterwards checks
        // closed() before it sleeps, and its futex timeout bounds a wait
        // that check misses.
        box->sleeping.store(0, std::memory_order_seq_cst);
        futexWake(&box->sleeping, INT_MAX);
    }
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
