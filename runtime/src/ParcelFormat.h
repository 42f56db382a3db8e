// The parcel's wire format, shared by the encoding of values (Parcel.cpp)
// and the wire image with its validation (ParcelImage.cpp);
// docs/parcel-encoding.md has the full description. The wire image is, in
// order:
//
//   header       32 bytes: magic "QBP1", version, data size, buffer count,
//                binder count, fd count, two reserved words (zero)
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
//
// An embedded buffer is the data of the 16-byte record (hidl_vec or
// hidl_string) that starts at its parent offset. The fields of that record
// that only make sense in one process, its address (bytes 0-7) and its
// ownership byte and padding (bytes 12-15), go out as zero: a parent is sent
// from the parcel's copy with those bytes cleared. A receiver clears them
// again when the image arrives and sets the address when the child is read.
// (A parent too short for the whole record past the offset gets only its
// address field cleared; no reader of records accepts such a parent.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "hwrt/Parcel.h"

namespace android {
namespace hardware {
namespace parcel_format {

constexpr size_t kHeaderSize = 32;
constexpr uint32_t kNullIndex = 0xffffffffu;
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

inline size_t align4(size_t v) { return (v + 3) & ~size_t(3); }
inline size_t align8(size_t v) { return (v + 7) & ~size_t(7); }

static_assert(sizeof(Parcel::BufferEntry) == 24, "buffer entry is 24 bytes");
static_assert(alignof(Parcel::BufferEntry) == 8, "buffer table is read in place at an 8-aligned offset");

// A hidl_vec / hidl_string record: bytes 0-7 the data's address, 8-11 the
// count, 12 whether it owns its data, 13-15 padding.
constexpr size_t kRecordSize = 16;
constexpr size_t kAddressSize = 8;
constexpr size_t kRecordOwnFields = 12;  // ownership byte and padding, to the end

// The same rule for writer and receiver: an earlier, non-null parent with
// room for the 8-byte address at the offset.
inline bool addressFitsParent(const Parcel::BufferEntry& parent, uint64_t offset) {
    return !(parent.flags & Parcel::kBufferNull) && parent.length >= kAddressSize &&
           offset <= parent.length - kAddressSize;
}

// Clears what is private to one process in the record at offset in parent
// (length bytes): its address (set again by the reader, to the received
// data) and its ownership byte and padding (a received record never frees
// what it points at). Only the count is left as the sender wrote it.
inline void clearProcessFields(uint8_t* parent, uint64_t length, uint64_t offset) {
    std::memset(parent + offset, 0, kAddressSize);
    if (length - offset >= kRecordSize)
        std::memset(parent + offset + kRecordOwnFields, 0, kRecordSize - kRecordOwnFields);
}

// Payload of a native-handle item, followed by numInts integers. Its
// descriptors are fd-list entries firstFd .. firstFd + numFds - 1.
struct HandlePayload {
    int32_t numFds;  // -1: null handle
    int32_t numInts;
    uint32_t firstFd;
};

}  // namespace parcel_format

template <typename T, size_t N>
bool Parcel::SmallVec<T, N>::reserve(size_t n) {
    if (n <= mCapacity) return true;
    size_t cap = mCapacity * 2;
    while (cap < n) cap *= 2;
    std::unique_ptr<T[]> fresh(new (std::nothrow) T[cap]);
    if (!fresh) return false;
    if (mSize) std::memcpy(fresh.get(), data(), mSize * sizeof(T));
    mHeap = std::move(fresh);
    mCapacity = cap;
    return true;
}

}  // namespace hardware
}  // namespace android
