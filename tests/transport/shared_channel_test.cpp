// The shared-memory channel between two real processes: calls and nested
// calls on slot pairs, large payloads through the pool, the memfd's seals, a
// peer that scribbles the shared memory, and a peer that dies mid-message.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/TestSupport.h"
#include "transport/channel/SharedChannel.h"
#include "transport/channel/SpinWait.h"

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::FAILED_TRANSACTION;
using android::INVALID_OPERATION;
using android::OK;
using android::status_t;
using android::WOULD_BLOCK;
using hwrt_test::Child;
using namespace android::hardware::transport::internal;
using namespace std::chrono_literals;

constexpr uint32_t kCodeEcho = 1;    // answer with the payload, each byte + 1
constexpr uint32_t kCodeNested = 2;  // call back on the same lane first, then answer

FrameHeader header(uint16_t type, uint32_t code, uint64_t id, size_t payload, size_t objects = 0) {
    FrameHeader h{};
    h.magic = kFrameMagic;
    h.type = type;
    h.code = code;
    h.id = id;
    h.payloadSize = static_cast<uint32_t>(payload);
    h.objectsSize = static_cast<uint32_t>(objects);
    return h;
}

status_t postBytes(SharedChannel& ch, size_t lane, const FrameHeader& h, const std::vector<uint8_t>& payload,
                   const std::vector<uint8_t>& objects = {}) {
    // Two pieces, as a parcel's wire image usually has several.
    const size_t half = payload.size() / 2;
    iovec pieces[2] = {{const_cast<uint8_t*>(payload.data()), half},
                       {const_cast<uint8_t*>(payload.data()) + half, payload.size() - half}};
    return ch.post(lane, h, objects.data(), pieces, 2);
}

std::vector<uint8_t> payloadOf(const ChannelMessage& m) {
    return std::vector<uint8_t>(m.payload.get(), m.payload.get() + m.hdr.payloadSize);
}

// Stands in for the connection's socket: the child holds one end; when it
// closes (the child died), the parent's watcher closes the channel, as the
// connection does when its socket reports the peer gone.
class DeathWatch {
public:
    DeathWatch() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mFds)); }
    ~DeathWatch() {
        stop();
        if (mFds[0] >= 0) ::close(mFds[0]);
        if (mFds[1] >= 0) ::close(mFds[1]);
    }
    void inChild() {
        ::close(mFds[0]);
        mFds[0] = -1;
    }
    void inParent(SharedChannel* channel) {
        ::close(mFds[1]);
        mFds[1] = -1;
        mThread = std::thread([this, channel] {
            pollfd p{mFds[0], POLLIN, 0};
            while (!mStop.load()) {
                if (::poll(&p, 1, 20) == 1) {
                    channel->close();
                    return;
                }
            }
        });
    }
    void stop() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }

private:
    int mFds[2] = {-1, -1};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The serving side in a child: answers calls on the peer's lanes until the
// parent closes its end (or for at most 20 s).
int serveCalls(int fd) {
    status_t err;
    auto ch = SharedChannel::attach(fd, &err);
    if (!ch) return 10;
    ch->setWatched(true);
    AdaptiveSpin nestedSpin;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        uint32_t bits = ch->takeAnnounced();
        if (bits == 0) {
            std::this_thread::yield();
            continue;
        }
        for (; bits != 0; bits &= bits - 1) {
            const size_t lane = SharedChannel::peerLane(ch->peerSide(), __builtin_ctz(bits));
            ChannelMessage m;
            const status_t r = ch->take(lane, &m);
            if (r == WOULD_BLOCK) continue;
            if (r != OK) return 11;
            std::vector<uint8_t> out = payloadOf(m);
            if (m.hdr.code == kCodeNested) {
                // Call back on the same lane; the waiting caller serves it.
                if (postBytes(*ch, lane, header(kTransaction, kCodeEcho, 0, out.size()), out) != OK) return 12;
                ChannelMessage inner;
                if (ch->await(lane, nestedSpin) != OK || ch->take(lane, &inner) != OK) return 13;
                if (inner.hdr.type != kReply) return 14;
                out = payloadOf(inner);
            }
            for (auto& b : out) ++b;
            if (postBytes(*ch, lane, header(kReply, 0, m.hdr.id, out.size()), out) != OK) return 15;
        }
    }
    return 0;
}

