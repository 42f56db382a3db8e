// Per-subscriber queues of registration notices and their sender threads.
#include "NotificationQueues.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace android {
namespace hardware {
namespace details {

namespace {
// A sender waits this long for more before its thread ends, so that a burst
// of registrations does not start a thread per notice.
constexpr auto kLinger = std::chrono::milliseconds(200);
}  // namespace

struct NotificationQueues::State {
    struct Queue {
        std::deque<Notice> items;
        size_t waiting = 0;  // items that count against kMaxWaiting
        bool cut = false;    // taken out of the map: its sender ends
    };

    std::mutex mutex;  // guards queues, closed (and every Queue's fields)
    std::condition_variable more;
    std::map<pid_t, std::shared_ptr<Queue>> queues;
    bool closed = false;
    std::function<void(uint64_t)> gone;
    std::function<void(pid_t)> cutOff;

    // With mutex held: takes pid's queue out, its sender ends.
    void removeLocked(pid_t pid) {
        auto it = queues.find(pid);
        if (it == queues.end()) return;
        it->second->cut = true;
        it->second->items.clear();
        queues.erase(it);
        more.notify_all();
    }

    static void send(const std::shared_ptr<State>& state, pid_t pid, const std::shared_ptr<Queue>& queue) {
        for (;;) {
            Notice notice;
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->more.wait_for(lock, kLinger,
                                     [&] { return !queue->items.empty() || queue->cut || state->closed; });
                if (queue->items.empty() || queue->cut || state->closed) {
                    if (!queue->cut) {
                        auto it = state->queues.find(pid);
                        if (it != state->queues.end() && it->second == queue) state->queues.erase(it);
                    }
                    return;
                }
                notice = std::move(queue->items.front());
                queue->items.pop_front();
                if (!notice.preexisting) --queue->waiting;
            }
            Return<void> ret = notice.callback->onRegistration(notice.fqName, notice.name, notice.preexisting);
            if (ret.isOk()) continue;
            if (ret.isDeadObject()) {
                state->gone(notice.subscription);
                continue;
            }
            // The send timed out or the link failed: the subscriber is not
            // reading.
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (!queue->cut) state->removeLocked(pid);
            }
            state->cutOff(pid);
            return;
        }
    }
};

NotificationQueues::NotificationQueues(std::function<void(uint64_t)> gone, std::function<void(pid_t)> cutOff)
    : mState(std::make_shared<State>()) {
    mState->gone = std::move(gone);
    mState->cutOff = std::move(cutOff);
}

NotificationQueues::~NotificationQueues() {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->closed = true;
    mState->more.notify_all();
}

void NotificationQueues::push(Notice notice) {
    const pid_t pid = notice.subscriber;
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        std::shared_ptr<State::Queue>& queue = mState->queues[pid];
        const bool start = queue == nullptr;
        if (start) queue = std::make_shared<State::Queue>();
        if (!notice.preexisting && queue->waiting >= kMaxWaiting) {
            mState->removeLocked(pid);
            cut = true;
        } else {
            if (!notice.preexisting) ++queue->waiting;
            queue->items.push_back(std::move(notice));
            mState->more.notify_all();
            if (start) {
                try {
                    std::thread(State::send, mState, pid, queue).detach();
                } catch (const std::system_error&) {
                    mState->removeLocked(pid);  // no thread to be had: this subscriber gets nothing more
                    cut = true;
                }
            }
        }
    }
    if (cut) mState->cutOff(pid);
}

void NotificationQueues::forget(pid_t pid) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->removeLocked(pid);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
