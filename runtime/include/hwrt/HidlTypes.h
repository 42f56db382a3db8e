// Value types that travel in calls: hidl_string, hidl_vec<T>, hidl_array<T, N>
// and hidl_handle.
//
// hidl_string and hidl_vec<T> are 16-byte records, laid out for the wire:
//   bytes 0-7   address of the data (characters or elements)
//   bytes 8-11  count (characters without the NUL, or elements), unsigned
//   byte  12    whether the record owns its data
//   bytes 13-15 padding
// Only the count means anything in another process: a parcel sends the
// address, the ownership byte and the padding as zero. A record received in a
// parcel is used in place: its address points into the parcel, it does not
// own the data and it is valid only while the parcel lives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "hwrt/Export.h"
#include "hwrt/Log.h"

namespace android {
namespace hardware {

namespace details {
// An 8-byte pointer slot, whatever the pointer width.
template <typename T>
union hidl_pointer {
    T* ptr;
    uint64_t bits;
    hidl_pointer() : bits(0) {}
    hidl_pointer(T* p) : bits(0) { ptr = p; }  // NOLINT
};
}  // namespace details

class HWRT_EXPORT hidl_string {
public:
    hidl_string();
    ~hidl_string();
    hidl_string(const hidl_string& other);
    hidl_string(hidl_string&& other) noexcept;
    hidl_string(const char* s);  // NOLINT: implicit by design
    hidl_string(const char* s, size_t length);
    hidl_string(const std::string& s);  // NOLINT: implicit by design

    hidl_string& operator=(const hidl_string& other);
    hidl_string& operator=(hidl_string&& other) noexcept;
    hidl_string& operator=(const char* s);
    hidl_string& operator=(const std::string& s);

    const char* c_str() const { return mBuffer.ptr; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    operator std::string() const { return std::string(mBuffer.ptr, mSize); }  // NOLINT

    void clear();
    // Points at memory owned elsewhere (length without the NUL; data[length]
    // must be NUL). The record does not free it.
    void setToExternal(const char* data, size_t length);

    bool operator==(const hidl_string& o) const {
        return mSize == o.mSize && std::memcmp(mBuffer.ptr, o.mBuffer.ptr, mSize) == 0;
    }
    bool operator!=(const hidl_string& o) const { return !(*this == o); }
    bool operator<(const hidl_string& o) const { return std::string(*this) < std::string(o); }

    static const size_t kOffsetOfBuffer;

private:
    void copyFrom(const char* data, size_t size);
    void moveFrom(hidl_string&& other);

    details::hidl_pointer<const char> mBuffer;
    uint32_t mSize;
    bool mOwnsBuffer;
};

inline bool operator==(const hidl_string& a, const char* b) { return std::string(a) == b; }
inline bool operator==(const char* a, const hidl_string& b) { return b == a; }
inline bool operator==(const hidl_string& a, const std::string& b) { return std::string(a) == b; }
inline bool operator!=(const hidl_string& a, const char* b) { return !(a == b); }
HWRT_EXPORT std::string toString(const hidl_string& s);

template <typename T>
class hidl_vec {
public:
    using value_type = T;

    hidl_vec() : mBuffer(nullptr), mSize(0), mOwnsBuffer(true) {
        static_assert(sizeof(hidl_vec<T>) == 16, "hidl_vec must be a 16-byte record");
        static_assert(offsetof(hidl_vec, mBuffer) == 0 && offsetof(hidl_vec, mSize) == 8, "record layout");
    }
    explicit hidl_vec(size_t size) : hidl_vec() { resize(size); }
    hidl_vec(std::initializer_list<T> list) : hidl_vec() { assignFrom(list.begin(), list.end(), list.size()); }
    hidl_vec(const std::vector<T>& v) : hidl_vec() { assignFrom(v.begin(), v.end(), v.size()); }  // NOLINT
    template <typename It>
    hidl_vec(It first, It last) : hidl_vec() {
        assignFrom(first, last, static_cast<size_t>(std::distance(first, last)));
    }
    hidl_vec(const hidl_vec& other) : hidl_vec() { assignFrom(other.begin(), other.end(), other.size()); }
    hidl_vec(hidl_vec&& other) noexcept : mBuffer(other.mBuffer.ptr), mSize(other.mSize), mOwnsBuffer(other.mOwnsBuffer) {
        other.mBuffer.ptr = nullptr;
        other.mSize = 0;
        other.mOwnsBuffer = true;
    }
    ~hidl_vec() { release(); }

