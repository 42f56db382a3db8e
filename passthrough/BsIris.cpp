// The IIris passthrough wrapper: its own six methods, each the generic
// passthrough side (PassthroughWrapperImpl.h) of its method table row. The
// root operations and the queue are PassthroughWrapper's.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>

#include "IrisMethods.h"
#include "PassthroughWrapperImpl.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using details::Passthrough;

// Emits the constructor, the root operations and addOnewayTask for IIris in this object file.
// Their bodies live in PassthroughWrapperImpl.h, so code that sees only the public header links
// against this instantiation.
template class details::PassthroughWrapper<IIris>;

// The base constructor also starts the oneway queue, so the wrapper can take queued tasks as soon
// as it exists.
BsIris::BsIris(sp<IIris> impl) : PassthroughWrapper(std::move(impl)) {}

BsIris::~BsIris() = default;

Return<int32_t> BsIris::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) {
    return Passthrough<internal::IrisConfigureSet>::call(*impl, type, values);
}

// The callback comes last in the interface but ahead of the arguments here, because the arguments
// are a trailing pack. An empty one gives BAD_VALUE and the implementation is not called.
Return<void> BsIris::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb _hidl_cb) {
    return Passthrough<internal::IrisConfigureGet>::callWithResults(*impl, _hidl_cb, type, values);
}

// The implementation may receive a different object from the caller's: an in-process callback
// arrives inside its own passthrough wrapper, while null or a proxy arrives unchanged.
Return<void> BsIris::registerCallback(const sp<IIrisCallback>& callback) {
    return Passthrough<internal::RegisterCallback>::call(*impl, callback);
}

Return<void> BsIris::registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) {
    return Passthrough<internal::RegisterCallback2>::call(*impl, id, callback);
}

// Keep the argument order when editing: bool and uint8_t convert to each other implicitly, so a
// swapped flag and byte would still compile.
Return<void> BsIris::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                    const hidl_vec<uint8_t>& payload, uint8_t byte3, panelReadWrite_cb _hidl_cb) {
    return Passthrough<internal::PanelReadWrite>::callWithResults(*impl, _hidl_cb, flag1, byte1, byte2, flag2,
                                                                  payload, byte3);
}

Return<void> BsIris::irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb _hidl_cb) {
    return Passthrough<internal::IrisConfigureBatch>::callWithResults(*impl, _hidl_cb, type, config);
}

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
