// A client whose service turns hostile: the service process scribbles the
// shared-memory channel of the connection while the client's calls run on
// it (mailboxes, pool, control words). The client never crashes or hangs:
// its calls end (the scribbled connection is cut off), and it goes on
// calling another service. With the channel off there is nothing to
// scribble, and the test says so.
//
// Counts: HWRT_SCRIBBLE_CALLS calls per client thread (default 2000).
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RawPeer.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"
#include "transport/channel/SharedChannel.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using hwrt_test::PipeSignal;
using hwrt_test::TestThread;
using namespace android::hardware::transport::internal;
using namespace std::chrono_literals;
namespace transport = android::hardware::transport;

constexpr uint32_t kEcho = 1;  // int32 n -> int32 n + 1, then n bytes

// Start addresses of this process's channel mappings (by their memfd's name).
std::vector<uintptr_t> channelMappings() {
    std::vector<uintptr_t> out;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("hwrt-channel") != std::string::npos) out.push_back(std::stoull(line, nullptr, 16));
    }
    return out;
}

// Writes random words over the channels of this process, mostly the
// mailboxes' heads, for ever. Through process_vm_writev, so that a write to
// a channel unmapped meanwhile (its connection cut off) fails instead of
// faulting.
[[noreturn]] void scribbleForEver() {
    std::mt19937_64 rng(11);
    for (;;) {
        for (uintptr_t base : channelMappings()) {
            for (int i = 0; i < 256; ++i) {
                uint64_t word = rng();
                const size_t at = rng() % 4 == 0 ? rng() % (kMappingSize - 8)
                                                 : kLanesOffset + (rng() % (kLanes * 2)) * kMailboxSize + rng() % 256;
                iovec local{&word, sizeof(word)};
                iovec remote{reinterpret_cast<void*>(base + at), sizeof(word)};
                (void)::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
            }
        }
        usleep(100);
    }
}

sp<IBinder> makeService(bool hostile) {
    return new FnBinder([hostile](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                                  IBinder::TransactCallback cb) -> status_t {
        int32_t n = 0;
        if (code != kEcho || data.readInt32(&n) != OK || n < 0 || n > (4 << 20)) return android::BAD_VALUE;
        if (hostile) {
            static std::once_flag once;
            std::call_once(once, [] { std::thread(scribbleForEver).detach(); });
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(n), 0x5a);
        size_t handle;
        reply->writeInt32(n + 1);
        reply->writeBuffer(bytes.data(), bytes.size(), &handle);
        cb(*reply);
        return OK;
    });
}

Child startServer(const std::string& path, bool hostile) {
    return Child::serveAt(path, [&] { return makeService(hostile); });
}

status_t echo(const sp<IBinder>& service, int32_t n) {
    Parcel data, reply;
    data.writeInt32(n);
    return service->transact(kEcho, data, &reply);
}

TEST(HostileService, AServiceScribblingTheChannelCannotCrashOrHoldItsClient) {
    if (!channelEnabled()) GTEST_SKIP() << "the channel is off: nothing shared to scribble";
    hwrt_test::socketDirForTests();
    const std::string hostilePath = hwrt_test::uniqueSocketPath("hostile");
    const std::string goodPath = hwrt_test::uniqueSocketPath("good");
    Child hostile = startServer(hostilePath, true);
    Child good = startServer(goodPath, false);
    const int calls = peer_test::countFromEnv("HWRT_SCRIBBLE_CALLS", 2000);
    // Exit codes: 1 a lookup failed, 2 the good service's call failed.
    Child client = Child::start([&]() -> int {
        sp<IBinder> service = transport::getContextObject(hostilePath);
        if (!service) return 1;
        std::vector<TestThread> threads;
        for (int t = 0; t < 4; ++t) {
            // Small replies inline, large ones from the service's pool.
            threads.emplace_back([&, t] {
                for (int i = 0; i < calls; ++i) {
                    if (echo(service, t % 2 ? 200000 : i) == android::DEAD_OBJECT) return;
                }
            });
        }
        hwrt_test::joinAllFor(threads, "calls to the scribbling service", 60s);
        sp<IBinder> other = transport::getContextObject(goodPath);
        if (!other) return 1;
        for (int i = 0; i < 100; ++i) {
            if (echo(other, i % 2 ? 200000 : i) != OK) return 2;
        }
        return 0;
    });
    EXPECT_EQ(0, client.wait("the client of the scribbling service", 90s))
        << "1: a lookup failed, 2: a call to the other service failed";
}

}  // namespace
