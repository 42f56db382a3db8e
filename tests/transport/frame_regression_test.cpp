// Malformed frames from a peer, read by a real SocketConnection on one end of
// a socketpair while the test writes the peer's bytes into the other end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"
#include "RawPeer.h"
#include "runtime/TestSupport.h"
#include "transport/connection/Connection.h"
#include "transport/frames/Wire.h"
#include "transport/Runtime.h"

namespace {

using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::IBinder;
using android::hardware::Parcel;
using namespace android::hardware::transport::internal;
using hwrt_test::Child;
using hwrt_test::PipeSignal;
using peer_test::RawPeer;

void appendEntry(std::vector<uint8_t>* table, uint8_t kind, uint64_t node, uint64_t key) {
    WireObject e{};
    e.kind = kind;
    e.node = node;
    e.key = key;
    const size_t at = table->size();
    table->resize(at + sizeof(e));
    std::memcpy(table->data() + at, &e, sizeof(e));
}

// A reply whose object table imports one of the peer's objects and then
// fails (an unknown kind) is rejected while the caller reads the socket
// itself. The proxy imported for the first entry dies with the rejected
// frame; it used to die with the connection's lock held, and its release
// took that lock again: the caller hung forever.
TEST(FrameRegression, RejectedReplyWithImportedObjectEndsTheCall) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    trackFd(sv[0]);
    sp<SocketConnection> conn = new SocketConnection(Runtime::get(), sv[0], getpid(), getuid(), true, -1);
    wp<SocketConnection> weak = conn;

    std::vector<uint8_t> table;
    appendEntry(&table, kSenderNode, 5, 0x55);
    appendEntry(&table, 0x7f, 0, 0);
    FrameHeader h{};
    h.magic = kFrameMagic;
    h.type = kReply;
    h.id = 1;  // the connection's first request
    h.code = OK;
    h.objectCount = 2;
    h.objectsSize = static_cast<uint32_t>(table.size());
    ASSERT_EQ(OK, validateHeader(h));
    std::vector<uint8_t> bytes(sizeof(h));
    std::memcpy(bytes.data(), &h, sizeof(h));
    bytes.insert(bytes.end(), table.begin(), table.end());
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(sv[1], bytes.data(), bytes.size()));

    sp<IBinder> remote = conn->importNode(9, 0x99, 1);
    Parcel data, reply;
    data.writeInt32(1);
    status_t st = OK;
    // The regression was a hang: the call runs on a thread waited for with
    // a time limit.
    hwrt_test::TestThread caller([&] { st = remote->transact(IBinder::FIRST_CALL_TRANSACTION, data, &reply, 0); });
    caller.joinFor("the call whose reply is rejected (it used to deadlock)", std::chrono::seconds(20));
    EXPECT_EQ(DEAD_OBJECT, st);
    EXPECT_TRUE(conn->isDead());
    // The rejected frame's import is gone with the connection's tables.
    EXPECT_EQ(nullptr, conn->importNode(5, 0x55, 0));

    // The peer got the call, then the end of the stream.
    std::vector<uint8_t> got(4096);
    pollfd sent0{sv[1], POLLIN, 0};
    ASSERT_EQ(1, ::poll(&sent0, 1, 10000)) << "the call never reached the peer";
    ssize_t n = ::read(sv[1], got.data(), got.size());
    ASSERT_GE(n, static_cast<ssize_t>(sizeof(FrameHeader)));
    FrameHeader sent;
    std::memcpy(&sent, got.data(), sizeof(sent));
    EXPECT_EQ(kTransaction, sent.type);
    EXPECT_EQ(1u, sent.id);
    pollfd readable{sv[1], POLLIN, 0};
    while (::poll(&readable, 1, 10000) == 1 && (n = ::read(sv[1], got.data(), got.size())) > 0) {
    }
    EXPECT_EQ(0, n);

    remote.clear();
    conn.clear();
    EXPECT_EQ(nullptr, weak.promote());
    ::close(sv[1]);
}

// A third party that takes the resolver's acquire and holds it unanswered
// until told to go: it listens at dir/name, reports when the acquire has
// come (acquired) and closes the connection once release is notified.
int holdAnAcquire(const std::string& path, PipeSignal& listening, PipeSignal& acquired, PipeSignal& release) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 4) != 0) {
        return 10;
    }
    listening.notify();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 11;
    RawPeer resolver(RawPeer::Adopt{fd});
    FrameHeader h{};
    std::vector<uint8_t> rest;
    do {
        if (!resolver.nextFrame(&h, &rest, std::chrono::seconds(20))) return 12;
    } while (h.type != kAcquire);
    acquired.notify();
    return release.wait(std::chrono::seconds(60)) != 0 ? 0 : 13;
}

