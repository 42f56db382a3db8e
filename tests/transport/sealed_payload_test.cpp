// Large payloads in sealed memfds: real calls between processes at sizes
// around the size from which payloads travel sealed (content checked both
// ways, the receiver reading them in place from a read-only mapping that
// goes with the parcel), and a scripted peer that sends memfds that are not
// sealed, sealed only in part, of another size than declared, descriptors
// that are no memfd at all, or a sealed memfd it then tries to change: each
// is refused (the peer cut off) or read as it was sealed, and the service
// goes on serving others.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "RawPeer.h"
#include "hwrt/Errors.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"
#include "transport/channel/SharedChannel.h"
#include "transport/frames/SealedPayload.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::ReceiveBlock;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using peer_test::RawPeer;
namespace transport = android::hardware::transport;
namespace internal = android::hardware::transport::internal;
namespace wire = peer_test::wire;

enum Code : uint32_t {
    // uint64 size, a buffer of size bytes -> uint64 hash, int32 1 when the
    // buffer was read in place from a read-only payload mapping, and the
    // buffer itself back.
    kEchoBuffer = 1,
    // -> int32: payload mappings this process holds now.
    kMappings = 2,
};

uint64_t hashOf(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The lines of /proc/self/maps that map a payload memfd.
std::vector<std::string> payloadMappings() {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);)
        if (line.find("memfd:hwrt-payload") != std::string::npos) found.push_back(line);
    return found;
}

// True when address lies in a payload mapping that this process may only read.
bool inReadOnlyPayloadMapping(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (const std::string& line : payloadMappings()) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
        if (at >= from && at < to) return perms[0] == 'r' && perms[1] == '-';
    }
    return false;
}

sp<IBinder> makeService() {
    return new FnBinder([](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           IBinder::TransactCallback) -> status_t {
        if (code == kMappings) return reply->writeInt32(static_cast<int32_t>(payloadMappings().size()));
        if (code != kEchoBuffer) return android::UNKNOWN_TRANSACTION;
        uint64_t size = 0;
        size_t handle;
        const void* buffer = nullptr;
        status_t err = data.readUint64(&size);
        if (err == OK) err = data.readBuffer(size, &handle, &buffer);
        if (err != OK) return err;
        reply->writeUint64(hashOf(buffer, size));
        reply->writeInt32(inReadOnlyPayloadMapping(buffer) ? 1 : 0);
        // From the received block: it lives until the reply has gone.
        return reply->writeBuffer(buffer, size, &handle);
    });
}

class SealedPayloads : public ::testing::Test {
protected:
    void SetUp() override {
        hwrt_test::socketDirForTests();
        mPath = hwrt_test::uniqueSocketPath("sealed");
        mService = Child::serveAt(mPath, makeService);
    }
    void TearDown() override { mService.stop("the service"); }

