// A test-only package, vendor.ovanu.hardware.quenbright_display.test@1.0,
// whose interface IIrisExt extends IIris by one method with a result struct.
// It is built from its method table (IrisExtMethods.h) and its three classes
// alone, on the package library's generic client, server and passthrough
// code, to show that an interface extending IIris needs nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include <hwrt/BaseBinder.h>
#include <hwrt/Parcel.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/InterfaceRoot.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/PassthroughWrapper.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/ProxyBase.h>

namespace vendor::ovanu::hardware::quenbright_display::test::V1_0 {

namespace base = ::vendor::ovanu::hardware::quenbright_display::V1_0;

// Travels as one flat record (its bytes are its value: no pointer, no
// padding).
struct PanelInfo {
    int32_t width;
    int32_t height;
    // Follows the two 4-byte fields at offset 8, which makes the record 16 bytes without a gap.
    // Placed between them, it would leave padding wherever uint64_t is aligned to 8.
    uint64_t serial;
};
// Catches padding, but a pointer member would pass this check, so keeping pointers out is up to
// whoever edits the struct.
static_assert(std::has_unique_object_representations<PanelInfo>::value, "no padding goes on the wire");

// Declared ahead because the instantiation below names IIrisExt, while the definition of IIrisExt
// in turn derives from that instantiation.
struct IIrisExt;
}  // namespace vendor::ovanu::hardware::quenbright_display::test::V1_0

namespace vendor::ovanu::hardware::quenbright_display::V1_0::details {
// Keeps each including source from instantiating the non-inline members itself; one source in the
// program has to hold the matching explicit instantiation. It stands in the details namespace of
// the template, hence the closing and reopening of the test namespace. IIrisExt is still
// incomplete here, so the class body of InterfaceRoot must not need its size or members.
extern template struct InterfaceRoot<test::V1_0::IIrisExt, IIris>;
}

namespace vendor::ovanu::hardware::quenbright_display::test::V1_0 {

// Passes itself to InterfaceRoot as the child and IIris as the parent, so it takes over the
// parent's methods and adds one of its own. A further pure virtual method added here must also be
// overridden in BpHwIrisExt and BsIrisExt, or those classes turn abstract and can no longer be
// created.
struct IIrisExt : public base::details::InterfaceRoot<IIrisExt, base::IIris> {
    // "vendor.ovanu.hardware.quenbright_display.test@1.0::IIrisExt"
    static const char* descriptor;

    using getPanelInfo_cb = std::function<void(const PanelInfo& info)>;

    // code 7
    virtual ::android::hardware::Return<void> getPanelInfo(int32_t panel, getPanelInfo_cb _hidl_cb) = 0;

    // The overload for a pointer that already has this type. Without it, such a pointer would
    // convert equally well to either of the two parent types below, and the call would be
    // ambiguous.
    static ::android::hardware::Return<::android::sp<IIrisExt>> castFrom(const ::android::sp<IIrisExt>& parent,
                                                                         bool emptyOk = false);
    // An IIris pointer may refer to an object that does not implement IIrisExt, which its static
    // type cannot tell.
    static ::android::hardware::Return<::android::sp<IIrisExt>> castFrom(const ::android::sp<base::IIris>& parent,
                                                                         bool emptyOk = false);
    static ::android::hardware::Return<::android::sp<IIrisExt>> castFrom(
        const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emptyOk = false);
};

// Client side: turns calls into transactions on a binder. Its base is the generic proxy for this
// interface and not the proxy of IIris, so the inherited methods are overridden again beside
// getPanelInfo.
class BpHwIrisExt : public base::details::ProxyBase<IIrisExt> {
public:
    explicit BpHwIrisExt(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    ::android::hardware::Return<int32_t> irisConfigureSet(int32_t type,
                                                          const ::android::hardware::hidl_vec<int32_t>& values) override;
    ::android::hardware::Return<void> irisConfigureGet(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values,
                                                       irisConfigureGet_cb _hidl_cb) override;
    ::android::hardware::Return<void> registerCallback(const ::android::sp<base::IIrisCallback>& callback) override;
    ::android::hardware::Return<void> registerCallback2(uint64_t id,
                                                        const ::android::sp<base::IIrisCallback>& callback) override;
    ::android::hardware::Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                                     const ::android::hardware::hidl_vec<uint8_t>& payload,
                                                     uint8_t byte3, panelReadWrite_cb _hidl_cb) override;
    ::android::hardware::Return<void> irisConfigureBatch(int32_t type, const ::android::hardware::hidl_string& config,
                                                         irisConfigureBatch_cb _hidl_cb) override;
    ::android::hardware::Return<void> getPanelInfo(int32_t panel, getPanelInfo_cb _hidl_cb) override;

    // Takes the object as a plain IInterface together with its instrumentor, so the call is not
    // tied to a BpHwIrisExt: the proxy of an interface that extends this one can use it too.
    static ::android::hardware::Return<void> _hidl_getPanelInfo(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, int32_t panel,
        getPanelInfo_cb _hidl_cb);
};

// Server side: receives transactions in onTransact and serves them from the implementation it
// holds. It derives from BnHwBase and is not an IIrisExt itself.
class BnHwIrisExt : public ::android::hidl::base::V1_0::BnHwBase {
public:
    explicit BnHwIrisExt(const ::android::sp<IIrisExt>& _hidl_impl);
    ~BnHwIrisExt() override;

    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,
                                   TransactCallback _hidl_cb) override;

    // Static and given the stub as its BnHwBase, in the same way as the client function, so it has
    // no direct access to impl through a this pointer.
    static ::android::status_t _hidl_getPanelInfo(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                  const ::android::hardware::Parcel& _hidl_data,
                                                  ::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);

private:
    // Keeps the implementation alive for as long as the stub exists. The pointer is fixed after
    // construction, but the object behind it is not const, so its non-const methods can be called.
    const ::android::sp<IIrisExt> impl;
};

// Passthrough side: offers the same interface around an implementation in the same process, so
// callers use it like a proxy, but no parcel is needed.
class BsIrisExt : public base::details::PassthroughWrapper<IIrisExt> {
public:
    explicit BsIrisExt(::android::sp<IIrisExt> impl);

    ::android::hardware::Return<int32_t> irisConfigureSet(int32_t type,
                                                          const ::android::hardware::hidl_vec<int32_t>& values) override;
    ::android::hardware::Return<void> irisConfigureGet(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values,
                                                       irisConfigureGet_cb _hidl_cb) override;
    ::android::hardware::Return<void> registerCallback(const ::android::sp<base::IIrisCallback>& callback) override;
    ::android::hardware::Return<void> registerCallback2(uint64_t id,
                                                        const ::android::sp<base::IIrisCallback>& callback) override;
    ::android::hardware::Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                                     const ::android::hardware::hidl_vec<uint8_t>& payload,
                                                     uint8_t byte3, panelReadWrite_cb _hidl_cb) override;
    ::android::hardware::Return<void> irisConfigureBatch(int32_t type, const ::android::hardware::hidl_string& config,
                                                         irisConfigureBatch_cb _hidl_cb) override;
    ::android::hardware::Return<void> getPanelInfo(int32_t panel, getPanelInfo_cb _hidl_cb) override;
};

// The struct as a reply item: its record, read in place.
::android::status_t writeItem(::android::hardware::Parcel& parcel, const PanelInfo& info);
::android::status_t readItem(const ::android::hardware::Parcel& parcel, const PanelInfo** info);

}  // namespace vendor::ovanu::hardware::quenbright_display::test::V1_0
