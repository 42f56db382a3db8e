// Gathering a parcel's wire image for sending (see GatheredImage.h).
#include "GatheredImage.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

status_t GatheredImage::gather(const Parcel& parcel) {
    status_t err = parcel.wireImage(mInline, kInlinePieces, &mCount, &mTotal);
    if (err == BAD_INDEX) {  // more pieces than the array holds
        err = parcel.wireImage(&mWire);
        mWireMade = err == OK;
        mPieces = mWire.iov.data();
        mCount = mWire.iov.size();
        mTotal = mWire.total;
        return err;
    }
    mPieces = mInline;
    return err;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
