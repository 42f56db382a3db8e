// The method table of IIris: one row per method, in code order. A new method
// is a row here, its declaration in IIris.h and a one-line forwarder in each
// of BpHwIris, BnHwIris and BsIris.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

#include "MethodTable.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

// A row holds the method code, the name, the trace labels in the order client, server,
// passthrough, and then the two messages for a misused _hidl_cb. Those are null here, as for the
// other rows without a result callback. Being inline, each row is one object across all
// translation units, so the Method alias built on it names the same type everywhere.
inline constexpr MethodInfo kIrisConfigureSetInfo{
    1, "irisConfigureSet",
    {"HIDL::IIris::irisConfigureSet::client", "HIDL::IIris::irisConfigureSet::server",
     "HIDL::IIris::irisConfigureSet::passthrough"},
    nullptr, nullptr, false};
// This method answers through _hidl_cb, which must be called exactly once, so the row carries both
// messages: first the one for no call, then the one for a second call.
inline constexpr MethodInfo kIrisConfigureGetInfo{
    2, "irisConfigureGet",
    {"HIDL::IIris::irisConfigureGet::client", "HIDL::IIris::irisConfigureGet::server",
     "HIDL::IIris::irisConfigureGet::passthrough"},
    "irisConfigureGet: _hidl_cb not called, but must be called once.",
    "irisConfigureGet: _hidl_cb called a second time, but must be called once.", false};
// Codes 3 and 4 are separate methods whose names and labels differ only by the final 2; each alias
// below must pair the member function with its own row, or calls would carry the other's identity.
inline constexpr MethodInfo kRegisterCallbackInfo{
    3, "registerCallback",
    {"HIDL::IIris::registerCallback::client", "HIDL::IIris::registerCallback::server",
     "HIDL::IIris::registerCallback::passthrough"},
    nullptr, nullptr, false};
inline constexpr MethodInfo kRegisterCallback2Info{
    4, "registerCallback2",
    {"HIDL::IIris::registerCallback2::client", "HIDL::IIris::registerCallback2::server",
     "HIDL::IIris::registerCallback2::passthrough"},
    nullptr, nullptr, false};
// Another method with a result callback, so both messages are set; they spell out the method name
// and must be changed along with it.
inline constexpr MethodInfo kPanelReadWriteInfo{
    5, "panelReadWrite",
    {"HIDL::IIris::panelReadWrite::client", "HIDL::IIris::panelReadWrite::server",
     "HIDL::IIris::panelReadWrite::passthrough"},
    "panelReadWrite: _hidl_cb not called, but must be called once.",
    "panelReadWrite: _hidl_cb called a second time, but must be called once.", false};
// The highest code in use is 6, so a method added after this row takes 7 and the existing codes
// keep their meaning.
inline constexpr MethodInfo kIrisConfigureBatchInfo{
    6, "irisConfigureBatch",
    {"HIDL::IIris::irisConfigureBatch::client", "HIDL::IIris::irisConfigureBatch::server",
     "HIDL::IIris::irisConfigureBatch::passthrough"},
    "irisConfigureBatch: _hidl_cb not called, but must be called once.",
    "irisConfigureBatch: _hidl_cb called a second time, but must be called once.", false};

using IrisConfigureSet = Method<&IIris::irisConfigureSet, kIrisConfigureSetInfo>;
using IrisConfigureGet = Method<&IIris::irisConfigureGet, kIrisConfigureGetInfo>;
using RegisterCallback = Method<&IIris::registerCallback, kRegisterCallbackInfo>;
using RegisterCallback2 = Method<&IIris::registerCallback2, kRegisterCallback2Info>;
using PanelReadWrite = Method<&IIris::panelReadWrite, kPanelReadWriteInfo>;
using IrisConfigureBatch = Method<&IIris::irisConfigureBatch, kIrisConfigureBatchInfo>;

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
