// The value types that travel in calls: hidl_string (its own or a borrowed
// buffer), native handles and hidl_handle (owning or not).
#include "hwrt/HidlTypes.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace android {
namespace hardware {

namespace {
// Empty strings point here instead of at null. It is static storage, so it must go with
// mOwnsBuffer false, or clear would delete it.
const char kEmpty[] = "";
}

const size_t hidl_string::kOffsetOfBuffer = 0;
hidl_string::hidl_string() : mBuffer(kEmpty), mSize(0), mOwnsBuffer(false) {
    // Parcel clears bytes 0-7 and 12-15 of a record and keeps 8-11, so a count stored elsewhere
    // would not survive the trip.
    static_assert(offsetof(hidl_string, mBuffer) == 0, "data address first");
    static_assert(offsetof(hidl_string, mSize) == 8, "count at byte 8");
}
hidl_string::~hidl_string() { clear(); }
hidl_string::hidl_string(const hidl_string& other) : hidl_string() { copyFrom(other.c_str(), other.size()); }
hidl_string::hidl_string(hidl_string&& other) noexcept : hidl_string() { moveFrom(std::move(other)); }
hidl_string::hidl_string(const char* s) : hidl_string() {
    if (s) copyFrom(s, std::strlen(s));
}
hidl_string::hidl_string(const char* s, size_t length) : hidl_string() {
    if (s) copyFrom(s, length);
}
hidl_string::hidl_string(const std::string& s) : hidl_string() { copyFrom(s.data(), s.size()); }

hidl_string& hidl_string::operator=(const hidl_string& other) {
    // Without this test, clear would free the characters that copyFrom is about to read.
    if (this != &other) {
        clear();
        copyFrom(other.c_str(), other.size());
    }
    return *this;
}
hidl_string& hidl_string::operator=(hidl_string&& other) noexcept {
    if (this != &other) {
        clear();
        moveFrom(std::move(other));
    }
    return *this;
}
hidl_string& hidl_string::operator=(const char* s) {
    // s may point into this string's own characters: copy them before the
    // old buffer is freed.
    hidl_string copy(s);
    return *this = std::move(copy);
}
hidl_string& hidl_string::operator=(const std::string& s) {
    clear();
    copyFrom(s.data(), s.size());
    return *this;
}

// Overwrites the fields without freeing, so the string must be empty or cleared first. The size
// excludes the NUL: "abc" allocates 4 bytes and stores 3.
void hidl_string::copyFrom(const char* data, size_t size) {
    if (size > UINT32_MAX) details::logAlwaysFatal("hidl_string can't hold more than 2^32 characters.");
    if (size == 0) {
        mBuffer.ptr = kEmpty;
        mSize = 0;
        mOwnsBuffer = false;
        return;
    }
    char* copy = new char[size + 1];
    std::memcpy(copy, data, size);
    copy[size] = '\0';
    mBuffer.ptr = copy;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = true;
}

void hidl_string::moveFrom(hidl_string&& other) {
    mBuffer.ptr = other.mBuffer.ptr;
    mSize = other.mSize;
    mOwnsBuffer = other.mOwnsBuffer;
    // The source must give up ownership, or both destructors would delete the same buffer.
    other.mBuffer.ptr = kEmpty;
    other.mSize = 0;
    other.mOwnsBuffer = false;
}

void hidl_string::clear() {
    if (mOwnsBuffer) delete[] mBuffer.ptr;
    mBuffer.ptr = kEmpty;
    mSize = 0;
    mOwnsBuffer = false;
}

// Borrows data, which must outlive its use here. The length excludes the NUL, yet data[length]
// must be readable, as writeEmbeddedToParcel sends size() + 1 bytes. Null data gives an empty
// string whatever the length.
void hidl_string::setToExternal(const char* data, size_t length) {
    if (length > UINT32_MAX) details::logAlwaysFatal("hidl_string can't hold more than 2^32 characters.");
    clear();
    mBuffer.ptr = data ? data : kEmpty;
    mSize = data ? static_cast<uint32_t>(length) : 0;
    mOwnsBuffer = false;
}

std::string toString(const hidl_string& s) { return "\"" + std::string(s) + "\""; }

// One block holds the header, then the descriptors, then the integers: with 2 and 3 of them,
// data[0..1] start at -1 and data[2..4] at 0.
native_handle_t* native_handle_create(int numFds, int numInts) {
    if (numFds < 0 || numInts < 0 || numFds > 1024 || numInts > 1024) return nullptr;
    const size_t bytes = sizeof(native_handle_t) + sizeof(int) * (size_t(numFds) + size_t(numInts));
    auto* h = static_cast<native_handle_t*>(std::malloc(bytes));
    if (!h) return nullptr;
    h->version = sizeof(native_handle_t);
    h->numFds = numFds;
    h->numInts = numInts;
    // -1 marks an unfilled slot that native_handle_close skips; a 0 would make it close standard
    // input.
    for (int i = 0; i < numFds; ++i) h->data[i] = -1;
    for (int i = 0; i < numInts; ++i) h->data[numFds + i] = 0;
    return h;
}

// Closes the descriptors but keeps both their numbers and the memory, so it must run only once per
// handle. Parcel::releaseAll relies on this split: it closes its own descriptor list and merely
// deletes its handles.
int native_handle_close(const native_handle_t* h) {
    if (!h) return 0;
    for (int i = 0; i < h->numFds; ++i)
        if (h->data[i] >= 0) ::close(h->data[i]);
    return 0;
}

int native_handle_delete(native_handle_t* h) {
    std::free(h);
    return 0;
}

namespace {
// Duplicates the descriptors so that both handles can be closed independently; negative slots stay
// -1.
native_handle_t* cloneHandle(const native_handle_t* h) {
    if (!h) return nullptr;
    native_handle_t* c = native_handle_create(h->numFds, h->numInts);
    if (!c) return nullptr;
    for (int i = 0; i < h->numFds; ++i) c->data[i] = h->data[i] >= 0 ? ::dup(h->data[i]) : -1;
    for (int i = 0; i < h->numInts; ++i) c->data[h->numFds + i] = h->data[h->numFds + i];
    return c;
}
}  // namespace

hidl_handle::~hidl_handle() { freeHandle(); }
hidl_handle::hidl_handle(const native_handle_t* h) : mHandle(h), mOwnsHandle(false) {}
hidl_handle::hidl_handle(const hidl_handle& other) { setTo(cloneHandle(other.mHandle), true); }
hidl_handle::hidl_handle(hidl_handle&& other) noexcept : mHandle(other.mHandle), mOwnsHandle(other.mOwnsHandle) {
    other.mHandle = nullptr;
    other.mOwnsHandle = false;
}
hidl_handle& hidl_handle::operator=(const hidl_handle& other) {
    if (this != &other) setTo(cloneHandle(other.mHandle), true);
    return *this;
}
hidl_handle& hidl_handle::operator=(hidl_handle&& other) noexcept {
    if (this != &other) {
        freeHandle();
        mHandle = other.mHandle;
        mOwnsHandle = other.mOwnsHandle;
        other.mHandle = nullptr;
        other.mOwnsHandle = false;
    }
    return *this;
}
// Borrows h after releasing the old handle. Through readHidlHandle, h belongs to the parcel and is
// valid only until that is reset.
hidl_handle& hidl_handle::operator=(const native_handle_t* h) {
    freeHandle();
    mHandle = h;
    mOwnsHandle = false;
    return *this;
}

void hidl_handle::setTo(native_handle_t* h, bool shouldOwn) {
    freeHandle();
    mHandle = h;
    mOwnsHandle = shouldOwn;
}

// The caller keeps fd, since the handle owns a duplicate. A negative fd or a failed allocation
// gives a null handle.
hidl_handle hidl_handle::fromFd(int fd) {
    hidl_handle r;
    if (fd < 0) return r;
    native_handle_t* h = native_handle_create(1, 0);
    if (!h) return r;
    h->data[0] = ::dup(fd);
    r.setTo(h, true);
    return r;
}

void hidl_handle::freeHandle() {
    if (mOwnsHandle && mHandle) {
        // Close comes first because it reads the descriptors from the memory that delete frees.
        native_handle_close(mHandle);
        native_handle_delete(const_cast<native_handle_t*>(mHandle));
    }
    mHandle = nullptr;
    mOwnsHandle = false;
}

}  // namespace hardware
}  // namespace android
