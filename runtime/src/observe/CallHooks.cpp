// The observers' view of each call: wait-graph frames, monitor records,
// fault switches.
#include "../transport/ObserveHooks.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../transport/connection/BinderAccess.h"
#include "../transport/connection/Connection.h"
#include "CallMonitor.h"
#include "FaultSwitches.h"
#include "Images.h"
#include "WaitGraph.h"
#include "hwrt/Observe.h"

namespace android {
namespace hardware {
namespace observe {

namespace {

int64_t clockNs(clockid_t clock) {
    timespec ts;
    ::clock_gettime(clock, &ts);
    // Widening tv_sec first keeps the product in 64 bits whatever the width of time_t: 2 s and 5
    // ns give 2000000005.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepMicros(uint64_t us) {
    // nanosleep rejects a tv_nsec of a billion or more, hence the split: 1500000 us becomes 1 s
    // and 500000000 ns.
    timespec left{time_t(us / 1000000), long(us % 1000000) * 1000};
    // An interrupted nanosleep writes the unslept time back into left, so the next round sleeps
    // the rest, not the whole delay again.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The descriptor, request and reply are borrowed, not owned. They must stay alive until
// publishRecord returns; both destructors pass their own members.
struct RecordParts {
    Direction direction;
    uint8_t flags;
    uint32_t code;
    int64_t startNs;
    uint64_t latencyNs;
    pid_t callerPid;
    uid_t callerUid;
    pid_t calleePid;
    status_t status;
    std::string_view descriptor;
    const std::vector<uint8_t>* request;
    uint32_t requestTotal;
    const std::vector<uint8_t>* reply;
    uint32_t replyTotal;
};

void publishRecord(const RecordParts& p) {
    CallRecordHeader h{};
    h.version = kControlVersion;
    h.direction = p.direction;
    h.flags = p.flags;
    // A part is marked as cut when fewer bytes were kept than the call carried; the totals below
    // still give the full sizes.
    if (p.request->size() < p.requestTotal) h.flags |= kRequestCut;
    if (p.reply->size() < p.replyTotal) h.flags |= kReplyCut;
    h.code = p.code;
    h.startNs = p.startNs;
    h.latencyNs = p.latencyNs;
    h.callerPid = p.callerPid;
    h.callerUid = p.callerUid;
    h.calleePid = p.calleePid;
    h.status = p.status;
    h.descriptorSize = static_cast<uint32_t>(p.descriptor.size());
    h.requestSize = static_cast<uint32_t>(p.request->size());
    h.replySize = static_cast<uint32_t>(p.reply->size());
    h.requestTotal = p.requestTotal;
    h.replyTotal = p.replyTotal;
    // size leaves out its own four bytes. With a 10-byte descriptor, 100 request bytes and no
    // reply it is sizeof(h) + 110, and the buffer is four bytes longer.
    const uint32_t size = static_cast<uint32_t>(sizeof(h) + p.descriptor.size() + p.request->size() + p.reply->size());
    std::vector<uint8_t> record(sizeof(size) + size);
    uint8_t* at = record.data();
    std::memcpy(at, &size, sizeof(size));
    at += sizeof(size);
    std::memcpy(at, &h, sizeof(h));
    at += sizeof(h);
    // memcpy must not be given a null pointer even for zero bytes, and an empty vector or view may
    // hold one, so empty parts are skipped.
    if (!p.descriptor.empty()) std::memcpy(at, p.descriptor.data(), p.descriptor.size());
    at += p.descriptor.size();
    if (!p.request->empty()) std::memcpy(at, p.request->data(), p.request->size());
    at += p.request->size();
    if (!p.reply->empty()) std::memcpy(at, p.reply->data(), p.reply->size());
    CallMonitor::publish(record);
}

bool isOneway(uint32_t flags) { return (flags & IBinder::FLAG_ONEWAY) != 0; }

}  // namespace

// ---- ServedCall ---------------------------------------------------------------

ServedCall::ServedCall(const transport::internal::FrameHeader& h, const uint8_t* image, pid_t callerPid,
                       uid_t callerUid)
    : mHeader(h), mCallerPid(callerPid), mCallerUid(callerUid), mMonitored(CallMonitor::anyone()) {
    mDescriptor = imageInterfaceToken(image, h.payloadSize);
    // Pushed whether or not a monitor is attached, because the destructor pops unconditionally. A
    // oneway call gets 0 in place of h.aux.
    WaitGraph::push(WaitGraph::kServing, callerPid, h.code, isOneway(h.txnFlags) ? 0 : h.aux, mDescriptor);
    mStatus = BAD_VALUE;  // until a handler runs: the request was malformed
    // mMonitored is read once, at construction, so a monitor that attaches in mid-call does not
    // cause a record without start times or request.
    if (!mMonitored) return;
    mStartNs = clockNs(CLOCK_REALTIME);
    mStartMonoNs = clockNs(CLOCK_MONOTONIC);
    mRequest = copyImage(image, h.payloadSize, kMaxRecordImage);
    mRequestTotal = h.payloadSize;
    // The record is built in the destructor, after the reply has gone out, so it uses this copy
    // and does not depend on the request image still being there.
    mDescriptorCopy.assign(mDescriptor.data(), mDescriptor.size());
}

status_t ServedCall::run(BHwBinder* local, const Parcel& data, Parcel* reply, IBinder::TransactCallback sendReply) {
    const bool oneway = isOneway(mHeader.txnFlags);
    if (FaultSwitches::active()) {
        const FaultSwitches::Verdict v = FaultSwitches::judge(mDescriptor, mHeader.code, oneway);
        if (v.delayUs) {
            mFaulted = true;
            sleepMicros(v.delayUs);
        }
        if (v.drop || (v.fail && oneway)) {
            mFaulted = true;
            noteReply(nullptr, OK);
            return OK;
        }
        if (v.fail) {
            mFaulted = true;
            noteReply(nullptr, v.status);
            return v.status;
        }
    }
    if (!mMonitored && !FaultSwitches::active())
        return BinderAccess::onTransact(local, mHeader.code, data, reply, mHeader.txnFlags, sendReply);
    // The record is published, and the answer counted, before the reply
    // goes out: the caller's next call cannot be served first.
    auto noting = [&](Parcel& r) {
        noteReply(&r, OK);
        sendReply(r);
    };
    const status_t st = BinderAccess::onTransact(local, mHeader.code, data, reply, mHeader.txnFlags, noting);
    noteReply(st == OK ? reply : nullptr, st);
    return st;
}

void ServedCall::noteReply(const Parcel* reply, status_t status) {
    if (mReplied) return;
    mReplied = true;
    mStatus = status;
    if (FaultSwitches::active()) {
        // Past exit-after's count this call is never answered (it does not
        // return): the process ends once the counted ones are out.
        FaultSwitches::answering();
        mCounted = true;
    }
    if (!mMonitored) return;
    mLatencyNs = uint64_t(clockNs(CLOCK_MONOTONIC) - mStartMonoNs);
    Parcel::WireImage image;
    if (reply != nullptr && !isOneway(mHeader.txnFlags) && reply->wireImage(&image) == OK) {
        mReply = copyImage(image, kMaxRecordImage);
        mReplyTotal = static_cast<uint32_t>(image.total);
    }
    publish();
}

void ServedCall::publish() {
    if (mPublished) return;
    mPublished = true;
    uint8_t flags = isOneway(mHeader.txnFlags) ? kOneway : 0;
    if (mFaulted) flags |= kFaulted;
    publishRecord({kReceived, flags, mHeader.code, mStartNs, mLatencyNs, mCallerPid, mCallerUid, ::getpid(), mStatus,
                   mDescriptorCopy, &mRequest, mRequestTotal, &mReply, mReplyTotal});
}

ServedCall::~ServedCall() {
    WaitGraph::pop();
    if (mMonitored && !mPublished) {
        // Never answered (a malformed request): recorded now.
        mLatencyNs = uint64_t(clockNs(CLOCK_MONOTONIC) - mStartMonoNs);
        publish();
    }
    if (mCounted) FaultSwitches::answered();
}

// ---- SentCall -----------------------------------------------------------------

SentCall::SentCall(pid_t peerPid, const transport::internal::FrameHeader& h,
                   const transport::internal::GatheredImage& request)
    : mPeerPid(peerPid),
      mCode(h.code),
      mWaits(!isOneway(h.txnFlags)),
      mMonitored(CallMonitor::anyone()) {
    size_t dataSize = 0;
    const uint8_t* data = dataSection(request.pieces(), request.count(), &dataSize);
    const std::string_view descriptor = interfaceToken(data, dataSize);
    // mWaits is const and also guards the pop in the destructor, so pushes and pops stay paired.
    if (mWaits) WaitGraph::push(WaitGraph::kWaiting, peerPid, h.code, h.aux, descriptor);
    else mStatus = OK;  // sent; a failed send is not seen here
    if (!mMonitored) return;
    mStartNs = clockNs(CLOCK_REALTIME);
    mStartMonoNs = clockNs(CLOCK_MONOTONIC);
    // The object keeps no reference to request, so what the destructor needs is copied here.
    mDescriptor.assign(descriptor.data(), descriptor.size());
    mRequest = copyImage(request.pieces(), request.count(), request.total(), kMaxRecordImage);
    mRequestTotal = static_cast<uint32_t>(request.total());
}

void SentCall::answered(status_t st, const transport::internal::Incoming& reply) {
    // Two layers can fail. If the transport did, st is the result; otherwise the peer's status
    // travels in the reply header's code, so st OK with BAD_VALUE there records BAD_VALUE.
    mStatus = st == OK ? static_cast<status_t>(reply.hdr.code) : st;
    if (!mMonitored) return;
    mLatencyNs = uint64_t(clockNs(CLOCK_MONOTONIC) - mStartMonoNs);
    if (mStatus == OK) {
        mReply = copyImage(reply.payload.get(), reply.hdr.payloadSize, kMaxRecordImage);
        mReplyTotal = reply.hdr.payloadSize;
    }
}

void SentCall::failedAfterAnswer(status_t st) {
    mStatus = st;
    if (!mMonitored) return;
    mLatencyNs = uint64_t(clockNs(CLOCK_MONOTONIC) - mStartMonoNs);
    mReply.clear();
    mReplyTotal = 0;
}

SentCall::~SentCall() {
    if (mWaits) WaitGraph::pop();
    if (!mMonitored) return;
    // Zero means no latency was taken, as for a oneway call, which has no answer; the time up to
    // destruction is used. A waiting call left unanswered keeps DEAD_OBJECT.
    if (mLatencyNs == 0) mLatencyNs = uint64_t(clockNs(CLOCK_MONOTONIC) - mStartMonoNs);
    // Here this process is the caller and the peer the callee, the reverse of ServedCall's record.
    publishRecord({kSent, uint8_t(mWaits ? 0 : kOneway), mCode, mStartNs, mLatencyNs, ::getpid(), ::geteuid(),
                   mPeerPid, mStatus, mDescriptor, &mRequest, mRequestTotal, &mReply, mReplyTotal});
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
