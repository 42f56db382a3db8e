// Parcel: the unit a transaction carries. A writer appends items in order; a
// reader reads them back in the same order with the same sizes, handles and
// offsets. Every read validates what it reads and fails with a status code,
// never reading outside the parcel's data.
//
// A parcel is either being written (built by the caller) or delivered
// (received from the transport, or made readable with deliverTo()). Reading a
// parcel that is being written fails with INVALID_OPERATION; writing a
// delivered parcel does too.
//
// Scatter-gather: writeBuffer() and writeEmbeddedBuffer() do not copy data;
// the parcel keeps the caller's address and length, and the memory must stay
// unchanged and alive until the parcel is sent or destroyed. On delivery all
// buffers lie in one block owned by the receiving parcel; reading an embedded
// buffer writes its address into its parent at the declared offset, so a
// received hidl_vec / hidl_string record is used in place.
//
// Nothing of the sender's memory travels: an embedded buffer is the data of a
// 16-byte record (hidl_vec or hidl_string) at the parent offset, and the
// parent is sent from the parcel's own copy, taken when its first child is
// written, in which every such record's address (bytes 0-7) and ownership
// byte and padding (bytes 12-15) are zero. Records are small; the data
// buffers themselves are never copied. A receiver zeroes the same bytes of
// every record when the image arrives, whatever the sender put there.
//
// Buffer handles are the buffers' positions in the parcel, counting from 0.
//
// Threads: a parcel belongs to one thread at a time.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "hwrt/Errors.h"
#include "hwrt/Export.h"
#include "hwrt/HidlTypes.h"
#include "hwrt/RefBase.h"
#include "hwrt/Status.h"

namespace android {
namespace hardware {

class IBinder;

// Private memory a received wire image is copied into, owned like a
// unique_ptr<uint8_t[]>. allocate() takes blocks for images of up to
// kCachedSize bytes from a small cache of the calling thread (a block
// always has kCachedSize bytes), so that a thread receiving small calls one
// after another allocates nothing; such a block goes back to that cache
// when it is released on the same thread while the cache has room, and is
// freed otherwise. The cache holds only private heap memory: a forked child
// keeps the forking thread's blocks as its own. A block's bytes are
// whatever its last use left there: the receiver overwrites the whole
// delivered length, and nothing reads beyond it.
//
// allocateReused() serves large payloads that arrive one after another (the
// shared-memory channel's): blocks of kReusedFrom bytes or more (two at
// most, process-wide) are kept when they are released, and handed out again
// for the next payload they can hold, so that its pages are not made afresh for every call
// (on some machines making a page costs more than copying it many times);
// releaseIdleReused() gives it back once it has lain unused for a while.
//
// A block may instead be a read-only mapping of a sealed memfd that a large
// payload came in (mapping()): its bytes are read in place and cannot
// change; the parcel makes the pages that hold records writable
// (makeWritable: private copies of just those pages) and the mapping goes
// when the block is released.
class HWRT_EXPORT ReceiveBlock {
public:
    static constexpr size_t kCachedSize = 16 * 1024;
    static constexpr size_t kCachedPerThread = 4;

    ReceiveBlock() = default;
    // A plain new[] allocation (as other receivers make them), freed when
    // released.
    ReceiveBlock(std::unique_ptr<uint8_t[]> plain) noexcept : mBytes(plain.release()) {}
    ReceiveBlock(ReceiveBlock&& o) noexcept : mBytes(o.mBytes), mHome(o.mHome), mMapped(o.mMapped) {
        o.mBytes = nullptr;
        o.mHome = nullptr;
        o.mMapped = 0;
    }
    ReceiveBlock& operator=(ReceiveBlock&& o) noexcept;
    ReceiveBlock(const ReceiveBlock&) = delete;
    ReceiveBlock& operator=(const ReceiveBlock&) = delete;
    ~ReceiveBlock() { reset(); }

