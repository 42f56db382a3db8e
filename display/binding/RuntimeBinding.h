// The package's binding code is built on the runtime's generic binding core
// (hwrt/binding/: method table rows, the client and server sides of a
// method, received values, trace sections), which serves the runtime's own
// interfaces too: one binding for both. Its names are the package's
// internal:: names as well.
#pragma once

#include <hwrt/binding/ClientCall.h>
#include <hwrt/binding/MethodTable.h>
#include <hwrt/binding/Received.h>
#include <hwrt/binding/ServerCall.h>
#include <hwrt/binding/Tracing.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

using namespace ::android::hardware::binding;

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
