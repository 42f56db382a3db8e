#include "hwrt/Support.h"

#include <unistd.h>

namespace android {
namespace hardware {
namespace details {
BnConstructorMap& getBnConstructorMap() {
    static BnConstructorMap* m = new BnConstructorMap;
    return *m;
}
BsConstructorMap& getBsConstructorMap() {
    static BsConstructorMap* m = new BsConstructorMap;
    return *m;
}
ConcurrentMap<const IBase*, wp<BHwBinder>>& gBnMap = *new ConcurrentMap<const IBase*, wp<BHwBinder>>;
HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : mPackage(package), mInterfaceName(interface) {}
HidlInstrumentor::~HidlInstrumentor() = default;
void HidlInstrumentor::configureInstrumentation(bool) {}
Return<bool> canCastInterface(IBase*, const char*, bool emptyOk) { return emptyOk; }
sp<IBase> wrapPassthroughInternal(sp<IBase>) { return nullptr; }
bool debuggable() { return true; }
pid_t getPidIfSharable() { return getpid(); }
}  // namespace details
sp<IBinder> getOrCreateCachedBinder(IBase*) { return nullptr; }
void setRequestingSid(const sp<IBase>&, bool) {}
bool getRequestingSid(const sp<IBase>&) { return false; }
void setMinSchedulerPolicy(const sp<IBase>&, int, int) {}
std::pair<int, int> getMinSchedulerPolicy(const sp<IBase>&) { return {0, 0}; }
}  // namespace hardware
}  // namespace android