class SharedChannelProcess : public ::testing::Test {
protected:
    void SetUp() override {
        status_t err;
        channel = SharedChannel::create(&fd, &err);
        ASSERT_EQ(OK, err);
        ASSERT_TRUE(channel);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }
    // One call from this process on its own lane; the reply's payload.
    std::vector<uint8_t> call(uint32_t code, const std::vector<uint8_t>& payload, AdaptiveSpin& spin,
                              status_t* err) {
        const int lane = channel->acquireLane();
        EXPECT_GE(lane, 0);
        std::vector<uint8_t> result;
        *err = postBytes(*channel, lane, header(kTransaction, code, 7, payload.size()), payload);
        channel->announce(lane);
        while (*err == OK) {
            ChannelMessage m;
            *err = channel->await(lane, spin);
            if (*err == OK) *err = channel->take(lane, &m);
            if (*err == WOULD_BLOCK) {  // a wake with nothing new: check again
                *err = OK;
                continue;
            }
            if (*err != OK) break;
            if (m.hdr.type == kReply) {
                result = payloadOf(m);
                break;
            }
            // A nested call of our chain, served on this waiting thread.
            std::vector<uint8_t> echo = payloadOf(m);
            for (auto& b : echo) ++b;
            *err = postBytes(*channel, lane, header(kReply, 0, m.hdr.id, echo.size()), echo);
        }
        channel->releaseLane(lane);
        return result;
    }