    // Calls kEchoBuffer with size bytes; checks what came back both ways.
    // replyPlace: whether the reply's place is checked too (one as large
    // as the frame limit may come on the stream: while the service holds
    // the request, the caller's user has no share left for the reply's
    // memfd, as for a queued stream frame).
    // On the channel every payload a frame takes goes by its pool instead:
    // the same bytes arrive, read from private memory.
    void echoChecked(size_t size, bool expectSealed, bool replyPlace = true) {
        SCOPED_TRACE("payload of " + std::to_string(size) + " bytes");
        const bool sealedHere = !internal::channelEnabled();
        expectSealed = expectSealed && sealedHere;
        sp<IBinder> service = transport::getContextObject(mPath);
        ASSERT_NE(nullptr, service);
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
        Parcel data, reply;
        size_t handle;
        ASSERT_EQ(OK, data.writeUint64(size));
        ASSERT_EQ(OK, data.writeBuffer(bytes.data(), size, &handle));
        ASSERT_EQ(OK, service->transact(kEchoBuffer, data, &reply));
        uint64_t hash = 0;
        int32_t inPlace = -1;
        const void* back = nullptr;
        ASSERT_EQ(OK, reply.readUint64(&hash));
        ASSERT_EQ(OK, reply.readInt32(&inPlace));
        ASSERT_EQ(OK, reply.readBuffer(size, &handle, &back));
        EXPECT_EQ(hashOf(bytes.data(), size), hash) << "the service read other bytes than were sent";
        EXPECT_EQ(0, std::memcmp(bytes.data(), back, size)) << "the reply brought other bytes back";
        EXPECT_EQ(expectSealed ? 1 : 0, inPlace) << "where the service read the request";
        // The reply too: read in place here, while the parcel lives.
        if (replyPlace) {
            EXPECT_EQ(sealedHere && reply.wireSize() >= internal::sealedPayloadThreshold(), inReadOnlyPayloadMapping(back));
        }
        reply.reset();
        EXPECT_TRUE(payloadMappings().empty()) << "a released reply keeps its mapping";
        // The service lets go of the request just after its reply has gone.
        EXPECT_TRUE(hwrt_test::waitUntil([&] {
            Parcel none, count;
            int32_t held = -1;
            return service->transact(kMappings, none, &count) == OK && count.readInt32(&held) == OK && held == 0;
        })) << "the service keeps the mapping of a request it has served";
    }

    std::string mPath;
    Child mService;
};

// The wire image of a parcel of what makeService's kEchoBuffer takes.
std::vector<uint8_t> echoImage(const std::vector<uint8_t>& bytes) {
    Parcel p;
    size_t handle;
    p.writeUint64(bytes.size());
    p.writeBuffer(bytes.data(), bytes.size(), &handle);
    Parcel::WireImage image;
    p.wireImage(&image);
    std::vector<uint8_t> out;
    for (const iovec& v : image.iov)
        out.insert(out.end(), static_cast<const uint8_t*>(v.iov_base), static_cast<const uint8_t*>(v.iov_base) + v.iov_len);
    return out;
}

TEST_F(SealedPayloads, CallsAroundTheSealedSizeCarryTheirBytesBothWays) {
    const size_t threshold = internal::sealedPayloadThreshold();
    // The call's own words besides the buffer: its size item, the buffer's
    // item and table entry and the image's header. An image is a multiple
    // of 8 bytes: a buffer a byte larger or smaller is 8 bytes apart there.
    const size_t overhead = echoImage({1}).size() - 8;
    // The largest the reply (which carries a hash and a flag more) can bring back.
    const size_t largest = wire::kMaxPayload - overhead - 16;
    for (size_t image : {threshold - 8, threshold, threshold + 8}) echoChecked(image - overhead, image >= threshold);
    echoChecked(threshold - overhead + 1, true);
    echoChecked(largest, true, false);
}

// ---- a scripted peer ---------------------------------------------------------

enum class Bad {
    kUnsealed,         // a memfd, no seals
    kNoWriteSeal,      // shrink, grow, seal: what the channel's memfd carries, not enough here
    kNoGrowSeal,       // write, shrink, seal
    kSmaller,          // sealed, smaller than the frame says
    kLarger,           // sealed, larger than the frame says
    kPipe,             // no memfd: a pipe
    kRegularFile,      // no memfd: a file on disk
    kNoDescriptor,     // the frame says sealed, and nothing comes with it
};

struct BadCase {
    Bad bad;
    const char* what;
};

