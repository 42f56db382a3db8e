// Fuzzes the receiving side of a socket connection: the bytes (and a few
// descriptors) a peer process could send. Each input gets a fresh
// SocketConnection on one end of a socketpair; the fuzzer writes the input
// into the other end as a peer would (descriptors as SCM_RIGHTS), closes its
// writing side and lets the connection read until it sees the end or cuts
// the peer off. Everything on the way is the real code: the frame reader,
// validateHeader, Connection::accept (object table, references), dispatch
// (replies, releases, acquires, acks, hello, context), serve() with
// Parcel::setFromWire, and a few reads in the served object.
//
// Input: byte 0 = descriptors sent with the first byte of the stream (bits
// 0-2) and client mode (bit 3); byte 1 = descriptors sent with a second
// sendmsg (bits 0-2) that starts at offset 8 * (bits 3-7) of the stream; the
// rest is the stream. In client mode this side first makes a two-way call
// (request id 1, call chain kChain) on the peer's node kPeerNode and reads
// the stream as that caller, so that replies and nested calls are delivered.
//
// Checked per input: the sanitizers; no descriptor outlives the input (the
// count of /proc/self/fd before and after); bounded work (the connection
// reads one frame per step and the stream is finite).
//
// FRAME_FUZZ_WRITE_SEEDS=<dir> writes the seed corpus (well-formed frames)
// into dir and exits.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FuzzPeer.h"
#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"
#include "transport/Runtime.h"
#include "transport/connection/Connection.h"
#include "transport/frames/Wire.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::BHwBinder;
using android::hardware::BpHwBinder;
using android::hardware::IBinder;
using android::hardware::native_handle_t;
using android::hardware::Parcel;
using namespace android::hardware::transport::internal;

constexpr uint64_t kChain = 0x4348414943484149ull;
constexpr uint64_t kPeerNode = 7;
constexpr uint64_t kPeerKey = 0x1111222233334444ull;
// More than this is cut off: the peer's end must take the whole input
// without blocking.
constexpr size_t kMaxStream = 128 * 1024;

volatile uint8_t gSink;
void touch(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc ^= b[i];
    gSink = acc;
}

// A few reads, picked by the transaction code, of whatever was delivered.
void readSome(const Parcel& p, uint32_t code) {
    for (int step = 0; step < 6; ++step) {
        switch ((code >> (step * 3)) & 7) {
            case 0: {
                int32_t v;
                if (p.readInt32(&v) == OK) gSink = static_cast<uint8_t>(v);
                break;
            }
            case 1: {
                std::string s;
                if (p.readString(&s) == OK) touch(s.data(), s.size());
                break;
            }
            case 2: {
                sp<IBinder> b;
                if (p.readNullableStrongBinder(&b) == OK && b) gSink = b->isBinderAlive() ? 1 : 0;
                break;
            }
            case 3: {
                int fd = -1;
                struct stat st;
                if (p.readFileDescriptor(&fd) == OK && ::fstat(fd, &st) != 0) std::abort();
                break;
            }
            case 4: {
                const native_handle_t* h = nullptr;
                if (p.readNullableNativeHandleNoDup(&h) == OK && h) touch(h, sizeof(*h));
                break;
            }
            case 5: {
                size_t handle = 0;
                const void* buf = nullptr;
                if (p.readBuffer(16, &handle, &buf) == OK) touch(buf, 16);
                break;
            }
            case 6: {
                uint64_t v;
                if (p.readUint64(&v) == OK) gSink = static_cast<uint8_t>(v);
                break;
            }
            default:
                p.setDataPosition(0);
                break;
        }
    }
}

// The object this side exports on every connection (node gNode).
class Service : public BHwBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        TransactCallback callback) override {
        (void)flags;
        (void)callback;
        readSome(data, code);
        if (code & 0x80000000u) {
            // Hands a received binder back: exercises the encoding of
            // imported, dead and own objects on the same connection.
            data.setDataPosition(0);
            sp<IBinder> b;
            if (data.readNullableStrongBinder(&b) == OK) reply->writeStrongBinder(b);
        }
        reply->writeInt32(static_cast<int32_t>(code));
        return (code & 0x40000000u) ? android::BAD_VALUE : OK;
    }
};

