// The monitors attached to this process (qbd-iris monitor): each gets every
// call record (hwrt/Observe.h) through a queue of its own that a writer
// thread of its own empties into its socket. Publishing never waits for a
// monitor: one whose queue grows past kMonitorQueueBytes is cut off. With no
// monitor attached the call path pays one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace android {
namespace hardware {
namespace observe {

// Monitors attached now.
extern std::atomic<int> gMonitorCount;

class CallMonitor {
public:
    static bool anyone() { return gMonitorCount.load(std::memory_order_relaxed) > 0; }
    // Takes fd (a connected socket) over; greeting ("ok 1\n") is the first
    // thing written to it, before every record of a call served from now
    // on.
    static void attach(int fd, const std::string& greeting);
    // One framed record (the u32 size first) to every monitor.
    static void publish(const std::vector<uint8_t>& record);
    // In a forked child: no monitors (their sockets are the parent's).
    static void forgetAfterFork();
};

}  // namespace observe
}  // namespace hardware
}  // namespace android