    std::unique_ptr<SharedChannel> channel;
    int fd = -1;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::vector<uint8_t> plus(const std::vector<uint8_t>& v, int k) {
    std::vector<uint8_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<uint8_t>(v[i] + k);
    return out;
}

// Small, inline-limit, pool-sized and nested calls from several threads at
// once, each on its own lane, with the spin on and off.
TEST_F(SharedChannelProcess, CallsFromManyThreadsGetTheirOwnAnswers) {
    DeathWatch death;
    Child child = Child::start([&] {
        death.inChild();
        return serveCalls(fd);
    });
    death.inParent(channel.get());
    const size_t sizes[] = {0, 1, 64, kInlineCapacity, kInlineCapacity + 1, 300 * 1024, 1 << 20};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            AdaptiveSpin spin(t % 2 == 0 ? 20 : 0);
            for (int round = 0; round < 20; ++round) {
                for (size_t n : sizes) {
                    const auto data = pattern(n, static_cast<uint8_t>(t * 31 + round));
                    const uint32_t code = round % 3 == 0 ? kCodeNested : kCodeEcho;
                    const auto expected = plus(data, code == kCodeNested ? 2 : 1);
                    status_t err;
                    const auto got = call(code, data, spin, &err);
                    if (err != OK || got != expected) {
                        if (failures++ == 0) ADD_FAILURE() << "size " << n << " code " << code << " err " << err << " got " << got.size();
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    death.stop();
    child.kill();
    EXPECT_NE(-1, child.wait(10s)) << "serving child";
}

// A peer that dies with callers asleep on the futex or spinning wakes them
// all with DEAD_OBJECT; later calls fail at once.
TEST_F(SharedChannelProcess, PeerDyingMidMessageWakesEveryWaiter) {
    hwrt_test::PipeSignal taken;
    DeathWatch death;
    Child child = Child::start([&] {
        death.inChild();
        taken.keepWriteEnd();
        status_t err;
        auto ch = SharedChannel::attach(fd, &err);
        if (!ch) return 10;
        // Take every request and start answering it without publishing.
        int got = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (got < 4 && std::chrono::steady_clock::now() < until) {
            for (uint32_t bits = ch->takeAnnounced(); bits != 0; bits &= bits - 1) {
                ChannelMessage m;
                if (ch->take(SharedChannel::peerLane(ch->peerSide(), __builtin_ctz(bits)), &m) == OK) ++got;
            }
        }
        taken.notify();
        ::pause();  // killed by the test
        return 0;
    });
    taken.keepReadEnd();
    death.inParent(channel.get());
    std::atomic<int> dead{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            // Half spin forever (a huge budget), half sleep at once.
            AdaptiveSpin spin(t % 2 == 0 ? 100000 : 0);
            status_t err;
            call(kCodeEcho, pattern(t == 0 ? (1 << 20) : 16, 1), spin, &err);
            if (err == DEAD_OBJECT) ++dead;
        });
    }
    ASSERT_EQ('x', taken.wait(10s)) << "child taking the requests";
    child.kill();
    const auto start = std::chrono::steady_clock::now();
    for (auto& th : callers) th.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waiters woken by the death";
    EXPECT_EQ(4, dead.load());
    AdaptiveSpin spin;
    status_t err;
    call(kCodeEcho, pattern(8, 0), spin, &err);
    EXPECT_EQ(DEAD_OBJECT, err);
    EXPECT_NE(-1, child.wait(10s)) << "killed child";
}

// A peer that keeps writing random bytes over the whole mapping (its
// mailboxes, ours, the server words, both pools) while this side keeps
// calling: every take is OK, BAD_VALUE or WOULD_BLOCK, nothing faults or
// reads outside the mapping, and the calls end when the peer goes.
TEST_F(SharedChannelProcess, ScribblingPeerCannotMakeTheReceiverFault) {
    DeathWatch death;
    Child child = Child::start([&] {
        death.inChild();
        void* raw = ::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (raw == MAP_FAILED) return 10;
        auto* bytes = static_cast<uint8_t*>(raw);
        std::mt19937_64 rng(42);
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            // Mostly the control parts (words, placements, headers), now and
            // then a whole mailbox.
            const size_t lane = rng() % kLanes;
            uint8_t* box = bytes + kLanesOffset + (lane * 2 + rng() % 2) * kMailboxSize;
            for (int i = 0; i < 8; ++i) {
                const uint64_t v = rng();
                std::memcpy(box + (rng() % (kMailboxDataOffset / 8)) * 8, &v, 8);
            }
            if (rng() % 64 == 0) std::memset(box, static_cast<int>(rng()), kMailboxSize);
            const uint64_t w = rng();
            std::memcpy(bytes + (rng() % 32) * 8, &w, 8);
        }
        return 0;
    });
    death.inParent(channel.get());
    AdaptiveSpin spin(5);
    int outcomes[3] = {0, 0, 0};
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!channel->closed() && std::chrono::steady_clock::now() < until) {
        for (size_t lane = 0; lane < kLanes; ++lane) {
            ChannelMessage m;
            const status_t r = channel->take(lane, &m);
            if (r == OK && m.kind == kMessageFrame) {
                ASSERT_EQ(m.hdr.payloadSize == 0, m.payload == nullptr);
                ASSERT_LE(m.objects.size(), kInlineCapacity);
            }
            ++outcomes[r == OK ? 0 : r == BAD_VALUE ? 1 : 2];
            if (r != OK && r != BAD_VALUE && r != WOULD_BLOCK) {
                ASSERT_EQ(DEAD_OBJECT, r);
            }
        }
        // Our own posts and waits go on regardless.
        const int lane = channel->acquireLane();
        ASSERT_GE(lane, 0);
        const auto data = pattern(lane % 2 ? 100 : 200 * 1024, 3);
        const status_t p = postBytes(*channel, lane, header(kTransaction, 1, 1, data.size()), data);
        ASSERT_TRUE(p == OK || p == DEAD_OBJECT || p == FAILED_TRANSACTION) << p;
        const status_t w = channel->await(lane, spin);
        ASSERT_TRUE(w == OK || w == DEAD_OBJECT) << w;
        channel->releaseLane(lane);
    }
    EXPECT_TRUE(channel->closed()) << "the scribbler's exit closes the channel";
    EXPECT_GT(outcomes[0] + outcomes[1], 0) << "the scribbles were taken as messages";
    EXPECT_EQ(0, child.wait(10s)) << "scribbling child";
}