    // Room for size bytes (at least one), or an empty block when memory
    // runs out.
    static ReceiveBlock allocate(size_t size);
    static constexpr size_t kReusedFrom = 4 * 1024 * 1024;
    // allocate(), except that from kReusedFrom bytes a kept block is taken
    // when it is large enough.
    static ReceiveBlock allocateReused(size_t size);
    // Frees the kept blocks once none has been put back for idle; true
    // while one is still kept (ask again later).
    static bool releaseIdleReused(std::chrono::steady_clock::duration idle);
    // Takes over a private (MAP_PRIVATE), read-only mapping of length bytes
    // at base; it is unmapped when the block is released.
    static ReceiveBlock mapping(uint8_t* base, size_t length) noexcept;
    // Makes length bytes from offset writable: nothing to do for private
    // memory; for a mapping, the pages around them (once written, they are
    // this process's own copies). False when that fails.
    bool makeWritable(size_t offset, size_t length) noexcept;
    bool isMapping() const { return mMapped != 0; }

    uint8_t* get() const { return mBytes; }
    explicit operator bool() const { return mBytes != nullptr; }
    bool operator==(std::nullptr_t) const { return mBytes == nullptr; }
    bool operator!=(std::nullptr_t) const { return mBytes != nullptr; }
    // Releases the block; with plain, takes that new[] allocation instead.
    void reset(uint8_t* plain = nullptr) noexcept;

private:
    uint8_t* mBytes = nullptr;
    // The cache of the thread that handed it out (a kCachedSize block),
    // or the marker of a block from allocateReused's own mappings; null for
    // a plain allocation or a mapping.
    const void* mHome = nullptr;
    // A mapping: its length in bytes (0 for memory of the heap).
    size_t mMapped = 0;
};

class HWRT_EXPORT Parcel {
public:
    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // Size limit of the wire image. A write that would grow the parcel past it
    // fails with NO_MEMORY and leaves the parcel as it was. The default comes
    // from setDefaultMaxSize (process-wide, initially 64 MiB).
    void setMaxSize(size_t bytes);
    size_t maxSize() const;
    static void setDefaultMaxSize(size_t bytes);
    static size_t defaultMaxSize();

    // Empties the parcel and makes it writable again.
    void reset();
    bool isDelivered() const;

    // ---- scalars -----------------------------------------------------------
    status_t writeInterfaceToken(const char* descriptor);
    // True when the next item is an interface token equal to descriptor.
    bool enforceInterface(const char* descriptor) const;

    status_t writeBool(bool v);
    status_t writeUint8(uint8_t v);
    status_t writeInt8(int8_t v);
    status_t writeInt32(int32_t v);
    status_t writeUint32(uint32_t v);
    status_t writeInt64(int64_t v);
    status_t writeUint64(uint64_t v);
    // A NUL-free string inline in the data (messages, names).
    status_t writeCString(const char* s);
    status_t writeString(const std::string& s);

    status_t readBool(bool* v) const;
    status_t readUint8(uint8_t* v) const;
    status_t readInt8(int8_t* v) const;
    status_t readInt32(int32_t* v) const;
    status_t readUint32(uint32_t* v) const;
    status_t readInt64(int64_t* v) const;
    status_t readUint64(uint64_t* v) const;
    status_t readString(std::string* s) const;

    // ---- buffer objects ----------------------------------------------------
    // A top-level buffer of length bytes; *handle receives its handle.
    status_t writeBuffer(const void* buffer, size_t length, size_t* handle);
    // A buffer whose address is written into the buffer parentHandle at
    // parentOffset on delivery: the data of the record that starts there.
    // buffer may be null only with length 0. From now on the parent is sent
    // from a copy with that record's address, ownership byte and padding
    // zeroed.
    status_t writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle, size_t parentHandle,
                                 size_t parentOffset);

