// Parcel encoding. The wire image is, in order:
//
//   header       32 bytes: magic "QBP1", version, data size, buffer count,
//                binder count, fd count, two reserved words
//   data         a sequence of items, each a 4-byte tag (kind in the top 8
//                bits, payload length in the low 24) followed by the payload,
//                padded to 4 bytes; the section is padded to 8 bytes
//   buffer table one 24-byte BufferEntry per buffer, in handle order
//   buffers      each buffer's bytes, padded to 8, in handle order
//
// Binders and file descriptors do not travel in the image: their items name
// an index into the lists the transport carries beside it. Receivers compute
// every buffer's position themselves (consecutive, 8-aligned), so buffers can
// neither overlap nor point outside the image.
#include "hwrt/Parcel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "hwrt/Binder.h"

namespace android {
namespace hardware {

namespace {

constexpr uint32_t kMagic = 0x31504251;  // "QBP1"
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr uint32_t kNullIndex = 0xffffffffu;
constexpr size_t kMaxItemPayload = (1u << 24) - 1;
constexpr int kMaxHandleInts = 1024;

enum Kind : uint32_t {
    kBool = 1,
    kUint8 = 2,
    kInt8 = 3,
    kInt32 = 4,
    kUint32 = 5,
    kInt64 = 6,
    kUint64 = 7,
    kString = 8,
    kToken = 9,
    kBuffer = 10,
    kBinder = 11,
    kFd = 12,
    kNativeHandle = 13,
};

std::atomic<size_t> gDefaultMaxSize{64u * 1024 * 1024};

inline size_t align4(size_t v) { return (v + 3) & ~size_t(3); }
inline size_t align8(size_t v) { return (v + 7) & ~size_t(7); }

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
static_assert(sizeof(Parcel::BufferEntry) == 24, "buffer entry is 24 bytes");

// A received record (hidl_string or hidl_vec) lies in the parcel and points
// into it; whatever its own flag (byte 12) said when it was sent, it must
// never free that memory.
void clearOwnership(const void* record) { const_cast<uint8_t*>(static_cast<const uint8_t*>(record))[12] = 0; }

struct HandlePayload {
    int32_t numFds;  // -1: null handle
    int32_t numInts;
    uint32_t firstFd;
};

}  // namespace

Parcel::Parcel() : mData(mInline), mMaxSize(gDefaultMaxSize.load(std::memory_order_relaxed)) {}

Parcel::~Parcel() { releaseAll(); }

void Parcel::setMaxSize(size_t bytes) { mMaxSize = bytes; }
size_t Parcel::maxSize() const { return mMaxSize; }
void Parcel::setDefaultMaxSize(size_t bytes) { gDefaultMaxSize.store(bytes, std::memory_order_relaxed); }
size_t Parcel::defaultMaxSize() { return gDefaultMaxSize.load(std::memory_order_relaxed); }

void Parcel::releaseAll() {
    for (int fd : mFds)
        if (fd >= 0) ::close(fd);
    mFds.clear();
    for (native_handle_t* h : mNativeHandles) native_handle_delete(h);
    mNativeHandles.clear();
    mBinders.clear();
    mEntries.clear();
    mAddresses.clear();
    mBufferBytes = 0;
    mHeapData.reset();
    mData = mInline;
    mDataSize = 0;
    mDataCapacity = kInlineData;
    mDelivered = false;
    mImage.reset();
    mImageSize = 0;
    mDelData = nullptr;
    mDelDataSize = 0;
    mTable = nullptr;
    mBufferOffsets.clear();
    mPos = 0;
}

void Parcel::reset() {
    const size_t maxSize = mMaxSize;
    releaseAll();
    mMaxSize = maxSize;
}

bool Parcel::isDelivered() const { return mDelivered; }

// ---- writing ---------------------------------------------------------------

size_t Parcel::imageSizeWith(size_t extraData, size_t extraImage) const {
    return kHeaderSize + align8(mDataSize + extraData) + mEntries.size() * sizeof(BufferEntry) + mBufferBytes +
           extraImage;
}

status_t Parcel::growData(size_t needed) {
    if (needed <= mDataCapacity) return OK;
    size_t cap = mDataCapacity * 2;
    while (cap < needed) cap *= 2;
    std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[cap]);
    if (!fresh) return NO_MEMORY;
    std::memcpy(fresh.get(), mData, mDataSize);
    mHeapData = std::move(fresh);
    mData = mHeapData.get();
    mDataCapacity = cap;
    return OK;
}

status_t Parcel::appendRaw(const void* bytes, size_t length) {
    const size_t padded = align4(length);
    status_t err = growData(mDataSize + padded);
    if (err != OK) return err;
    if (length) std::memcpy(mData + mDataSize, bytes, length);
    if (padded > length) std::memset(mData + mDataSize + length, 0, padded - length);
    mDataSize += padded;
    return OK;
}

status_t Parcel::appendItem(uint32_t kind, const void* payload, size_t length, size_t extraImageBytes) {
    if (mDelivered) return INVALID_OPERATION;
    if (length > kMaxItemPayload) return NO_MEMORY;
    const size_t itemBytes = 4 + align4(length);
    if (imageSizeWith(itemBytes, extraImageBytes) > mMaxSize) return NO_MEMORY;
    status_t err = growData(mDataSize + itemBytes);
    if (err != OK) return err;
    const uint32_t tag = (kind << 24) | static_cast<uint32_t>(length);
    std::memcpy(mData + mDataSize, &tag, 4);
    mDataSize += 4;
    return appendRaw(payload, length);
}

status_t Parcel::writeInterfaceToken(const char* descriptor) {
    if (!descriptor) return BAD_VALUE;
    return appendItem(kToken, descriptor, std::strlen(descriptor) + 1);
}

status_t Parcel::writeBool(bool v) {
    const uint8_t b = v ? 1 : 0;
    return appendItem(kBool, &b, 1);
}
status_t Parcel::writeUint8(uint8_t v) { return appendItem(kUint8, &v, 1); }
status_t Parcel::writeInt8(int8_t v) { return appendItem(kInt8, &v, 1); }
status_t Parcel::writeInt32(int32_t v) { return appendItem(kInt32, &v, 4); }
status_t Parcel::writeUint32(uint32_t v) { return appendItem(kUint32, &v, 4); }
status_t Parcel::writeInt64(int64_t v) { return appendItem(kInt64, &v, 8); }
status_t Parcel::writeUint64(uint64_t v) { return appendItem(kUint64, &v, 8); }

status_t Parcel::writeCString(const char* s) {
    if (!s) return BAD_VALUE;
    return appendItem(kString, s, std::strlen(s) + 1);
}

status_t Parcel::writeString(const std::string& s) {
    if (s.size() + 1 > kMaxItemPayload) return NO_MEMORY;
    // The terminating NUL travels too, so that a reader can check it.
    if (mDelivered) return INVALID_OPERATION;
    const size_t itemBytes = 4 + align4(s.size() + 1);
    if (imageSizeWith(itemBytes, 0) > mMaxSize) return NO_MEMORY;
    status_t err = growData(mDataSize + itemBytes);
    if (err != OK) return err;
    const uint32_t tag = (kString << 24) | static_cast<uint32_t>(s.size() + 1);
    std::memcpy(mData + mDataSize, &tag, 4);
    std::memcpy(mData + mDataSize + 4, s.c_str(), s.size() + 1);
    std::memset(mData + mDataSize + 4 + s.size() + 1, 0, align4(s.size() + 1) - (s.size() + 1));
    mDataSize += itemBytes;
    return OK;
}

status_t Parcel::writeBuffer(const void* buffer, size_t length, size_t* handle) {
    if (!buffer && length) return BAD_VALUE;
    BufferEntry e{length, buffer ? 0u : kBufferNull, 0, 0};
    if (!buffer) e.length = 0;
    if (mEntries.size() + mBinders.size() >= kMaxObjects) return NO_MEMORY;
    const uint32_t index = static_cast<uint32_t>(mEntries.size());
    if (length > mMaxSize) return NO_MEMORY;
    status_t err = appendItem(kBuffer, &index, 4, sizeof(BufferEntry) + align8(e.length));
    if (err != OK) return err;
    mEntries.push_back(e);
    mAddresses.push_back(buffer);
    mBufferBytes += align8(e.length);
    if (handle) *handle = index;
    return OK;
}

status_t Parcel::writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle, size_t parentHandle,
                                     size_t parentOffset) {
    if (!buffer && length) return BAD_VALUE;
    if (parentHandle >= mEntries.size()) return BAD_VALUE;
    const BufferEntry& parent = mEntries[parentHandle];
    if (parent.length < 8 || parentOffset > parent.length - 8) return BAD_VALUE;
    if (mEntries.size() + mBinders.size() >= kMaxObjects) return NO_MEMORY;
    if (length > mMaxSize) return NO_MEMORY;
    BufferEntry e{buffer ? length : 0, kBufferHasParent | (buffer ? 0u : kBufferNull),
                  static_cast<uint32_t>(parentHandle), parentOffset};
    const uint32_t index = static_cast<uint32_t>(mEntries.size());
    status_t err = appendItem(kBuffer, &index, 4, sizeof(BufferEntry) + align8(e.length));
    if (err != OK) return err;
    mEntries.push_back(e);
    mAddresses.push_back(buffer);
    mBufferBytes += align8(e.length);
    if (handle) *handle = index;
    return OK;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    if (!binder) {
        const uint32_t idx = kNullIndex;
        return appendItem(kBinder, &idx, 4);
    }
    if (mEntries.size() + mBinders.size() >= kMaxObjects) return NO_MEMORY;
    const uint32_t idx = static_cast<uint32_t>(mBinders.size());
    status_t err = appendItem(kBinder, &idx, 4);
    if (err != OK) return err;
    mBinders.push_back(binder);
    return OK;
}

