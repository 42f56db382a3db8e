// In-process loopback: two simulated processes ("near", the caller's side,
// and "far") joined by a link inside this process. A transaction on a remote
// binder of the link takes the very path a transaction between processes
// takes (wire image, object translation, delivery, pointer fix-up) without a
// socket. Binders travel both ways: a near-side object sent to the far side
// arrives there as a remote binder, and comes back to the near side as the
// original object.
#pragma once

#include "hwrt/Binder.h"
#include "hwrt/Export.h"
#include "hwrt/RefBase.h"

namespace android {
namespace hardware {
namespace loopback {

class HWRT_EXPORT Link : public virtual RefBase {
public:
    static sp<Link> create();

    // A remote binder on the near side for farObject, which lives on the far
    // side. Calls on it are served on far-side threads of the link.
    virtual sp<IBinder> remoteFor(const sp<IBinder>& farObject) = 0;
    // The far side dies: near-side remote binders of the link become dead,
    // their death recipients run once, blocked and later calls return
    // DEAD_OBJECT.
    virtual void killFar() = 0;
    // The near side dies, as seen from the far side.
    virtual void killNear() = 0;

protected:
    ~Link() override = default;
};

}  // namespace loopback
}  // namespace hardware
}  // namespace android
