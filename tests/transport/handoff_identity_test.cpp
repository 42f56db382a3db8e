// A third-party reference names a process (pid) and its socket's file name.
// A socket file can outlive its process, and any process that can write the
// folder may listen at a name that looks like another's; so the receiver
// must check that whoever answers at the name is the process the entry
// names, or it would take an object from an impostor.
//
// Processes: a receiver (the runtime, serving a context object that reports
// what it was handed), an impostor (a raw peer speaking the frame format,
// listening at a name and answering every acquire and call with OK), an idle
// process whose pid the entry names, and this test, which sends the receiver
// a call carrying the third-party entry.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/Parcel.h"
#include "hwrt/Transport.h"
#include "RawPeer.h"
#include "daemon_test_support.h"
#include "runtime/TestSupport.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using peer_test::RawPeer;
namespace transport = ::android::hardware::transport;
namespace wire = ::android::hardware::transport::internal;

constexpr uint32_t kInspect = 1;  // binder -> (reported) whether it is alive and who hosts it
constexpr uint64_t kCallId = 5;
constexpr uint64_t kImpostorNode = 7;
constexpr uint64_t kImpostorKey = 0x1234;

// Answers frames as a runtime would, without being one: a hello first, then
// kReply OK to every kAcquire and two-way kTransaction. Serves every
// connection at path until killed; listening is notified once it listens
// (its file is there from the bind on, and refuses until then).
int runImpostor(const std::string& path, hwrt_test::PipeSignal& listening) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 16) != 0) {
        return 10;
    }
    listening.notify();
    std::vector<pollfd> fds = {{listener, POLLIN, 0}};
    auto send = [](int fd, wire::FrameHeader h) {
        h.magic = wire::kFrameMagic;
        return ::send(fd, &h, sizeof(h), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(h));
    };
    auto readAll = [](int fd, void* dst, size_t size) {
        auto* p = static_cast<uint8_t*>(dst);
        while (size > 0) {
            const ssize_t n = ::recv(fd, p, size, 0);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    };
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            if (fd == listener) {
                const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                wire::FrameHeader hello{};
                hello.type = wire::kHello;
                hello.code = wire::kProtocolVersion;
                if (conn >= 0 && send(conn, hello)) fds.push_back({conn, POLLIN, 0});
                continue;
            }
            wire::FrameHeader h{};
            std::vector<uint8_t> rest;
            bool ok = readAll(fd, &h, sizeof(h));
            if (ok) {
                rest.resize(size_t(h.objectsSize) + h.payloadSize);
                ok = rest.empty() || readAll(fd, rest.data(), rest.size());
            }
            const bool oneway = (h.txnFlags & IBinder::FLAG_ONEWAY) != 0;
            if (ok && (h.type == wire::kAcquire || (h.type == wire::kTransaction && !oneway))) {
                wire::FrameHeader reply{};
                reply.type = wire::kReply;
                reply.id = h.id;
                reply.code = static_cast<uint32_t>(OK);
                ok = send(fd, reply);
            }
            if (!ok) {
                ::close(fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                --i;
            }
        }
    }
}

// A kThirdParty object entry naming (pid, name, node, key).
std::vector<uint8_t> thirdPartyEntry(uint32_t pid, const std::string& name, uint64_t node, uint64_t key) {
    wire::WireObject o{};
    o.kind = wire::kThirdParty;
    o.nameLength = static_cast<uint8_t>(name.size());
    o.pid = pid;
    o.node = node;
    o.key = key;
    std::vector<uint8_t> bytes(wire::objectEntrySize(name.size()), 0);
    std::memcpy(bytes.data(), &o, sizeof(o));
    std::memcpy(bytes.data() + sizeof(o), name.data(), name.size());
    return bytes;
}

