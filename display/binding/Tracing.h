// Trace sections of the package's entry points, recorded under the HAL trace
// category.
//
// Every label is a constant in read-only data; none is built at run time.
// Opening and closing a section each read the enabled-categories mask afresh:
// a close keeps no memory of whether its open emitted anything, so a category
// switched between the two yields an unmatched open or close. With the
// category off a site costs one mask read and one bit test.
#pragma once

#include <hwrt/Trace.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

namespace internal {

inline void traceBegin(const char* label) {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_begin_body(label);
}

inline void traceEnd() {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_end_body();
}

// The labels of one of an interface's own methods, one per side (each
// method's are in its row of the interface's method table).
struct MethodLabels {
    const char* client;
    const char* server;
    const char* passthrough;
};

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

}  // namespace internal
}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
