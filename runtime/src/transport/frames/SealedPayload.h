// A large payload in a memfd of its own: the sender writes the parcel's wire
// image into a new memfd once and seals it, then passes the descriptor with
// the frame (its header says so: kPayloadSealed, below); the receiver checks
// that it is a sealed memfd of exactly the declared size and maps it
// read-only, and the parcel reads the image in place for as long as it
// lives. So the receiving side copies nothing, and since the file can no
// longer be written, shrunk or grown, what the parcel validated is what it
// reads, however the sender behaves afterwards.
//
// Which payloads go this way, and the measurements that chose the sizes:
// docs/transport.md ("Large payloads").
#pragma once

#include <fcntl.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "hwrt/Errors.h"
#include "Wire.h"
#include "hwrt/Parcel.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// In FrameHeader::flags: the payload is not on the stream but in the
// sealed memfd that rides with the frame, after its fdCount descriptors.
// Only a transaction or a reply with a payload, on a socket.
constexpr uint16_t kPayloadSealed = 1;
inline bool sealedPayload(const FrameHeader& h) { return (h.flags & kPayloadSealed) != 0; }

// Every seal a payload memfd carries: no write (by write() or a shared
// writable mapping, which cannot exist once it is set), no shrinking (a
// read past the end of a mapping raises SIGBUS), no growing, no changing
// the seals.
constexpr uint32_t kPayloadSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// What a descriptor that should be a sealed memfd turned out to be.
enum class SealedCheck {
    kOk,
    kNotMemfd,       // not a file of the shared-memory file system (a pipe, a socket, a file on disk)
    kUnsealed,       // a memfd without every seal asked for
    kWrongSize,      // its size (by fstat) is not the size declared
};
const char* describe(SealedCheck check);

// Checks that fd is a memfd carrying at least seals, exactly size bytes
// long (the kernel's size, never the peer's word). The channel's memfd is
// checked the same way (SharedChannel::attach).
SealedCheck checkSealedMemfd(int fd, uint32_t seals, size_t size);

// Payloads from this size on travel sealed (sendFrame); settable for the
// benchmarks that chose it.
size_t sealedPayloadThreshold();
void setSealedPayloadThreshold(size_t bytes);

// The sending side: a new memfd (MFD_CLOEXEC | MFD_ALLOW_SEALING) holding
// total bytes, the pieces' in order, sealed with kPayloadSeals. On OK *fd is
// the caller's to close; NO_MEMORY when the memfd cannot be made or filled.
status_t writeSealedPayload(const iovec* pieces, size_t count, size_t total, int* fd);

// The receiving side: checks fd (checkSealedMemfd with kPayloadSeals and
// the declared size) and maps it read-only into *block, which owns the
// mapping from then on; fd stays the caller's (the mapping outlives it).
// BAD_VALUE with *why saying what was wrong; NO_MEMORY when the mapping
// cannot be made.
status_t mapSealedPayload(int fd, size_t declared, ReceiveBlock* block, SealedCheck* why);

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
