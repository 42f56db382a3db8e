// Installed folders, found at run time from the runtime library's own place.
#pragma once

#include <string>

namespace android {
namespace hardware {
namespace details {

// The absolute folder that holds the loaded runtime library (its <libdir>);
// empty when the loader does not say.
std::string runtimeLibraryFolder();

// <libdir>/hw: where passthrough implementation libraries are installed and
// looked for when HWRT_PASSTHROUGH_PATH is not set. Empty when the runtime's
// folder is unknown.
std::string defaultPassthroughFolder();

}  // namespace details
}  // namespace hardware
}  // namespace android
