// Notices to subscribers in other processes, sent off the registration path.
//
// Each subscriber process has its own queue and, while the queue holds
// anything, a sender thread of its own; a registration only appends to the
// queues. A subscriber that does not read (its queue reaches the bound, or a
// send fails other than by its death) is cut off: its queue is emptied and
// the owner is told to drop its subscriptions. The sends never wait: what a
// subscriber does not read waits in the transport's bounded queue of its
// connection, which cuts a stalled subscriber off.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hwrt/ServiceManager.h"

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::manager::V1_0::IServiceNotification;

class NotificationQueues {
public:
    // Registration notices one subscriber process may have waiting (the
    // notices of existing registrations, sent when it subscribes, do not
    // count: there are as many as registrations).
    static constexpr size_t kMaxWaiting = 1024;

    struct Notice {
        pid_t subscriber = -1;  // the process hosting callback
        uint64_t subscription = 0;
        sp<IServiceNotification> callback;
        std::string fqName;
        std::string name;
        bool preexisting = false;
    };

    // gone(subscription): that subscriber died (drop the one subscription).
    // cutOff(pid): that process stopped reading (drop all it subscribed).
    // Both run on a sender thread, with no lock of this object held.
    NotificationQueues(std::function<void(uint64_t subscription)> gone, std::function<void(pid_t)> cutOff);
    ~NotificationQueues();
    NotificationQueues(const NotificationQueues&) = delete;
    NotificationQueues& operator=(const NotificationQueues&) = delete;

    // Appends notice to its subscriber's queue; never waits for a
    // subscriber. A full queue cuts the subscriber off (on a sender thread).
    void push(Notice notice);
    // Forgets what is queued for pid (its subscriptions were dropped).
    void forget(pid_t pid);

private:
    struct State;
    std::shared_ptr<State> mState;  // shared with the sender threads, which may outlive this object
};

}  // namespace details
}  // namespace hardware
}  // namespace android
