// What the package's generated stubs share beyond the generic server code
// (hwrt/binding/ServerCall.h, the runtime's, which also serves its own
// interfaces): the implementation settings applied at construction, the
// stub-map cleanup at destruction, the stubs' own debug information.
#pragma once

#include <utility>

#include <hwrt/BaseBinder.h>
#include <hwrt/Binder.h>
#include <hwrt/Support.h>

#include "RuntimeBinding.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

using ::android::hidl::base::V1_0::BnHwBase;

// Scheduling and caller-identity settings registered for the implementation.
inline void applyImplSettings(::android::hardware::BHwBinder* stub,
                              const ::android::sp<::android::hidl::base::V1_0::IBase>& impl) {
    const std::pair<int, int> policy = ::android::hardware::getMinSchedulerPolicy(impl);
    stub->setMinSchedulerPolicy(policy.first, policy.second);
    stub->setRequestingSid(::android::hardware::getRequestingSid(impl));
}

// Removes the stub map's entry for impl, but only while it still names this
// stub: the runtime may already have made a newer stub for the same object.
inline void forgetStub(const ::android::hidl::base::V1_0::IBase* impl, ::android::hardware::BHwBinder* stub) {
    ::android::hardware::details::gBnMap.eraseIfEqual(impl, ::android::wp<::android::hardware::BHwBinder>(stub));
}

// The stub's own debug info (this process, the stub's address when
// addresses may be shown), handed to callback once.
inline ::android::hardware::Return<void> stubDebugInfo(
    const void* stub, const ::android::hidl::base::V1_0::IBase::getDebugInfo_cb& callback) {
    callback(BnHwBase::makeStubDebugInfo(stub));
    return ::android::hardware::Void();
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
