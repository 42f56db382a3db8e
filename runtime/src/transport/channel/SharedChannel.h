// The shared-memory channel of one connection: a sealed memfd that both
// processes map, carrying the frames of synchronous calls without a system
// call when the other side is awake.
//
// Layout (offsets from the start of the memfd; kMappingSize bytes in all):
//
//   0                 control page: per side, the server words (pending
//                     lanes, sleeping flag), each on its own cache line
//   kLanesOffset      kLanes slot pairs ("lanes"), each two mailboxes of
//                     kMailboxSize bytes: mailbox 0 written by the creator,
//                     mailbox 1 by the attacher. Lanes [0, kLanesPerSide)
//                     belong to the creator's calling threads, the others to
//                     the attacher's.
//   kPoolOffset       two pools of kPoolSize bytes for large payloads, the
//                     creator's first; each written by its side only. A
//                     pool holds a payload of the frame limit with room to
//                     spare, so that every call goes by memory that is
//                     reused from call to call (fresh pages are what large
//                     payloads cost: see docs/transport.md). Pages are made
//                     only where payloads are written; the part of a pool
//                     past kPoolKeptSize is given back by its writer once
//                     it has been idle for kPoolIdleTrim (trimIdlePool).
//
// A mailbox holds one message: its first cache line has the sequence word
// (bumped by the writer once the message is complete), the reader's
// sleeping flag (its futex word) and its "taken" word; then the message's placement (inline, in the
// writer's pool at an offset, or "the frame is on the socket"), a frame
// header, and inline data (object table, then payload).
//
// A synchronous call uses one lane: the request goes into the caller's
// mailbox, the reply comes back in the other one; a call made by the serving
// thread inside that call (same call chain) goes into the serving side's
// mailbox of the same lane and its reply into the caller's. So messages on
// one lane alternate: when a side writes into its mailbox, the peer has
// taken what was there before (an honest peer; a dishonest one only garbles
// its own calls). A pool chunk is given back when the lane next carries a
// message either way, or, when the pool runs short, once the reader's
// "taken" word in the mailbox says it has copied the message out.
//
// Trust: the peer can write any byte of the mapping at any time. Nothing is
// read twice from shared memory: the receiver copies the placement and the
// header into private memory, checks every size and offset against its own
// constants, and copies the object table and payload out before anything
// uses them. Geometry is fixed by the protocol version, never read from the
// mapping. The attacher maps the memfd only after checking that it is
// sealed against shrinking and growing (so no access can fault) and has the
// expected size; one of another size (a peer built with another geometry)
// is declined, and calls stay on the socket.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hwrt/Errors.h"
#include "hwrt/FunctionRef.h"
#include "hwrt/Parcel.h"
#include "../frames/Wire.h"
#include "CallerLanes.h"
#include "SpinWait.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

constexpr size_t kLanesPerSide = 32;
constexpr size_t kLanes = 2 * kLanesPerSide;
constexpr size_t kMailboxSize = 8192;
constexpr size_t kMailboxDataOffset = 192;
constexpr size_t kInlineCapacity = kMailboxSize - kMailboxDataOffset;
constexpr size_t kPoolBlock = 64 * 1024;
constexpr size_t kPoolBlocks = 1152;
constexpr size_t kPoolSize = kPoolBlock * kPoolBlocks;  // 72 MiB per side
static_assert(kPoolSize >= kMaxPayload + 8 * 1024 * 1024, "a pool holds the largest payload and more");
// The low part of a pool that stays resident while the connection lives;
// what lies past it is given back after kPoolIdleTrim without a payload there.
constexpr size_t kPoolKeptBlocks = 128;
constexpr size_t kPoolKeptSize = kPoolBlock * kPoolKeptBlocks;  // 8 MiB
constexpr auto kPoolIdleTrim = std::chrono::seconds(2);
constexpr size_t kLanesOffset = 4096;
constexpr size_t kPoolOffset = kLanesOffset + kLanes * 2 * kMailboxSize;
constexpr size_t kMappingSize = kPoolOffset + 2 * kPoolSize;

enum ChannelSide : uint8_t { kCreatorSide = 0, kAttacherSide = 1 };

enum MessageKind : uint32_t {
    kMessageFrame = 1,     // a frame in this mailbox
    kMessageOnSocket = 2,  // the frame that comes next on this lane travels on the socket
};

// Whether new connections set up a channel: HWRT_CHANNEL=socket turns it
// off (calls then take the socket alone), anything else leaves it on. Read
// once; set by tests and benchmarks.
bool channelEnabled();
void setChannelEnabled(bool on);

// A message taken out of a mailbox, in private memory.
struct ChannelMessage {
    MessageKind kind = kMessageFrame;
    FrameHeader hdr{};
    std::vector<uint8_t> objects;
    ReceiveBlock payload;  // hdr.payloadSize bytes (null when 0)
};

