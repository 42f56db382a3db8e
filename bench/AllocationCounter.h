// Counts heap allocations by replacing the global allocation functions for
// the whole benchmark program (the libraries' allocations included); only
// the counting is added. Include it in exactly one source file of a program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qbd_bench {

// Allocations made by every thread of the process, and by the calling thread.
inline std::atomic<uint64_t> gProcessAllocations{0};
inline thread_local uint64_t tThreadAllocations = 0;

inline uint64_t processAllocations() { return gProcessAllocations.load(std::memory_order_relaxed); }
inline uint64_t threadAllocations() { return tThreadAllocations; }

inline void countAllocation() {
    gProcessAllocations.fetch_add(1, std::memory_order_relaxed);
    ++tThreadAllocations;
}

}  // namespace qbd_bench

// The replacements pair malloc with free on purpose; GCC cannot tell them from
// a mismatched pair once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
    qbd_bench::countAllocation();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    qbd_bench::countAllocation();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
