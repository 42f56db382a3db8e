// Vectors and strings on the wire, for the package's proxies and stubs.
//
// A hidl_vec or hidl_string travels as its 16-byte record, sent as a buffer
// object of its own, followed at once by its data as a child buffer embedded
// in the record at offset 0 (the record's data address, rewritten on
// delivery). A reader therefore uses the received record in place: once the
// child buffer is read, the record inside the parcel is the value, pointing
// at data inside the same parcel, valid as long as the parcel lives. Nothing
// is copied on either side.
//
// The reader trusts nothing: the child buffer must have exactly the size the
// record's count implies (count x element size, computed without overflow),
// and a string's buffer must be its length plus a NUL.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hwrt/Errors.h>
#include <hwrt/HidlTypes.h>
#include <hwrt/Parcel.h>

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {
namespace internal {

// count x elementSize in *bytes; false when it does not fit a size_t.
inline bool arrayBytes(size_t count, size_t elementSize, size_t* bytes) {
    return !__builtin_mul_overflow(count, elementSize, bytes);
}

template <typename T>
::android::status_t writeRecord(::android::hardware::Parcel& parcel, const ::android::hardware::hidl_vec<T>& vec) {
    size_t handle = 0;
    ::android::status_t err = parcel.writeBuffer(&vec, sizeof(vec), &handle);
    if (err != ::android::OK) return err;
    size_t child = 0;
    // The data buffer is written for every vector, the empty one included.
    return parcel.writeEmbeddedBuffer(vec.data(), vec.size() * sizeof(T), &child, handle, 0);
}

inline ::android::status_t writeRecord(::android::hardware::Parcel& parcel,
                                       const ::android::hardware::hidl_string& string) {
    size_t handle = 0;
    ::android::status_t err = parcel.writeBuffer(&string, sizeof(string), &handle);
    if (err != ::android::OK) return err;
    return ::android::hardware::writeEmbeddedToParcel(string, &parcel, handle, 0);
}

// Reads a record and its data; *out points at the record inside parcel.
template <typename T>
::android::status_t readRecord(const ::android::hardware::Parcel& parcel,
                               const ::android::hardware::hidl_vec<T>** out) {
    size_t handle = 0;
    const void* record = nullptr;
    ::android::status_t err = parcel.readBuffer(sizeof(::android::hardware::hidl_vec<T>), &handle, &record);
    if (err != ::android::OK) return err;
    const auto* vec = static_cast<const ::android::hardware::hidl_vec<T>*>(record);
    size_t bytes = 0;
    if (!arrayBytes(vec->size(), sizeof(T), &bytes)) return ::android::BAD_VALUE;
    size_t child = 0;
    const void* data = nullptr;
    err = parcel.readNullableEmbeddedBuffer(bytes, &child, handle, 0, &data);
    if (err != ::android::OK) return err;
    *out = vec;
    return ::android::OK;
}

inline ::android::status_t readRecord(const ::android::hardware::Parcel& parcel,
                                      const ::android::hardware::hidl_string** out) {
    size_t handle = 0;
    const void* record = nullptr;
    ::android::status_t err = parcel.readBuffer(sizeof(::android::hardware::hidl_string), &handle, &record);
    if (err != ::android::OK) return err;
    const auto* string = static_cast<const ::android::hardware::hidl_string*>(record);
    err = ::android::hardware::readEmbeddedFromParcel(*string, parcel, handle, 0);
    if (err != ::android::OK) return err;
    *out = string;
    return ::android::OK;
}

}  // namespace internal
}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
