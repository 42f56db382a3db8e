// What the transport tells the observers (observe/ defines all of it; the
// transport includes nothing of observe/): ServedCall around a transaction
// this process serves, SentCall around one it sends, processSocketReady once
// the process has its own socket. The calls feed the wait graph (always),
// the monitors (while one is attached) and the fault switches (when
// HWRT_FAULT set any); with neither of the last two on, the extra cost is
// the wait-graph frame and two relaxed loads. A call's record is declared
// whole here so that it lives on the calling thread's stack: being observed
// costs a call no allocation and no indirect call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {
struct FrameHeader;
class GatheredImage;
struct Incoming;
}  // namespace internal
}  // namespace transport

namespace observe {

// Called once the process has its own socket dir/ownName: reads the fault
// switches and starts listening on the control socket (once per process; a
// forked child starts its own). Failures only cost the observability.
void processSocketReady(const std::string& dir, const std::string& ownName);

class ServedCall {
public:
    // Before the request image (untrusted, not yet validated) is handed to
    // the parcel.
    ServedCall(const transport::internal::FrameHeader& h, const uint8_t* image, pid_t callerPid, uid_t callerUid);
    // After the reply is sent: the exit-after count of answers (and the
    // monitor record of a call that was never answered).
    ~ServedCall();
    ServedCall(const ServedCall&) = delete;
    ServedCall& operator=(const ServedCall&) = delete;

    // Runs local's handler as the fault switches allow, noting the reply:
    // its monitor record is published before the reply is sent, so records
    // come in the order calls were served.
    status_t run(BHwBinder* local, const Parcel& data, Parcel* reply, IBinder::TransactCallback sendReply);

private:
    void noteReply(const Parcel* reply, status_t status);
    void publish();

    const transport::internal::FrameHeader& mHeader;
    const pid_t mCallerPid;
    const uid_t mCallerUid;
    std::string_view mDescriptor;  // into the request image, which the request parcel keeps
    std::string mDescriptorCopy;   // for the monitor record
    bool mMonitored;
    bool mFaulted = false;
    bool mReplied = false;
    bool mPublished = false;  // the monitor record
    bool mCounted = false;    // by the fault switches, as an answer
    status_t mStatus = OK;
    int64_t mStartNs = 0;      // CLOCK_REALTIME, for the record
    int64_t mStartMonoNs = 0;  // CLOCK_MONOTONIC, for the latency
    uint64_t mLatencyNs = 0;
    std::vector<uint8_t> mRequest;
    std::vector<uint8_t> mReply;
    uint32_t mRequestTotal = 0;
    uint32_t mReplyTotal = 0;
};

class SentCall {
public:
    SentCall(pid_t peerPid, const transport::internal::FrameHeader& h,
             const transport::internal::GatheredImage& request);
    ~SentCall();
    SentCall(const SentCall&) = delete;
    SentCall& operator=(const SentCall&) = delete;

    // The wait ended: st is the transport's status; on OK, reply is the answer.
    void answered(status_t st, const transport::internal::Incoming& reply);
    // The call failed with st after its answer came (the answer was not
    // handed out): the record says st, and no reply.
    void failedAfterAnswer(status_t st);

private:
    const pid_t mPeerPid;
    const uint32_t mCode;
    const bool mWaits;
    bool mMonitored;
    status_t mStatus = DEAD_OBJECT;
    int64_t mStartNs = 0;      // CLOCK_REALTIME, for the record
    int64_t mStartMonoNs = 0;  // CLOCK_MONOTONIC, for the latency
    uint64_t mLatencyNs = 0;
    std::string mDescriptor;
    std::vector<uint8_t> mRequest;
    std::vector<uint8_t> mReply;
    uint32_t mRequestTotal = 0;
    uint32_t mReplyTotal = 0;
};

}  // namespace observe
}  // namespace hardware
}  // namespace android
