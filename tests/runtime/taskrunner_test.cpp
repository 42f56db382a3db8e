// TaskRunner: order, limit, and what destruction does with waiting tasks.
#include "hwrt/TaskRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace android {
namespace hardware {
namespace details {
namespace {

// Drives TaskRunner through its whole life: tasks are pushed from the test thread, run on the
// runner's worker, and are refused or released when they may not run. Gates hold a task at a known
// point, so each check meets a fixed state, not a race. Conditions that signal nothing, such as a
// reference count, are polled with eventually(). Both kinds of wait give up after this bound, so a
// broken runner fails a test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(10);

// A one-shot gate a task can wait at, and a flag the test can wait for.
class Gate {
public:
    // Notifies with the lock held, so a waiter cannot return, and its test drop the gate, before
    // notify_all is done. The gate never closes again.
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCv.notify_all();
    }
    // False means the time ran out. The predicate covers spurious wakeups and a gate opened before
    // the wait began.
    bool waitOpen() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, kPatience, [&] { return mOpen; });
    }

private:
    std::mutex mMutex;  // guards mOpen
    std::condition_variable mCv;
    bool mOpen = false;
};

// Waits (with a generous bound) for pred to hold, polling it.
template <typename Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        // Reached only after a failed check, so a condition that already holds succeeds even past
        // the deadline.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(TaskRunner, RunsTasksInOrderOnItsOwnThread) {
    TaskRunner runner;
    // The limit of 100 exceeds the 50 pushes, so none is refused even if the worker has run
    // nothing yet.
    runner.start(100);
    std::mutex mutex;  // guards order, threads
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    Gate done;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(runner.push([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 49) done.open();
        }));
    }
    ASSERT_TRUE(done.waitOpen());
    // The last task opens the gate while still holding this mutex, so locking here also waits for
    // that task to let go.
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(TaskRunner, RefusesTasksWhenNotStartedOrFullOrEmpty) {
    TaskRunner idle;
    EXPECT_FALSE(idle.push([] {})) << "not started";

    constexpr size_t kLimit = 3;
    TaskRunner runner;
    runner.start(kLimit);
    EXPECT_FALSE(runner.push(TaskRunner::Task())) << "an empty task";

    // The running task does not count as waiting.
    Gate running, release;
    ASSERT_TRUE(runner.push([&] {
        running.open();
        release.waitOpen();
    }));
    // Until the first task has left the queue it could take one of the three places the loop below
    // fills.
    ASSERT_TRUE(running.waitOpen());
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (size_t i = 0; i < kLimit; ++i) EXPECT_TRUE(runner.push([ran] { ++*ran; }));
    bool refusedRan = false;
    EXPECT_FALSE(runner.push([&] { refusedRan = true; })) << kLimit << " tasks already wait";
    release.open();
    EXPECT_TRUE(eventually([&] { return ran->load() == static_cast<int>(kLimit); }));
    EXPECT_TRUE(runner.push([] {})) << "room again once the queue drained";
    EXPECT_FALSE(refusedRan);
}

TEST(TaskRunner, DestructionReleasesWaitingTasksUnrunAndLetsTheRunningOneFinish) {
    auto runner = std::make_unique<TaskRunner>();
    runner->start(10);
    Gate running, release;
    bool runningFinished = false;
    ASSERT_TRUE(runner->push([&] {
        running.open();
        release.waitOpen();
        runningFinished = true;
    }));
    ASSERT_TRUE(running.waitOpen());

    auto captured = std::make_shared<int>(0);
    bool waitingRan = false;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(runner->push([captured, &waitingRan] { waitingRan = true; }));
    // One reference here plus one in each of the three waiting tasks.
    EXPECT_EQ(captured.use_count(), 4);

    // Destruction gets its own thread because it waits for the running task, which is held until
    // this thread opens release.
    std::thread destroyer([&] { runner.reset(); });
    // The waiting tasks are released while the running one still runs.
    EXPECT_TRUE(eventually([&] { return captured.use_count() == 1; }));
    release.open();
    destroyer.join();
    EXPECT_TRUE(runningFinished);
    EXPECT_FALSE(waitingRan);
}

TEST(TaskRunner, MayBeDestroyedByOneOfItsOwnTasks) {
    auto holder = std::make_shared<std::unique_ptr<TaskRunner>>(std::make_unique<TaskRunner>());
    TaskRunner* runner = holder->get();
    runner->start(10);
    Gate started, destroyed;
    auto captured = std::make_shared<int>(0);
    ASSERT_TRUE(runner->push([holder, &started, &destroyed] {
        // Holds the task back until the second one is queued and the test has dropped its own
        // reference to holder.
        started.waitOpen();
        holder->reset();  // the runner's destructor, on its own worker thread
        destroyed.open();
    }));
    bool laterRan = false;
    ASSERT_TRUE(runner->push([captured, &laterRan] { laterRan = true; }));
    // Watches the holder without keeping it alive; after the reset below, only the running task's
    // capture owns it.
    std::weak_ptr<std::unique_ptr<TaskRunner>> weakHolder = holder;
    holder.reset();
    started.open();
    ASSERT_TRUE(destroyed.waitOpen());
    // The task opens destroyed before it returns, so its captures may outlive that signal briefly;
    // hence the polling.
    EXPECT_TRUE(eventually([&] { return captured.use_count() == 1 && weakHolder.expired(); }))
        << "the worker released its task and the waiting one";
    EXPECT_FALSE(laterRan);
}

}  // namespace
}  // namespace details
}  // namespace hardware
}  // namespace android