// Payloads from this size up are copied into the pool with non-temporal
// stores (they bypass the sender's cache and need no ownership of lines the
// receiver last read). Measured on the development machine (bench/
// channel_bench, BM_ChannelBulk, each pair of CPUs in turn): up to 256 KiB
// ordinary stores are faster wherever the processes run; at 1 MiB ordinary
// stores take 80-100 us when both CPUs share a last-level cache and 235 us
// when they do not, non-temporal ones 110-115 us either way. So from 512 KiB
// (the size of a core's L2) on, non-temporal.
size_t nonTemporalThreshold();
// The largest payload posted to the pool (kPoolSize unless set lower: tests
// that need the socket to carry a lane's frame).
size_t channelPoolLimit();
void setChannelPoolLimit(size_t bytes);
void setNonTemporalThreshold(size_t bytes);  // benchmarks
void copyNonTemporal(void* dst, const void* src, size_t n);

struct ChannelMailbox;
struct ChannelServerWords;

class SharedChannel {
public:
    using Mailbox = ChannelMailbox;
    // A fresh channel and its memfd (*fd, owned by the caller, who passes it
    // to the peer and closes it).
    static std::unique_ptr<SharedChannel> create(int* fd, status_t* err);
    // Maps the peer's memfd after checking its seals and size; fd stays the
    // caller's. BAD_VALUE for a memfd that is not one or not sealed (unsafe
    // to map); INVALID_OPERATION for a sealed memfd of another size (a peer
    // built with another geometry: safe, but not a channel this build reads).
    static std::unique_ptr<SharedChannel> attach(int fd, status_t* err);
    ~SharedChannel();
    SharedChannel(const SharedChannel&) = delete;
    SharedChannel& operator=(const SharedChannel&) = delete;

    ChannelSide side() const { return mSide; }
    // True when lane belongs to this side's callers.
    bool ownsLane(size_t lane) const { return lane / kLanesPerSide == mSide; }

    // ---- callers -----------------------------------------------------
    // A free lane of this side's, or -1 when every one is in use or other
    // callers wait for one.
    int acquireLane();
    // The same, else in line behind the callers that wait for one
    // (CallerLanes.h) until `until`: -1 when every lane stays in use until
    // then, or the channel closes.
    int waitForLane(std::chrono::steady_clock::time_point until);
    // Gives it back: to the caller that has waited longest, if any.
    void releaseLane(int lane);
    // Bit per lane (of all the channel's): this side's lanes held now.
    uint64_t ownLanesHeld() const { return mOwnLanes.held() << (mSide * kLanesPerSide); }

    // Writes a message into this side's mailbox of lane and publishes it,
    // waking the peer's thread if it sleeps on it. The frame's sizes are
    // taken from hdr; pieces hold hdr.payloadSize bytes. FAILED_TRANSACTION
    // when it fits neither inline nor in the pool (the caller then uses the
    // socket), DEAD_OBJECT when the channel is closed.
    // releaseClaim: the message answers a call on a peer lane this thread
    // claimed; the claim is given back before the message is published (so
    // the lane is free by the time the peer can start its next call on it).
    status_t post(size_t lane, const FrameHeader& hdr, const uint8_t* objects, const iovec* pieces,
                  size_t pieceCount, bool releaseClaim = false);
    // The writer's side of the pool's idle trim: once no payload has been
    // past kPoolKeptSize of this side's pool for kPoolIdleTrim (the peer
    // has taken every one), gives those pages back (MADV_REMOVE: the
    // memfd's pages go, for both processes). True while that part may
    // still hold pages to give back later: call again.
    bool trimIdlePool(std::chrono::steady_clock::time_point now);
    // The marker that the lane's next frame is on the socket.
    status_t postOnSocketMarker(size_t lane);
    // After a request that starts a call on one of this side's lanes: tells
    // the peer's loopers. True when the peer said none of them watches, so
    // it must be woken (its doorbell).
    bool announce(size_t lane);

