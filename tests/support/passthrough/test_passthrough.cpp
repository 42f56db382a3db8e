// A passthrough implementation library for the lookup tests, built as
// testpkg@1.0-impl.so. It makes an object for any descriptor it is asked for
// (so that a test sees whether a misplaced copy was loaded at all), and none
// for the instance "absent". Every object answers the chain
// (descriptor, IBase).
#include <mutex>
#include <string>
#include <utility>

#include "hwrt/Base.h"

namespace {

using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

class TestObject : public IBase {
public:
    explicit TestObject(std::string descriptor) : mDescriptor(std::move(descriptor)) {}

    Return<void> interfaceChain(interfaceChain_cb cb) override {
        hidl_vec<hidl_string> chain(2);
        chain[0] = mDescriptor;
        chain[1] = IBase::descriptor;
        cb(chain);
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(hidl_string(mDescriptor));
        return Void();
    }

private:
    const std::string mDescriptor;
};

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
    return new TestObject(descriptor);
}

// The instance of the last request, for the tests to check what was passed.
extern "C" __attribute__((visibility("default"))) const char* qbd_test_passthrough_last_instance() {
    static thread_local std::string copy;
    std::lock_guard<std::mutex> lock(gMutex);
    copy = gLastInstance;
    return copy.c_str();
}