sp<IBinder>* gService;
uint64_t gNode = 0;

size_t countFds(bool print = false) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) std::abort();
    size_t n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
        if (print) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(link.c_str(), target, sizeof(target) - 1) < 0) target[0] = '?';
            std::fprintf(stderr, "  fd %s -> %s\n", e->d_name, target);
        }
    }
    ::closedir(d);
    return n;
}

// Sends bytes with nfds fresh descriptors on the first byte; false when the
// socket would block (the rest of the input is dropped).
bool sendPart(int fd, const uint8_t* data, size_t size, int nfds) {
    std::vector<int> fds;
    for (int i = 0; i < nfds; ++i) {
        fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (fds.back() < 0) std::abort();
    }
    bool ok = true;
    size_t at = 0;
    // Descriptors ride on the first byte; with no bytes they stay here.
    for (bool first = true; at < size; first = false) {
        iovec iov{const_cast<uint8_t*>(data + at), size - at};
        const ssize_t n = fuzz_peer::sendWithFds(fd, &iov, 1, first ? fds : std::vector<int>{}, MSG_DONTWAIT);
        if (n <= 0) {
            ok = false;
            break;
        }
        at += static_cast<size_t>(n);
    }
    for (int f : fds) ::close(f);
    return ok;
}

// Lets the connection read one frame at a time until it is closed. Each
// step takes at least a header's worth of the stream or ends the connection.
void readToEnd(const sp<SocketConnection>& conn, size_t streamSize) {
    const size_t maxSteps = streamSize / sizeof(FrameHeader) + 4;
    for (size_t i = 0; !conn->isDead(); ++i) {
        if (i > maxSteps) {
            std::fprintf(stderr, "frame_fuzz: connection still open after %zu reads of a %zu-byte stream\n", i,
                         streamSize);
            std::abort();
        }
        conn->onEvent(false);
    }
}

void runOne(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const int firstFds = data[0] & 7;
    const bool client = (data[0] & 8) != 0;
    const int secondFds = data[1] & 7;
    size_t split = size_t(data[1] >> 3) * 8;
    const uint8_t* stream = data + 2;
    size_t streamSize = std::min(size - 2, kMaxStream);
    if (split > streamSize) split = streamSize;

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    const int bytes = 1 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    trackFd(sv[0]);
    sp<SocketConnection> conn = new SocketConnection(Runtime::get(), sv[0], getpid(), getuid(), true, -1);
    wp<SocketConnection> weak = conn;
    uint64_t node = 0, key = 0;
    if (conn->exportObject(*gService, &node, &key) != OK || node != gNode) std::abort();

    std::thread drainer(fuzz_peer::drainPeer, sv[1]);
    if (sendPart(sv[1], stream, split, firstFds)) sendPart(sv[1], stream + split, streamSize - split, secondFds);
    ::shutdown(sv[1], SHUT_WR);

    if (client) {
        sp<IBinder> remote = conn->importNode(kPeerNode, kPeerKey, 1);
        Parcel request, reply;
        request.writeInt32(1);
        {
            ChainScope chain(kChain);
            if (remote->transact(IBinder::FIRST_CALL_TRANSACTION, request, &reply, 0) == OK) readSome(reply, 0x0a5);
        }
    }
    readToEnd(conn, streamSize);
    conn.clear();

    // Transactions handed to the binder threads hold the connection until
    // they are served (or dropped); its destructor closes the socket and any
    // descriptors not taken. Each holder is bounded work, so this ends.
    const auto start = std::chrono::steady_clock::now();
    while (weak.promote() != nullptr) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
            std::fprintf(stderr, "frame_fuzz: connection still referenced long after it closed\n");
            std::abort();
        }
        std::this_thread::yield();
    }
    drainer.join();
    ::close(sv[1]);
}

// ---- seeds ------------------------------------------------------------------

