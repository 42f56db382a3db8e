// TaskRunner: one worker thread draining a bounded FIFO of tasks.
//
// The worker owns a reference to the shared state, so the runner may be
// destroyed while the worker still finishes its current task (the case of a
// runner destroyed from one of its own tasks, where the worker is detached).
#include "hwrt/TaskRunner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace android {
namespace hardware {
namespace details {

struct TaskRunner::Shared {
    std::mutex mutex;             // guards every field below
    std::condition_variable wake; // signalled on push and on stop
    std::deque<Task> waiting;     // oldest first; the running task is not in it
    size_t limit = 0;
    bool started = false;
    bool stopped = false;
    std::thread worker;

    static void run(std::shared_ptr<Shared> self) {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(self->mutex);
                self->wake.wait(lock, [&] { return self->stopped || !self->waiting.empty(); });
                if (self->stopped) return;
                task = std::move(self->waiting.front());
                self->waiting.pop_front();
            }
            task();
            // The task and what it captured are released here, outside the
            // lock: that may run destructors of user objects, this runner's
            // own included.
            task = nullptr;
        }
    }
};

TaskRunner::TaskRunner() : mShared(std::make_shared<Shared>()) {}

TaskRunner::~TaskRunner() {
    std::deque<Task> unrun;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->stopped = true;
        unrun.swap(mShared->waiting);
        worker = std::move(mShared->worker);
    }
    mShared->wake.notify_all();
    // Waiting tasks are destroyed unrun, outside the lock.
    unrun.clear();
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
        // Destroyed by one of its own tasks: the worker exits after that task.
        worker.detach();
    } else {
        worker.join();
    }
}

void TaskRunner::start(size_t limit) {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (mShared->started || mShared->stopped) return;
    try {
        mShared->worker = std::thread(&Shared::run, mShared);
    } catch (const std::system_error&) {
        // No thread to be had: the runner stays unstarted and refuses tasks.
        return;
    }
    mShared->limit = limit;
    mShared->started = true;
}

bool TaskRunner::started() const {
    std::lock_guard<std::mutex> lock(mShared->mutex);
    return mShared->started && !mShared->stopped;
}

bool TaskRunner::push(const Task& t) {
    // An empty task would end the worker with an exception.
    if (!t) return false;
    // Copied outside the lock (the copy copies what the task captured); a
    // refused copy is released outside it too.
    Task copy = t;
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        if (!mShared->started || mShared->stopped) return false;
        if (mShared->waiting.size() >= mShared->limit) return false;
        mShared->waiting.push_back(std::move(copy));
    }
    mShared->wake.notify_one();
    return true;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