    hidl_vec& operator=(const hidl_vec& other) {
        if (this != &other) {
            hidl_vec copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    hidl_vec& operator=(hidl_vec&& other) noexcept {
        if (this != &other) {
            release();
            mBuffer.ptr = other.mBuffer.ptr;
            mSize = other.mSize;
            mOwnsBuffer = other.mOwnsBuffer;
            other.mBuffer.ptr = nullptr;
            other.mSize = 0;
            other.mOwnsBuffer = true;
        }
        return *this;
    }
    hidl_vec& operator=(const std::vector<T>& v) { return *this = hidl_vec(v); }

    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

    // Points at memory owned elsewhere; the record does not free it.
    void setToExternal(T* data, size_t size, bool shouldOwn = false) {
        checkSize(size);
        release();
        mBuffer.ptr = data;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = shouldOwn;
    }

    T* data() { return mBuffer.ptr; }
    const T* data() const { return mBuffer.ptr; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    T& operator[](size_t i) { return mBuffer.ptr[i]; }
    const T& operator[](size_t i) const { return mBuffer.ptr[i]; }
    T* begin() { return mBuffer.ptr; }
    T* end() { return mBuffer.ptr + mSize; }
    const T* begin() const { return mBuffer.ptr; }
    const T* end() const { return mBuffer.ptr + mSize; }

    void resize(size_t size) {
        checkSize(size);
        T* fresh = size ? new T[size]() : nullptr;
        const size_t keep = size < mSize ? size : mSize;
        for (size_t i = 0; i < keep; ++i) fresh[i] = std::move(mBuffer.ptr[i]);
        release();
        mBuffer.ptr = fresh;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = true;
    }

    bool operator==(const hidl_vec& o) const {
        if (mSize != o.mSize) return false;
        for (size_t i = 0; i < mSize; ++i)
            if (!(mBuffer.ptr[i] == o.mBuffer.ptr[i])) return false;
        return true;
    }
    bool operator!=(const hidl_vec& o) const { return !(*this == o); }

    static const size_t kOffsetOfBuffer = 0;

private:
    static void checkSize(size_t size) {
        if (size > UINT32_MAX) details::logAlwaysFatal("hidl_vec can't hold more than 2^32 elements.");
    }
    template <typename It>
    void assignFrom(It first, It last, size_t count) {
        checkSize(count);
        T* fresh = count ? new T[count] : nullptr;
        size_t i = 0;
        for (; first != last; ++first) fresh[i++] = *first;
        release();
        mBuffer.ptr = fresh;
        mSize = static_cast<uint32_t>(count);
        mOwnsBuffer = true;
    }
    void release() {
        if (mOwnsBuffer) delete[] mBuffer.ptr;
        mBuffer.ptr = nullptr;
        mSize = 0;
        mOwnsBuffer = true;
    }

    details::hidl_pointer<T> mBuffer;
    uint32_t mSize;
    bool mOwnsBuffer;
};

static_assert(sizeof(hidl_string) == 16, "hidl_string must be a 16-byte record");
static_assert(alignof(hidl_string) == 8, "hidl_string must be 8-aligned");
static_assert(sizeof(hidl_vec<int32_t>) == 16 && sizeof(hidl_vec<uint8_t>) == 16, "hidl_vec is 16 bytes");

// N raw elements in place, no indirection.
template <typename T, size_t N>
class hidl_array {
public:
    hidl_array() = default;
    hidl_array(const T* source) { std::memcpy(mBuffer, source, sizeof(mBuffer)); }  // NOLINT
    hidl_array(const std::array<T, N>& a) { std::memcpy(mBuffer, a.data(), sizeof(mBuffer)); }  // NOLINT
    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    T& operator[](size_t i) { return mBuffer[i]; }
    const T& operator[](size_t i) const { return mBuffer[i]; }
    static constexpr size_t size() { return N; }
    bool operator==(const hidl_array& o) const { return std::memcmp(mBuffer, o.mBuffer, sizeof(mBuffer)) == 0; }
    bool operator!=(const hidl_array& o) const { return !(*this == o); }

private:
    T mBuffer[N] = {};
};

// A set of file descriptors and integers, the way handles travel. data is a
// zero-length array (numFds descriptors, then numInts integers, allocated
// after the header by native_handle_create): a compiler extension that
// GCC and Clang share, kept out of the warnings of programs built with
// -Wpedantic.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wzero-length-array"
#endif
struct HWRT_EXPORT native_handle_t {
    int version;  // sizeof(native_handle_t)
    int numFds;
    int numInts;
    int data[0];
};
#pragma GCC diagnostic pop

// A new handle with room for the given counts (descriptors set to -1).
HWRT_EXPORT native_handle_t* native_handle_create(int numFds, int numInts);
// Closes the descriptors of h; does not free h.
HWRT_EXPORT int native_handle_close(const native_handle_t* h);
// Frees h without closing its descriptors.
HWRT_EXPORT int native_handle_delete(native_handle_t* h);

// A handle of file descriptors with explicit ownership: when it owns its
// native handle, destroying it closes the descriptors and frees the handle;
// when it does not, it only refers to one kept alive elsewhere (a parcel).
class HWRT_EXPORT hidl_handle {
public:
    hidl_handle() = default;
    ~hidl_handle();
    // Refers to h without owning it.
    hidl_handle(const native_handle_t* h);  // NOLINT: implicit by design
    // Copies duplicate the descriptors; the copy owns them.
    hidl_handle(const hidl_handle& other);
    hidl_handle(hidl_handle&& other) noexcept;
    hidl_handle& operator=(const hidl_handle& other);
    hidl_handle& operator=(hidl_handle&& other) noexcept;
    hidl_handle& operator=(const native_handle_t* h);

    // Points at h; takes ownership when shouldOwn.
    void setTo(native_handle_t* h, bool shouldOwn = false);
    // A handle that owns one duplicate of fd; -1 gives an empty handle.
    static hidl_handle fromFd(int fd);

    const native_handle_t* getNativeHandle() const { return mHandle; }
    operator const native_handle_t*() const { return mHandle; }  // NOLINT
    const native_handle_t* operator->() const { return mHandle; }
    // The first descriptor, or -1.
    int fd() const { return mHandle && mHandle->numFds > 0 ? mHandle->data[0] : -1; }

private:
    void freeHandle();
    const native_handle_t* mHandle = nullptr;
    bool mOwnsHandle = false;
};

}  // namespace hardware
}  // namespace android