// The payload of a call carrying one binder: a parcel's wire image (its
// binder is the frame's single object entry).
std::vector<uint8_t> oneBinderPayload() {
    Parcel p;
    p.writeStrongBinder(new FnBinder([](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) {
        return OK;
    }));
    Parcel::WireImage image;
    std::vector<uint8_t> bytes;
    if (p.wireImage(&image) != OK) return bytes;
    for (const iovec& v : image.iov) {
        const auto* at = static_cast<const uint8_t*>(v.iov_base);
        bytes.insert(bytes.end(), at, at + v.iov_len);
    }
    return bytes;
}

// Calls the receiver's context object with entry as the one binder and
// waits for the answer; false when it does not come.
bool sendEntry(const std::string& receiverPath, const std::vector<uint8_t>& entry) {
    RawPeer peer(receiverPath);
    if (!peer.ok() || !peer.hello()) return false;
    const uint64_t context = peer.contextNode();
    if (context == 0) return false;
    const std::vector<uint8_t> payload = oneBinderPayload();
    wire::FrameHeader h = RawPeer::header(wire::kTransaction);
    h.node = context;
    h.code = kInspect;
    h.id = kCallId;
    h.aux = 0x5eed;  // a chain id
    h.objectCount = 1;
    h.objectsSize = static_cast<uint32_t>(entry.size());
    h.payloadSize = static_cast<uint32_t>(payload.size());
    if (!peer.bytes(&h, sizeof(h)) || !peer.bytes(entry.data(), entry.size()) ||
        !peer.bytes(payload.data(), payload.size())) {
        return false;
    }
    wire::FrameHeader r;
    std::vector<uint8_t> rest;
    while (peer.nextFrame(&r, &rest)) {
        if (r.type == wire::kReply && r.id == kCallId) return true;
    }
    return false;
}

TEST(HandoffIdentity, AnImpostorAtTheNamedSocketGivesADeadBinder) {
    const std::string dir = hwrt_test::socketDirForTests();
    const std::string receiverPath = hwrt_test::uniqueSocketPath("receiver");
    const std::string impostorName = "p1-impostor";  // looks like a process's own socket
    const std::string impostorPath = dir + "/" + impostorName;

    daemon_test::Report report;
    Child receiver = Child::serve([&]() -> int {
        sp<IBinder> inspect = new FnBinder([&](uint32_t code, const Parcel& data, Parcel*, uint32_t,
                                               IBinder::TransactCallback) -> status_t {
            if (code != kInspect) return ::android::UNKNOWN_TRANSACTION;
            sp<IBinder> got;
            const status_t err = data.readNullableStrongBinder(&got);
            report.send(err != OK            ? "unreadable"
                        : got == nullptr     ? "null"
                        : got->isBinderAlive() ? "alive at pid " + std::to_string(transport::hostPid(got))
                                               : "dead");
            return OK;
        });
        return transport::serveContextObject(receiverPath, inspect) == OK ? 0 : 1;
    });
    hwrt_test::PipeSignal impostorListens;
    Child impostor = Child::start([&] { return runImpostor(impostorPath, impostorListens); });
    // A live process that the entry names, with no socket of its own.
    Child named = Child::start([] {
        for (;;) ::pause();
        return 0;
    });
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return access(receiverPath.c_str(), F_OK) == 0; })) << "the receiver";
    ASSERT_EQ('x', impostorListens.wait()) << "the impostor";

    struct Case {
        const char* what;
        pid_t pid;  // the pid the entry names
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the entry names another process than the one at the name", named.pid(), "dead"},
        // The same frames, naming the impostor itself: it would be taken, so
        // the pid alone is what keeps the object out above.
        {"the entry names the process at the name", impostor.pid(), "alive at pid " + std::to_string(impostor.pid())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sendEntry(receiverPath,
                              thirdPartyEntry(static_cast<uint32_t>(c.pid), impostorName, kImpostorNode, kImpostorKey)))
            << "the receiver's answer";
        EXPECT_EQ(report.receive(std::chrono::seconds(20)), c.expected);
    }
    EXPECT_EQ(receiver.stop("the receiver"), 0);
}

}  // namespace