// The memfd cannot be shrunk, grown or unsealed, by either side.
TEST_F(SharedChannelProcess, SealsRefuseTruncation) {
    auto attempts = [](int memfd) {
        int refused = 0;
        refused += ::ftruncate(memfd, 4096) != 0 && errno == EPERM;
        refused += ::ftruncate(memfd, 0) != 0 && errno == EPERM;
        refused += ::ftruncate(memfd, static_cast<off_t>(kMappingSize * 2)) != 0 && errno == EPERM;
        refused += ::fcntl(memfd, F_ADD_SEALS, F_SEAL_WRITE) != 0 && errno == EPERM;
        refused += ::fallocate(memfd, 0, 0, static_cast<off_t>(kMappingSize + 4096)) != 0;
        return refused;
    };
    EXPECT_EQ(5, attempts(fd));
    Child child = Child::start([&] {
        status_t err;
        auto ch = SharedChannel::attach(fd, &err);
        return ch && attempts(fd) == 5 ? 0 : 1;
    });
    EXPECT_EQ(0, child.wait(10s)) << "child trying to truncate";
    struct stat st {};
    ASSERT_EQ(0, ::fstat(fd, &st));
    EXPECT_EQ(static_cast<off_t>(kMappingSize), st.st_size);
}

// What attach refuses before it maps anything.
TEST(SharedChannelAttach, RefusesUnsealedOrMisSizedMemory) {
    struct Case {
        const char* what;
        unsigned createFlags;
        size_t size;
        int seals;
        status_t expected;  // INVALID_OPERATION: safe, but another geometry
    };
    const Case cases[] = {
        {"no seals", MFD_ALLOW_SEALING, kMappingSize, 0, BAD_VALUE},
        {"cannot be sealed", 0, kMappingSize, -1, BAD_VALUE},
        {"may shrink", MFD_ALLOW_SEALING, kMappingSize, F_SEAL_GROW | F_SEAL_SEAL, BAD_VALUE},
        {"may be resealed", MFD_ALLOW_SEALING, kMappingSize, F_SEAL_SHRINK | F_SEAL_GROW, BAD_VALUE},
        {"unsealed and too small", MFD_ALLOW_SEALING, kMappingSize - 4096, 0, BAD_VALUE},
        {"too small", MFD_ALLOW_SEALING, kMappingSize - 4096, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL,
         INVALID_OPERATION},
        {"too large", MFD_ALLOW_SEALING, kMappingSize + 4096, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL,
         INVALID_OPERATION},
        {"write-sealed", MFD_ALLOW_SEALING, kMappingSize,
         F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL, BAD_VALUE},
    };
    for (const Case& c : cases) {
        const int memfd = ::memfd_create("test", MFD_CLOEXEC | c.createFlags);
        ASSERT_GE(memfd, 0);
        ASSERT_EQ(0, ::ftruncate(memfd, static_cast<off_t>(c.size)));
        if (c.seals > 0) {
            ASSERT_EQ(0, ::fcntl(memfd, F_ADD_SEALS, c.seals)) << c.what;
        }
        status_t err = OK;
        EXPECT_EQ(nullptr, SharedChannel::attach(memfd, &err)) << c.what;
        EXPECT_EQ(c.expected, err) << c.what;
        ::close(memfd);
    }
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    status_t err = OK;
    EXPECT_EQ(nullptr, SharedChannel::attach(pipeFds[0], &err)) << "a pipe";
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// A channel of this process with its memory mapped a second time, as the
// peer maps it: what a hostile peer could write there, the test writes.
struct ChannelWithRawView {
    ChannelWithRawView() {
        status_t err = OK;
        ours = SharedChannel::create(&fd, &err);
        if (!ours) return;
        void* at = ::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at != MAP_FAILED) raw = static_cast<uint8_t*>(at);
    }
    ~ChannelWithRawView() {
        if (raw != nullptr) ::munmap(raw, kMappingSize);
        if (fd >= 0) ::close(fd);
    }
    ChannelWithRawView(const ChannelWithRawView&) = delete;
    ChannelWithRawView& operator=(const ChannelWithRawView&) = delete;
    bool ok() const { return ours != nullptr && raw != nullptr; }

    int fd = -1;                          // the channel's memory, owned
    std::unique_ptr<SharedChannel> ours;
    uint8_t* raw = nullptr;               // the second mapping, owned
};

