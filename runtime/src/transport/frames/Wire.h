// Frame layout shared by every link of the transport (sockets and the
// in-process loopback).
//
// A frame is a fixed 64-byte header, an object table and a payload:
//
//   header        FrameHeader below (native byte order: both ends run on the
//                 same machine)
//   object table  objectCount entries, each a 24-byte WireObject followed by
//                 nameLen bytes of name padded to 8; objectsSize bytes in all
//   payload       payloadSize bytes: a parcel's wire image, copied verbatim
//
// Descriptors travel beside the frame, fdCount of them in the parcel's
// order; on a socket, as SCM_RIGHTS on the sendmsg that carries the frame's
// first byte.
//
// On a SOCK_STREAM socket frames follow each other; the header's sizes give
// each frame's length. The kernel hands over a message's descriptors with the
// read that takes the first byte they came with, and stops that read right
// after it; so a receiver that queues descriptors in arrival order and lets
// each complete frame take fdCount of them gets exactly the sender's. A
// descriptor left over when no further frame has begun belongs to none: the
// peer is cut off.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hwrt/Errors.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

constexpr uint32_t kFrameMagic = 0x46525751;  // "QWRF"
constexpr uint32_t kProtocolVersion = 1;

// Largest payload a frame may carry.
constexpr size_t kMaxPayload = 64u * 1024 * 1024;
// Largest socket file name a third-party reference may name.
constexpr size_t kMaxNameLength = 100;

enum FrameType : uint16_t {
    // Client's first frame: protocol version in code, its listening socket's
    // file name as payload.
    kHello = 1,
    // A call on node: code, txnFlags, id (0 for oneway), chain.
    kTransaction = 2,
    // The answer to the request with this id: status in code (as int32);
    // with OK, a transaction's reply parcel as payload.
    kReply = 3,
    // The sender drops count (in aux) references to the receiver's node.
    kRelease = 4,
    // Request id: take one reference to the receiver's node, proving the
    // right to it with its key (aux). Answered by kReply with OK or
    // NAME_NOT_FOUND.
    kAcquire = 5,
    // The receiver has taken every third-party reference of the frame that
    // named this handoff (in id); the sender may drop what it held for it.
    kAck = 6,
    // Request id: the context object of the socket the connection came in
    // on. Answered by kReply carrying one object.
    kGetContext = 7,
    // Instead of a hello, just before the accepting side closes: it refuses
    // the connection, for the reason in code (CONNECTION_LIMIT).
    kRefused = 8,
    // The shared-memory channel (SharedChannel.h). From the connecting side,
    // right after its hello: the channel's memfd and its doorbell (a
    // datagram socket its loopers watch). The answer, once the channel is
    // mapped: the other side's doorbell. Without an answer the connection
    // stays on the socket alone.
    kChannel = 9,
};

struct FrameHeader {
    uint32_t magic;
    uint16_t type;
    uint16_t flags;        // kPayloadSealed (SealedPayload.h) or 0
    uint32_t code;
    uint32_t txnFlags;
    uint64_t id;
    uint64_t node;
    uint64_t aux;          // kTransaction: chain id; kAcquire: key; kRelease: count
    uint64_t handoff;      // non-zero: acknowledge with kAck once third-party objects are taken
    uint32_t payloadSize;
    uint32_t objectsSize;
    uint16_t objectCount;
    uint16_t fdCount;
    uint32_t flowTag;  // kTransaction: the caller's trace flow tag, 0 for none (docs/tracing.md)
};
static_assert(sizeof(FrameHeader) == 64, "frame header is 64 bytes");

enum ObjectKind : uint8_t {
    // An object of the sender's; the receiver imports node (key lets it
    // hand the object on to a third process).
    kSenderNode = 1,
    // One of the receiver's own objects, by its node.
    kReceiverNode = 2,
    // An object of a third process: pid, its socket's file name, node, key.
    kThirdParty = 3,
    // An object known to be dead.
    kDeadObject = 4,
    // Loopback only: the sender's binder object itself, index in node.
    kPassed = 5,
};

struct WireObject {
    uint8_t kind;
    uint8_t nameLength;
    uint16_t reserved;
    uint32_t pid;
    uint64_t node;
    uint64_t key;
};
static_assert(sizeof(WireObject) == 24, "object entry is 24 bytes");

constexpr size_t kMaxObjectEntry = sizeof(WireObject) + ((kMaxNameLength + 7) & ~size_t(7));

inline size_t objectEntrySize(size_t nameLength) { return sizeof(WireObject) + ((nameLength + 7) & ~size_t(7)); }

// OK when the header's sizes and counts are within the limits and fit its type.
status_t validateHeader(const FrameHeader& h);

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
