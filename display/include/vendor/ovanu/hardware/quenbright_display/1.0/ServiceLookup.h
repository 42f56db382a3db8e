// The lookup behind each interface's getService and tryGetService, for code
// that needs it with its own retry or getStub choice. Any thread; no lock is
// taken.
#pragma once

#include <string>

#include <hwrt/RefBase.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0::details {

// The service registered as instance under IType's descriptor: a new BpType
// for a remote one, the object itself for an in-process one that is an
// IType; null when there is none (or it is no IType). retry: keep asking
// until the name is registered (blocks until then); getStub: only the
// in-process implementation loaded from the package's implementation
// library, never a proxy or a wrapper. The package library of each
// interface holds the instance for its interface and proxy.
template <typename BpType, typename IType>
QBD_EXPORT ::android::sp<IType> getServiceInternal(const std::string& instance, bool retry, bool getStub);

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::details
