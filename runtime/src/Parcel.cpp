// The encoding of values in a parcel: writing items and buffers on the
// sending side, reading them back in order on the receiving side, and the
// composite items built from them (ParcelFormat.h has the layout;
// ParcelImage.cpp turns a parcel into its wire image and back).
#include "hwrt/Parcel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "hwrt/Binder.h"

#include "ParcelFormat.h"

namespace android {
namespace hardware {

using namespace parcel_format;

namespace {

constexpr size_t kMaxItemPayload = (1u << 24) - 1;
constexpr size_t kMaxDataSection = std::numeric_limits<uint32_t>::max() - 7;

std::atomic<size_t> gDefaultMaxSize{64u * 1024 * 1024};

}  // namespace

Parcel::Parcel() : mMaxSize(gDefaultMaxSize.load(std::memory_order_relaxed)) {}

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
    mSources.clear();
    mCopies.clear();
    mBufferBytes = 0;
    mData.clear();
    mDelivered = false;
    mImage.reset();
    mImageSize = 0;
    mDelData = nullptr;
    mDelDataSize = 0;
    mTable = nullptr;
    mBufferOffsets.clear();
    mPos = 0;
}

void Parcel::reset() { releaseAll(); }

bool Parcel::isDelivered() const { return mDelivered; }

// ---- writing ---------------------------------------------------------------

status_t Parcel::checkWritable() const { return mDelivered ? INVALID_OPERATION : OK; }

size_t Parcel::imageSizeWith(size_t extraData, size_t extraImage) const {
    return kHeaderSize + align8(mData.size() + extraData) + mEntries.size() * sizeof(BufferEntry) + mBufferBytes +
           extraImage;
}

// Every write goes through here: the size limit is checked before anything
// changes, so a refused write leaves the parcel as it was.
status_t Parcel::appendItem(uint32_t kind, const void* payload, size_t length, size_t extraImageBytes) {
    if (mDelivered) return INVALID_OPERATION;
    if (length > kMaxItemPayload) return NO_MEMORY;
    const size_t itemBytes = 4 + align4(length);
    if (mData.size() + itemBytes > kMaxDataSection) return NO_MEMORY;
    if (extraImageBytes > mMaxSize || imageSizeWith(itemBytes, extraImageBytes) > mMaxSize) return NO_MEMORY;
    const size_t at = mData.size();
    if (!mData.resize(at + itemBytes)) return NO_MEMORY;
    uint8_t* out = mData.data() + at;
    const uint32_t tag = (kind << 24) | static_cast<uint32_t>(length);
    std::memcpy(out, &tag, 4);
    if (length) std::memcpy(out + 4, payload, length);
    std::memset(out + 4 + length, 0, itemBytes - 4 - length);
    return OK;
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

// Strings travel with their terminating NUL, so that a reader can check it.
status_t Parcel::writeCString(const char* s) {
    if (!s) return BAD_VALUE;
    return appendItem(kString, s, std::strlen(s) + 1);
}

status_t Parcel::writeString(const std::string& s) {
    if (std::memchr(s.data(), '\0', s.size())) return BAD_VALUE;
    return appendItem(kString, s.c_str(), s.size() + 1);
}

status_t Parcel::appendBufferItem(const BufferEntry& entry, const void* address, size_t* handle) {
    if (mDelivered) return INVALID_OPERATION;
    if (mEntries.size() + mBinders.size() >= kMaxObjects) return NO_MEMORY;
    if (entry.length > mMaxSize) return NO_MEMORY;
    // Reserve first, so that the item cannot be written without its entry.
    if (!mEntries.reserve(mEntries.size() + 1) || !mSources.reserve(mSources.size() + 1)) return NO_MEMORY;
    const uint32_t index = static_cast<uint32_t>(mEntries.size());
    const size_t padded = align8(entry.length);
    status_t err = appendItem(kBuffer, &index, 4, sizeof(BufferEntry) + padded);
    if (err != OK) return err;
    mEntries.push_back(entry);
    mSources.push_back(BufferSource{address, kNotCopied});
    mBufferBytes += padded;
    if (handle) *handle = index;
    return OK;
}

status_t Parcel::writeBuffer(const void* buffer, size_t length, size_t* handle) {
    if (mDelivered) return INVALID_OPERATION;
    if (!buffer && length) return BAD_VALUE;
    const BufferEntry e{buffer ? length : 0, buffer ? 0u : kBufferNull, 0, 0};
    return appendBufferItem(e, buffer, handle);
}

status_t Parcel::writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle, size_t parentHandle,
                                     size_t parentOffset) {
    if (mDelivered) return INVALID_OPERATION;
    if (!buffer && length) return BAD_VALUE;
    // The same rules the receiver enforces.
    if (parentHandle >= mEntries.size() || !addressFitsParent(mEntries[parentHandle], parentOffset)) return BAD_VALUE;
    // Room for the parent's copy first, so that nothing can fail once the
    // item is written.
    if (mSources[parentHandle].copyAt == kNotCopied &&
        !mCopies.reserve(mCopies.size() + align8(mEntries[parentHandle].length)))
        return NO_MEMORY;
    const BufferEntry e{buffer ? length : 0, kBufferHasParent | (buffer ? 0u : kBufferNull),
                        static_cast<uint32_t>(parentHandle), parentOffset};
    status_t err = appendBufferItem(e, buffer, handle);
    if (err != OK) return err;
    clearProcessFields(copyOf(parentHandle), mEntries[parentHandle].length, parentOffset);
    return OK;
}

uint8_t* Parcel::copyOf(size_t i) {
    BufferSource& source = mSources[i];
    if (source.copyAt == kNotCopied) {
        const size_t length = mEntries[i].length;
        source.copyAt = mCopies.size();
        mCopies.resize(source.copyAt + align8(length));  // reserved by the caller: cannot fail
        std::memcpy(mCopies.data() + source.copyAt, source.caller, length);
    }
    return mCopies.data() + source.copyAt;
}

const void* Parcel::sentBytes(size_t i) const {
    const BufferSource& source = mSources[i];
    return source.copyAt == kNotCopied ? source.caller : mCopies.data() + source.copyAt;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    if (mDelivered) return INVALID_OPERATION;
    if (!binder) {
        const uint32_t idx = kNullIndex;
        return appendItem(kBinder, &idx, 4);
    }
    if (mEntries.size() + mBinders.size() >= kMaxObjects) return NO_MEMORY;
    // Room first, so that the item cannot be written without its binder.
    if (mBinders.size() == mBinders.capacity()) mBinders.reserve(mBinders.empty() ? 4 : 2 * mBinders.size());
    const uint32_t idx = static_cast<uint32_t>(mBinders.size());
    status_t err = appendItem(kBinder, &idx, 4);
    if (err != OK) return err;
    mBinders.push_back(binder);
    return OK;
}

status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (mDelivered) return INVALID_OPERATION;
    if (fd < 0) return BAD_VALUE;
    if (mFds.size() >= kMaxFds) return NO_MEMORY;
    mFds.reserve(kMaxFds);
    const int owned = takeOwnership ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (owned < 0) return -errno;
    const uint32_t idx = static_cast<uint32_t>(mFds.size());
    status_t err = appendItem(kFd, &idx, 4);
    if (err != OK) {
        // Ownership moves only on success: a taken descriptor stays the caller's.
        if (!takeOwnership) ::close(owned);
        return err;
    }
    mFds.push_back(owned);
    return OK;
}