// A memfd holding image, with seals; sized declared + delta.
int memfdWith(const std::vector<uint8_t>& image, unsigned seals, long delta = 0) {
    const int fd = ::memfd_create("hostile-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size()) ||
        ::ftruncate(fd, static_cast<off_t>(image.size() + delta)) != 0 || (seals && ::fcntl(fd, F_ADD_SEALS, seals) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A transaction on node whose payload (declared bytes) is in fd.
bool sendSealed(RawPeer& peer, uint64_t node, uint64_t id, size_t declared, int fd) {
    wire::FrameHeader h = RawPeer::header(wire::kTransaction);
    h.code = kEchoBuffer;
    h.node = node;
    h.id = id;
    h.flags = internal::kPayloadSealed;
    h.payloadSize = static_cast<uint32_t>(declared);
    return peer.frame(h, {}, {}, fd >= 0 ? std::vector<int>{fd} : std::vector<int>{}, true);
}

// The status and the hash of the answer to request id (answers to others,
// which a pool may send first, are kept in *others).
struct Answer {
    status_t status;
    uint64_t hash;
};
bool answer(RawPeer& peer, uint64_t id, status_t* status, uint64_t* hash,
            std::vector<std::pair<uint64_t, Answer>>* others = nullptr) {
    wire::FrameHeader r;
    std::vector<uint8_t> rest;
    if (others) {
        for (auto it = others->begin(); it != others->end(); ++it) {
            if (it->first != id) continue;
            *status = it->second.status;
            *hash = it->second.hash;
            others->erase(it);
            return true;
        }
    }
    while (peer.nextFrame(&r, &rest)) {
        if (r.type != wire::kReply) continue;
        if (r.id != id) {
            if (!others) continue;
            Answer a{static_cast<status_t>(r.code), 0};
            if (a.status == OK) {
                std::unique_ptr<uint8_t[]> block(new uint8_t[r.payloadSize]);
                std::memcpy(block.get(), rest.data() + r.objectsSize, r.payloadSize);
                Parcel reply;
                if (reply.setFromWire(ReceiveBlock(std::move(block)), r.payloadSize, {}, {}) != OK ||
                    reply.readUint64(&a.hash) != OK)
                    return false;
            }
            others->push_back({r.id, a});
            continue;
        }
        *status = static_cast<status_t>(r.code);
        if (*status != OK) return true;
        std::unique_ptr<uint8_t[]> block(new uint8_t[r.payloadSize]);
        std::memcpy(block.get(), rest.data() + r.objectsSize, r.payloadSize);
        Parcel reply;
        if (reply.setFromWire(ReceiveBlock(std::move(block)), r.payloadSize, {}, {}) != OK) return false;
        return reply.readUint64(hash) == OK;
    }
    return false;
}

bool answersCall(const std::string& path) {
    Child c = Child::start([&]() -> int {
        sp<IBinder> service = transport::getContextObject(path);
        if (!service) return 1;
        Parcel data, reply;
        return service->transact(kMappings, data, &reply) == OK ? 0 : 2;
    });
    return c.wait(std::chrono::seconds(10)) == 0;
}

TEST_F(SealedPayloads, APeerSendingAPayloadDescriptorThatIsNotASealedMemfdOfItsSizeIsCutOff) {
    const std::vector<uint8_t> image = echoImage(std::vector<uint8_t>(100000, 0x5a));
    const unsigned all = internal::kPayloadSeals;
    const BadCase cases[] = {
        {Bad::kUnsealed, "an unsealed memfd"},
        {Bad::kNoWriteSeal, "a memfd sealed against shrinking and growing only"},
        {Bad::kNoGrowSeal, "a memfd sealed against writing and shrinking only"},
        {Bad::kSmaller, "a sealed memfd smaller than declared"},
        {Bad::kLarger, "a sealed memfd larger than declared"},
        {Bad::kPipe, "a pipe"},
        {Bad::kRegularFile, "a regular file"},
        {Bad::kNoDescriptor, "no descriptor at all"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer peer(mPath);
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(peer.hello());
        const uint64_t node = peer.contextNode(1);
        ASSERT_NE(0u, node);
        int fd = -1, pipeEnds[2] = {-1, -1};
        std::string file;
        switch (c.bad) {
            case Bad::kUnsealed: fd = memfdWith(image, 0); break;
            case Bad::kNoWriteSeal: fd = memfdWith(image, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); break;
            case Bad::kNoGrowSeal: fd = memfdWith(image, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_SEAL); break;
            case Bad::kSmaller: fd = memfdWith(image, all, -8); break;
            case Bad::kLarger: fd = memfdWith(image, all, 4096); break;
            case Bad::kPipe:
                ASSERT_EQ(0, ::pipe2(pipeEnds, O_CLOEXEC));
                ASSERT_EQ(static_cast<ssize_t>(image.size() < 4096 ? image.size() : 4096),
                          ::write(pipeEnds[1], image.data(), image.size() < 4096 ? image.size() : 4096));
                fd = pipeEnds[0];
                break;
            case Bad::kRegularFile: {
                file = hwrt_test::socketDirForTests() + "/payload-file";
                fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_EQ(static_cast<ssize_t>(image.size()), ::write(fd, image.data(), image.size()));
                break;
            }
            case Bad::kNoDescriptor: break;
        }
        if (c.bad != Bad::kNoDescriptor) {
            ASSERT_GE(fd, 0);
        }
        ASSERT_TRUE(sendSealed(peer, node, 2, image.size(), fd));
        EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(10))) << "the peer was not cut off";
        if (fd >= 0) ::close(fd);
        if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
        if (!file.empty()) ::unlink(file.c_str());
        EXPECT_TRUE(answersCall(mPath)) << "another client meanwhile";
    }
}

TEST_F(SealedPayloads, ASealedPayloadIsReadAsSealedWhateverItsSenderTriesAfterwards) {
    std::vector<uint8_t> bytes(3 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
    const std::vector<uint8_t> image = echoImage(bytes);
    RawPeer peer(mPath);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.hello());
    const uint64_t node = peer.contextNode(1);
    ASSERT_NE(0u, node);

    // A writable shared mapping keeps the write seal off: the kernel
    // refuses it while one exists.
    const int fd = memfdWith(image, 0);
    ASSERT_GE(fd, 0);
    void* writable = ::mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, writable);
    EXPECT_NE(0, ::fcntl(fd, F_ADD_SEALS, internal::kPayloadSeals));
    ASSERT_EQ(0, ::munmap(writable, image.size()));
    ASSERT_EQ(0, ::fcntl(fd, F_ADD_SEALS, internal::kPayloadSeals));
    ASSERT_TRUE(sendSealed(peer, node, 2, image.size(), fd));

    // Sent: no way left to change what the service maps.
    const uint8_t scribble[64] = {0xff};
    EXPECT_EQ(-1, ::pwrite(fd, scribble, sizeof(scribble), 4096));
    EXPECT_EQ(EPERM, errno);
    EXPECT_NE(0, ::ftruncate(fd, 64));
    EXPECT_NE(0, ::ftruncate(fd, static_cast<off_t>(image.size() * 2)));
    EXPECT_EQ(MAP_FAILED, ::mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_NE(0, ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 20));
    EXPECT_NE(0, ::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE));
    ::close(fd);

    status_t status = android::UNKNOWN_ERROR;
    uint64_t hash = 0;
    ASSERT_TRUE(answer(peer, 2, &status, &hash));
    ASSERT_EQ(OK, status);
    EXPECT_EQ(hashOf(bytes.data(), bytes.size()), hash);
    EXPECT_TRUE(answersCall(mPath));
}