// Hand-written mailbox contents of the peer, checked one by one: sizes and
// offsets that would reach outside their area are refused; the last legal
// placement is read exactly.
TEST(SharedChannelValidation, OutOfBoundsPlacementsAreRefused) {
    ChannelWithRawView view;
    ASSERT_TRUE(view.ok());
    SharedChannel* ours = view.ours.get();
    uint8_t* raw = view.raw;
    const size_t lane = 3;
    uint8_t* box = raw + kLanesOffset + (lane * 2 + kAttacherSide) * kMailboxSize;  // the peer's mailbox
    uint8_t* peerPool = raw + kPoolOffset + kPoolSize;
    struct Case {
        const char* what;
        uint32_t kind, where;
        uint64_t poolOffset;
        uint32_t objects, payload;
        status_t expected;
    };
    const uint64_t kHuge = ~uint64_t(0) - 8;
    const Case cases[] = {
        {"unknown kind", 9, 1, 0, 0, 0, BAD_VALUE},
        {"unknown placement", 1, 7, 0, 0, 0, BAD_VALUE},
        {"object table past the mailbox", 1, 1, 0, kInlineCapacity + 8, 0, BAD_VALUE},
        {"inline payload past the mailbox", 1, 1, 0, 8, kInlineCapacity - 7, BAD_VALUE},
        {"inline payload filling the mailbox", 1, 1, 0, 8, kInlineCapacity - 8, OK},
        {"pool payload past the pool", 1, 2, kPoolSize - 16, 0, 17, BAD_VALUE},
        {"pool offset wrapping around", 1, 2, kHuge, 0, 64, BAD_VALUE},
        {"pool payload larger than the pool", 1, 2, 0, 0, kPoolSize + 1, BAD_VALUE},
        {"pool payload ending the pool", 1, 2, kPoolSize - 16, 0, 16, OK},
        {"pool payload past the frame limit", 1, 2, 0, 0, uint32_t(kMaxPayload + 8), BAD_VALUE},
        {"pool payload of the frame limit ending the pool", 1, 2, kPoolSize - kMaxPayload, 0, uint32_t(kMaxPayload), OK},
        {"frame on the socket", 2, 0, 0, 0, 0, OK},
    };
    for (const Case& c : cases) {
        std::memcpy(box + 64, &c.kind, 4);
        std::memcpy(box + 68, &c.where, 4);
        std::memcpy(box + 72, &c.poolOffset, 8);
        FrameHeader h = header(kReply, 0, 1, c.payload, c.objects);
        std::memcpy(box + 128, &h, sizeof(h));
        if (c.expected == OK && c.where == 1) std::memset(box + kMailboxDataOffset, 0x5a, kInlineCapacity);
        if (c.expected == OK && c.where == 2) std::memset(peerPool + c.poolOffset, 0xa5, c.payload);
        reinterpret_cast<std::atomic<uint32_t>*>(box)->fetch_add(1);
        ChannelMessage m;
        ASSERT_EQ(c.expected, ours->take(lane, &m)) << c.what;
        EXPECT_EQ(WOULD_BLOCK, ours->take(lane, &m)) << c.what << ": taken once";
        if (c.expected == OK && c.kind == 1) {
            EXPECT_EQ(std::vector<uint8_t>(c.payload, c.where == 1 ? 0x5a : 0xa5), payloadOf(m)) << c.what;
        }
    }
}

