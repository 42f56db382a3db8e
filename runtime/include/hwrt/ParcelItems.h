// The items of a request or reply, one writer and one reader per kind, and
// the variadic forms that write or read a whole list of them in order,
// stopping at the first failure.
//
// Kinds and their wire form:
//   bool, int8_t, uint8_t, int32_t, uint32_t, int64_t, uint64_t
//                                     the parcel's scalar of that width
//   int16_t, uint16_t                 the 32-bit scalar; a received value out
//                                     of the type's range is BAD_VALUE
//   float, double                     the 32- and 64-bit scalar holding
//                                     their bits
//   hidl_vec<T>, hidl_string          the 16-byte record as a buffer of its
//                                     own, then at once its data as a child
//                                     buffer embedded at offset 0 of the record
//   sp<IBinder>                       a binder object (null allowed)
//   hidl_vec<hidl_string>             the record, its array of string records
//                                     as its child, each string's characters
//                                     as the array's children
//   hidl_handle                       a nullable native handle
//   std::string                       the parcel's inline string
//   std::vector<T>                    a uint32 count, then each element as
//                                     its item (T a scalar or std::string)
//
// Records are read in place: once the child buffer is read, the record inside
// the parcel is the value, pointing at data inside the same parcel, valid as
// long as the parcel lives; the reader gets a pointer to it. Nothing is copied
// on either side. The reader trusts nothing: a vector's child buffer must have
// exactly the size the record's count implies (count x element size, computed
// without overflow); a string's buffer must be its length plus a NUL. A
// vector's data buffer may be absent on the wire (a null data pointer); it is
// always written, the empty vector's included.
//
// More kinds (a package's interfaces) join by overloads of writeItem and
// readItem in the namespace of their type, found by argument-dependent lookup
// from writeItems and readItems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Errors.h"
#include "hwrt/HidlTypes.h"
#include "hwrt/Parcel.h"

