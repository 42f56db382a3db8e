// The serving side of a connection's shared-memory channel: what the
// doorbell's looper does with the calls the peer announced on its lanes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "SpinWait.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

class Connection;
class Runtime;
class SharedChannel;
struct Incoming;

class LaneServer {
public:
    LaneServer(Connection& conn, Runtime& runtime);
    ~LaneServer();
    LaneServer(const LaneServer&) = delete;
    LaneServer& operator=(const LaneServer&) = delete;

    // Before the doorbell is watched: its descriptor (the connection's, it
    // closes it) and its token in the loopers' epoll set.
    void start(int doorbell, uint64_t token);
    // Serves the calls the peer announced on the channel. holdsBell: a
    // looper took the doorbell's event; the doorbell reports no more (one
    // looper at a time) until this gives it back.
    void onDoorbell(bool holdsBell);
    // A serving thread is done with a peer lane it claimed (see LaneScope):
    // a call the peer started on it meanwhile is served now.
    void releaseClaim(int lane);

private:
    // Takes the call the peer announced on lane, if there is one, into
    // *here (when given: for the caller to serve) or for the pool. False
    // when the lane had no new call: a stale or forged announcement, or a
    // lane a serving thread holds.
    bool takeLane(SharedChannel& ch, size_t lane, Incoming* here);
    void drainDoorbell();
    // Counts a wake-up of the doorbell's looper that brought calls (none:
    // an empty one); false when the peer has spent its credit of empty
    // wake-ups and is cut off.
    bool accountWake(size_t calls);

    Connection& mConn;  // the connection this serves (it owns this server)
    Runtime& mRuntime;
    // Set by start, before the doorbell can report anything.
    int mDoorbell = -1;
    uint64_t mDoorbellToken = 0;
    std::unique_ptr<AdaptiveSpin> mSpin;
    std::atomic<bool> mSpinning{false};  // a looper watches the announcements; it owns mSpin
    // Wake-ups of the channel's loopers that bring no call: an honest peer
    // causes a few per call at most (a ring that crossed a looper's last
    // look at the announcements, a bit another looper took first), so each
    // call earns kWakeCreditPerCall back, up to kWakeCredit; a peer that
    // rings or announces without calling spends them and is cut off, as for
    // a malformed frame.
    static constexpr int kWakeCredit = 1024;
    static constexpr int kWakeCreditPerCall = 4;
    std::atomic<int> mWakeCredit{kWakeCredit};
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