// A wake-up without a message (the peer clearing the waiter's futex word and
// waking it) leaves the waiter waiting; the message, or a kick from this
// side, then ends the wait.
TEST(SharedChannelWaiting, SpuriousWakeRechecks) {
    ChannelWithRawView view;
    ASSERT_TRUE(view.ok());
    SharedChannel* ours = view.ours.get();
    uint8_t* raw = view.raw;
    status_t err;
    auto peer = SharedChannel::attach(view.fd, &err);
    ASSERT_TRUE(peer);
    for (bool byKick : {false, true}) {
        const int lane = ours->acquireLane();
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            AdaptiveSpin spin(0);
            EXPECT_EQ(OK, ours->await(lane, spin));
            returned = true;
        });
        auto* sleeping = reinterpret_cast<std::atomic<uint32_t>*>(raw + kLanesOffset +
                                                                  (lane * 2 + kAttacherSide) * kMailboxSize + 4);
        for (int i = 0; i < 50; ++i) {
            sleeping->store(0);
            futexWake(sleeping, 8);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(returned.load()) << "woken without a message";
        const std::vector<uint8_t> data = {1, 2, 3};
        if (byKick) {
            ours->kick(lane);
        } else {
            ASSERT_EQ(OK, postBytes(*peer, lane, header(kReply, 0, 1, data.size()), data));
        }
        EXPECT_TRUE(hwrt_test::waitUntil([&] { return returned.load(); })) << "waiter after the message or kick";
        waiter.join();
        ChannelMessage m;
        if (byKick) {
            EXPECT_TRUE(ours->takeKick(lane));
            EXPECT_FALSE(ours->takeKick(lane));
            EXPECT_EQ(WOULD_BLOCK, ours->take(lane, &m));
        } else {
            ASSERT_EQ(OK, ours->take(lane, &m));
            EXPECT_EQ(data, payloadOf(m));
        }
        ours->releaseLane(lane);
    }
}

// The receiver reads the peer's header once: while a thread of the peer
// flips the payload size between two legal values, every message taken is
// consistent with the one size it was checked at (the size reported is one
// of the two, and every byte of that many is this round's).
TEST(SharedChannelValidation, HeaderChangedWhileTakenIsReadOnce) {
    ChannelWithRawView view;
    ASSERT_TRUE(view.ok());
    SharedChannel* ours = view.ours.get();
    uint8_t* raw = view.raw;
    const size_t lane = 5;
    uint8_t* box = raw + kLanesOffset + (lane * 2 + kAttacherSide) * kMailboxSize;
    constexpr uint32_t kSmall = 64, kLarge = 4000;
    const uint32_t kind = kMessageFrame, where = 1;  // inline
    std::memcpy(box + 64, &kind, 4);
    std::memcpy(box + 68, &where, 4);
    FrameHeader h = header(kReply, 0, 1, kSmall);
    std::memcpy(box + 128, &h, sizeof(h));
    auto* size = reinterpret_cast<std::atomic<uint32_t>*>(box + 128 + offsetof(FrameHeader, payloadSize));
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
            size->store(i & 1 ? kLarge : kSmall, std::memory_order_relaxed);
    });
    auto* seq = reinterpret_cast<std::atomic<uint32_t>*>(box);
    size_t wrong = 0, small = 0, large = 0;
    for (int round = 0; round < 20000 && wrong == 0; ++round) {
        const uint8_t fill = static_cast<uint8_t>(round % 251 + 1);
        std::memset(box + kMailboxDataOffset, fill, kLarge);
        seq->fetch_add(1);
        ChannelMessage m;
        ASSERT_EQ(OK, ours->take(lane, &m)) << "round " << round;
        const uint32_t got = m.hdr.payloadSize;
        if (got == kSmall) ++small;
        else if (got == kLarge) ++large;
        else ++wrong;
        if (got == kSmall || got == kLarge) {
            for (uint32_t i = 0; i < got; ++i) {
                if (m.payload.get()[i] != fill) {
                    ++wrong;
                    ADD_FAILURE() << "round " << round << ": byte " << i << " of " << got << " is not this round's";
                    break;
                }
            }
        }
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(0u, wrong);
    EXPECT_GT(small + large, 0u);
}

