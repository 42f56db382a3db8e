// System-property change callbacks.
#include "hwrt/SysProp.h"

#include <mutex>
#include <vector>

namespace android {

namespace {

struct Callbacks {
    std::mutex mutex;  // guards list
    std::vector<std::function<void()>> list;
};

// Never destroyed: a notice may arrive while the process exits.
Callbacks& callbacks() {
    static Callbacks* c = new Callbacks;
    return *c;
}

}  // namespace

void report_sysprop_change() {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> lock(callbacks().mutex);
        copy = callbacks().list;
    }
    // User code runs without the lock, so a callback may register another.
    for (const auto& cb : copy) {
        if (cb) cb();
    }
}

void add_sysprop_change_callback(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(callbacks().mutex);
    callbacks().list.push_back(std::move(cb));
}

}  // namespace android