status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (fd < 0) return BAD_VALUE;
    if (mFds.size() >= kMaxFds) return NO_MEMORY;
    const uint32_t idx = static_cast<uint32_t>(mFds.size());
    status_t err = appendItem(kFd, &idx, 4);
    if (err != OK) return err;
    int owned = takeOwnership ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (owned < 0) {
        mDataSize -= 8;  // drop the item just appended
        return -errno;
    }
    mFds.push_back(owned);
    return OK;
}

status_t Parcel::writeNativeHandleNoDup(const native_handle_t* handle) {
    HandlePayload hp{-1, 0, 0};
    if (handle) {
        if (handle->numFds < 0 || handle->numInts < 0 || handle->numInts > kMaxHandleInts) return BAD_VALUE;
        if (mFds.size() + static_cast<size_t>(handle->numFds) > kMaxFds) return NO_MEMORY;
        hp = HandlePayload{handle->numFds, handle->numInts, static_cast<uint32_t>(mFds.size())};
    }
    const size_t ints = handle ? static_cast<size_t>(handle->numInts) : 0;
    uint8_t payload[sizeof(HandlePayload) + sizeof(int) * kMaxHandleInts];
    std::memcpy(payload, &hp, sizeof(hp));
    if (ints) std::memcpy(payload + sizeof(hp), handle->data + handle->numFds, ints * sizeof(int));
    const size_t before = mDataSize;
    status_t err = appendItem(kNativeHandle, payload, sizeof(hp) + ints * sizeof(int));
    if (err != OK) return err;
    if (handle) {
        for (int i = 0; i < handle->numFds; ++i) {
            int fd = handle->data[i] >= 0 ? ::fcntl(handle->data[i], F_DUPFD_CLOEXEC, 0) : -1;
            if (fd < 0) {
                const int e = errno;
                while (mFds.size() > hp.firstFd) {
                    ::close(mFds.back());
                    mFds.pop_back();
                }
                mDataSize = before;
                return e ? -e : BAD_VALUE;
            }
            mFds.push_back(fd);
        }
    }
    return OK;
}

