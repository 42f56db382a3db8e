// A service in another process: a forked child that serves the binder
// makeService builds (in the child) as the context object of a fresh socket,
// and the remote binder this process gets for it.
#pragma once

#include <functional>

#include <hwrt/Binder.h>

#include "runtime/TestSupport.h"

namespace qbd_test {

struct ServiceProcess {
    hwrt_test::Child child;
    android::sp<android::hardware::IBinder> binder;  // null when the child did not come up
};

ServiceProcess startServiceProcess(const std::function<android::sp<android::hardware::IBinder>()>& makeService);

}  // namespace qbd_test
