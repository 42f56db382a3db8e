// The per-thread cache of receive blocks (see ReceiveBlock in Parcel.h),
// and blocks that are mappings of a sealed payload.
//
// The cache is plain thread-local data with no destructor, so a block
// released by another thread-local object's destructor late in the
// thread's exit still finds it; a separate closer frees the cached blocks
// at exit and turns the cache off. Nothing here locks: each cache is used
// by its own thread only, and a block released on another thread is freed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "hwrt/Parcel.h"

#if defined(__SANITIZE_ADDRESS__)
#define QBD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBD_ASAN 1
#endif
#endif
#ifdef QBD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace android {
namespace hardware {

namespace {

struct BlockCache {
    uint8_t* blocks[ReceiveBlock::kCachedPerThread];
    size_t count;
    bool closed;  // the thread is exiting: blocks are freed, not kept
};

thread_local BlockCache tCache{};

// Under ASan, what a receiver may not touch is marked: a cached block
// whole, a handed-out block beyond the size asked for.
void markUsable(uint8_t* block, size_t size) {
#ifdef QBD_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    ASAN_POISON_MEMORY_REGION(block + size, ReceiveBlock::kCachedSize - size);
#else
    (void)block;
    (void)size;
#endif
}

void markUnused(uint8_t* block) {
#ifdef QBD_ASAN
    ASAN_POISON_MEMORY_REGION(block, ReceiveBlock::kCachedSize);
#else
    (void)block;
#endif
}

void freeCached(uint8_t* block) {
#ifdef QBD_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, ReceiveBlock::kCachedSize);
#endif
    delete[] block;
}

struct CacheCloser {
    ~CacheCloser() {
        tCache.closed = true;
        while (tCache.count > 0) freeCached(tCache.blocks[--tCache.count]);
    }
};

// The calling thread's cache, or null once the thread is exiting.
BlockCache* threadCache() {
    thread_local CacheCloser closer;  // frees the cached blocks at thread exit
    (void)closer;
    return tCache.closed ? nullptr : &tCache;
}

}  // namespace

ReceiveBlock ReceiveBlock::allocate(size_t size) {
    ReceiveBlock b;
    BlockCache* cache = size <= kCachedSize ? threadCache() : nullptr;
    if (cache == nullptr) {
        b.mBytes = new (std::nothrow) uint8_t[size ? size : 1];
        return b;
    }
    if (cache->count > 0) {
        b.mBytes = cache->blocks[--cache->count];
    } else {
        b.mBytes = new (std::nothrow) uint8_t[kCachedSize];
        if (b.mBytes == nullptr) return b;
    }
    b.mHome = cache;
    markUsable(b.mBytes, size);
    return b;
}

ReceiveBlock ReceiveBlock::mapping(uint8_t* base, size_t length) noexcept {
    ReceiveBlock b;
    if (base == nullptr || length == 0) return b;
    b.mBytes = base;
    b.mMapped = length;
    return b;
}

bool ReceiveBlock::makeWritable(size_t offset, size_t length) noexcept {
    if (mMapped == 0 || length == 0) return mBytes != nullptr;
    if (offset > mMapped || length > mMapped - offset) return false;
    static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(mBytes);
    const uintptr_t from = (base + offset) & ~(kPage - 1);
    const uintptr_t to = (base + offset + length + kPage - 1) & ~(kPage - 1);
    // A private mapping: what is written goes to copies of those pages, never
    // to the file.
    return ::mprotect(reinterpret_cast<void*>(from), to - from, PROT_READ | PROT_WRITE) == 0;
}

ReceiveBlock& ReceiveBlock::operator=(ReceiveBlock&& o) noexcept {
    if (this != &o) {
        reset();
        mBytes = o.mBytes;
        mHome = o.mHome;
        mMapped = o.mMapped;
        o.mBytes = nullptr;
        o.mHome = nullptr;
        o.mMapped = 0;
    }
    return *this;
}

void ReceiveBlock::reset(uint8_t* plain) noexcept {
    uint8_t* bytes = mBytes;
    const void* home = mHome;
    const size_t mapped = mMapped;
    mBytes = plain;
    mHome = nullptr;
    mMapped = 0;
    if (bytes == nullptr) return;
    if (mapped != 0) {
        ::munmap(bytes, mapped);
        return;
    }
    if (home == nullptr) {
        delete[] bytes;
        return;
    }
    // Back to this thread's cache only if it handed the block out.
    if (home == &tCache && !tCache.closed && tCache.count < kCachedPerThread) {
        markUnused(bytes);
        tCache.blocks[tCache.count++] = bytes;
        return;
    }
    freeCached(bytes);
}

}  // namespace hardware
}  // namespace android
