// IInterface: the binder behind an interface object.
#include "hwrt/Interface.h"

namespace android {
namespace hardware {

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    if (iface == nullptr) return nullptr;
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) { return asBinder(iface.get()); }

}  // namespace hardware
}  // namespace android
