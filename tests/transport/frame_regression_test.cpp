// Malformed frames from a peer, read by a real SocketConnection on one end of
// a socketpair while the test writes the peer's bytes into the other end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"
#include "runtime/TestSupport.h"
#include "../../runtime/src/transport/Connection.h"
#include "../../runtime/src/transport/Runtime.h"
#include "../../runtime/src/transport/Wire.h"

namespace {

using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::wp;
using android::hardware::IBinder;
using android::hardware::Parcel;
using namespace android::hardware::transport::internal;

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

}  // namespace
