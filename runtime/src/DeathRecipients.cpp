// Death notices of proxies: the adapter between the binder layer's death
// recipients and hidl_death_recipient, and the per-proxy list of adapters.
//
// Ownership: a proxy's list holds each adapter strongly and the remote binder
// holds each linked adapter strongly; an adapter holds the client's recipient
// and the proxy only weakly, so linking never keeps either alive. When the
// proxy's last strong reference goes, its adapters are unlinked and released.
#include <algorithm>

#include "hwrt/ProcessState.h"
#include "hwrt/Support.h"

namespace android {
namespace hardware {

hidl_binder_death_recipient::hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                                         const sp<IBase>& base)
    : mRecipient(recipient), mCookie(cookie), mBase(base) {}

void hidl_binder_death_recipient::binderDied(const wp<IBinder>& /*who*/) {
    sp<hidl_death_recipient> recipient = mRecipient.promote();
    if (recipient != nullptr) recipient->serviceDied(mCookie, mBase);
}

namespace details {

Return<bool> ProxyDeathRecipients::link(IBinder* remote, const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                        const sp<IBase>& self) {
    // Death notices are delivered on binder threads.
    ProcessState::self()->startThreadPool();
    sp<hidl_binder_death_recipient> adapter = new hidl_binder_death_recipient(recipient, cookie, self);
    std::lock_guard<std::mutex> lock(mMutex);
    mList.push_back(adapter);
    if (remote == nullptr) return false;
    const status_t status = remote->linkToDeath(adapter, nullptr, 0);
    return status == OK;
}

Return<bool> ProxyDeathRecipients::unlink(IBinder* remote, const sp<hidl_death_recipient>& recipient) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Same object means the same weak-reference record, whatever base pointer
    // the recipient was given through; a null recipient matches a null one.
    RefBase::weakref_type* const wanted = recipient != nullptr ? recipient->getWeakRefs() : nullptr;
    for (auto it = mList.rbegin(); it != mList.rend(); ++it) {
        if ((*it)->getRecipient().get_refs() != wanted) continue;
        status_t status = INVALID_OPERATION;
        if (remote != nullptr) {
            status = remote->unlinkToDeath(wp<IBinder::DeathRecipient>(it->get()), nullptr, 0, nullptr);
        }
        // The entry goes even when the remote binder refuses: it no longer
        // stands for a link the caller can rely on.
        mList.erase(std::next(it).base());
        return status == OK;
    }
    return false;
}

void ProxyDeathRecipients::clear(IBinder* remote) {
    std::vector<sp<hidl_binder_death_recipient>> dropped;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        dropped.swap(mList);
    }
    // Unlinked and released newest first, outside the lock. An unlink the
    // remote binder refuses (a link it never accepted, a dead binder) leaves
    // nothing to undo.
    while (!dropped.empty()) {
        if (remote != nullptr) {
            (void)remote->unlinkToDeath(wp<IBinder::DeathRecipient>(dropped.back().get()), nullptr, 0, nullptr);
        }
        dropped.pop_back();
    }
}

size_t ProxyDeathRecipients::size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mList.size();
}

}  // namespace details
}  // namespace hardware
}  // namespace android
