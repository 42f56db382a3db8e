// In-process loopback link (placeholder until the connection core lands).
#include "hwrt/Loopback.h"

namespace android {
namespace hardware {
namespace loopback {

sp<Link> Link::create() { return nullptr; }

}  // namespace loopback
}  // namespace hardware
}  // namespace android
