// The per-thread cache of receive blocks (see ReceiveBlock in Parcel.h),
// the one large block kept across calls, and blocks that are mappings of a
// sealed payload.
//
// The cache is plain thread-local data with no destructor, so a block
// released by another thread-local object's destructor late in the
// thread's exit still finds it; a separate closer frees the cached blocks
// at exit and turns the cache off. Nothing here locks: each cache is used
// by its own thread only, and a block released on another thread is freed.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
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

// The large blocks allocateReused keeps: each an anonymous mapping of its
// own, a header page with the mapping's length, then the bytes handed out.
// Two slots, taken and put back by exchange: nothing locks (a fork may come
// at any moment). Two, because a service often gets the next payload
// before it has released the last one (its reply went first); a third
// caller at the same time simply maps a block for itself.
struct ReusedHeader {
    size_t length;  // of the whole mapping, header page included
};
constexpr size_t kReusedSlots = 2;
std::atomic<uint8_t*> gReused[kReusedSlots] = {};
std::atomic<int64_t> gReusedSince{0};  // steady_clock ticks: when one was last put back
const char kReusedHome = 0;            // mHome of a block handed out from such a mapping

size_t pageSize() {
    static const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return kPage;
}

size_t reusedCapacity(uint8_t* region) { return reinterpret_cast<ReusedHeader*>(region)->length - pageSize(); }

void unmapReused(uint8_t* region) { ::munmap(region, reinterpret_cast<ReusedHeader*>(region)->length); }

uint8_t* mapReused(size_t size) {
    const size_t length = pageSize() + ((size + pageSize() - 1) & ~(pageSize() - 1));
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // In large pages where the system gives them on request: making a page
    // is what a fresh block costs, far more than copying into it.
    ::madvise(p, length, MADV_HUGEPAGE);
    static_cast<ReusedHeader*>(p)->length = length;
    return static_cast<uint8_t*>(p);
}

int64_t ticksNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

ReceiveBlock ReceiveBlock::allocateReused(size_t size) {
    if (size < kReusedFrom) return allocate(size);
    uint8_t* region = nullptr;
    for (size_t i = 0; i < kReusedSlots && region == nullptr; ++i) {
        region = gReused[i].exchange(nullptr, std::memory_order_acq_rel);
        if (region != nullptr && reusedCapacity(region) < size) {
            unmapReused(region);
            region = nullptr;
        }
    }
    if (region == nullptr) region = mapReused(size);
    ReceiveBlock b;
    if (region == nullptr) return b;
    b.mBytes = region + pageSize();
    b.mHome = &kReusedHome;
    return b;
}

bool ReceiveBlock::releaseIdleReused(std::chrono::steady_clock::duration idle) {
    bool kept = false;
    for (const auto& slot : gReused) kept = kept || slot.load(std::memory_order_acquire) != nullptr;
    if (!kept) return false;
    if (ticksNow() - gReusedSince.load(std::memory_order_relaxed) < idle.count()) return true;
    // One put back meanwhile may go too: the next large payload maps afresh.
    for (auto& slot : gReused) {
        uint8_t* region = slot.exchange(nullptr, std::memory_order_acq_rel);
        if (region != nullptr) unmapReused(region);
    }
    return false;
}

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
    const size_t kPage = pageSize();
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
    if (home == &kReusedHome) {  // kept for the next large payload: in a free slot, else in place of the first
        gReusedSince.store(ticksNow(), std::memory_order_relaxed);
        uint8_t* region = bytes - pageSize();
        for (auto& slot : gReused) {
            uint8_t* none = nullptr;
            if (slot.compare_exchange_strong(none, region, std::memory_order_acq_rel)) return;
        }
        uint8_t* before = gReused[0].exchange(region, std::memory_order_acq_rel);
        if (before != nullptr) unmapReused(before);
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
