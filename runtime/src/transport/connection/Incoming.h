// A frame received on a connection, as read and after its objects are
// translated.
#pragma once

#include <cstdint>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"
#include "../budgets/DescriptorLimit.h"
#include "../budgets/FrameBudget.h"
#include "../frames/Wire.h"
#include "FdList.h"
#include "ThirdPartyRef.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// A received frame: header, raw object table and payload as they arrived,
// and, after Connection::accept, the translated objects.
struct Incoming {
    FrameHeader hdr{};
    std::vector<uint8_t> objects;
    ReceiveBlock payload;
    FdList fds;
    FrameCharge charge;  // sockets: the frame's bytes, charged to the sender's frame budget
    DescriptorCharge fdCharge;  // sockets: its descriptors, charged to the sender's share
    // Loopback only: the binders behind kPassed entries.
    std::vector<sp<IBinder>> passed;

    std::vector<sp<IBinder>> binders;
    std::vector<ThirdPartyRef> third;
    sp<IBinder> target;  // kTransaction: the local object called

    // The channel lane it came on (-1: the socket); laneClaim: a call that
    // started the lane's exchange, whose server holds the lane until it has
    // answered.
    int lane = -1;
    bool laneClaim = false;
};

using Garbage = std::vector<sp<IBinder>>;

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
