// Entry point of the passthrough implementation library. The runtime loads
// this library into a client's process when the client asks for IIris in
// passthrough mode, or finds no service registered under the name, and calls
// hwrt_passthrough_create to get the object.
//
// The library answers only the instance names it is configured for:
// QBD_SAMPLE_INSTANCES (comma-separated; empty: none), else "default". A
// lookup of any other name (a typing mistake, a service that is not running)
// gets null, so that the client is told there is no such service instead of
// being handed a private model whose calls all succeed.
#include <cstdlib>
#include <cstring>
#include <string>

#include <vendor/ovanu/hardware/quenbright_display/1.0/PassthroughEntry.h>

#include "IrisModel.h"

namespace {

constexpr const char* kInstancesSetting = "QBD_SAMPLE_INSTANCES";
constexpr const char* kBuiltInInstances = "default";

bool isConfiguredInstance(const char* instance) {
    if (instance == nullptr || *instance == '\0') return false;
    const char* setting = std::getenv(kInstancesSetting);
    const std::string list = setting != nullptr ? setting : kBuiltInInstances;
    const size_t length = std::strlen(instance);
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (end - start == length && list.compare(start, length, instance) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// A new model for the IIris descriptor and a configured instance name; null
// for anything else. The object is returned without a reference taken: the
// caller takes over by holding it in an sp.
extern "C" __attribute__((visibility("default"))) ::android::hidl::base::V1_0::IBase* hwrt_passthrough_create(
    const char* descriptor, const char* instance) {
    using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
    if (descriptor == nullptr || std::strcmp(descriptor, IIris::descriptor) != 0) return nullptr;
    if (!isConfiguredInstance(instance)) return nullptr;
    return new ::vendor::ovanu::hardware::quenbright_display::sample::IrisModel();
}
