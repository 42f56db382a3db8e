// Monitor queues and their writer threads.
#include "CallMonitor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "../transport/Runtime.h"
#include "hwrt/Observe.h"

namespace android {
namespace hardware {
namespace observe {

// Follows the size of gMonitors so that the call path can test for monitors without taking
// gMonitorsMutex.
std::atomic<int> gMonitorCount{0};

namespace {

// Shared by gMonitors and the writer thread; the writer alone closes fd.
struct Monitor {
    explicit Monitor(int f) : fd(f) {}
    const int fd;
    std::mutex mutex;  // guards queue, queued, closed
    std::condition_variable ready;
    std::deque<std::vector<uint8_t>> queue;
    // Bytes waiting in queue, not records; a record being sent no longer counts.
    size_t queued = 0;
    bool closed = false;
};

// Replaced in a forked child (the parent's writer threads are not there).
std::mutex* gMonitorsMutex = new std::mutex;  // guards gMonitors
std::vector<std::shared_ptr<Monitor>>* gMonitors = new std::vector<std::shared_ptr<Monitor>>;

void detach(const std::shared_ptr<Monitor>& m) {
    std::lock_guard<std::mutex> lock(*gMonitorsMutex);
    auto it = std::find(gMonitors->begin(), gMonitors->end(), m);
    if (it == gMonitors->end()) return;
    gMonitors->erase(it);
    gMonitorCount.fetch_sub(1, std::memory_order_relaxed);
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // A stream socket may take part of a record, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// True when the monitor has closed its end (or sent something it should not).
bool peerGone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
}

void writerLoop(std::shared_ptr<Monitor> m) {
    for (;;) {
        std::vector<uint8_t> record;
        {
            std::unique_lock<std::mutex> lock(m->mutex);
            while (m->queue.empty() && !m->closed) {
                // An idle writer sends nothing and so would not notice a departed monitor; it
                // looks every half second.
                if (m->ready.wait_for(lock, std::chrono::milliseconds(500)) == std::cv_status::timeout &&
                    peerGone(m->fd))
                    m->closed = true;
            }
            // A closed monitor's remaining records are discarded with the queue.
            if (m->closed) break;
            record = std::move(m->queue.front());
            m->queue.pop_front();
            m->queued -= record.size();
        }
        // Sent without the lock, so a slow socket does not hold up publish.
        if (!sendAll(m->fd, record.data(), record.size())) break;
    }
    // Detaching must come before close: publish could otherwise still find the monitor and shut
    // down a descriptor number that had been reused.
    detach(m);
    transport::internal::untrackFd(m->fd);
    ::close(m->fd);
}

}  // namespace

void CallMonitor::attach(int fd, const std::string& greeting) {
    auto m = std::make_shared<Monitor>(fd);
    m->queue.emplace_back(greeting.begin(), greeting.end());
    m->queued = greeting.size();
    {
        std::lock_guard<std::mutex> lock(*gMonitorsMutex);
        gMonitors->push_back(m);
        gMonitorCount.fetch_add(1, std::memory_order_relaxed);
    }
    std::thread(writerLoop, m).detach();
}

void CallMonitor::publish(const std::vector<uint8_t>& record) {
    {
        // Locks are taken list first, then monitor. writerLoop releases its monitor's lock before
        // detach takes the list's, so the two cannot deadlock.
        std::lock_guard<std::mutex> lock(*gMonitorsMutex);
        for (const std::shared_ptr<Monitor>& m : *gMonitors) {
            std::lock_guard<std::mutex> mLock(m->mutex);
            if (m->closed) continue;
            // The new record is counted too, so a queue does not exceed the limit even by one
            // record.
            if (m->queued + record.size() > kMonitorQueueBytes) {
                // It does not keep up: cut it off rather than wait or grow.
                m->closed = true;
                ::shutdown(m->fd, SHUT_RDWR);
                // Wakes a writer waiting for records; one blocked in send is released by the
                // shutdown.
                m->ready.notify_one();
                continue;
            }
            m->queue.push_back(record);
            m->queued += record.size();
            m->ready.notify_one();
        }
    }
}

void CallMonitor::forgetAfterFork() {
    // A thread that does not exist in the child may have held the old mutex or been changing the
    // list at the fork, so both are replaced, neither locked nor freed.
    gMonitorsMutex = new std::mutex;
    gMonitors = new std::vector<std::shared_ptr<Monitor>>;
    gMonitorCount.store(0, std::memory_order_relaxed);
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
