// A passthrough implementation library for the lookup tests, built as
// testpkg@1.0-impl.so. It makes an object for any descriptor it is asked for
// (so that a test sees whether a misplaced copy was loaded at all), and none
// for the instance "absent". Every object answers the chain
// (descriptor, IBase).
#include <mutex>
#include <string>
#include <utility>

#include "hwrt/Base.h"
#include "runtime/DescribedObject.h"

namespace {

using ::android::hidl::base::V1_0::IBase;

std::mutex gMutex;  // guards gLastInstance
std::string gLastInstance;

}  // namespace

extern "C" __attribute__((visibility("default"))) IBase* hwrt_passthrough_create(const char* descriptor,
                                                                                  const char* instance) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gLastInstance = instance;
    }
    if (std::string(instance) == "absent") return nullptr;
    return new hwrt_test::DescribedObject(descriptor);
}

// The instance of the last request, for the tests to check what was passed.
extern "C" __attribute__((visibility("default"))) const char* qbd_test_passthrough_last_instance() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lock(gMutex);
    copy = gLastInstance;
    return copy.c_str();
}
