// Trace sections of the package's entry points: the generic ones are the
// runtime's binding core's (hwrt/binding/Tracing.h: traceBegin, traceEnd,
// the labels of a method); here the passthrough labels of the root
// operations.
#pragma once

#include "RuntimeBinding.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

// The root operations are traced in the passthrough wrappers only (proxies
// hand them to the runtime, stubs let the runtime's base stub answer them).
// setHALInstrumentation has no section anywhere.
struct RootPassthroughLabels {
    const char* interfaceChain;
    const char* debug;
    const char* interfaceDescriptor;
    const char* getHashChain;
    const char* linkToDeath;
    const char* ping;
    const char* getDebugInfo;
    const char* notifySyspropsChanged;
    const char* unlinkToDeath;
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
