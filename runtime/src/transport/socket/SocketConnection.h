// A connection to another process over a Unix stream socket (see
// Runtime.h for how the loopers watch it).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../channel/LaneServer.h"
#include "../channel/LaneWaiters.h"
#include "../channel/SharedChannel.h"
#include "../channel/SpinWait.h"
#include "../connection/Connection.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

class Runtime;

class SocketConnection final : public Connection {
public:
    // Takes fd. listener: index of the context listener the connection came
    // in on, -1 for none.
    SocketConnection(Runtime& runtime, int fd, pid_t pid, uid_t uid, bool inbound, int listener);

    bool isSocket() const override { return true; }
    bool inbound() const { return mInbound; }
    // No call of the peer's is queued or being served here.
    bool idle() const { return mBacklog.load(std::memory_order_relaxed) == 0; }
    // The file name of the peer's own socket, as its first frame told us.
    std::string peerName() const;
    // Registers with the loopers and says hello.
    status_t start(const std::string& ownName);
    status_t pendingRefusal() override;
    bool admitQueued() override;
    void releaseQueued() override;
    // A looper got an event for our socket (edge; hangup: the peer has shut
    // its end), or was asked to read what is buffered or pending.
    void onEvent(bool edge, bool hangup = false);
    // A looper saw the socket writable: sends what waits to be sent.
    void onWritable();
    // From the runtime's housekeeping timer: cuts the peer off when the
    // frame first in line has waited past the send timeout, and gives the
    // channel's idle pool pages back; false once nothing waits any more.
    bool checkOutgoing(std::chrono::steady_clock::time_point now);
    // From the runtime's timer: restores the registration when the socket
    // has been left unwatched long enough; false when that is done (or no
    // longer needed), true to be asked again.
    bool armIfDue(std::chrono::steady_clock::time_point now);
    // Two-way calls without descriptors take the shared-memory channel.
    bool usesChannel() const { return channelReady(); }
    // Before start(): the connection offers no channel (a connection to the
    // service manager's socket).
    void stayOnSocket() { mStayOnSocket = true; }
    // Serves the calls the peer announced on the channel (its doorbell's
    // handler).
    LaneServer& laneServer() { return mLaneServer; }

protected:
    ~SocketConnection() override;
    status_t sendFrame(const FrameHeader& hdr, const std::vector<uint8_t>& objects, const Parcel::WireImage* payload,
                       const std::vector<int>* fds, std::vector<sp<IBinder>>* passed) override;
    bool sendFailureLeftToReader() override;
    bool canRead() const override { return true; }
    status_t readFrame(Incoming* in, Deadline deadline) override;
    void readerTakenLocked() override;
    void readerIdleLocked() override;
    void schedule(Incoming&& txn) override;
    void postNotice(std::function<void()> notice) override;
    void onClosed() override;
    status_t encodeForeign(const sp<IBinder>& binder, WireObject* entry, std::string* name, Garbage* holds,
                           std::vector<sp<IBinder>>* passed) override;
    sp<IBinder> resolveThirdParty(const ThirdPartyRef& ref, Deadline callerDeadline) override;
    status_t handleControl(Incoming& in, Garbage* garbage) override;
    // ---- the shared-memory channel (SocketChannel.cpp)
    SharedChannel* channel() const override;
    bool channelReady() const override;
    void ringPeer() override;
    void watchIdleMemory() override;
    void releaseLaneClaim(int lane) override;
    void kickLane(int lane) override;
    LaneWaiters* laneWaiters() override { return &mLaneWaiters; }
    FrameCharge frameCharge() override;

private:
    // The connecting side offers a channel after its hello; the kChannel
    // frames of both sides.
    void offerChannel();
    status_t onChannelFrame(Incoming& in);
    // Whether this connection sets up (or accepts) a channel: not when the
    // channel is off, nor on the service manager's socket, whose calls are
    // rare and small and whose daemon would map one per client.
    bool wantsChannel() const;
    void closeChannel();
    void closeChannelDescriptors();