// ---- transport -------------------------------------------------------------

status_t Parcel::wireImage(WireImage* out) const {
    if (mDelivered) return INVALID_OPERATION;
    Header h{};
    h.magic = kMagic;
    h.version = kVersion;
    h.dataSize = static_cast<uint32_t>(mDataSize);
    h.bufferCount = static_cast<uint32_t>(mEntries.size());
    h.binderCount = static_cast<uint32_t>(mBinders.size());
    h.fdCount = static_cast<uint32_t>(mFds.size());
    std::memcpy(mHeader, &h, sizeof(h));

    out->iov.clear();
    out->iov.reserve(4 + 2 * mEntries.size());
    out->iov.push_back({mHeader, kHeaderSize});
    if (mDataSize) out->iov.push_back({mData, mDataSize});
    if (align8(mDataSize) != mDataSize) out->iov.push_back({const_cast<uint8_t*>(kZeros), align8(mDataSize) - mDataSize});
    if (!mEntries.empty())
        out->iov.push_back({const_cast<BufferEntry*>(mEntries.data()), mEntries.size() * sizeof(BufferEntry)});
    for (size_t i = 0; i < mEntries.size(); ++i) {
        const size_t len = mEntries[i].length;
        if (len) out->iov.push_back({const_cast<void*>(mAddresses[i]), len});
        const size_t pad = align8(len) - len;
        if (pad) out->iov.push_back({const_cast<uint8_t*>(kZeros), pad});
    }
    out->total = imageSizeWith(0, 0);
    return OK;
}

