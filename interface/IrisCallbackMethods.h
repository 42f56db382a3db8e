// The method table of IIrisCallback: one row per method, in code order.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

#include "MethodTable.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

inline constexpr MethodInfo kOnFeatureChangedInfo{
    1, "onFeatureChanged",
    {"HIDL::IIrisCallback::onFeatureChanged::client", "HIDL::IIrisCallback::onFeatureChanged::server",
     "HIDL::IIrisCallback::onFeatureChanged::passthrough"},
    nullptr, nullptr, false};

using OnFeatureChanged = Method<&IIrisCallback::onFeatureChanged, kOnFeatureChangedInfo>;

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
