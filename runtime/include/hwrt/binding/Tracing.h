// Trace sections of the generated and table-driven entry points, recorded
// under the HAL trace category.
//
// Every label is a constant in read-only data; none is built at run time. A
// null label has no section: the runtime's own interfaces are not traced.
// Opening and closing a section each read the enabled-categories mask afresh:
// a close keeps no memory of whether its open emitted anything, so a category
// switched between the two yields an unmatched open or close. With the
// category off a site costs one mask read and one bit test.
#pragma once

#include "hwrt/Trace.h"

namespace android {
namespace hardware {
namespace binding {

inline void traceBegin(const char* label) {
    if (label != nullptr && (atrace_get_enabled_tags() & ATRACE_TAG_HAL)) atrace_begin_body(label);
}

// Closes a section (one whose label is never null).
inline void traceEnd() {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_end_body();
}

// Closes the section that traceBegin(label) opened.
inline void traceEnd(const char* label) {
    if (label != nullptr) traceEnd();
}

// The labels of one of an interface's own methods, one per side (each
// method's are in its row of the interface's method table); null: none.
struct MethodLabels {
    const char* client;
    const char* server;
    const char* passthrough;
};

}  // namespace binding
}  // namespace hardware
}  // namespace android
