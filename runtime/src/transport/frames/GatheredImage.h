// A parcel's wire image gathered for sending, in place when it has few
// pieces.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "hwrt/Parcel.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// A parcel's wire image, its pieces gathered in place when there are few
// (the usual case: no allocation per call); the socket path takes it as a
// Parcel::WireImage.
class GatheredImage {
public:
    GatheredImage() = default;
    GatheredImage(const GatheredImage&) = delete;
    GatheredImage& operator=(const GatheredImage&) = delete;
    status_t gather(const Parcel& parcel);
    size_t total() const { return mTotal; }
    const iovec* pieces() const { return mPieces; }
    size_t count() const { return mCount; }
    // The vector form (made on first use when the pieces are in place).
    const Parcel::WireImage* wire() {
        if (!mWireMade) {
            mWire.iov.assign(mPieces, mPieces + mCount);
            mWire.total = mTotal;
            mWireMade = true;
        }
        return &mWire;
    }

private:
    static constexpr size_t kInlinePieces = 16;
    iovec mInline[kInlinePieces];
    Parcel::WireImage mWire;
    bool mWireMade = false;
    const iovec* mPieces = nullptr;
    size_t mCount = 0;
    size_t mTotal = 0;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
