// Service lookup and registration through the service manager, and loading of
// passthrough implementations (placeholder until they land).
#include "hwrt/Support.h"

namespace android {
namespace hardware {
namespace details {

sp<IBase> getRawServiceInternal(const std::string&, const std::string&, bool, bool) { return nullptr; }

status_t registerAsServiceInternal(const sp<IBase>&, const std::string&) { return INVALID_OPERATION; }

}  // namespace details
}  // namespace hardware
}  // namespace android