std::vector<uint8_t> frame(uint16_t type, uint64_t id, uint32_t code, uint64_t node, uint64_t aux,
                           const std::vector<uint8_t>& objects, uint16_t objectCount, const Parcel* payload,
                           uint16_t fdCount, uint32_t flags = 0, uint64_t handoff = 0) {
    std::vector<uint8_t> image;
    if (payload) {
        Parcel::WireImage img;
        if (payload->wireImage(&img) != OK) std::abort();
        for (const iovec& v : img.iov)
            image.insert(image.end(), static_cast<const uint8_t*>(v.iov_base),
                         static_cast<const uint8_t*>(v.iov_base) + v.iov_len);
    }
    FrameHeader h{};
    h.magic = kFrameMagic;
    h.type = type;
    h.code = code;
    h.txnFlags = flags;
    h.id = id;
    h.node = node;
    h.aux = aux;
    h.handoff = handoff;
    h.payloadSize = static_cast<uint32_t>(image.size());
    h.objectsSize = static_cast<uint32_t>(objects.size());
    h.objectCount = objectCount;
    h.fdCount = fdCount;
    std::vector<uint8_t> out(sizeof(h));
    std::memcpy(out.data(), &h, sizeof(h));
    out.insert(out.end(), objects.begin(), objects.end());
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::vector<uint8_t> entry(uint8_t kind, uint64_t node, uint64_t key, uint32_t pid = 0, const std::string& name = "") {
    WireObject e{};
    e.kind = kind;
    e.nameLength = static_cast<uint8_t>(name.size());
    e.pid = pid;
    e.node = node;
    e.key = key;
    std::vector<uint8_t> out(objectEntrySize(name.size()), 0);
    std::memcpy(out.data(), &e, sizeof(e));
    std::memcpy(out.data() + sizeof(e), name.data(), name.size());
    return out;
}

void append(std::vector<uint8_t>* to, const std::vector<uint8_t>& more) { to->insert(to->end(), more.begin(), more.end()); }

void writeSeed(const std::string& dir, const char* name, uint8_t c0, uint8_t c1, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> all{c0, c1};
    append(&all, stream);
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(all.data(), 1, all.size(), f) != all.size() || std::fclose(f) != 0) std::abort();
}