const std::vector<sp<IBinder>>& Parcel::binders() const { return mBinders; }
const std::vector<int>& Parcel::fileDescriptors() const { return mFds; }

status_t Parcel::setFromWire(std::unique_ptr<uint8_t[]> image, size_t size, std::vector<sp<IBinder>> binders,
                             std::vector<int> fds) {
    const size_t maxSize = mMaxSize;
    releaseAll();
    mMaxSize = maxSize;
    mImage = std::move(image);
    mImageSize = size;
    mBinders = std::move(binders);
    mFds = std::move(fds);
    status_t err = validateImage();
    if (err != OK) {
        releaseAll();
        mMaxSize = maxSize;
        return err;
    }
    mDelivered = true;
    return OK;
}

status_t Parcel::validateImage() {
    if (!mImage || mImageSize < kHeaderSize) return BAD_VALUE;
    if (mImageSize > mMaxSize) return BAD_VALUE;
    Header h;
    std::memcpy(&h, mImage.get(), sizeof(h));
    if (h.magic != kMagic || h.version != kVersion) return BAD_VALUE;
    if (h.dataSize % 4 != 0) return BAD_VALUE;
    if (h.bufferCount > kMaxObjects || h.binderCount > kMaxObjects || h.bufferCount + h.binderCount > kMaxObjects)
        return BAD_VALUE;
    if (h.fdCount > kMaxFds) return BAD_VALUE;
    if (h.binderCount != mBinders.size() || h.fdCount != mFds.size()) return BAD_VALUE;

    size_t pos = kHeaderSize;
    const size_t remaining = mImageSize - pos;
    if (align8(h.dataSize) > remaining) return BAD_VALUE;
    mDelData = mImage.get() + pos;
    mDelDataSize = h.dataSize;
    pos += align8(h.dataSize);
    const size_t tableBytes = size_t(h.bufferCount) * sizeof(BufferEntry);
    if (tableBytes > mImageSize - pos) return BAD_VALUE;
    // The table is 8-aligned in the image (header 32, data padded to 8).
    mTable = reinterpret_cast<const BufferEntry*>(mImage.get() + pos);
    pos += tableBytes;

    mBufferOffsets.resize(h.bufferCount);
    for (uint32_t i = 0; i < h.bufferCount; ++i) {
        const BufferEntry& e = mTable[i];
        if (e.flags & ~(kBufferHasParent | kBufferNull)) return BAD_VALUE;
        if ((e.flags & kBufferNull) && e.length != 0) return BAD_VALUE;
        if (e.length > mImageSize - pos) return BAD_VALUE;
        const size_t padded = align8(e.length);
        if (padded > mImageSize - pos) return BAD_VALUE;
        if (e.flags & kBufferHasParent) {
            if (e.parent >= i) return BAD_VALUE;
            const BufferEntry& p = mTable[e.parent];
            if ((p.flags & kBufferNull) || p.length < 8 || e.parentOffset > p.length - 8) return BAD_VALUE;
        } else if (e.parent != 0 || e.parentOffset != 0) {
            return BAD_VALUE;
        }
        mBufferOffsets[i] = pos;
        pos += padded;
    }
    if (pos != mImageSize) return BAD_VALUE;

    // Walk the data items once: known kinds, sizes within the section,
    // indices within their lists, buffers named once each in handle order.
    size_t dp = 0;
    uint32_t nextBuffer = 0;
    while (dp < mDelDataSize) {
        if (mDelDataSize - dp < 4) return BAD_VALUE;
        uint32_t tag;
        std::memcpy(&tag, mDelData + dp, 4);
        const uint32_t kind = tag >> 24;
        const size_t len = tag & 0xffffff;
        dp += 4;
        if (align4(len) > mDelDataSize - dp) return BAD_VALUE;
        const uint8_t* payload = mDelData + dp;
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
                if (len == 0 || payload[len - 1] != '\0' || std::memchr(payload, '\0', len) != payload + len - 1)
                    return BAD_VALUE;
                break;
            case kBuffer:
                if (len != 4) return BAD_VALUE;
                std::memcpy(&idx, payload, 4);
                if (idx != nextBuffer) return BAD_VALUE;
                ++nextBuffer;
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
                    if (len != sizeof(hp) || hp.numInts != 0) return BAD_VALUE;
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
        dp += align4(len);
    }
    if (nextBuffer != h.bufferCount) return BAD_VALUE;
    mPos = 0;
    return OK;
}