    // The next item must be a top-level buffer of exactly length bytes.
    status_t readBuffer(size_t length, size_t* handle, const void** buffer) const;
    status_t readNullableBuffer(size_t length, size_t* handle, const void** buffer) const;
    // The next item must be a buffer of exactly length bytes embedded in
    // parentHandle at parentOffset; on success the parent's pointer field is
    // set to it. The nullable form also accepts an absent buffer when length
    // is 0 (*buffer and the parent's field are then null).
    status_t readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle, size_t parentOffset,
                                const void** buffer) const;
    status_t readNullableEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle, size_t parentOffset,
                                        const void** buffer) const;

    // ---- binder objects ----------------------------------------------------
    // Null allowed. The parcel holds a strong reference until it is reset.
    status_t writeStrongBinder(const sp<IBinder>& binder);
    // UNEXPECTED_NULL for a null binder.
    status_t readStrongBinder(sp<IBinder>* binder) const;
    status_t readNullableStrongBinder(sp<IBinder>* binder) const;

    // ---- file descriptors --------------------------------------------------
    // The parcel duplicates fd (and closes its copy when reset); with
    // takeOwnership it keeps fd itself instead, and only when the write
    // succeeds (on failure fd stays the caller's).
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    // The descriptor stays owned by the parcel; dup() it to keep it.
    status_t readFileDescriptor(int* fd) const;
    // A handle travels as its descriptors and integers; null allowed.
    status_t writeNativeHandleNoDup(const native_handle_t* handle);
    // *handle refers into the parcel and is valid while the parcel lives;
    // null when a null handle was written.
    status_t readNullableNativeHandleNoDup(const native_handle_t** handle) const;

    // ---- transport ---------------------------------------------------------
    // Wire image of a written parcel: the iovecs cover header, data, buffer
    // table and every buffer, in order; total is their summed length. There
    // may be more iovecs than one sendmsg takes (IOV_MAX). The pointers stay
    // valid while the parcel is unchanged.
    struct HWRT_EXPORT WireImage {
        std::vector<iovec> iov;
        size_t total = 0;
    };
    status_t wireImage(WireImage* out) const;
    // The same into a caller's array: *count receives the number of iovecs
    // the image needs; BAD_INDEX (array untouched) when capacity is smaller.
    status_t wireImage(iovec* iov, size_t capacity, size_t* count, size_t* total) const;
    // Binders and descriptors in the order the object table names them.
    const std::vector<sp<IBinder>>& binders() const;
    const std::vector<int>& fileDescriptors() const;

    // Makes this parcel the delivered form of a received wire image. Validates
    // the whole image (sizes, kinds, parents, offsets, counts, limits) before
    // accepting it. On success the parcel owns image, the binders and the
    // descriptors; on failure it owns nothing more (the descriptors are
    // closed) and stays empty.
    status_t setFromWire(ReceiveBlock image, size_t size, std::vector<sp<IBinder>> binders,
                         std::vector<int> fds);
    // Delivers a copy of this written parcel into out, as the transport would
    // (descriptors duplicated, binders passed as they are).
    status_t deliverTo(Parcel* out) const;

    // Bytes of the wire image: of a written parcel, what wireImage() gives;
    // of a delivered one, what arrived.
    size_t wireSize() const;

    // Raw view of the delivered data section; for tests and the fuzzer.
    size_t dataSize() const;
    size_t dataPosition() const;
    void setDataPosition(size_t pos) const;

    // Limits on what a received parcel may hold.
    static constexpr size_t kMaxObjects = 4096;
    static constexpr size_t kMaxFds = 64;

    // One entry of the buffer table (wire layout, 24 bytes).
    struct HWRT_EXPORT BufferEntry {
        uint64_t length;
        uint32_t flags;  // kBufferHasParent | kBufferNull
        uint32_t parent;
        uint64_t parentOffset;
    };
    static constexpr uint32_t kBufferHasParent = 1;
    static constexpr uint32_t kBufferNull = 2;

