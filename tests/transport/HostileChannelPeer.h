// Hand-written peers that set up (or botch) the shared-memory channel of a
// connection and then misuse it, for the channel tests and benchmarks: bad
// offers, a mapping scribbled over, a doorbell rung for nothing, forged
// announcements, pool payloads on every lane. Each reports whether the
// other side cut it off.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "RawPeer.h"
#include "transport/channel/SharedChannel.h"
#include "transport/frames/Wire.h"

namespace peer_test {

using namespace android::hardware::transport::internal;
using namespace std::chrono_literals;
using android::status_t;

// A datagram socket connected to path, or -1.
inline int connectedDatagram(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Offer {
    kUnsealed,
    kNotADoorbell,
    kBorrowedDoorbell,
    kScribbled,
    kRingsIdly,             // a good channel, then its doorbell rung in a loop
    kForgesAnnouncements,   // a good channel, then every lane announced, rung whenever the sleeping word asks
    kPoolOnEveryLane,       // a good channel, then a call on each of its lanes whose payload is the whole pool
};

// The doorbell the other side answers a channel offer with on socket fd
// (frames before it are skipped); -1 when none comes within 10 s or the
// stream ends.
inline int answeredDoorbell(int fd) {
    int ring = -1;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ring < 0 && std::chrono::steady_clock::now() < until) {
        char buf[512];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        if (::recvmsg(fd, &msg, MSG_DONTWAIT) <= 0) return -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_type == SCM_RIGHTS) std::memcpy(&ring, CMSG_DATA(c), sizeof(int));
        }
    }
    return ring;
}

// True when the other side has closed socket fd (whatever frames came
// before), looking without waiting.
inline bool closedNow(RawPeer& peer) {
    pollfd p{peer.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && peer.closedWithin(100ms);
}

// Wakes the service's channel looper for nothing until it is cut off (at
// most 10 s): rings the doorbell, or announces every lane in the service's
// server words (offset 64: the attacher's) and rings whenever their
// sleeping word asks. The time it took in *tookUs; 0 when cut off.
inline int wakeIdly(RawPeer& peer, int ring, uint8_t* mapping, bool forge, std::atomic<int64_t>* tookUs) {
    auto* announced = reinterpret_cast<std::atomic<uint32_t>*>(mapping + 64);
    auto* sleeping = reinterpret_cast<std::atomic<uint32_t>*>(mapping + 68);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t round = 0; std::chrono::steady_clock::now() - start < 10s; ++round) {
        if (forge) {
            announced->store(~0u);
            if (sleeping->load() != 0) (void)!::send(ring, "x", 1, MSG_DONTWAIT);
        } else {
            (void)!::send(ring, "x", 1, MSG_DONTWAIT);
        }
        if (round % 256 == 0 && closedNow(peer)) {
            if (tookUs) {
                tookUs->store(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
            }
            return 0;
        }
    }
    return 20;  // never cut off
}

// Writes a call into each of this side's (the creator's) lanes whose payload
// is the whole pool (each message placed at its offset 0), announces them
// and rings: the service would copy 8 MiB out for each. 0 when it cuts this
// peer off within 10 s.
inline int callWithWholePool(RawPeer& peer, int ring, uint8_t* mapping) {
    const uint64_t node = peer.contextNode(7);
    if (node == 0) return 21;
    struct {
        uint32_t kind = kMessageFrame;
        uint32_t where = 2;  // in the writer's pool
        uint64_t poolOffset = 0;
        uint8_t reserved[48] = {};
    } placement;
    static_assert(sizeof(placement) == 64, "a mailbox's placement");
    FrameHeader h = RawPeer::header(kTransaction);
    h.code = 1;  // any: the message is refused before it is read
    h.node = node;
    h.aux = 1;  // its call chain
    h.payloadSize = static_cast<uint32_t>(kPoolSize);
    for (size_t lane = 0; lane < kLanesPerSide; ++lane) {
        uint8_t* box = mapping + kLanesOffset + (lane * 2 + kCreatorSide) * kMailboxSize;
        std::memcpy(box + 64, &placement, sizeof(placement));
        std::memcpy(box + 128, &h, sizeof(h));
        reinterpret_cast<std::atomic<uint32_t>*>(box)->store(1);
    }
    reinterpret_cast<std::atomic<uint32_t>*>(mapping + 64)->store(~0u);
    (void)!::send(ring, "x", 1, MSG_DONTWAIT);
    return peer.closedWithin(10s) ? 0 : 16;
}

// A peer that says hello, offers a channel as the case says, and (for a
// good offer) then writes random bytes over the whole mapping and rings the
// doorbell it got back, or wakes the service for nothing (wakeIdly). Exit
// code 0 when this process cut it off.
inline int hostilePeer(const std::string& path, Offer offer, const std::string& bystander = "",
                std::atomic<int64_t>* tookUs = nullptr) {
    RawPeer peer(path);
    if (!peer.ok()) return 10;
    if (!peer.hello("hostile")) return 11;
    const int fd = peer.fd();
    int memfd = -1;
    status_t err;
    std::unique_ptr<SharedChannel> ch;
    if (offer == Offer::kUnsealed) {
        memfd = ::memfd_create("fake", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (::ftruncate(memfd, static_cast<off_t>(kMappingSize)) != 0) return 12;
    } else {
        ch = SharedChannel::create(&memfd, &err);
        if (!ch) return 13;
    }
    int bell[2];
    if (::socketpair(AF_UNIX, offer == Offer::kNotADoorbell ? SOCK_STREAM : SOCK_DGRAM, 0, bell) != 0) return 14;
    if (offer == Offer::kBorrowedDoorbell) {
        ::close(bell[1]);
        bell[1] = connectedDatagram(bystander);
        if (bell[1] < 0) return 14;
    }
    FrameHeader offerFrame = RawPeer::header(kChannel);
    offerFrame.fdCount = 2;
    if (!peer.frame(offerFrame, {}, {}, {memfd, bell[1]})) return 15;
    const bool idle = offer == Offer::kRingsIdly || offer == Offer::kForgesAnnouncements;
    if (offer != Offer::kScribbled && offer != Offer::kPoolOnEveryLane && !idle) return peer.closedWithin(10s) ? 0 : 16;

    // Wait for the answer (the doorbell to ring), then scribble.
    const int ring = answeredDoorbell(fd);
    if (ring < 0) return 18;
    auto* bytes = static_cast<uint8_t*>(::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
    if (bytes == MAP_FAILED) return 19;
    if (idle) return wakeIdly(peer, ring, bytes, offer == Offer::kForgesAnnouncements, tookUs);
    if (offer == Offer::kPoolOnEveryLane) return callWithWholePool(peer, ring, bytes);
    std::mt19937_64 rng(7);
    const auto stop = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < stop) {
        for (int i = 0; i < 64; ++i) {
            const uint64_t v = rng();
            // Mostly the control page and the mailboxes' heads.
            const size_t at = rng() % 4 == 0 ? rng() % (kMappingSize - 8)
                                             : kLanesOffset + (rng() % (kLanes * 2)) * kMailboxSize + rng() % 192;
            std::memcpy(bytes + (rng() % 8 == 0 ? rng() % 256 : at), &v, 8);
        }
        (void)!::send(ring, "x", 1, MSG_DONTWAIT);
        if (closedNow(peer)) return 0;
    }
    return 20;  // never cut off
}

}  // namespace peer_test