    // Reads (the rest of) one frame and accepts it. WOULD_BLOCK when not
    // blocking and the socket has no more for now: what was read is kept
    // for the next reader, so a peer that drips a frame holds no thread.
    // A blocking read gives up with TIMED_OUT at deadline.
    status_t readSome(Incoming* in, bool block, Deadline deadline = Deadline::max());
    status_t readFrameOnce(Incoming* in, bool block, Deadline deadline);
    void unwatchDuringFrame();
    // A looper amid a streamed frame: waits up to *budget for more input
    // (what it waited is taken off); false when none came.
    bool awaitStream(std::chrono::microseconds* budget);
    // Reads what the socket has into dst (at most length bytes), and what
    // follows into ahead when given, queueing any descriptors that come with
    // it; the count read (both together) in *got.
    status_t receive(uint8_t* dst, size_t length, bool block, Deadline deadline, size_t* got,
                     uint8_t* ahead = nullptr, size_t aheadLength = 0);
    size_t buffered() const { return mRxEnd - mRxBegin; }
    // Makes room for more of the payload being read (the block for all of
    // it the first time): the room grows with what arrives, within the
    // user's budget of frame memory.
    status_t growPayload();
    // The payload of the frame being read is in memfd (sealed, see
    // SealedPayload.h): charges it and maps it as the frame's payload.
    // BAD_VALUE (and a warning) when it is no sealed memfd of the declared
    // size.
    status_t mapPayload(int memfd);
    // Forgets the frame being read and gives its memory back to the budget.
    void dropPartialFrame();
    // The socket file name a peer gave in its hello, if it is provably its
    // own (see handleControl); else empty.
    std::string verifiedName(std::string name) const;
    // A dead connection, with the reader role held for good: closes the
    // socket and frees what reading it held.
    void closeSocket();

    // ---- sending (mSendMutex held)
    // What the socket takes now of pieces[*at..np), the descriptors with
    // the first byte when *fdsPending; *at and the pieces move on past what
    // went. OK when all went, WOULD_BLOCK when the socket is full,
    // DEAD_OBJECT when it failed.
    status_t writeNowLocked(iovec* pieces, size_t np, size_t* at, const int* fds, size_t fdCount,
                            bool* fdsPending);
    // Copies what is left of a frame into the outgoing queue (its
    // descriptors duplicated when none went yet); DEAD_OBJECT when the
    // queue has no room for it: the peer is cut off.
    status_t queueLocked(const iovec* pieces, size_t np, const int* fds, size_t fdCount);
    // Sends what waits, in order, as far as the socket takes it.
    status_t flushLocked();
    // Sets whether the loopers report the socket writable.
    void watchOutputLocked(bool on);
    // Sets whether the loopers report input (with mMutex held, by the
    // reading side).
    void watchInputLocked(bool on);

    Runtime& mRuntime;
    // The socket; -1 once closed. Changed only by closeSocket, under
    // mSendMutex and mFdMutex, by the holder of the reader role.
    int mFd;
    const bool mInbound;
    const int mListener;
    std::atomic<size_t>& mPeerUserQueued;  // the runtime's count of the peer's user's queued transactions
    DescriptorAccount& mPeerDescriptors;   // the descriptors the peer's user's frames hold here
    FrameAccount& mPeerFrames;             // the frame memory the peer's user holds here

    std::mutex mSendMutex;  // guards the socket's sending side (a frame's bytes go together) and mOut*
    std::mutex mFdMutex;    // guards mFd against being closed while onClosed shuts it down

    // Reading state, owned by whoever holds the reader role (and read by the
    // holder's readerIdleLocked).
    struct Rx {
        bool inFrame = false;
        Incoming frame;
        size_t objectsHave = 0;
        size_t payloadHave = 0;
        size_t payloadRoom = 0;  // bytes of the payload block that may be filled so far (and are charged)
        FrameCharge charge;      // what the frame holds of the user's frame budget
    } mRx;
    std::unique_ptr<uint8_t[]> mRxBuf;  // bytes read ahead of the frame being parsed
    size_t mRxBegin = 0;
    size_t mRxEnd = 0;
    bool mRxDrained = true;       // the last read found the socket empty (or took less than it asked)
    status_t mRxLast = WOULD_BLOCK;  // result of the last frame read
    std::deque<int> mRxFds;   // descriptors received, not yet taken by a frame
    uint64_t mEdgesSeen = 0;  // mEdges when the socket was last read
    std::atomic<uint64_t> mEdges{0};  // input events the loopers got for this socket
    // The loopers saw the peer shut its end: the stream's end is to be read
    // even when the last read took less than it asked for.
    std::atomic<bool> mHangup{false};
    bool mReadPosted = false;  // guarded by mMutex: a looper is asked to read what is buffered