// Below the sealed size a payload comes on the stream, read straight into its
// block with what follows it into the read-ahead: frames that follow it in
// the same write are each served.
TEST_F(SealedPayloads, FramesRightAfterALargePayloadOnTheStreamAreEachServed) {
    RawPeer peer(mPath);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.hello());
    const uint64_t node = peer.contextNode(1);
    ASSERT_NE(0u, node);
    std::vector<std::vector<uint8_t>> buffers;
    for (size_t size : {size_t(100000), size_t(24), size_t(70000), size_t(8)})
        buffers.push_back(std::vector<uint8_t>(size, static_cast<uint8_t>(size)));
    std::vector<uint8_t> frames;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const std::vector<uint8_t> image = echoImage(buffers[i]);
        wire::FrameHeader h = RawPeer::header(wire::kTransaction);
        h.code = kEchoBuffer;
        h.node = node;
        h.id = 10 + i;
        h.payloadSize = static_cast<uint32_t>(image.size());
        const auto* p = reinterpret_cast<const uint8_t*>(&h);
        frames.insert(frames.end(), p, p + sizeof(h));
        frames.insert(frames.end(), image.begin(), image.end());
    }
    ASSERT_TRUE(peer.bytes(frames));
    std::vector<std::pair<uint64_t, Answer>> early;  // the pool serves them in any order
    for (size_t i = 0; i < buffers.size(); ++i) {
        status_t status = android::UNKNOWN_ERROR;
        uint64_t hash = 0;
        ASSERT_TRUE(answer(peer, 10 + i, &status, &hash, &early)) << "no answer to call " << i;
        EXPECT_EQ(OK, status);
        EXPECT_EQ(hashOf(buffers[i].data(), buffers[i].size()), hash) << "call " << i;
    }
}

