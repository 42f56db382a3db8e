// Descriptors of the package's interfaces and placeholder bodies for the rest
// of the contract; replaced piece by piece by the real definitions.
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

// Both descriptors are initialised from string literals, before any dynamic initialisation, so
// other static initialisers may read them. The text must stay equal to kPackageName, "::" and the
// interface's name from Contract.h joined together, because nothing here derives one from the
// other.
const char* IIris::descriptor = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";
// Only the part after "::" separates this name from IIris's. Lookup goes by descriptor as well as
// instance name, so two equal strings would make the interfaces indistinguishable there.
const char* IIrisCallback::descriptor = "vendor.ovanu.hardware.quenbright_display@1.0::IIrisCallback";

// Callback types such as interfaceChain_cb need no qualification because a parameter list after
// I:: is looked up in the class's scope. Return types come before that point and rely on the using
// declarations above. The bool of castFrom is unnamed since its value affects neither overload.
#define QBD_PLACEHOLDER_ROOT_OPS(I)                                                                   \
    Return<void> I::interfaceChain(interfaceChain_cb) { return Void(); }                              \
    Return<void> I::debug(const hidl_handle&, const hidl_vec<hidl_string>&) { return Void(); }       \
    Return<void> I::interfaceDescriptor(interfaceDescriptor_cb) { return Void(); }                    \
    Return<void> I::getHashChain(getHashChain_cb) { return Void(); }                                  \
    Return<void> I::setHALInstrumentation() { return Void(); }                                        \
    Return<bool> I::linkToDeath(const sp<hidl_death_recipient>& r, uint64_t) { return r != nullptr; } \
    Return<void> I::ping() { return Void(); }                                                         \
    Return<void> I::getDebugInfo(getDebugInfo_cb) { return Void(); }                                  \
    Return<void> I::notifySyspropsChanged() { return Void(); }                                        \
    Return<bool> I::unlinkToDeath(const sp<hidl_death_recipient>& r) { return r != nullptr; }        \
    Return<sp<I>> I::castFrom(const sp<I>& parent, bool) { return parent; }                           \
    Return<sp<I>> I::castFrom(const sp<IBase>&, bool) { return sp<I>(); }

// The expansion yields ordinary non-inline member definitions, so it may appear in one translation
// unit only. The last body closes itself, so no semicolon follows.
QBD_PLACEHOLDER_ROOT_OPS(IIris)
QBD_PLACEHOLDER_ROOT_OPS(IIrisCallback)

}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
