// The line of callers waiting for a channel lane, with real threads: lanes
// given back go to the longest waiter, a waiter whose time runs out leaves
// the line, and closing empties it at once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/TestSupport.h"
#include "transport/channel/CallerLanes.h"
#include "transport/channel/SharedChannel.h"

namespace {

using android::hardware::transport::internal::CallerLanes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kForever = Clock::time_point::max();

// A thread waiting in line for a lane; what it got once it returns.
class LineWaiter {
public:
    LineWaiter(CallerLanes& lanes, Clock::time_point until, std::atomic<int>* order = nullptr)
        : mThread([this, &lanes, until, order] {
              mLane = lanes.acquire(until);
              if (order != nullptr) mTurn = order->fetch_add(1);
              mDone = true;
          }) {}
    ~LineWaiter() { join(); }
    void join() {
        if (mThread.joinable()) mThread.join();
    }
    bool done() const { return mDone.load(); }
    int lane() const { return mLane.load(); }
    int turn() const { return mTurn.load(); }

private:
    std::atomic<int> mLane{-2};
    std::atomic<int> mTurn{-1};
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

// Waiters that joined the line one after the other get the lanes given back
// in that order, one lane each; none takes a lane while the ones before it
// wait, and a newcomer does not pass them.
TEST(CallerLanesTest, LanesGivenBackGoToTheLongestWaiter) {
    constexpr size_t kLanes = 2;
    constexpr int kWaiters = 6;
    CallerLanes lanes(kLanes);
    std::vector<int> held;
    for (size_t i = 0; i < kLanes; ++i) held.push_back(lanes.tryAcquire());
    EXPECT_EQ(-1, lanes.tryAcquire()) << "every lane is held";

    EXPECT_FALSE(lanes.crowded()) << "nobody has waited yet";
    std::atomic<int> order{0};
    std::vector<std::unique_ptr<LineWaiter>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back(new LineWaiter(lanes, kForever, &order));
        ASSERT_TRUE(hwrt_test::waitUntil([&] { return lanes.waiting() == static_cast<size_t>(i + 1); }))
            << "waiter " << i << " joined the line";
    }
    EXPECT_TRUE(lanes.crowded());
    for (int i = 0; i < kWaiters; ++i) {
        // Each lane given back goes to the first in line, and only to it.
        lanes.release(held[i % kLanes]);
        EXPECT_EQ(-1, lanes.tryAcquire()) << "a newcomer took a lane past the line";
        ASSERT_TRUE(hwrt_test::waitUntil([&] { return waiters[i]->done(); })) << "waiter " << i << " got its lane";
        EXPECT_EQ(held[i % kLanes], waiters[i]->lane()) << "waiter " << i;
        EXPECT_EQ(i, waiters[i]->turn()) << "waiter " << i << " was served out of turn";
        for (int j = i + 1; j < kWaiters; ++j) EXPECT_FALSE(waiters[j]->done()) << "waiter " << j << " passed " << i;
        EXPECT_EQ(static_cast<size_t>(kWaiters - i - 1), lanes.waiting());
    }
    // With the line empty, a lane given back is free for anyone.
    lanes.release(held[0]);
    EXPECT_EQ(held[0], lanes.tryAcquire());
}

// Many threads taking and giving back few lanes at once: nobody holds a lane
// another holds, and every thread gets through.
TEST(CallerLanesTest, ThreadsBeyondTheLanesTakeTurns) {
    constexpr size_t kLanes = 4;
    constexpr int kThreads = 24;
    constexpr int kTurns = 300;
    CallerLanes lanes(kLanes);
    std::atomic<int> inUse[kLanes] = {};
    std::atomic<int> clashes{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kTurns; ++i) {
                const int lane = lanes.acquire(Clock::now() + 60s);
                if (lane < 0 || lane >= static_cast<int>(kLanes)) {
                    ++failures;
                    continue;
                }
                if (inUse[lane].fetch_add(1) != 0) ++clashes;
                std::this_thread::yield();
                inUse[lane].fetch_sub(1);
                lanes.release(lane);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, clashes.load());
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, lanes.held());
    EXPECT_EQ(0u, lanes.waiting());
}

// A waiter whose time runs out leaves the line: the lane given back later
// goes to the one behind it, and a waiter whose time has passed already
// returns at once.
TEST(CallerLanesTest, AWaiterWhoseTimeRunsOutLeavesTheLine) {
    CallerLanes lanes(1);
    const int lane = lanes.tryAcquire();
    ASSERT_EQ(0, lane);
    EXPECT_EQ(-1, lanes.acquire(Clock::now() - 1ms));
    EXPECT_EQ(0u, lanes.waiting());

    LineWaiter impatient(lanes, Clock::now() + 100ms);
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return lanes.waiting() == 1; }));
    LineWaiter patient(lanes, kForever);
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return impatient.done(); })) << "the first waiter's time ran out";
    EXPECT_EQ(-1, impatient.lane());
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return lanes.waiting() == 1; })) << "it left the line";
    EXPECT_FALSE(patient.done());
    lanes.release(lane);
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return patient.done(); }));
    EXPECT_EQ(lane, patient.lane());
}

// Closing wakes every waiter at once (they wait without a time limit), and
// nobody waits afterwards.
TEST(CallerLanesTest, CloseEmptiesTheLineAtOnce) {
    CallerLanes lanes(1);
    ASSERT_EQ(0, lanes.tryAcquire());
    constexpr int kWaiters = 5;
    std::vector<std::unique_ptr<LineWaiter>> waiters;
    for (int i = 0; i < kWaiters; ++i) waiters.emplace_back(new LineWaiter(lanes, kForever));
    ASSERT_TRUE(hwrt_test::waitUntil([&] { return lanes.waiting() == kWaiters; }));
    lanes.close();
    for (auto& w : waiters) {
        w->join();
        EXPECT_EQ(-1, w->lane());
    }
    EXPECT_EQ(0u, lanes.waiting());
    EXPECT_EQ(-1, lanes.acquire(kForever)) << "waited on closed lanes";
}

// The channel's own lanes are such a line, closed with the channel.
TEST(CallerLanesTest, ClosingTheChannelWakesCallersWaitingForALane) {
    using namespace android::hardware::transport::internal;
    android::status_t err;
    int fd = -1;
    std::unique_ptr<SharedChannel> channel = SharedChannel::create(&fd, &err);
    ASSERT_TRUE(channel);
    std::vector<int> held;
    for (int lane; (lane = channel->acquireLane()) >= 0;) held.push_back(lane);
    EXPECT_EQ(kLanesPerSide, held.size());
    std::atomic<int> got{-2};
    std::thread waiter([&] { got = channel->waitForLane(Clock::now() + 60s); });
    std::this_thread::sleep_for(20ms);  // in the line by now, most likely
    const auto closedAt = Clock::now();
    channel->close();
    waiter.join();
    EXPECT_EQ(-1, got.load());
    EXPECT_LT(Clock::now() - closedAt, 10s) << "the waiter stayed in the line after the close";
    ::close(fd);
}

}  // namespace