    uint64_t mToken = 0;  // our slot in the runtime's connection table

    // What waits to be sent, oldest first: the part of a frame the socket
    // did not take at once, and the frames after it.
    // Its descriptors are closed by whoever drops it (dropOutgoingLocked,
    // or flushLocked once they went).
    struct Outgoing {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        size_t sent = 0;
        std::vector<int> fds;  // our duplicates, to go with the first byte
        FrameCharge charge;    // its bytes, on the peer's user's frame budget
        bool small = false;    // counted in mOutSmallBytes
    };
    // Says why a peer that does not read, or holds more than its share, is
    // cut off.
    void warnNotReading(const std::string& why) const;
    void warnOverShare(const std::string& why) const;
    // Closes the descriptors of what waits and gives its memory back.
    void dropOutgoingLocked();
    // Keeps the charge of a sealed payload going to the peer until the peer
    // has read it (settleSealedLocked), within the send timeout.
    void keepSealedLocked(FrameCharge charge);
    // Gives back what sealed payloads hold once the peer has read all that
    // was sent (the socket's output queue is empty).
    void settleSealedLocked();
    // ---- guarded by mSendMutex
    std::deque<Outgoing> mOut;
    size_t mOutSmallBytes = 0;  // bytes of the small frames in mOut (kOutgoingQueueBytes at most)
    std::chrono::steady_clock::time_point mOutDeadline;  // the first frame must be out by then
    bool mOutListed = false;  // in the runtime's list of connections with frames waiting (or pool pages to give back)
    // Sealed payloads sent that the peer may not have read yet: its socket
    // holds their memfds, which its reads would take. Charged to its user's
    // frame budget as what waits in mOut is, until the output queue is seen
    // empty; not empty by mSealedDeadline cuts the peer off.
    std::vector<FrameCharge> mSealedInFlight;
    std::chrono::steady_clock::time_point mSealedDeadline;
    // mSealedInFlight is not empty: the reading side settles it when a frame
    // comes (the peer reads, then answers).
    std::atomic<bool> mSealedPending{false};
    // Set once a frame was refused the queue (a peer that does not read, or
    // one that could not be queued whole): the connection ends at once,
    // whatever else the socket shows. Written under mSendMutex.
    std::atomic<bool> mCutOff{false};

    // guards mWatchInput, mWatchOutput, mWatchLive and the epoll mask made
    // of them: the reading and the sending side each set their half
    std::mutex mWatchMutex;
    bool mWatchInput = true;
    bool mWatchOutput = false;
    bool mWatchLive = false;  // the socket is in the epoll set

    // ---- guarded by mMutex (the base's)
    bool mHello = false;
    std::string mPeerName;
    bool mWatching = false;      // the edge-triggered registration reports input
    bool mArmListed = false;     // in the runtime's list of registrations to restore
    bool mCallerReads = false;   // the reader role was last taken by a waiting caller
    std::chrono::steady_clock::time_point mArmDue;
    bool mRegistered = false;    // in the epoll set (and in the slot table)

    // ---- the channel
    std::mutex mChannelMutex;  // guards setting up and closing the channel and its descriptors
    std::unique_ptr<SharedChannel> mChannel;
    std::atomic<SharedChannel*> mChannelMapped{nullptr};  // mChannel once set (it stays until we go)
    std::atomic<bool> mChannelReady{false};  // both sides mapped it: calls may use it
    bool mChannelOffered = false;
    bool mStayOnSocket = false;  // set before start(), read by it
    int mDoorbell = -1;  // our end of our doorbell, in the epoll set
    int mPeerRing = -1;  // the peer's doorbell, to ring
    LaneServer mLaneServer;    // serves the calls the peer announces on the channel
    LaneWaiters mLaneWaiters;  // the callers waiting on the channel's lanes
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
