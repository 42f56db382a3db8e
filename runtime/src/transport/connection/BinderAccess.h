// Gives the transport access to a local object's handler.
#pragma once

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"

namespace android {
namespace hardware {

struct BinderAccess {
    static status_t onTransact(BHwBinder* binder, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                               IBinder::TransactCallback callback) {
        return binder->onTransact(code, data, reply, flags, callback);
    }
};

}  // namespace hardware
}  // namespace android