status_t Parcel::writeNativeHandleNoDup(const native_handle_t* handle) {
    if (mDelivered) return INVALID_OPERATION;
    HandlePayload hp{-1, 0, 0};
    if (handle) {
        if (handle->numFds < 0 || handle->numInts < 0 || handle->numInts > kMaxHandleInts) return BAD_VALUE;
        if (static_cast<size_t>(handle->numFds) > kMaxFds - mFds.size()) return NO_MEMORY;
        hp = HandlePayload{handle->numFds, handle->numInts, static_cast<uint32_t>(mFds.size())};
    }
    const size_t ints = handle ? static_cast<size_t>(handle->numInts) : 0;
    uint8_t payload[sizeof(HandlePayload) + sizeof(int) * kMaxHandleInts];
    std::memcpy(payload, &hp, sizeof(hp));
    if (ints) std::memcpy(payload + sizeof(hp), handle->data + handle->numFds, ints * sizeof(int));
    const size_t before = mData.size();
    status_t err = appendItem(kNativeHandle, payload, sizeof(hp) + ints * sizeof(int));
    if (err != OK) return err;
    if (handle) {
        // The parcel sends copies; the handle stays the caller's.
        mFds.reserve(kMaxFds);
        for (int i = 0; i < handle->numFds; ++i) {
            const int fd = handle->data[i] >= 0 ? ::fcntl(handle->data[i], F_DUPFD_CLOEXEC, 0) : -1;
            if (fd < 0) {
                const int e = handle->data[i] >= 0 ? errno : EBADF;
                while (mFds.size() > hp.firstFd) {
                    ::close(mFds.back());
                    mFds.pop_back();
                }
                mData.shrink(before);
                return -e;
            }
            mFds.push_back(fd);
        }
    }
    return OK;
}

