// Binder objects: defaults of IBinder, local delivery of BHwBinder and the
// remote BpHwBinder (placeholder definitions until the transport lands).
#include "hwrt/Binder.h"

#include "hwrt/Parcel.h"

namespace android {
namespace hardware {

bool IBinder::checkSubclass(const void* /*subclassID*/) const { return false; }
BHwBinder* IBinder::localBinder() { return nullptr; }
BpHwBinder* IBinder::remoteBinder() { return nullptr; }

BHwBinder::BHwBinder() = default;
BHwBinder::~BHwBinder() = default;

status_t BHwBinder::transact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) {
    return INVALID_OPERATION;
}
status_t BHwBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }
status_t BHwBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}
status_t BHwBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) {
    return UNKNOWN_TRANSACTION;
}

BpHwBinder::BpHwBinder(Impl* impl) : mImpl(impl) {}
BpHwBinder::~BpHwBinder() = default;
status_t BpHwBinder::transact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) { return DEAD_OBJECT; }
status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return DEAD_OBJECT; }
status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return DEAD_OBJECT;
}
bool BpHwBinder::isBinderAlive() const { return false; }

}  // namespace hardware
}  // namespace android
