// The method table of the test package's IIrisExtCallback: its one own
// method (the one it inherits is IIrisCallback's row).
#pragma once

#include "MethodTable.h"
#include "package/IIrisExtCallback.h"

namespace vendor::ovanu::hardware::quenbright_display::test::V1_0::internal {

namespace table = ::vendor::ovanu::hardware::quenbright_display::V1_0::internal;

inline constexpr table::MethodInfo kOnPanelEventInfo{
    2, "onPanelEvent",
    {"HIDL::IIrisExtCallback::onPanelEvent::client", "HIDL::IIrisExtCallback::onPanelEvent::server",
     "HIDL::IIrisExtCallback::onPanelEvent::passthrough"},
    nullptr, nullptr, false};

using OnPanelEvent = table::Method<&IIrisExtCallback::onPanelEvent, kOnPanelEventInfo>;

}  // namespace vendor::ovanu::hardware::quenbright_display::test::V1_0::internal
