// A test thread whose end is waited for with a time limit: join() fails the
// wait (and leaves the thread behind, detached) instead of hanging the test
// when the body never returns.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace qbd_test {

class BoundedThread {
public:
    explicit BoundedThread(std::function<void()> body) {
        auto done = std::make_shared<std::promise<void>>();
        mDone = done->get_future();
        mThread = std::thread([done, body = std::move(body)] {
            body();
            done->set_value();
        });
    }
    BoundedThread(BoundedThread&&) = default;
    ~BoundedThread() {
        if (mThread.joinable()) mThread.detach();
    }

    // True when the body returned within timeout (the thread is then
    // joined); false otherwise.
    bool join(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (mDone.wait_for(timeout) != std::future_status::ready) return false;
        mThread.join();
        return true;
    }

private:
    std::future<void> mDone;
    std::thread mThread;
};

}  // namespace qbd_test
