// Entry point of the passthrough implementation library. The runtime loads
// this library into a client's process when the client asks for IIris in
// passthrough mode and calls hwrt_passthrough_create to get the object.
#include <cstring>

#include "IrisModel.h"

// A new model for the IIris descriptor, whatever the instance name; null for
// any other descriptor. The object is returned without a reference taken:
// the caller takes over by holding it in an sp.
extern "C" __attribute__((visibility("default"))) ::android::hidl::base::V1_0::IBase* hwrt_passthrough_create(
    const char* descriptor, const char* /*instance*/) {
    using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
    if (descriptor == nullptr || std::strcmp(descriptor, IIris::descriptor) != 0) return nullptr;
    return new ::vendor::ovanu::hardware::quenbright_display::sample::IrisModel();
}
