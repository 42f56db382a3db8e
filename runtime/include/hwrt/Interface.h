// IInterface and the proxy bases BpHwRefBase and BpInterface<I>.
#pragma once

#include "hwrt/Binder.h"
#include "hwrt/Export.h"
#include "hwrt/RefBase.h"

namespace android {
namespace hardware {

class HWRT_EXPORT IInterface : public virtual RefBase {
public:
    // The binder behind an interface object: a proxy's remote binder. Null for
    // objects that have none (in-process implementations; use
    // getOrCreateCachedBinder for those).
    static sp<IBinder> asBinder(const IInterface* iface);
    static sp<IBinder> asBinder(const sp<IInterface>& iface);

protected:
    IInterface() = default;
    ~IInterface() override = default;
    virtual IBinder* onAsBinder() = 0;
};

// Holds a proxy's remote binder strongly for the proxy's whole life.
class HWRT_EXPORT BpHwRefBase : public virtual RefBase {
public:
    IBinder* remote() const { return mRemote.get(); }

protected:
    explicit BpHwRefBase(const sp<IBinder>& remote) : mRemote(remote) {}
    ~BpHwRefBase() override = default;
    void onLastStrongRef(const void* id) override { (void)id; }

private:
    const sp<IBinder> mRemote;
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public IInterface, public BpHwRefBase {
public:
    explicit BpInterface(const sp<IBinder>& remote) : BpHwRefBase(remote) {}

protected:
    ~BpInterface() override = default;
    IBinder* onAsBinder() override { return remote(); }
};

}  // namespace hardware
}  // namespace android
