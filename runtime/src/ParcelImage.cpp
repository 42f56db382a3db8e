// The wire image of a parcel: the sending side's iovec list or delivered
// block, and the receiving side's validation of an image from another
// process before any value is read from it (ParcelFormat.h has the layout).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <new>

#include "ParcelFormat.h"
#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"

namespace android {
namespace hardware {

using namespace parcel_format;

namespace {

constexpr uint32_t kMagic = 0x31504251;  // "QBP1" read as little-endian bytes
constexpr uint32_t kVersion = 1;

const uint8_t kZeros[8] = {};

struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t dataSize;
    uint32_t bufferCount;
    uint32_t binderCount;
    uint32_t fdCount;
    uint32_t reserved[2];
};
static_assert(sizeof(Header) == kHeaderSize, "header is 32 bytes");

}  // namespace

void Parcel::fillHeader() const {
    Header h{};
    h.magic = kMagic;
    h.version = kVersion;
    h.dataSize = static_cast<uint32_t>(mData.size());
    h.bufferCount = static_cast<uint32_t>(mEntries.size());
    h.binderCount = static_cast<uint32_t>(mBinders.size());
    h.fdCount = static_cast<uint32_t>(mFds.size());
    std::memcpy(mHeader, &h, sizeof(h));
}

size_t Parcel::iovCount() const {
    size_t n = 1;  // header
    if (!mData.empty()) ++n;
    if (align8(mData.size()) != mData.size()) ++n;
    if (!mEntries.empty()) ++n;
    for (size_t i = 0; i < mEntries.size(); ++i) {
        const size_t len = mEntries[i].length;
        if (len) ++n;
        if (align8(len) != len) ++n;
    }
    return n;
}

status_t Parcel::wireImage(iovec* iov, size_t capacity, size_t* count, size_t* total) const {
    if (mDelivered) return INVALID_OPERATION;
    const size_t needed = iovCount();
    if (count) *count = needed;
    if (capacity < needed || !iov) return BAD_INDEX;
    fillHeader();
    size_t n = 0;
    iov[n++] = {mHeader, kHeaderSize};
    const size_t dataBytes = mData.size();
    if (dataBytes) iov[n++] = {const_cast<uint8_t*>(mData.data()), dataBytes};
    if (align8(dataBytes) != dataBytes) iov[n++] = {const_cast<uint8_t*>(kZeros), align8(dataBytes) - dataBytes};
    if (!mEntries.empty())
        iov[n++] = {const_cast<BufferEntry*>(mEntries.data()), mEntries.size() * sizeof(BufferEntry)};
    for (size_t i = 0; i < mEntries.size(); ++i) {
        const size_t len = mEntries[i].length;
        if (len) iov[n++] = {const_cast<void*>(sentBytes(i)), len};
        if (align8(len) != len) iov[n++] = {const_cast<uint8_t*>(kZeros), align8(len) - len};
    }
    if (total) *total = imageSizeWith(0, 0);
    return OK;
}

status_t Parcel::wireImage(WireImage* out) const {
    if (!out) return BAD_VALUE;
    if (mDelivered) return INVALID_OPERATION;
    out->iov.resize(iovCount());
    size_t count = 0;
    return wireImage(out->iov.data(), out->iov.size(), &count, &out->total);
}

const std::vector<sp<IBinder>>& Parcel::binders() const { return mBinders; }
const std::vector<int>& Parcel::fileDescriptors() const { return mFds; }

status_t Parcel::setFromWire(ReceiveBlock image, size_t size, std::vector<sp<IBinder>> binders,
                             std::vector<int> fds) {
    releaseAll();
    mImage = std::move(image);
    mImageSize = size;
    mBinders = std::move(binders);
    mFds = std::move(fds);
    status_t err = validateImage();
    if (err != OK) {
        releaseAll();  // closes the received descriptors
        return err;
    }
    mDelivered = true;
    return OK;
}

status_t Parcel::checkItem(size_t pos, uint32_t* kindOut, const uint8_t** payloadOut, uint32_t* lengthOut) const {
    if (pos > mDelDataSize || mDelDataSize - pos < 4) return BAD_VALUE;
    uint32_t tag;
    std::memcpy(&tag, mDelData + pos, 4);
    const uint32_t kind = tag >> 24;
    const uint32_t len = tag & 0xffffff;
    if (align4(len) > mDelDataSize - pos - 4) return BAD_VALUE;
    const uint8_t* payload = mDelData + pos + 4;
    uint32_t idx = 0;
    switch (kind) {
        case kBool:
        case kUint8:
        case kInt8:
            if (len != 1) return BAD_VALUE;
            break;
        case kInt32:
        case kUint32:
            if (len != 4) return BAD_VALUE;
            break;
        case kInt64:
        case kUint64:
            if (len != 8) return BAD_VALUE;
            break;
        case kString:
        case kToken:
            // Exactly one NUL, the last byte.
            if (len == 0 || std::memchr(payload, '\0', len) != payload + len - 1) return BAD_VALUE;
            break;
        case kBuffer:
            if (len != 4) return BAD_VALUE;
            std::memcpy(&idx, payload, 4);
            if (idx >= mBufferOffsets.size()) return BAD_VALUE;
            break;
        case kBinder:
            if (len != 4) return BAD_VALUE;
            std::memcpy(&idx, payload, 4);
            if (idx != kNullIndex && idx >= mBinders.size()) return BAD_VALUE;
            break;
        case kFd:
            if (len != 4) return BAD_VALUE;
            std::memcpy(&idx, payload, 4);
            if (idx >= mFds.size()) return BAD_VALUE;
            break;
        case kNativeHandle: {
            if (len < sizeof(HandlePayload)) return BAD_VALUE;
            HandlePayload hp;
            std::memcpy(&hp, payload, sizeof(hp));
            if (hp.numFds == -1) {
                if (len != sizeof(hp) || hp.numInts != 0 || hp.firstFd != 0) return BAD_VALUE;
                break;
            }
            if (hp.numFds < 0 || hp.numInts < 0 || hp.numInts > kMaxHandleInts) return BAD_VALUE;
            if (len != sizeof(hp) + size_t(hp.numInts) * sizeof(int)) return BAD_VALUE;
            if (hp.firstFd > mFds.size() || size_t(hp.numFds) > mFds.size() - hp.firstFd) return BAD_VALUE;
            break;
        }
        default:
            return BAD_VALUE;
    }
    *kindOut = kind;
    *payloadOut = payload;
    *lengthOut = len;
    return OK;
}

status_t Parcel::validateImage() {
    if (!mImage || mImageSize < kHeaderSize) return BAD_VALUE;
    if (mImageSize > mMaxSize) return BAD_VALUE;
    Header h;
    std::memcpy(&h, mImage.get(), sizeof(h));
    if (h.magic != kMagic || h.version != kVersion) return BAD_VALUE;
    if (h.reserved[0] != 0 || h.reserved[1] != 0) return BAD_VALUE;
    if (h.dataSize % 4 != 0) return BAD_VALUE;
    if (h.bufferCount > kMaxObjects || h.binderCount > kMaxObjects || h.bufferCount + h.binderCount > kMaxObjects)
        return BAD_VALUE;
    if (h.fdCount > kMaxFds) return BAD_VALUE;
    // The lists must be exactly the ones the image was built with.
    if (h.binderCount != mBinders.size() || h.fdCount != mFds.size()) return BAD_VALUE;

    size_t pos = kHeaderSize;
    if (align8(h.dataSize) > mImageSize - pos) return BAD_VALUE;
    mDelData = mImage.get() + pos;
    mDelDataSize = h.dataSize;
    pos += align8(h.dataSize);
    const size_t tableBytes = size_t(h.bufferCount) * sizeof(BufferEntry);
    if (tableBytes > mImageSize - pos) return BAD_VALUE;
    // 8-aligned: the block is at least 16-aligned, header 32, data padded to 8.
    mTable = reinterpret_cast<const BufferEntry*>(mImage.get() + pos);
    pos += tableBytes;

    if (!mBufferOffsets.resize(h.bufferCount)) return NO_MEMORY;
    // The span of the image that holds records: written below (and by the
    // reads of their children), so it must be writable.
    size_t recordsFrom = mImageSize, recordsTo = 0;
    for (uint32_t i = 0; i < h.bufferCount; ++i) {
        const BufferEntry& e = mTable[i];
        if (e.flags & ~(kBufferHasParent | kBufferNull)) return BAD_VALUE;
        if ((e.flags & kBufferNull) && e.length != 0) return BAD_VALUE;
        if (e.length > mImageSize - pos || align8(e.length) > mImageSize - pos) return BAD_VALUE;
        if (e.flags & kBufferHasParent) {
            if (e.parent >= i || !addressFitsParent(mTable[e.parent], e.parentOffset)) return BAD_VALUE;
            const size_t record = mBufferOffsets[e.parent] + e.parentOffset;
            recordsFrom = std::min(recordsFrom, record);
            recordsTo = std::max(recordsTo, record + std::min<size_t>(kRecordSize, mTable[e.parent].length - e.parentOffset));
        } else if (e.parent != 0 || e.parentOffset != 0) {
            return BAD_VALUE;
        }
        mBufferOffsets[i] = pos;
        pos += align8(e.length);
    }
    if (pos != mImageSize) return BAD_VALUE;
    if (recordsTo > recordsFrom) {
        if (!mImage.makeWritable(recordsFrom, recordsTo - recordsFrom)) return NO_MEMORY;
        // Whatever the sender put in the records' own fields is not kept:
        // an address stays null until its child is read.
        for (uint32_t i = 0; i < h.bufferCount; ++i) {
            const BufferEntry& e = mTable[i];
            if (e.flags & kBufferHasParent)
                clearProcessFields(mImage.get() + mBufferOffsets[e.parent], mTable[e.parent].length, e.parentOffset);
        }
    }

    // Every item well formed; buffers named once each, in handle order, so
    // that reading in order meets them in order.
    size_t dp = 0;
    uint32_t nextBuffer = 0;
    while (dp < mDelDataSize) {
        uint32_t kind;
        const uint8_t* payload;
        uint32_t len;
        status_t err = checkItem(dp, &kind, &payload, &len);
        if (err != OK) return err;
        if (kind == kBuffer) {
            uint32_t idx;
            std::memcpy(&idx, payload, 4);
            if (idx != nextBuffer) return BAD_VALUE;
            ++nextBuffer;
        }
        dp += 4 + align4(len);
    }
    if (nextBuffer != h.bufferCount) return BAD_VALUE;
    mPos = 0;
    return OK;
}

// The receiving side's block, built straight from the parcel's pieces (no
// iovec list): one allocation for the image, and one for the descriptor and
// binder lists when there are any.
status_t Parcel::deliverTo(Parcel* out) const {
    if (!out || out == this) return BAD_VALUE;
    if (mDelivered) return INVALID_OPERATION;
    fillHeader();
    const size_t total = imageSizeWith(0, 0);
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[total]);
    if (!block) return NO_MEMORY;
    uint8_t* at = block.get();
    std::memcpy(at, mHeader, kHeaderSize);
    at += kHeaderSize;
    const size_t dataBytes = mData.size();
    if (dataBytes) std::memcpy(at, mData.data(), dataBytes);
    std::memset(at + dataBytes, 0, align8(dataBytes) - dataBytes);
    at += align8(dataBytes);
    if (!mEntries.empty()) {
        std::memcpy(at, mEntries.data(), mEntries.size() * sizeof(BufferEntry));
        at += mEntries.size() * sizeof(BufferEntry);
    }
    for (size_t i = 0; i < mEntries.size(); ++i) {
        const size_t len = mEntries[i].length;
        if (len) std::memcpy(at, sentBytes(i), len);
        std::memset(at + len, 0, align8(len) - len);
        at += align8(len);
    }
    std::vector<int> fds;
    if (!mFds.empty()) {
        fds.reserve(mFds.size());
        for (int fd : mFds) {
            const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (d < 0) {
                const int e = errno;
                for (int c : fds) ::close(c);
                return -e;
            }
            fds.push_back(d);
        }
    }
    return out->setFromWire(std::move(block), total, mBinders, std::move(fds));
}

size_t Parcel::wireSize() const { return mDelivered ? mImageSize : imageSizeWith(0, 0); }

}  // namespace hardware
}  // namespace android