// ---- the parcel's block ------------------------------------------------------

// A parcel with records (a vector of strings) delivered from a sealed memfd:
// the records' pages are this process's copies, the rest reads in place,
// and the file keeps what was sealed.
TEST(SealedPayloadBlocks, AParcelWithRecordsDeliveredFromASealedMappingKeepsTheFileAsSealed) {
    std::vector<android::hardware::hidl_string> strings;
    for (int i = 0; i < 200; ++i) strings.emplace_back(std::string(5000 + i, static_cast<char>('a' + i % 26)));
    android::hardware::hidl_vec<android::hardware::hidl_string> vec(strings);
    Parcel written;
    ASSERT_EQ(OK, android::hardware::writeStringVec(vec, &written));
    Parcel::WireImage image;
    ASSERT_EQ(OK, written.wireImage(&image));
    int fd = -1;
    ASSERT_EQ(OK, internal::writeSealedPayload(image.iov.data(), image.iov.size(), image.total, &fd));
    ASSERT_EQ(internal::SealedCheck::kOk, internal::checkSealedMemfd(fd, internal::kPayloadSeals, image.total));
    EXPECT_EQ(internal::SealedCheck::kWrongSize, internal::checkSealedMemfd(fd, internal::kPayloadSeals, image.total + 1));

    ReceiveBlock block;
    internal::SealedCheck why;
    ASSERT_EQ(OK, internal::mapSealedPayload(fd, image.total, &block, &why));
    ASSERT_TRUE(block.isMapping());
    {
        Parcel delivered;
        ASSERT_EQ(OK, delivered.setFromWire(std::move(block), image.total, {}, {}));
        const android::hardware::hidl_vec<android::hardware::hidl_string>* got = nullptr;
        ASSERT_EQ(OK, android::hardware::readStringVec(&got, delivered));
        ASSERT_EQ(strings.size(), got->size());
        for (size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(strings[i], std::string((*got)[i].c_str()));
        EXPECT_FALSE(payloadMappings().empty());
    }
    EXPECT_TRUE(payloadMappings().empty()) << "the parcel keeps its mapping after it is gone";
    // The addresses the reader set went to its own copies of those pages.
    std::vector<uint8_t> file(image.total);
    ASSERT_EQ(static_cast<ssize_t>(image.total), ::pread(fd, file.data(), file.size(), 0));
    std::vector<uint8_t> sent;
    for (const iovec& v : image.iov)
        sent.insert(sent.end(), static_cast<const uint8_t*>(v.iov_base), static_cast<const uint8_t*>(v.iov_base) + v.iov_len);
    EXPECT_EQ(sent, file);
    ::close(fd);
}

}  // namespace