// The test's view of the resolver thread, parked where it has handed the
// resolved call on: whether the connection went while it was there.
wp<SocketConnection> gResolvedFor;
std::atomic<int> gDestroyedWhileParked{-1};  // -1: not there yet
PipeSignal gResolverLeft;

void waitForTheConnectionToGo() {
    const bool gone = hwrt_test::waitUntil([] { return gResolvedFor.promote() == nullptr; }, std::chrono::seconds(10));
    gDestroyedWhileParked.store(gone ? 1 : 0);
    gResolverLeft.notify();
}

// A call naming a third party's object, whose connection ends (inside a
// frame) while the resolver waits for the third party's answer. The call is
// dropped unserved; the connection must go with it. The resolver thread,
// held right after it handed the call on, must no longer keep it: it used to
// hold its own reference until it went on, so the connection's teardown
// (and under the frame fuzzer, a leak report) came on that thread at any
// later moment.
TEST(FrameRegression, ACallWhoseConnectionEndsWhileItsThirdPartyIsResolvedLeavesNothingBehind) {
    const std::string path = hwrt_test::uniqueSocketPath("held-acquire");
    const std::string name = path.substr(path.rfind('/') + 1);
    PipeSignal listening, acquired, release;
    // Forked before this process has threads.
    Child third = Child::start([&] { return holdAnAcquire(path, listening, acquired, release); });
    ASSERT_EQ('x', listening.wait()) << "the third party never listened";
    Runtime::get().startThreadPool();

    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    trackFd(sv[0]);
    sp<SocketConnection> conn = new SocketConnection(Runtime::get(), sv[0], getpid(), getuid(), true, -1);
    gResolvedFor = conn;
    uint64_t node = 0, key = 0;
    std::atomic<int> served{0};
    sp<IBinder> service = new hwrt_test::FnBinder(
        [&](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) { return ++served, OK; });
    ASSERT_EQ(OK, conn->exportObject(service, &node, &key));
    gResolverHandedOn.store(&waitForTheConnectionToGo);

    RawPeer peer(RawPeer::Adopt{sv[1]});
    ASSERT_TRUE(peer.hello());
    WireObject entry{};
    entry.kind = kThirdParty;
    entry.nameLength = static_cast<uint8_t>(name.size());
    entry.pid = static_cast<uint32_t>(third.pid());
    entry.node = 4;
    entry.key = 0x66;
    std::vector<uint8_t> table(objectEntrySize(name.size()), 0);
    std::memcpy(table.data(), &entry, sizeof(entry));
    std::memcpy(table.data() + sizeof(entry), name.data(), name.size());
    Parcel p;
    p.writeStrongBinder(new android::hardware::BHwBinder);
    Parcel::WireImage image;
    ASSERT_EQ(OK, p.wireImage(&image));
    std::vector<uint8_t> payload;
    for (const iovec& v : image.iov)
        payload.insert(payload.end(), static_cast<const uint8_t*>(v.iov_base),
                       static_cast<const uint8_t*>(v.iov_base) + v.iov_len);
    FrameHeader call = RawPeer::header(kTransaction);
    call.id = 11;
    call.code = 2;
    call.node = node;
    call.aux = 0x5eed;  // a chain
    call.handoff = 77;
    call.objectCount = 1;
    ASSERT_TRUE(peer.frame(call, table, payload));

    // This thread reads for the connection (one frame per event), as a
    // looper would: the call goes to a resolver, which asks the third party.
    for (int i = 0; i < 3; ++i) conn->onEvent(false);  // the hello, the call, nothing more
    ASSERT_EQ('x', acquired.wait(std::chrono::seconds(20))) << "the resolver never asked the third party";

    // The stream ends inside a frame whose header declares more than comes.
    FrameHeader cut = RawPeer::header(kTransaction);
    cut.node = node;
    cut.payloadSize = 64;
    ASSERT_TRUE(peer.frame(cut, {}, {}, {}, true));
    ::shutdown(sv[1], SHUT_WR);
    for (int i = 0; i < 8 && !conn->isDead(); ++i) conn->onEvent(false);
    ASSERT_TRUE(conn->isDead());
    conn.clear();

    // The third party gives up; the resolver hands the call on and is held.
    release.notify();
    ASSERT_EQ('x', gResolverLeft.wait(std::chrono::seconds(30))) << "the resolver never handed the call on";
    EXPECT_EQ(1, gDestroyedWhileParked.load())
        << "the connection outlived its call while the resolver that handed the call on was held";
    gResolverHandedOn.store(nullptr);
    EXPECT_EQ(0, served.load()) << "a call of a closed connection was served";
    EXPECT_EQ(0, third.wait("the third party"));
}

}  // namespace
