// Sealed payload memfds: made and filled by the sender, checked and mapped
// by the receiver (see SealedPayload.h).
#include "SealedPayload.h"

#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "Wire.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

constexpr size_t kDefaultThreshold = 32 * 1024 * 1024;
std::atomic<size_t> gThreshold{kDefaultThreshold};

// Pieces one writev takes.
constexpr size_t kMaxIov = 1024;

}  // namespace

const char* describe(SealedCheck check) {
    switch (check) {
        case SealedCheck::kOk:
            return "a sealed memfd";
        case SealedCheck::kNotMemfd:
            return "a payload descriptor that is not a memfd";
        case SealedCheck::kUnsealed:
            return "a payload memfd without its seals against writing, shrinking and growing";
        case SealedCheck::kWrongSize:
            return "a payload memfd of another size than its frame declares";
    }
    return "a bad payload descriptor";
}

SealedCheck checkSealedMemfd(int fd, uint32_t seals, size_t size) {
    struct statfs fs {};
    struct stat st {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return SealedCheck::kNotMemfd;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SealedCheck::kNotMemfd;
    // Only a memfd made with MFD_ALLOW_SEALING carries seals; any other
    // file of the file system says F_SEAL_SEAL alone, or fails.
    const int has = ::fcntl(fd, F_GET_SEALS);
    if (has < 0 || (static_cast<uint32_t>(has) & seals) != seals) return SealedCheck::kUnsealed;
    // After the seals: the size cannot change any more once they are on.
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) != size)
        return SealedCheck::kWrongSize;
    return SealedCheck::kOk;
}

size_t sealedPayloadThreshold() { return gThreshold.load(std::memory_order_relaxed); }

void setSealedPayloadThreshold(size_t bytes) { gThreshold.store(bytes, std::memory_order_relaxed); }

status_t writeSealedPayload(const iovec* pieces, size_t count, size_t total, int* fd) {
    *fd = -1;
    if (total == 0 || total > kMaxPayload) return BAD_VALUE;
    const int memfd = ::memfd_create("hwrt-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return NO_MEMORY;
    // One pass of writes; a piece cut by a short write goes on from where it
    // stopped (a copy of the list, the caller's stays as it is).
    iovec rest[kMaxIov];
    size_t at = 0, written = 0;
    bool ok = true;
    while (ok && at < count) {
        const size_t n = std::min(count - at, kMaxIov);
        std::copy(pieces + at, pieces + at + n, rest);
        size_t first = 0;
        while (first < n) {
            const ssize_t w = ::writev(memfd, rest + first, static_cast<int>(n - first));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            written += static_cast<size_t>(w);
            size_t left = static_cast<size_t>(w);
            while (first < n && left >= rest[first].iov_len) left -= rest[first++].iov_len;
            if (left > 0) {
                rest[first].iov_base = static_cast<uint8_t*>(rest[first].iov_base) + left;
                rest[first].iov_len -= left;
            }
        }
        at += n;
    }
    if (!ok || written != total || ::fcntl(memfd, F_ADD_SEALS, kPayloadSeals) != 0) {
        ::close(memfd);
        return NO_MEMORY;
    }
    *fd = memfd;
    return OK;
}

status_t mapSealedPayload(int fd, size_t declared, ReceiveBlock* block, SealedCheck* why) {
    *why = declared == 0 || declared > kMaxPayload ? SealedCheck::kWrongSize
                                                    : checkSealedMemfd(fd, kPayloadSeals, declared);
    if (*why != SealedCheck::kOk) return BAD_VALUE;
    // Private: the pages the parcel writes (the records' addresses) become
    // this process's copies; the rest is read where the sender wrote it.
    void* base = ::mmap(nullptr, declared, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) return NO_MEMORY;
    *block = ReceiveBlock::mapping(static_cast<uint8_t*>(base), declared);
    return OK;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
