// Fuzzes the receiving side of the shared-memory channel: whatever a peer
// process could leave in its mailbox and its pool, and a peer that keeps
// changing those bytes while they are read. One channel is made for the
// whole run (this side the creator); the fuzzer writes as the peer through a
// second mapping of the same memfd, publishes the message, and the receiver
// takes it: placement and header checks, the copy out of the mailbox or the
// pool, then validateHeader and, for a call or reply, Parcel::setFromWire on
// the private copy, as the connection does.
//
// Input: byte 0 = lane; byte 1 bit 0 = a second thread flips bytes of the
// mailbox (from the input) while it is read; bytes 2..: the mailbox from its
// placement on (placement, frame header, inline data), the remainder written
// at the start of the peer's pool.
//
// Checked per input: the sanitizers; a taken payload is exactly as large as
// its header says; the placement checks keep every copy inside the mapping
// (a read outside it would fault).
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "hwrt/Parcel.h"
#include "transport/Connection.h"
#include "transport/SharedChannel.h"

namespace {

using android::OK;
using android::status_t;
using android::hardware::Parcel;
using namespace android::hardware::transport::internal;

struct Fixture {
    std::unique_ptr<SharedChannel> channel;
    uint8_t* peerView = nullptr;  // the whole mapping as the peer sees it
    Fixture() {
        int fd = -1;
        status_t err;
        channel = SharedChannel::create(&fd, &err);
        if (!channel) std::abort();
        void* p = ::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) std::abort();
        peerView = static_cast<uint8_t*>(p);
        ::close(fd);
    }
    uint8_t* peerMailbox(size_t lane) const {
        return peerView + kLanesOffset + (lane * 2 + kAttacherSide) * kMailboxSize;
    }
    uint8_t* peerPool() const { return peerView + kPoolOffset + kPoolSize; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Fixture& f = fixture();
    const size_t lane = data[0] % kLanes;
    const bool flipper = data[1] & 1;
    data += 2;
    size -= 2;
    uint8_t* box = f.peerMailbox(lane);
    const size_t inMailbox = size < kMailboxSize - 64 ? size : kMailboxSize - 64;
    std::memset(box + 64, 0, kMailboxSize - 64);
    std::memcpy(box + 64, data, inMailbox);
    const size_t inPool = size - inMailbox < kPoolSize ? size - inMailbox : kPoolSize;
    std::memcpy(f.peerPool(), data + inMailbox, inPool);
    reinterpret_cast<std::atomic<uint32_t>*>(box)->fetch_add(1, std::memory_order_release);

    std::atomic<bool> done{false};
    std::thread flip;
    if (flipper && size != 0) {
        flip = std::thread([&] {
            // Cycles through the input, xoring its bytes over the placement
            // and header (where a change between check and use would hurt).
            for (size_t i = 0; !done.load(std::memory_order_relaxed) && i < 100000; ++i) {
                box[64 + i % 128] ^= data[i % size] | 1;
            }
        });
    }
    ChannelMessage m;
    const status_t r = f.channel->take(lane, &m);
    done = true;
    if (flip.joinable()) flip.join();
    if (r != OK || m.kind != kMessageFrame) return 0;
    if ((m.hdr.payloadSize == 0) != (m.payload == nullptr)) std::abort();
    if (validateHeader(m.hdr) != OK) return 0;
    if ((m.hdr.type == kTransaction || m.hdr.type == kReply) && m.hdr.payloadSize != 0 && m.hdr.objectCount == 0 &&
        m.hdr.fdCount == 0) {
        Parcel p;
        (void)p.setFromWire(std::move(m.payload), m.hdr.payloadSize, {}, {});
    }
    return 0;
}
