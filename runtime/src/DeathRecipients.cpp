#include "hwrt/Support.h"

namespace android {
namespace hardware {
namespace details {
Return<bool> ProxyDeathRecipients::link(IBinder*, const sp<hidl_death_recipient>&, uint64_t, const sp<IBase>&) {
    return false;
}
Return<bool> ProxyDeathRecipients::unlink(IBinder*, const sp<hidl_death_recipient>&) { return false; }
void ProxyDeathRecipients::clear() {}
size_t ProxyDeathRecipients::size() const { return 0; }
}  // namespace details
hidl_binder_death_recipient::hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                                         const sp<IBase>& base)
    : mRecipient(recipient), mCookie(cookie), mBase(base) {}
void hidl_binder_death_recipient::binderDied(const wp<IBinder>&) {}
}  // namespace hardware
}  // namespace android
