// The runtime's version, as built.
#include "hwrt/Version.h"

namespace android {
namespace hardware {

const char* runtimeVersion() { return HWRT_VERSION_STRING; }

}  // namespace hardware
}  // namespace android
