// The reply of the manager's debugDump after its status, a kind its
// definition text names (item DumpEntries) and whose wire form is written
// here: uint32 count; per entry the descriptor and the name (inline
// strings), uint32 chain length and each descriptor (inline strings), int32
// pid; then, after the last entry, per entry in the same order: uint64
// incarnation, int64 since (Unix ms). An older reader stops before the
// incarnations; an older daemon's reply ends there, and the reader then
// gives incarnation 0.
#pragma once

#include <vector>

#include "hwrt/Parcel.h"
#include "hwrt/ServiceManager.h"

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using DumpEntries = std::vector<IServiceManager::Entry>;

status_t writeItem(::android::hardware::Parcel& parcel, const DumpEntries& entries);
// Counts are not trusted for reserving: every item is read (and validated by
// the parcel) before it is stored.
status_t readItem(const ::android::hardware::Parcel& parcel, DumpEntries* entries);

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