status_t Parcel::deliverTo(Parcel* out) const {
    if (!out || out == this) return BAD_VALUE;
    WireImage img;
    status_t err = wireImage(&img);
    if (err != OK) return err;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[img.total ? img.total : 1]);
    if (!block) return NO_MEMORY;
    size_t at = 0;
    for (const iovec& v : img.iov) {
        std::memcpy(block.get() + at, v.iov_base, v.iov_len);
        at += v.iov_len;
    }
    std::vector<int> fds;
    fds.reserve(mFds.size());
    for (int fd : mFds) {
        int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (d < 0) {
            const int e = errno;
            for (int c : fds) ::close(c);
            return -e;
        }
        fds.push_back(d);
    }
    return out->setFromWire(std::move(block), img.total, mBinders, std::move(fds));
}

size_t Parcel::dataSize() const { return mDelivered ? mDelDataSize : mDataSize; }
size_t Parcel::dataPosition() const { return mPos; }
void Parcel::setDataPosition(size_t pos) const { mPos = pos <= mDelDataSize ? pos : mDelDataSize; }

// ---- reading ---------------------------------------------------------------

status_t Parcel::nextItem(uint32_t kind, const uint8_t** payload, uint32_t* length) const {
    if (!mDelivered) return INVALID_OPERATION;
    if (mPos >= mDelDataSize) return NOT_ENOUGH_DATA;
    if (mDelDataSize - mPos < 4) return BAD_VALUE;
    uint32_t tag;
    std::memcpy(&tag, mDelData + mPos, 4);
    const uint32_t len = tag & 0xffffff;
    if ((tag >> 24) != kind) return BAD_TYPE;
    // The image was validated: the payload lies inside the data section.
    *payload = mDelData + mPos + 4;
    *length = len;
    mPos += 4 + align4(len);
    return OK;
}

