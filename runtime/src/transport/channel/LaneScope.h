// The channel lane a thread waits or serves on, for the calls it makes
// meanwhile and the answer it gives.
#pragma once

#include <cstdint>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

class Connection;

// While a thread waits on a channel lane of a connection, or serves a call
// that came on one: nested calls it makes on that connection reuse the lane,
// and the answer to the call it serves (servingId) goes back on it.
class LaneScope {
public:
    LaneScope(Connection* conn, int lane, uint64_t servingId, bool holdsClaim);
    ~LaneScope();
    LaneScope(const LaneScope&) = delete;
    LaneScope& operator=(const LaneScope&) = delete;
    static LaneScope* current();

    Connection* const conn;
    const int lane;
    const uint64_t servingId;
    bool holdsClaim;  // the serving side's claim on a peer lane, given back with the answer

private:
    LaneScope* const mOuter;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
