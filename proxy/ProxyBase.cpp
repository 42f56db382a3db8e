// Placeholder bodies of the shared proxy part.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "Contract.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {
namespace details {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;

template <typename IType>
ProxyBase<IType>::ProxyBase(const sp<::android::hardware::IBinder>& remote, const char* interfaceName)
    : ::android::hardware::BpInterface<IType>(remote), HidlInstrumentor(internal::kPackageName, interfaceName) {}
template <typename IType>
ProxyBase<IType>::~ProxyBase() = default;
template <typename IType>
Return<void> ProxyBase<IType>::interfaceChain(typename IType::interfaceChain_cb) { return Status::fromStatusT(::android::INVALID_OPERATION); }
template <typename IType>
Return<void> ProxyBase<IType>::debug(const hidl_handle&, const hidl_vec<hidl_string>&) { return Status::fromStatusT(::android::INVALID_OPERATION); }
template <typename IType>
Return<void> ProxyBase<IType>::interfaceDescriptor(typename IType::interfaceDescriptor_cb) { return Status::fromStatusT(::android::INVALID_OPERATION); }
template <typename IType>
Return<void> ProxyBase<IType>::getHashChain(typename IType::getHashChain_cb) { return Status::fromStatusT(::android::INVALID_OPERATION); }
template <typename IType>
Return<void> ProxyBase<IType>::setHALInstrumentation() { return Status::fromStatusT(::android::INVALID_OPERATION); }
template <typename IType>
Return<bool> ProxyBase<IType>::linkToDeath(const sp<hidl_death_recipient>&, uint64_t) { return false; }
template <typename IType>
Return<void> ProxyBase<IType>::ping() { return Status::fromStatusT(::android::INVALID_OPERATION); }
template <typename IType>
Return<void> ProxyBase<IType>::getDebugInfo(typename IType::getDebugInfo_cb) { return Status::fromStatusT(::android::INVALID_OPERATION); }
template <typename IType>
Return<void> ProxyBase<IType>::notifySyspropsChanged() { return Status::fromStatusT(::android::INVALID_OPERATION); }
template <typename IType>
Return<bool> ProxyBase<IType>::unlinkToDeath(const sp<hidl_death_recipient>&) { return false; }
template <typename IType>
void ProxyBase<IType>::onLastStrongRef(const void* id) { ::android::hardware::BpHwRefBase::onLastStrongRef(id); }

template class ProxyBase<IIris>;
template class ProxyBase<IIrisCallback>;

}  // namespace details
}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
