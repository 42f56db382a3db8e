// The check of a received frame header (see Wire.h).
#include "Wire.h"

#include "SealedPayload.h"
#include "hwrt/Parcel.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

status_t validateHeader(const FrameHeader& h) {
    if (h.magic != kFrameMagic) return BAD_VALUE;
    if (h.payloadSize > kMaxPayload || h.objectCount > Parcel::kMaxObjects || h.fdCount > Parcel::kMaxFds)
        return BAD_VALUE;
    if (h.objectsSize < size_t(h.objectCount) * sizeof(WireObject) ||
        h.objectsSize > size_t(h.objectCount) * kMaxObjectEntry)
        return BAD_VALUE;
    // A sealed payload only for a call or reply that has one.
    if (h.flags != 0 && (h.flags != kPayloadSealed || h.payloadSize == 0 || (h.type != kTransaction && h.type != kReply)))
        return BAD_VALUE;
    switch (h.type) {
        case kTransaction:
        case kReply:
            return OK;
        case kHello:
            return h.objectCount == 0 && h.fdCount == 0 && h.payloadSize <= kMaxNameLength ? OK : BAD_VALUE;
        case kRelease:
        case kAcquire:
        case kAck:
        case kGetContext:
        case kRefused:
            return h.objectCount == 0 && h.fdCount == 0 && h.payloadSize == 0 ? OK : BAD_VALUE;
        case kChannel:
            return h.objectCount == 0 && h.payloadSize == 0 && h.fdCount >= 1 && h.fdCount <= 2 ? OK : BAD_VALUE;
        default:
            return BAD_VALUE;
    }
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