// close() wakes every thread asleep on a lane at once, not when their
// sleep's time limit (a second) runs out.
TEST(SharedChannelWaiting, CloseWakesSleepersAtOnce) {
    ChannelWithRawView view;
    ASSERT_TRUE(view.ok());
    SharedChannel* ours = view.ours.get();
    uint8_t* raw = view.raw;
    constexpr int kWaiters = 4;
    std::vector<int> lanes;
    for (int i = 0; i < kWaiters; ++i) lanes.push_back(ours->acquireLane());
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int lane : lanes) {
        waiters.emplace_back([&, lane] {
            AdaptiveSpin spin(0);
            while (ours->await(lane, spin) != DEAD_OBJECT) {
            }
            returned.fetch_add(1);
        });
    }
    auto asleep = [&](int lane) {
        auto* word = reinterpret_cast<std::atomic<uint32_t>*>(raw + kLanesOffset +
                                                              (lane * 2 + kAttacherSide) * kMailboxSize + 4);
        return word->load() == 1;
    };
    ASSERT_TRUE(hwrt_test::waitUntil([&] {
        for (int lane : lanes)
            if (!asleep(lane)) return false;
        return true;
    })) << "the waiters went to sleep";
    std::this_thread::sleep_for(20ms);  // well into their futex wait
    const auto start = std::chrono::steady_clock::now();
    ours->close();
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return returned.load() == kWaiters; }));
    const auto took = std::chrono::steady_clock::now() - start;
    for (std::thread& t : waiters) t.join();
    EXPECT_LT(took, 400ms) << "the sleepers woke after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms, at their time limit";
}

// CPU time of the calling thread.
std::chrono::nanoseconds threadCpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A caller waiting for its answer spins only while a thread of the peer is
// on its call (has taken it): while its message lies untaken and no looper
// of the peer watches, the waiter sleeps at once, whatever its budget. Nor
// does it spin, its call taken, while other callers of its side wait in line
// for a lane: the peer answers a crowd at its own pace.
TEST(SharedChannelWaiting, SpinsOnlyWhileThePeerIsOnTheCall) {
    refreshCpuAffinity();
    if (mayRunOnOneCpuOnly()) GTEST_SKIP() << "one CPU: nothing spins";
    const struct {
        const char* what;
        bool taken;   // the peer took the call before the caller waits
        bool inLine;  // and another caller waits for a lane meanwhile
        bool spins;
    } cases[] = {
        {"a call nobody has taken", false, false, false},
        {"a call the peer serves", true, false, true},
        {"a call the peer serves, callers in line", true, true, false},
    };
    const std::vector<uint8_t> data = {1, 2, 3};
    for (const auto& c : cases) {
        status_t err;
        int fd = -1;
        auto ours = SharedChannel::create(&fd, &err);
        ASSERT_TRUE(ours);
        auto peer = SharedChannel::attach(fd, &err);
        ASSERT_TRUE(peer);
        std::vector<int> held{ours->acquireLane()};
        std::thread inLine;
        if (c.inLine) {
            for (int lane; (lane = ours->acquireLane()) >= 0;) held.push_back(lane);
            inLine = std::thread([&] { EXPECT_GE(ours->waitForLane(std::chrono::steady_clock::now() + 60s), 0); });
            std::this_thread::sleep_for(20ms);  // in the line by now
        }
        const int lane = held.front();
        ASSERT_EQ(OK, postBytes(*ours, lane, header(kTransaction, 1, 1, data.size()), data));
        ChannelMessage request;
        if (c.taken) {
            ASSERT_EQ(OK, peer->take(lane, &request));
        }
        std::atomic<int64_t> cpuUs{-1};
        std::thread waiter([&] {
            AdaptiveSpin spin(60000);  // 60 ms
            const auto before = threadCpu();
            while (!ours->ready(lane)) EXPECT_EQ(OK, ours->await(lane, spin));
            cpuUs = std::chrono::duration_cast<std::chrono::microseconds>(threadCpu() - before).count();
        });
        std::this_thread::sleep_for(50ms);
        if (!c.taken) {
            ASSERT_EQ(OK, peer->take(lane, &request));
        }
        ASSERT_EQ(OK, postBytes(*peer, lane, header(kReply, 0, 1, data.size()), data));
        waiter.join();
        ChannelMessage reply;
        ASSERT_EQ(OK, ours->take(lane, &reply));
        for (int l : held) ours->releaseLane(l);
        if (inLine.joinable()) inLine.join();
        if (c.spins) {
            EXPECT_GT(cpuUs.load(), 5000) << c.what << ": the waiter slept (us of CPU)";
        } else {
            EXPECT_LT(cpuUs.load(), 5000) << c.what << ": the waiter spun (us of CPU)";
        }
        ::close(fd);
    }
}

