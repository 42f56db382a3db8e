// The process's service manager (placeholder until the manager lands).
#include "hwrt/ServiceManager.h"

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using ::android::hardware::Void;

const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";
const char* IServiceManager::descriptor = "android.hidl.manager@1.0::IServiceManager";

namespace {

Return<void> chainOf(const char* descriptor, IBase::interfaceChain_cb& cb) {
    hidl_vec<hidl_string> chain(2);
    chain[0] = descriptor;
    chain[1] = IBase::descriptor;
    cb(chain);
    return Void();
}

Return<void> hashChainOf(IBase::getHashChain_cb& cb) {
    // The manager's interfaces publish no digest of their own: zeros, then
    // the root interface's.
    hidl_vec<::android::hardware::hidl_array<uint8_t, 32>> chain(2);
    chain[1] = ::android::hardware::hidl_array<uint8_t, 32>(IBase::kHash);
    cb(chain);
    return Void();
}

}  // namespace

Return<void> IServiceNotification::interfaceChain(interfaceChain_cb _hidl_cb) { return chainOf(descriptor, _hidl_cb); }
Return<void> IServiceNotification::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(descriptor));
    return Void();
}
Return<void> IServiceNotification::getHashChain(getHashChain_cb _hidl_cb) { return hashChainOf(_hidl_cb); }

Return<void> IServiceManager::interfaceChain(interfaceChain_cb _hidl_cb) { return chainOf(descriptor, _hidl_cb); }
Return<void> IServiceManager::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(descriptor));
    return Void();
}
Return<void> IServiceManager::getHashChain(getHashChain_cb _hidl_cb) { return hashChainOf(_hidl_cb); }

Return<bool> IServiceManager::unregisterForNotifications(const hidl_string&, const hidl_string&,
                                                         const ::android::sp<IServiceNotification>&) {
    return false;
}

::android::sp<IServiceManager> defaultServiceManager() { return nullptr; }

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