bool Parcel::enforceInterface(const char* descriptor) const {
    const uint8_t* p;
    uint32_t len;
    const size_t saved = mPos;
    if (!descriptor || nextItem(kToken, &p, &len) != OK) {
        mPos = saved;
        return false;
    }
    return std::strlen(descriptor) + 1 == len && std::memcmp(p, descriptor, len) == 0;
}

#define QBD_READ_SCALAR(Name, Type, Kind)                   \
    status_t Parcel::Name(Type* v) const {                  \
        const uint8_t* p;                                   \
        uint32_t len;                                       \
        const size_t saved = mPos;                          \
        status_t err = nextItem(Kind, &p, &len);            \
        if (err != OK) return err;                          \
        if (len != sizeof(Type)) {                          \
            mPos = saved;                                   \
            return BAD_VALUE;                               \
        }                                                   \
        if (v) std::memcpy(v, p, sizeof(Type));             \
        return OK;                                          \
    }

QBD_READ_SCALAR(readUint8, uint8_t, kUint8)
QBD_READ_SCALAR(readInt8, int8_t, kInt8)
QBD_READ_SCALAR(readInt32, int32_t, kInt32)
QBD_READ_SCALAR(readUint32, uint32_t, kUint32)
QBD_READ_SCALAR(readInt64, int64_t, kInt64)
QBD_READ_SCALAR(readUint64, uint64_t, kUint64)
#undef QBD_READ_SCALAR

status_t Parcel::readBool(bool* v) const {
    const uint8_t* p;
    uint32_t len;
    status_t err = nextItem(kBool, &p, &len);
    if (err != OK) return err;
    if (v) *v = *p != 0;
    return OK;
}

status_t Parcel::readString(std::string* s) const {
    const uint8_t* p;
    uint32_t len;
    status_t err = nextItem(kString, &p, &len);
    if (err != OK) return err;
    if (s) s->assign(reinterpret_cast<const char*>(p), len - 1);
    return OK;
}

status_t Parcel::readTopBuffer(size_t length, size_t* handle, const void** buffer, bool nullable) const {
    const size_t saved = mPos;
    const uint8_t* p;
    uint32_t len;
    status_t err = nextItem(kBuffer, &p, &len);
    if (err != OK) return err;
    uint32_t idx;
    std::memcpy(&idx, p, 4);
    const BufferEntry& e = mTable[idx];
    if ((e.flags & kBufferHasParent) || e.length != length || ((e.flags & kBufferNull) && !nullable)) {
        mPos = saved;
        return BAD_VALUE;
    }
    if (handle) *handle = idx;
    if (buffer) *buffer = (e.flags & kBufferNull) ? nullptr : mImage.get() + mBufferOffsets[idx];
    return OK;
}

status_t Parcel::readBuffer(size_t length, size_t* handle, const void** buffer) const {
    return readTopBuffer(length, handle, buffer, false);
}

status_t Parcel::readNullableBuffer(size_t length, size_t* handle, const void** buffer) const {
    return readTopBuffer(length, handle, buffer, true);
}