// The budget halves when a spin runs out, reaches none, is tried again every
// kProbeInterval waits and comes back in full once a spin succeeds; with one
// CPU there is no spin at all.
// The budget adapts where the process may run on more than one CPU. Where it
// may run on one only (under `taskset -c 0`, say) no wait spins at all,
// whatever its budget: the same calls then check that instead.
TEST(AdaptiveSpinTest, ShrinksProbesAndRecovers) {
    refreshCpuAffinity();
    AdaptiveSpin spin(8);
    int checks = 0;
    auto never = [&] { return ++checks, false; };
    if (mayRunOnOneCpuOnly()) {
        for (uint32_t i = 0; i < 2 * AdaptiveSpin::kProbeInterval; ++i) EXPECT_FALSE(spin.spin(never));
        EXPECT_EQ(0, checks) << "a wait spun on one CPU";
        return;
    }
    EXPECT_FALSE(spin.spin(never));
    EXPECT_EQ(4000u, spin.budgetNs());
    for (int i = 0; i < 4; ++i) spin.spin(never);
    EXPECT_EQ(0u, spin.budgetNs());
    checks = 0;
    for (uint32_t i = 0; i + 1 < AdaptiveSpin::kProbeInterval; ++i) EXPECT_FALSE(spin.spin(never));
    EXPECT_EQ(0, checks) << "no spin while the budget is spent";
    int calls = 0;
    EXPECT_TRUE(spin.spin([&] { return ++calls > 3; })) << "the probe";
    EXPECT_EQ(8000u, spin.budgetNs());
}

TEST(AdaptiveSpinTest, NeverSpinsOnOneCpu) {
    Child child = Child::start([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        cpu_set_t all;
        if (::sched_getaffinity(0, sizeof(all), &all) != 0) return 1;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &one);
                break;
            }
        }
        if (::sched_setaffinity(0, sizeof(one), &one) != 0) return 2;
        refreshCpuAffinity();
        AdaptiveSpin pinned(20);
        int n = 0;
        return !pinned.spin([&] { return ++n > 2; }) && n == 0 ? 0 : 3;
    });
    EXPECT_EQ(0, child.wait(10s)) << "child on one CPU";
}

// However many threads wait at once, at most one per CPU the process may use
// spins: the others sleep at once, so that the threads they wait for can run.
TEST(AdaptiveSpinTest, AtMostOneSpinningThreadPerCpu) {
    Child child = Child::start([] {
        cpu_set_t all, two;
        CPU_ZERO(&two);
        if (::sched_getaffinity(0, sizeof(all), &all) != 0) return 1;
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c) {
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &two);
                ++taken;
            }
        }
        if (taken < 2) return 0;  // one CPU: nothing spins (NeverSpinsOnOneCpu)
        if (::sched_setaffinity(0, sizeof(two), &two) != 0) return 2;
        refreshCpuAffinity();
        constexpr int kThreads = 6;
        std::atomic<int> started{0}, spinning{0}, most{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                ++started;
                while (started.load() < kThreads) std::this_thread::yield();
                AdaptiveSpin spin(30000);  // 30 ms, never ready
                bool in = false;
                spin.spin([&] {
                    if (!in) {
                        in = true;
                        const int now = ++spinning;
                        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                        }
                    }
                    return false;
                });
                if (in) --spinning;
            });
        }
        for (std::thread& t : threads) t.join();
        if (most.load() == 0) return 3;  // nobody spun
        return most.load() <= 2 ? 0 : 10 + most.load();
    });
    EXPECT_EQ(0, child.wait(30s)) << "10 + the most threads that spun at once on two CPUs";
}

}  // namespace