size_t Parcel::dataSize() const { return mDelivered ? mDelDataSize : mData.size(); }
size_t Parcel::dataPosition() const { return mPos; }
void Parcel::setDataPosition(size_t pos) const { mPos = pos <= mDelDataSize ? pos : mDelDataSize; }

// ---- reading ---------------------------------------------------------------

// A failed read leaves the position where it was.
status_t Parcel::nextItem(uint32_t kind, const uint8_t** payload, uint32_t* length) const {
    if (!mDelivered) return INVALID_OPERATION;
    if (mPos >= mDelDataSize) return NOT_ENOUGH_DATA;
    uint32_t found;
    status_t err = checkItem(mPos, &found, payload, length);
    if (err != OK) return err;
    if (found != kind) return BAD_TYPE;
    mPos += 4 + align4(*length);
    return OK;
}

bool Parcel::enforceInterface(const char* descriptor) const {
    const uint8_t* p;
    uint32_t len;
    if (!descriptor || nextItem(kToken, &p, &len) != OK) return false;
    return std::strlen(descriptor) + 1 == len && std::memcmp(p, descriptor, len) == 0;
}

// checkItem guarantees the payload's exact size for each scalar kind.
#define QBD_READ_SCALAR(Name, Type, Kind)        \
    status_t Parcel::Name(Type* v) const {       \
        const uint8_t* p;                        \
        uint32_t len;                            \
        status_t err = nextItem(Kind, &p, &len); \
        if (err != OK) return err;               \
        if (v) std::memcpy(v, p, sizeof(Type));  \
        return OK;                               \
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

status_t Parcel::nextBuffer(size_t length, bool nullable, uint32_t* index) const {
    const size_t saved = mPos;
    const uint8_t* p;
    uint32_t len;
    status_t err = nextItem(kBuffer, &p, &len);
    if (err != OK) return err;
    std::memcpy(index, p, 4);
    const BufferEntry& e = mTable[*index];
    const bool isNull = (e.flags & kBufferNull) != 0;
    if (e.length != length || (isNull && !(nullable && length == 0))) {
        mPos = saved;
        return BAD_VALUE;
    }
    return OK;
}

status_t Parcel::readTopBuffer(size_t length, size_t* handle, const void** buffer, bool nullable) const {
    const size_t saved = mPos;
    uint32_t idx;
    status_t err = nextBuffer(length, nullable, &idx);
    if (err != OK) return err;
    const BufferEntry& e = mTable[idx];
    const bool isNull = (e.flags & kBufferNull) != 0;
    if (e.flags & kBufferHasParent) {
        mPos = saved;
        return BAD_VALUE;
    }
    if (handle) *handle = idx;
    if (buffer) *buffer = isNull ? nullptr : mImage.get() + mBufferOffsets[idx];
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
    uint32_t idx;
    status_t err = nextBuffer(length, nullable, &idx);
    if (err != OK) return err;
    const BufferEntry& e = mTable[idx];
    const bool isNull = (e.flags & kBufferNull) != 0;
    if (!(e.flags & kBufferHasParent) || e.parent != parentHandle || e.parentOffset != parentOffset) {
        mPos = saved;
        return BAD_VALUE;
    }
    uint8_t* data = isNull ? nullptr : mImage.get() + mBufferOffsets[idx];
    // Point the parent's field at this very buffer, the one just checked
    // against what the reader expects. The image check made sure the 8 bytes
    // at parentOffset lie inside the parent.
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

bool Parcel::isRecordAt(const void* record, size_t handle, size_t offset) const {
    if (!mDelivered || handle >= mBufferOffsets.size()) return false;
    const BufferEntry& e = mTable[handle];
    if (e.length < 16 || offset > e.length - 16) return false;
    return static_cast<const uint8_t*>(record) == mImage.get() + mBufferOffsets[handle] + offset;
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
    const size_t saved = mPos;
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
    if (!h) {
        mPos = saved;
        return NO_MEMORY;
    }
    for (int i = 0; i < hp.numFds; ++i) h->data[i] = mFds[hp.firstFd + i];
    if (hp.numInts) std::memcpy(h->data + hp.numFds, p + sizeof(hp), size_t(hp.numInts) * sizeof(int));
    // The parcel keeps the handle, and owns its descriptors, until it is reset.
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
    // A message travels up to its first NUL, if it has one.
    return parcel->writeCString(status.exceptionMessage().c_str());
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
    // A failed status always names a failure code, whatever the sender wrote:
    // a transport failure carrying OK would read as "failed, no error".
    if (code == OK) code = ex == Status::EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : UNKNOWN_ERROR;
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
    // The record must be the one in the parcel that the buffer's address is
    // written into; its length comes from the sender, and the buffer must
    // match it exactly and end with the NUL.
    if (!parcel.isRecordAt(&string, parentHandle, parentOffset)) return BAD_VALUE;
    const size_t length = string.size();
    const void* data = nullptr;
    status_t err = parcel.readEmbeddedBuffer(length + 1, nullptr, parentHandle,
                                             parentOffset + hidl_string::kOffsetOfBuffer, &data);
    if (err != OK) return err;
    if (static_cast<const char*>(data)[length] != '\0') return BAD_VALUE;
    return OK;
}

status_t writeEmbeddedVecBuffer(const void* data, size_t count, size_t elementSize, Parcel* parcel,
                                size_t parentHandle, size_t parentOffset, size_t* handle) {
    if (elementSize && count > std::numeric_limits<size_t>::max() / elementSize) return BAD_VALUE;
    return parcel->writeEmbeddedBuffer(data, count * elementSize, handle, parentHandle, parentOffset);
}

status_t readEmbeddedVecBuffer(const void* record, size_t elementSize, const Parcel& parcel, size_t parentHandle,
                               size_t parentOffset, size_t* handle) {
    if (!parcel.isRecordAt(record, parentHandle, parentOffset)) return BAD_VALUE;
    uint32_t count;
    std::memcpy(&count, static_cast<const uint8_t*>(record) + 8, sizeof(count));
    if (elementSize && size_t(count) > std::numeric_limits<size_t>::max() / elementSize) return BAD_VALUE;
    return parcel.readNullableEmbeddedBuffer(size_t(count) * elementSize, handle, parentHandle,
                                             parentOffset + hidl_vec<uint8_t>::kOffsetOfBuffer, nullptr);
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