private:
    // A vector of trivially copyable values that keeps its first N elements
    // inside the parcel, so that a small parcel allocates nothing.
    template <typename T, size_t N>
    class SmallVec {
    public:
        SmallVec() = default;
        SmallVec(const SmallVec&) = delete;
        SmallVec& operator=(const SmallVec&) = delete;

        size_t size() const { return mSize; }
        bool empty() const { return mSize == 0; }
        T* data() { return mHeap ? mHeap.get() : mInline; }
        const T* data() const { return mHeap ? mHeap.get() : mInline; }
        T& operator[](size_t i) { return data()[i]; }
        const T& operator[](size_t i) const { return data()[i]; }
        // Room for n elements; false when memory runs out (nothing changed).
        bool reserve(size_t n);
        // New elements are left unset.
        bool resize(size_t n) {
            if (!reserve(n)) return false;
            mSize = n;
            return true;
        }
        bool push_back(const T& v) {
            if (!reserve(mSize + 1)) return false;
            data()[mSize++] = v;
            return true;
        }
        void shrink(size_t n) { mSize = n < mSize ? n : mSize; }
        // Empties it and gives back any heap storage.
        void clear() {
            mHeap.reset();
            mCapacity = N;
            mSize = 0;
        }

    private:
        static_assert(std::is_trivially_copyable<T>::value, "SmallVec holds plain values");
        T mInline[N];
        std::unique_ptr<T[]> mHeap;
        size_t mCapacity = N;
        size_t mSize = 0;
    };

    // Inline room: a small request (token, a few scalars, a record and its
    // data) fits without allocating.
    static constexpr size_t kInlineData = 192;
    static constexpr size_t kInlineBuffers = 4;
    static constexpr size_t kInlineCopies = 64;  // four records

    status_t checkWritable() const;
    status_t appendItem(uint32_t kind, const void* payload, size_t length, size_t extraImageBytes = 0);
    status_t appendBufferItem(const BufferEntry& entry, const void* address, size_t* handle);
    // The bytes buffer i is sent from: the caller's memory, or the clean copy.
    const void* sentBytes(size_t i) const;
    // The parcel's copy of buffer i, made on first use; room for it must have
    // been reserved in mCopies.
    uint8_t* copyOf(size_t i);
    size_t imageSizeWith(size_t extraData, size_t extraImage) const;
    size_t iovCount() const;
    void fillHeader() const;
    // Checks the item at data offset pos: its payload lies inside the data
    // section and has the shape its kind requires, indices are within their
    // lists. Used on every item when an image arrives and again on every
    // read (the read position can be moved).
    status_t checkItem(size_t pos, uint32_t* kind, const uint8_t** payload, uint32_t* length) const;
    // Reads the next item; checks its kind and returns its payload.
    status_t nextItem(uint32_t kind, const uint8_t** payload, uint32_t* length) const;
    status_t readEmbedded(size_t length, size_t* handle, size_t parentHandle, size_t parentOffset,
                          const void** buffer, bool nullable) const;
    status_t readTopBuffer(size_t length, size_t* handle, const void** buffer, bool nullable) const;
    // The next item must be a buffer of exactly length bytes (null only when
    // nullable and length is 0); *index receives its handle.
    status_t nextBuffer(size_t length, bool nullable, uint32_t* index) const;
    // True when record lies in the delivered buffer handle at offset.
    bool isRecordAt(const void* record, size_t handle, size_t offset) const;
    status_t validateImage();
    void releaseAll();

    friend status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel, size_t parentHandle,
                                           size_t parentOffset);
    friend status_t readEmbeddedVecBuffer(const void* record, size_t elementSize, const Parcel& parcel,
                                          size_t parentHandle, size_t parentOffset, size_t* handle);

    // ---- written state ----
    SmallVec<uint8_t, kInlineData> mData;               // the data section
    SmallVec<BufferEntry, kInlineBuffers> mEntries;     // the buffer table, sent as is
    // Where each buffer's bytes come from: the caller's memory, or, for a
    // buffer that holds records (a parent), its clean copy in mCopies.
    struct HWRT_EXPORT BufferSource {
        const void* caller;
        size_t copyAt;  // offset in mCopies, or kNotCopied
    };
    static constexpr size_t kNotCopied = ~size_t(0);
    SmallVec<BufferSource, kInlineBuffers> mSources;
    SmallVec<uint8_t, kInlineCopies> mCopies;  // parents' copies, each at an 8-aligned offset
    size_t mBufferBytes = 0;                            // sum of 8-aligned buffer lengths
    std::vector<sp<IBinder>> mBinders;
    std::vector<int> mFds;  // owned: closed on reset and destruction
    size_t mMaxSize;
    mutable uint8_t mHeader[32];  // filled by wireImage

    // ---- delivered state ----
    bool mDelivered = false;
    ReceiveBlock mImage;
    size_t mImageSize = 0;
    const uint8_t* mDelData = nullptr;
    size_t mDelDataSize = 0;
    const BufferEntry* mTable = nullptr;
    SmallVec<size_t, kInlineBuffers> mBufferOffsets;  // offset of each buffer in mImage
    // Built by readNullableNativeHandleNoDup; freed on reset (their
    // descriptors are the parcel's and closed with mFds).
    std::vector<native_handle_t*> mNativeHandles;
    mutable size_t mPos = 0;
};