status_t Parcel::readEmbedded(size_t length, size_t* handle, size_t parentHandle, size_t parentOffset,
                              const void** buffer, bool nullable) const {
    const size_t saved = mPos;
    const uint8_t* p;
    uint32_t len;
    status_t err = nextItem(kBuffer, &p, &len);
    if (err != OK) return err;
    uint32_t idx;
    std::memcpy(&idx, p, 4);
    const BufferEntry& e = mTable[idx];
    const bool isNull = (e.flags & kBufferNull) != 0;
    if (!(e.flags & kBufferHasParent) || e.parent != parentHandle || e.parentOffset != parentOffset ||
        e.length != length || (isNull && !(nullable && length == 0))) {
        mPos = saved;
        return BAD_VALUE;
    }
    uint8_t* data = isNull ? nullptr : mImage.get() + mBufferOffsets[idx];
    // Point the parent's field at this very buffer. The image check made
    // sure parentOffset + 8 lies inside the parent.
    uint8_t* field = mImage.get() + mBufferOffsets[e.parent] + e.parentOffset;
    const uint64_t address = reinterpret_cast<uintptr_t>(data);
    std::memcpy(field, &address, sizeof(address));
    if (handle) *handle = idx;
    if (buffer) *buffer = data;
    return OK;
}

status_t Parcel::readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle, size_t parentOffset,
                                    const void** buffer) const {
    return readEmbedded(length, handle, parentHandle, parentOffset, buffer, false);
}

status_t Parcel::readNullableEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle, size_t parentOffset,
                                            const void** buffer) const {
    return readEmbedded(length, handle, parentHandle, parentOffset, buffer, true);
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* binder) const {
    const uint8_t* p;
    uint32_t len;
    status_t err = nextItem(kBinder, &p, &len);
    if (err != OK) return err;
    uint32_t idx;
    std::memcpy(&idx, p, 4);
    if (binder) *binder = idx == kNullIndex ? sp<IBinder>() : mBinders[idx];
    return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const {
    sp<IBinder> b;
    status_t err = readNullableStrongBinder(&b);
    if (err != OK) return err;
    if (!b) return UNEXPECTED_NULL;
    if (binder) *binder = std::move(b);
    return OK;
}

status_t Parcel::readFileDescriptor(int* fd) const {
    const uint8_t* p;
    uint32_t len;
    status_t err = nextItem(kFd, &p, &len);
    if (err != OK) return err;
    uint32_t idx;
    std::memcpy(&idx, p, 4);
    if (fd) *fd = mFds[idx];
    return OK;
}

status_t Parcel::readNullableNativeHandleNoDup(const native_handle_t** handle) const {
    const uint8_t* p;
    uint32_t len;
    status_t err = nextItem(kNativeHandle, &p, &len);
    if (err != OK) return err;
    HandlePayload hp;
    std::memcpy(&hp, p, sizeof(hp));
    if (hp.numFds == -1) {
        if (handle) *handle = nullptr;
        return OK;
    }
    native_handle_t* h = native_handle_create(hp.numFds, hp.numInts);
    if (!h) return NO_MEMORY;
    for (int i = 0; i < hp.numFds; ++i) h->data[i] = mFds[hp.firstFd + i];
    if (hp.numInts) std::memcpy(h->data + hp.numFds, p + sizeof(hp), size_t(hp.numInts) * sizeof(int));
    // The parcel keeps the handle (and owns its descriptors) until it is reset.
    const_cast<Parcel*>(this)->mNativeHandles.push_back(h);
    if (handle) *handle = h;
    return OK;
}

// ---- composite items -------------------------------------------------------

status_t writeToParcel(const Status& status, Parcel* parcel) {
    status_t err = parcel->writeInt32(status.exceptionCode());
    if (err != OK || status.isOk()) return err;
    err = parcel->writeInt32(status.errorCode());
    if (err != OK) return err;
    return parcel->writeString(status.exceptionMessage());
}

status_t readFromParcel(Status* status, const Parcel& parcel) {
    int32_t ex;
    status_t err = parcel.readInt32(&ex);
    if (err != OK) return err;
    if (ex == Status::EX_NONE) {
        *status = Status::ok();
        return OK;
    }
    int32_t code;
    err = parcel.readInt32(&code);
    if (err != OK) return err;
    std::string message;
    err = parcel.readString(&message);
    if (err != OK) return err;
    status->setRaw(ex, code, std::move(message));
    return OK;
}

status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parentHandle, size_t parentOffset) {
    // The characters and their NUL.
    return parcel->writeEmbeddedBuffer(string.c_str(), string.size() + 1, nullptr, parentHandle,
                                       parentOffset + hidl_string::kOffsetOfBuffer);
}

