// The root interface IBase, its DebugInfo record and hidl_death_recipient.
#pragma once

#include <cstdint>
#include <functional>

#include "hwrt/Export.h"
#include "hwrt/HidlTypes.h"
#include "hwrt/RefBase.h"
#include "hwrt/Status.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

class IBase;

struct HWRT_EXPORT DebugInfo {
    enum class Architecture : int32_t { UNKNOWN = 0, IS_64BIT = 1, IS_32BIT = 2 };
    int32_t pid = 0;
    uint64_t ptr = 0;
    Architecture arch = Architecture::UNKNOWN;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

// Told when the process hosting a remote interface object dies.
class HWRT_EXPORT hidl_death_recipient : public virtual RefBase {
public:
    // Called once, on a binder thread, with the cookie given to linkToDeath
    // and the proxy that was linked.
    virtual void serviceDied(uint64_t cookie, const wp<hidl::base::V1_0::IBase>& who) = 0;
};

}  // namespace hardware

namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

// Every interface derives from IBase. The defaults below are those of an
// in-process object: IBase's own chain and hash, no death notices.
class HWRT_EXPORT IBase : virtual public RefBase {
public:
    static const char* descriptor;  // "android.hidl.base@1.0::IBase"

    using interfaceChain_cb = std::function<void(const hidl_vec<hidl_string>& descriptors)>;
    using interfaceDescriptor_cb = std::function<void(const hidl_string& descriptor)>;
    using getHashChain_cb = std::function<void(const hidl_vec<hidl_array<uint8_t, 32>>& hashchain)>;
    using getDebugInfo_cb = std::function<void(const DebugInfo& info)>;

    virtual bool isRemote() const { return false; }
    virtual Return<void> interfaceChain(interfaceChain_cb _hidl_cb);
    virtual Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options);
    virtual Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);
    virtual Return<void> getHashChain(getHashChain_cb _hidl_cb);
    virtual Return<void> setHALInstrumentation();
    virtual Return<bool> linkToDeath(const ::android::sp<hidl_death_recipient>& recipient, uint64_t cookie);
    virtual Return<void> ping();
    // By default: this process's id, address 0, 64-bit. Across processes
    // the address is always 0, whatever an implementation reports.
    virtual Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);
    virtual Return<void> notifySyspropsChanged();
    virtual Return<bool> unlinkToDeath(const ::android::sp<hidl_death_recipient>& recipient);

    ~IBase() override = default;

    // The root interface's published digest.
    static const uint8_t kHash[32];
};

// Transaction codes of the root operations, far above any interface's own.
enum : uint32_t {
    kRootCodeBase = 0x0f000000,
    kRootCodeInterfaceChain = 0x0f43484e,      // interfaceChain
    kRootCodeDebug = 0x0f444247,               // debug
    kRootCodeInterfaceDescriptor = 0x0f445343, // interfaceDescriptor
    kRootCodeGetHashChain = 0x0f485348,        // getHashChain
    kRootCodeSetHALInstrumentation = 0x0f494e54,
    kRootCodePing = 0x0f504e47,
    kRootCodeGetDebugInfo = 0x0f524546,
    kRootCodeNotifySyspropsChanged = 0x0f535953,
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
