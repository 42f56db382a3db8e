// System-property change callbacks of this process.
#pragma once

#include <functional>

#include "hwrt/Export.h"

namespace android {

// Runs every registered callback, in registration order, on the calling thread.
HWRT_EXPORT void report_sysprop_change();
// Registers a callback; it lives as long as the process.
HWRT_EXPORT void add_sysprop_change_callback(std::function<void()> cb);

}  // namespace android