status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
    // The record's length comes from the sender; the buffer must match it
    // exactly and end with the NUL.
    const size_t length = string.size();
    const void* data = nullptr;
    status_t err = parcel.readEmbeddedBuffer(length + 1, nullptr, parentHandle,
                                             parentOffset + hidl_string::kOffsetOfBuffer, &data);
    if (err != OK) return err;
    if (static_cast<const char*>(data)[length] != '\0') return BAD_VALUE;
    clearOwnership(&string);
    return OK;
}

status_t writeEmbeddedVecBuffer(const void* data, size_t count, size_t elementSize, Parcel* parcel,
                                size_t parentHandle, size_t parentOffset, size_t* handle) {
    if (elementSize && count > std::numeric_limits<size_t>::max() / elementSize) return BAD_VALUE;
    return parcel->writeEmbeddedBuffer(data, count * elementSize, handle, parentHandle, parentOffset);
}

status_t readEmbeddedVecBuffer(const void* record, size_t elementSize, const Parcel& parcel, size_t parentHandle,
                               size_t parentOffset, size_t* handle) {
    uint32_t count;
    std::memcpy(&count, static_cast<const uint8_t*>(record) + 8, sizeof(count));
    if (elementSize && size_t(count) > std::numeric_limits<size_t>::max() / elementSize) return BAD_VALUE;
    status_t err = parcel.readNullableEmbeddedBuffer(size_t(count) * elementSize, handle, parentHandle,
                                                     parentOffset, nullptr);
    if (err == OK) clearOwnership(record);
    return err;
}

status_t writeStringVec(const hidl_vec<hidl_string>& vec, Parcel* parcel) {
    size_t parent;
    status_t err = parcel->writeBuffer(&vec, sizeof(vec), &parent);
    if (err != OK) return err;
    size_t child;
    err = writeEmbeddedToParcel(vec, parcel, parent, 0, &child);
    if (err != OK) return err;
    for (size_t i = 0; i < vec.size(); ++i) {
        err = writeEmbeddedToParcel(vec[i], parcel, child, i * sizeof(hidl_string));
        if (err != OK) return err;
    }
    return OK;
}

status_t readStringVec(const hidl_vec<hidl_string>** vec, const Parcel& parcel) {
    size_t parent;
    const void* record;
    status_t err = parcel.readBuffer(sizeof(hidl_vec<hidl_string>), &parent, &record);
    if (err != OK) return err;
    const auto* v = static_cast<const hidl_vec<hidl_string>*>(record);
    size_t child;
    err = readEmbeddedFromParcel(*v, parcel, parent, 0, &child);
    if (err != OK) return err;
    for (size_t i = 0; i < v->size(); ++i) {
        err = readEmbeddedFromParcel((*v)[i], parcel, child, i * sizeof(hidl_string));
        if (err != OK) return err;
    }
    if (vec) *vec = v;
    return OK;
}

status_t writeHidlHandle(const hidl_handle& handle, Parcel* parcel) {
    return parcel->writeNativeHandleNoDup(handle.getNativeHandle());
}

status_t readHidlHandle(hidl_handle* handle, const Parcel& parcel) {
    const native_handle_t* h = nullptr;
    status_t err = parcel.readNullableNativeHandleNoDup(&h);
    if (err != OK) return err;
    if (handle) *handle = h;
    return OK;
}

}  // namespace hardware
}  // namespace android