namespace android {
namespace hardware {

inline status_t writeItem(Parcel& parcel, bool value) { return parcel.writeBool(value); }
inline status_t writeItem(Parcel& parcel, uint8_t value) { return parcel.writeUint8(value); }
inline status_t writeItem(Parcel& parcel, int32_t value) { return parcel.writeInt32(value); }
inline status_t writeItem(Parcel& parcel, uint64_t value) { return parcel.writeUint64(value); }
inline status_t writeItem(Parcel& parcel, int8_t value) { return parcel.writeInt8(value); }
inline status_t writeItem(Parcel& parcel, uint32_t value) { return parcel.writeUint32(value); }
inline status_t writeItem(Parcel& parcel, int64_t value) { return parcel.writeInt64(value); }
inline status_t writeItem(Parcel& parcel, int16_t value) { return parcel.writeInt32(value); }
inline status_t writeItem(Parcel& parcel, uint16_t value) { return parcel.writeUint32(value); }
inline status_t writeItem(Parcel& parcel, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return parcel.writeUint32(bits);
}
inline status_t writeItem(Parcel& parcel, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return parcel.writeUint64(bits);
}
inline status_t writeItem(Parcel& parcel, const sp<IBinder>& binder) { return parcel.writeStrongBinder(binder); }

template <typename T>
status_t writeItem(Parcel& parcel, const hidl_vec<T>& vec) {
    size_t handle = 0;
    status_t err = parcel.writeBuffer(&vec, sizeof(vec), &handle);
    if (err != OK) return err;
    size_t child = 0;
    return parcel.writeEmbeddedBuffer(vec.data(), vec.size() * sizeof(T), &child, handle, 0);
}

inline status_t writeItem(Parcel& parcel, const hidl_string& string) {
    size_t handle = 0;
    status_t err = parcel.writeBuffer(&string, sizeof(string), &handle);
    if (err != OK) return err;
    return writeEmbeddedToParcel(string, &parcel, handle, 0);
}

inline status_t readItem(const Parcel& parcel, bool* value) { return parcel.readBool(value); }
inline status_t readItem(const Parcel& parcel, uint8_t* value) { return parcel.readUint8(value); }
inline status_t readItem(const Parcel& parcel, int32_t* value) { return parcel.readInt32(value); }
inline status_t readItem(const Parcel& parcel, uint64_t* value) { return parcel.readUint64(value); }
inline status_t readItem(const Parcel& parcel, int8_t* value) { return parcel.readInt8(value); }
inline status_t readItem(const Parcel& parcel, uint32_t* value) { return parcel.readUint32(value); }
inline status_t readItem(const Parcel& parcel, int64_t* value) { return parcel.readInt64(value); }
inline status_t readItem(const Parcel& parcel, int16_t* value) {
    int32_t wide = 0;
    const status_t err = parcel.readInt32(&wide);
    if (err != OK) return err;
    if (wide < INT16_MIN || wide > INT16_MAX) return BAD_VALUE;
    *value = int16_t(wide);
    return OK;
}
inline status_t readItem(const Parcel& parcel, uint16_t* value) {
    uint32_t wide = 0;
    const status_t err = parcel.readUint32(&wide);
    if (err != OK) return err;
    if (wide > UINT16_MAX) return BAD_VALUE;
    *value = uint16_t(wide);
    return OK;
}
inline status_t readItem(const Parcel& parcel, float* value) {
    uint32_t bits = 0;
    const status_t err = parcel.readUint32(&bits);
    if (err == OK) std::memcpy(value, &bits, sizeof(bits));
    return err;
}
inline status_t readItem(const Parcel& parcel, double* value) {
    uint64_t bits = 0;
    const status_t err = parcel.readUint64(&bits);
    if (err == OK) std::memcpy(value, &bits, sizeof(bits));
    return err;
}
inline status_t readItem(const Parcel& parcel, sp<IBinder>* binder) { return parcel.readNullableStrongBinder(binder); }

// *vec points at the record inside parcel.
template <typename T>
status_t readItem(const Parcel& parcel, const hidl_vec<T>** vec) {
    size_t handle = 0;
    const void* record = nullptr;
    status_t err = parcel.readBuffer(sizeof(hidl_vec<T>), &handle, &record);
    if (err != OK) return err;
    const auto* received = static_cast<const hidl_vec<T>*>(record);
    size_t bytes = 0;
    if (__builtin_mul_overflow(size_t(received->size()), sizeof(T), &bytes)) return BAD_VALUE;
    size_t child = 0;
    const void* data = nullptr;
    err = parcel.readNullableEmbeddedBuffer(bytes, &child, handle, 0, &data);
    if (err != OK) return err;
    *vec = received;
    return OK;
}

// *string points at the record inside parcel.
inline status_t readItem(const Parcel& parcel, const hidl_string** string) {
    size_t handle = 0;
    const void* record = nullptr;
    status_t err = parcel.readBuffer(sizeof(hidl_string), &handle, &record);
    if (err != OK) return err;
    const auto* received = static_cast<const hidl_string*>(record);
    err = readEmbeddedFromParcel(*received, parcel, handle, 0);
    if (err != OK) return err;
    *string = received;
    return OK;
}

inline status_t writeItem(Parcel& parcel, const hidl_vec<hidl_string>& strings) {
    return writeStringVec(strings, &parcel);
}
inline status_t readItem(const Parcel& parcel, const hidl_vec<hidl_string>** strings) {
    return readStringVec(strings, parcel);
}

// *handle refers into the parcel (it does not own the descriptors).
inline status_t writeItem(Parcel& parcel, const hidl_handle& handle) { return writeHidlHandle(handle, &parcel); }
inline status_t readItem(const Parcel& parcel, hidl_handle* handle) { return readHidlHandle(handle, parcel); }

inline status_t writeItem(Parcel& parcel, const std::string& text) { return parcel.writeString(text); }
inline status_t readItem(const Parcel& parcel, std::string* text) { return parcel.readString(text); }

// The count is not trusted for reserving: every element is read (and
// validated by the parcel) before it is stored.
template <typename T>
status_t writeItem(Parcel& parcel, const std::vector<T>& list) {
    if (list.size() > UINT32_MAX) return BAD_VALUE;
    status_t err = parcel.writeUint32(static_cast<uint32_t>(list.size()));
    for (size_t i = 0; err == OK && i < list.size(); ++i) err = writeItem(parcel, list[i]);
    return err;
}
template <typename T>
status_t readItem(const Parcel& parcel, std::vector<T>* list) {
    uint32_t count = 0;
    status_t err = parcel.readUint32(&count);
    list->clear();
    for (uint32_t i = 0; err == OK && i < count; ++i) {
        T element{};
        err = readItem(parcel, &element);
        if (err == OK) list->push_back(std::move(element));
    }
    return err;
}

// Writes items in order; the first failing write's status, and nothing after
// it is written.
template <typename... T>
status_t writeItems(Parcel& parcel, const T&... items) {
    status_t err = OK;
    (void)((err = writeItem(parcel, items), err == OK) && ...);
    return err;
}

// Reads items in order into *out...; the first failing read's status, and
// nothing after it is read.
template <typename... T>
status_t readItems(const Parcel& parcel, T*... out) {
    status_t err = OK;
    (void)((err = readItem(parcel, out), err == OK) && ...);
    return err;
}

}  // namespace hardware
}  // namespace android
