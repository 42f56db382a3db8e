// The method table of the test package's IIrisExt: its one own method (the
// six it inherits are IIris's rows).
#pragma once

#include "MethodTable.h"
#include "Received.h"
#include "package/IIrisExt.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

// A PanelInfo is held as a pointer to its record in the parcel.
template <>
struct ReceivedForm<test::V1_0::PanelInfo> {
    using type = const test::V1_0::PanelInfo*;
};

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal

namespace vendor::ovanu::hardware::quenbright_display::test::V1_0::internal {

namespace table = ::vendor::ovanu::hardware::quenbright_display::V1_0::internal;

inline constexpr table::MethodInfo kGetPanelInfoInfo{
    7, "getPanelInfo",
    {"HIDL::IIrisExt::getPanelInfo::client", "HIDL::IIrisExt::getPanelInfo::server",
     "HIDL::IIrisExt::getPanelInfo::passthrough"},
    "getPanelInfo: _hidl_cb not called, but must be called once.",
    "getPanelInfo: _hidl_cb called a second time, but must be called once.", false};

using GetPanelInfo = table::Method<&IIrisExt::getPanelInfo, kGetPanelInfoInfo>;

}  // namespace vendor::ovanu::hardware::quenbright_display::test::V1_0::internal