// The call status, first item of every reply.
HWRT_EXPORT status_t writeToParcel(const Status& status, Parcel* parcel);
HWRT_EXPORT status_t readFromParcel(Status* status, const Parcel& parcel);

// A hidl_string's characters, embedded in its record (parentHandle,
// parentOffset). The reader checks length + 1 == buffer size and the NUL.
HWRT_EXPORT status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parentHandle,
                                           size_t parentOffset);
HWRT_EXPORT status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel, size_t parentHandle,
                                            size_t parentOffset);

// A hidl_vec's element array, embedded in its record; *handle receives the
// array's handle so that elements can carry their own children. The reader
// computes count x sizeof(T) without overflow and requires that exact size.
HWRT_EXPORT status_t writeEmbeddedVecBuffer(const void* data, size_t count, size_t elementSize, Parcel* parcel,
                                            size_t parentHandle, size_t parentOffset, size_t* handle);
HWRT_EXPORT status_t readEmbeddedVecBuffer(const void* record, size_t elementSize, const Parcel& parcel,
                                           size_t parentHandle, size_t parentOffset, size_t* handle);

template <typename T>
status_t writeEmbeddedToParcel(const hidl_vec<T>& vec, Parcel* parcel, size_t parentHandle, size_t parentOffset,
                               size_t* handle) {
    return writeEmbeddedVecBuffer(vec.data(), vec.size(), sizeof(T), parcel, parentHandle, parentOffset, handle);
}
template <typename T>
status_t readEmbeddedFromParcel(const hidl_vec<T>& vec, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset, size_t* handle) {
    return readEmbeddedVecBuffer(&vec, sizeof(T), parcel, parentHandle, parentOffset, handle);
}

// A vector of strings, whole: record, element array, each string's characters.
HWRT_EXPORT status_t writeStringVec(const hidl_vec<hidl_string>& vec, Parcel* parcel);
// *vec points into the parcel.
HWRT_EXPORT status_t readStringVec(const hidl_vec<hidl_string>** vec, const Parcel& parcel);

// A hidl_handle as a nullable native handle.
HWRT_EXPORT status_t writeHidlHandle(const hidl_handle& handle, Parcel* parcel);
// *handle refers into the parcel (does not own the descriptors).
HWRT_EXPORT status_t readHidlHandle(hidl_handle* handle, const Parcel& parcel);

}  // namespace hardware
}  // namespace android
