// Fuzzes what a peer can leave in a connection's shared-memory channel. Each
// input gets a fresh SocketConnection on one end of a socketpair; the fuzzer,
// as the peer, says hello and offers a channel (a real sealed memfd and a
// doorbell), so the connection maps it for real. It then writes the input
// into the peer's side of the mapping (a mailbox, the peer's pool and the
// server words) and either lets the connection serve what it announces there
// (the doorbell path: take, validation, accept, dispatch, serve with a real
// object) or, in client mode, has this side call the peer on a lane of its
// own and treats the input as what comes back on that lane (reply or nested
// call). A second thread can keep flipping bytes of the mailbox meanwhile.
// Finally the peer's socket end is shut, and the connection must end.
//
// Input: byte 0 = lane (bits 0-4) and client mode (bit 5); byte 1 bit 0 = the
// flipping thread; bytes 2..: the mailbox from its placement on (placement,
// frame header, inline data), the remainder written at the start of the
// peer's pool.
//
// Checked per input: the sanitizers; the connection ends and lets go of its
// resources (bounded work); no crash or fault from any placement.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FuzzPeer.h"
#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"
#include "transport/Runtime.h"
#include "transport/channel/SharedChannel.h"
#include "transport/channel/SpinWait.h"
#include "transport/connection/Connection.h"
#include "transport/socket/SocketConnection.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;
using namespace android::hardware::transport::internal;

constexpr uint64_t kPeerNode = 7;
constexpr uint64_t kPeerKey = 0x5555666677778888ull;

// The object this side exports on every connection (node gNode): reads an
// int and answers it.
class Service : public BHwBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback) override {
        int32_t v = 0;
        (void)data.readInt32(&v);
        return reply->writeInt32(v ^ static_cast<int32_t>(code));
    }
};

sp<IBinder>* gService;
uint64_t gNode = 0;

bool sendFrame(int fd, uint16_t type, uint32_t code, const std::string& payload, const std::vector<int>& fds) {
    FrameHeader h{};
    h.magic = kFrameMagic;
    h.type = type;
    h.code = code;
    h.payloadSize = static_cast<uint32_t>(payload.size());
    h.fdCount = static_cast<uint16_t>(fds.size());
    iovec iov[2] = {{&h, sizeof(h)}, {const_cast<char*>(payload.data()), payload.size()}};
    return fuzz_peer::sendWithFds(fd, iov, payload.empty() ? 1 : 2, fds, 0) ==
           static_cast<ssize_t>(sizeof(h) + payload.size());
}

void waitOrAbort(const std::function<bool()>& done, const char* what) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
            std::fprintf(stderr, "channel_fuzz: %s\n", what);
            std::abort();
        }
        std::this_thread::yield();
    }
}

void runOne(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const bool client = (data[0] & 0x20) != 0;
    const size_t peerLane = data[0] & 0x1f;
    const bool flipper = (data[1] & 1) != 0;
    data += 2;
    size -= 2;

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    trackFd(sv[0]);
    sp<SocketConnection> conn = new SocketConnection(Runtime::get(), sv[0], getpid(), getuid(), true, -1);
    wp<SocketConnection> weak = conn;
    uint64_t node = 0, key = 0;
    if (conn->exportObject(*gService, &node, &key) != OK || node != gNode) std::abort();
    std::thread drainer(fuzz_peer::drainPeer, sv[1]);

    // The peer's hello and channel offer; the connection reads both.
    int memfd = -1;
    status_t err;
    std::unique_ptr<SharedChannel> peer = SharedChannel::create(&memfd, &err);
    int bell[2];
    if (!peer || ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, bell) != 0) std::abort();
    if (!sendFrame(sv[1], kHello, kProtocolVersion, "fuzz", {}) || !sendFrame(sv[1], kChannel, 0, "", {memfd, bell[1]}))
        std::abort();
    ::close(bell[1]);
    conn->onEvent(false);
    conn->onEvent(false);
    if (!conn->usesChannel()) std::abort();
    auto* raw = static_cast<uint8_t*>(::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
    if (raw == MAP_FAILED) std::abort();
    ::close(memfd);

    // The lane the input lands on: one of the peer's (creator's) lanes, or
    // in client mode the one this side's caller takes (its first).
    const size_t lane = client ? kLanesPerSide : peerLane;
    uint8_t* box = raw + kLanesOffset + (lane * 2 + kCreatorSide) * kMailboxSize;
    auto publish = [&] {
        const size_t inMailbox = std::min(size, kMailboxSize - 64);
        std::memcpy(box + 64, data, inMailbox);
        std::memcpy(raw + kPoolOffset, data + inMailbox, std::min(size - inMailbox, kPoolSize));
        reinterpret_cast<std::atomic<uint32_t>*>(box)->fetch_add(1);
        auto* sleeping = reinterpret_cast<std::atomic<uint32_t>*>(box + 4);
        sleeping->store(0);
        futexWake(sleeping, 8);
    };

    std::atomic<bool> done{false};
    std::thread flip;
    if (flipper && size != 0) {
        flip = std::thread([&] {
            // Keeps changing the placement and header while they are read.
            for (size_t i = 0; !done.load(std::memory_order_relaxed) && i < 200000; ++i) {
                box[64 + i % 128] ^= data[i % size] | 1;
            }
        });
    }
    std::thread caller;
    if (client) {
        caller = std::thread([&] {
            sp<IBinder> remote = conn->importNode(kPeerNode, kPeerKey, 1);
            Parcel request, reply;
            request.writeInt32(1);
            remote->transact(IBinder::FIRST_CALL_TRANSACTION, request, &reply, 0);
        });
        // Its request is in: the input is what comes back.
        waitOrAbort([&] { return reinterpret_cast<std::atomic<uint32_t>*>(raw + kLanesOffset +
                                     (lane * 2 + kAttacherSide) * kMailboxSize)->load() != 0 || conn->isDead(); },
                    "the caller never posted");
        publish();
    } else {
        publish();
        // As the peer's caller would: announce the lane and ring.
        reinterpret_cast<std::atomic<uint32_t>*>(raw + kAttacherSide * 64)->fetch_or(1u << lane);
        conn->laneServer().onDoorbell(false);  // no looper holds the doorbell's event here
    }
    done = true;
    if (flip.joinable()) flip.join();

    // The peer goes: the connection ends, waking the caller if it waits.
    ::shutdown(sv[1], SHUT_WR);
    for (size_t i = 0; !conn->isDead(); ++i) {
        if (i > 64) {
            std::fprintf(stderr, "channel_fuzz: connection still open after the peer shut its end\n");
            std::abort();
        }
        conn->onEvent(false);
    }
    if (caller.joinable()) caller.join();
    conn.clear();
    waitOrAbort([&] { return weak.promote() == nullptr; }, "connection still referenced long after it closed");
    drainer.join();
    ::close(sv[1]);
    ::close(bell[0]);
    ::munmap(raw, kMappingSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    ::setenv("HWRT_SOCKET_DIR", "/dev/null/channel-fuzz", 1);
    gService = new sp<IBinder>(new Service);
    uint64_t key = 0;
    // The holder reserved here keeps the node number for the whole run.
    Runtime::get().registry().reserve(*gService, &gNode, &key);
    Runtime::get().startThreadPool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runOne(data, size);
    return 0;
}