    // ---- receiving (any lane) ------------------------------------------
    // The peer's mailbox of lane holds a message not yet taken.
    bool ready(size_t lane) const;
    // Spins (within spin's budget, while a thread of the peer watches for or
    // serves our last message on the lane) then sleeps until ready(lane), a
    // kick or the channel is closed: OK, or DEAD_OBJECT when it is closed
    // with nothing left to take on the lane; TIMED_OUT when none of them
    // came by deadline. May return spuriously.
    status_t await(size_t lane, AdaptiveSpin& spin,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Ends lane's await (at once or the next one) without a message: for
    // what reaches its waiting thread by the socket.
    void kick(size_t lane);
    // Whether lane was kicked since the last call (and clears it).
    bool takeKick(size_t lane);
    // Copies the peer's message on lane into *out. BAD_VALUE when its
    // placement or sizes are out of bounds (the caller cuts the peer off),
    // WOULD_BLOCK when there is none, DEAD_OBJECT when closed and none is
    // left: a message the peer completed before the close (its answer, sent
    // just before it died) is still taken, and nothing written after.
    // admit, when given, is asked for the bytes the message will take in
    // private memory (object table and payload) once its sizes are checked
    // and before anything is copied: false refuses it (NO_MEMORY).
    status_t take(size_t lane, ChannelMessage* out, FunctionRef<bool(size_t)> admit = nullptr);

    // ---- serving side (this side's loopers) ----------------------------
    // Lanes (bits, relative to the peer's first lane) the peer announced
    // since the last call. A bit may be stale or forged: the lane is
    // checked with ready().
    uint32_t takeAnnounced();
    bool anyAnnounced() const;
    // Whether one of this side's loopers watches the announcements; while
    // none does, the peer rings the doorbell.
    void setWatched(bool watched);
    // A looper takes a peer lane before reading or answering on it, so
    // that a peer announcing a lane twice cannot make two loopers use it at
    // once; false when another holds it.
    bool claimPeerLane(size_t lane);
    void unclaimPeerLane(size_t lane);
    // Marks a peer lane announced again (its call arrived while it was
    // claimed), for this side's loopers.
    void reannounce(size_t lane);
    static size_t peerLane(ChannelSide peer, size_t bit) { return peer * kLanesPerSide + bit; }
    // Bit per lane: this side's lanes acquired and the peer's claimed now
    // (the lanes a thread of this side can wait on).
    uint64_t lanesInUse() const;
    ChannelSide peerSide() const { return mSide == kCreatorSide ? kAttacherSide : kCreatorSide; }

    // Ends every wait (await and take: DEAD_OBJECT once what was complete
    // before the close has been taken); further posts fail.
    void close();
    bool closed() const { return mClosed.load(std::memory_order_acquire); }

private:
    SharedChannel(uint8_t* base, ChannelSide side);

    Mailbox* mailbox(size_t lane, ChannelSide writer) const;
    // The sequence number of the last message that may be taken on lane.
    uint32_t arrivedSeq(size_t lane) const;
    ChannelServerWords* serverWords(ChannelSide server) const;
    uint8_t* pool(ChannelSide writer) const;
    status_t publish(size_t lane, Mailbox* box, bool releaseClaim);
    // Our pool chunk held by lane's message, if any, is free again.
    void dropChunk(size_t lane);
    void wakeReader(Mailbox* box);
    // A chunk of count blocks for lane's next message: its first block, or -1.
    int allocateChunk(size_t lane, size_t count);
    int findBlocksLocked(size_t count);
    // Frees the chunks of messages the peer says it has copied out.
    void reclaimTakenLocked();

    uint8_t* const mBase;
    const ChannelSide mSide;
    std::atomic<bool> mClosing{false};  // close() has begun
    std::atomic<bool> mClosed{false};   // and taken every lane's finalSeq

    // Per lane, private: used by the one thread that holds the lane (a
    // caller between acquireLane and releaseLane, a looper between
    // claimPeerLane and unclaimPeerLane, the thread nested calls run on).
    struct LanePrivate {
        uint32_t sent = 0;   // our mailbox's last sequence number
        std::atomic<uint32_t> taken{0};  // the peer mailbox's sequence number last taken (read by ready())
        std::atomic<bool> kicked{false};
        // The peer mailbox's sequence number when the channel closed: the
        // last message that may still be taken (set by close()).
        std::atomic<uint32_t> finalSeq{0};
        // Guarded by mPoolMutex: our pool chunk still read by the peer, and
        // the sequence number of the message that carries it. Only the
        // lane's holder sets chunkBlock; it reads it without the lock to
        // skip the lock when the lane has no chunk.
        std::atomic<int> chunkBlock{-1};
        size_t chunkBlocks = 0;
        uint32_t chunkSeq = 0;
    };
    LanePrivate mLanes[kLanes];
    CallerLanes mOwnLanes{kLanesPerSide};     // this side's lanes: held, and who waits for one
    std::atomic<uint64_t> mPeerLanesBusy{0};  // bit per peer lane: claimed

    std::mutex mPoolMutex;  // guards mPoolUsed, mHighResident, mHighUsedAt and the lanes' chunk fields
    std::bitset<kPoolBlocks> mPoolUsed;  // a bit per block (the channel object stays small: one per connection)
    bool mHighResident = false;  // a payload was written past kPoolKeptSize since the last trim
    std::chrono::steady_clock::time_point mHighUsedAt;  // when the last such chunk was allocated
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
