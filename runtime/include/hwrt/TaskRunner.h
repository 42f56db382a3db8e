// A queue of tasks run in order on one worker thread of its own.
//
// Waiting tasks at destruction: the destructor stops accepting tasks, lets the
// task that is running finish, and destroys every task still waiting without
// running it (their captured references are released). It may be called from
// any thread, the worker's own included (then the worker detaches and exits
// after the current task).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "hwrt/Export.h"

namespace android {
namespace hardware {
namespace details {

class HWRT_EXPORT TaskRunner {
public:
    using Task = std::function<void()>;

    TaskRunner();
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts the worker; at most limit tasks may wait at once (the running
    // task does not count). Later calls do nothing. If no thread can be made
    // the runner stays unstarted (see started()).
    void start(size_t limit);
    // Whether a worker thread runs: false before start, after a start that
    // could not create its thread, and once destruction began. Any thread.
    bool started() const;
    // Queues a copy of t; false (and t is not run) when limit tasks already
    // wait, the runner was not started, or t is empty. Any thread.
    bool push(const Task& t);

private:
    struct Shared;
    std::shared_ptr<Shared> mShared;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