void writeSeeds(const std::string& dir) {
    const std::string own = "p1-00000";  // 8 bytes: the hello frame stays a multiple of 8
    std::vector<uint8_t> hello;
    {
        FrameHeader h{};
        h.magic = kFrameMagic;
        h.type = kHello;
        h.code = kProtocolVersion;
        h.payloadSize = static_cast<uint32_t>(own.size());
        hello.resize(sizeof(h));
        std::memcpy(hello.data(), &h, sizeof(h));
        hello.insert(hello.end(), own.begin(), own.end());
    }
    // 0: int32 string binder fd int32 int32 (3-bit read selectors, low first).
    const uint32_t codeReads = 0 | (1u << 3) | (2u << 6) | (3u << 9);

    {  // hello, then a two-way call with an int and a string
        Parcel p;
        p.writeInt32(42);
        p.writeString("frame");
        std::vector<uint8_t> s = hello;
        append(&s, frame(kTransaction, 5, 0 | (1u << 3), gNode, kChain + 1, {}, 0, &p, 0));
        writeSeed(dir, "transaction", 0, 0, s);
    }
    {  // a oneway call carrying a sender object, a dead object, our own object and a descriptor
        Parcel p;
        p.writeInt32(7);
        p.writeString("objects");
        sp<IBinder> token = new BHwBinder;
        p.writeStrongBinder(token);
        p.writeFileDescriptor(0);
        std::vector<uint8_t> table = entry(kSenderNode, 3, 0x55, 0);
        std::vector<uint8_t> s = hello;
        append(&s, frame(kTransaction, 0, codeReads | 0x80000000u, gNode, 0, table, 1, &p, 1,
                         IBinder::FLAG_ONEWAY));
        std::vector<uint8_t> t2 = entry(kDeadObject, 0, 0);
        append(&t2, entry(kReceiverNode, gNode, 0));
        Parcel q;
        q.writeStrongBinder(token);
        q.writeStrongBinder(token);
        append(&s, frame(kTransaction, 9, 0x80000000u | 2u | (2u << 3), gNode, 0, t2, 2, &q, 0));
        writeSeed(dir, "objects", 1, 0, s);
    }
    {  // a third-party object with a handoff to acknowledge
        Parcel p;
        sp<IBinder> token = new BHwBinder;
        p.writeStrongBinder(token);
        std::vector<uint8_t> s = hello;
        append(&s, frame(kTransaction, 11, 2, gNode, 0, entry(kThirdParty, 4, 0x66, 12345, "p12345-0badcafe"), 1, &p,
                         0, 0, 77));
        writeSeed(dir, "thirdparty", 0, 0, s);
    }
    {  // client mode: a nested call of our chain, then the reply to request 1
        Parcel nested;
        nested.writeInt32(3);
        Parcel answer;
        answer.writeInt32(99);
        answer.writeString("reply");
        std::vector<uint8_t> s = hello;
        append(&s, frame(kTransaction, 21, 0, gNode, kChain, {}, 0, &nested, 0));
        append(&s, frame(kReply, 1, OK, 0, 0, {}, 0, &answer, 0));
        writeSeed(dir, "reply", 8, 0, s);
    }
    {  // client mode: an error reply
        writeSeed(dir, "reply_error", 8, 0,
                  frame(kReply, 1, static_cast<uint32_t>(android::DEAD_OBJECT), 0, 0, {}, 0, nullptr, 0));
    }
    {  // acquire (wrong key), get-context, ack, then a release of the exported node
        std::vector<uint8_t> s = hello;
        append(&s, frame(kAcquire, 31, 0, gNode, 0x1234, {}, 0, nullptr, 0));
        append(&s, frame(kGetContext, 32, 0, 0, 0, {}, 0, nullptr, 0));
        append(&s, frame(kAck, 5, 0, 0, 0, {}, 0, nullptr, 0));
        append(&s, frame(kRelease, 0, 0, gNode, 1, {}, 0, nullptr, 0));
        writeSeed(dir, "control", 0, 0, s);
    }
    {  // descriptors on two frames, the second sent separately
        Parcel a;
        a.writeFileDescriptor(0);
        Parcel b;
        b.writeFileDescriptor(0);
        b.writeFileDescriptor(0);
        std::vector<uint8_t> f1 = frame(kTransaction, 0, 3, gNode, 0, {}, 0, &a, 1, IBinder::FLAG_ONEWAY);
        std::vector<uint8_t> s = hello;
        append(&s, f1);
        const size_t split = s.size();
        append(&s, frame(kTransaction, 41, 3 | (3u << 3), gNode, 0, {}, 0, &b, 2));
        if (split % 8 != 0 || split / 8 > 31) std::abort();
        writeSeed(dir, "fds", 1, static_cast<uint8_t>(2 | ((split / 8) << 3)), s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    // No socket folder can exist here: third-party references then resolve
    // to dead objects instead of reaching real processes' sockets.
    ::setenv("HWRT_SOCKET_DIR", "/dev/null/frame-fuzz", 1);
    gService = new sp<IBinder>(new Service);
    uint64_t key = 0;
    // The holder reserved here keeps the node number for the whole run.
    Runtime::get().registry().reserve(*gService, &gNode, &key);
    // Served transactions run on the reading thread when a slot is free.
    Runtime::get().startThreadPool();
    if (const char* dir = std::getenv("FRAME_FUZZ_WRITE_SEEDS")) {
        writeSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t before = countFds();
    runOne(data, size);
    // The last holder of the connection may be a binder thread, which runs
    // the destructor (closing the socket and untaken descriptors) just after
    // the connection stopped being promotable: it is about to, so yield to it
    // (no sleep: an input costs only what its work takes), up to 2 s.
    size_t after = countFds();
    const auto start = std::chrono::steady_clock::now();
    while (after > before && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        std::this_thread::yield();
        after = countFds();
    }
    if (after != before) {
        std::fprintf(stderr, "frame_fuzz: %zu descriptors before the input, %zu after:\n", before, after);
        countFds(true);
        std::abort();
    }
    return 0;
}
