// The part every binder proxy shares: the class shape, the root operations
// and the death-recipient list. Each generated proxy (BpHwIris, ...) derives
// from it and adds all its interface's methods.
//
// A proxy stands for an object in another process. It holds the remote
// binder strongly for its whole life and never asks the remote object what it
// is at construction. The root operations travel as remote calls through the
// runtime's root-interface proxy (BpHwBase), so a proxy answers the
// descriptor, chain and hash questions with the remote object's own answers.
//
// Death recipients: linkToDeath adds an adapter (holding the recipient
// weakly) to the list and links it to the remote binder; unlinkToDeath finds
// the newest adapter of that recipient, unlinks and removes it. When the last
// strong reference to the proxy goes every adapter still in the list is
// unlinked from the remote binder and released: a recipient hears only of
// deaths seen through a proxy that still exists.
//
// Threads: any thread may call anything; the list has its own mutex, held
// across the remote link and unlink calls and by nothing else.
#pragma once

#include <hwrt/Base.h>
#include <hwrt/BaseBinder.h>
#include <hwrt/Interface.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {
namespace details {

// IType is a generated interface. The member bodies are compiled once per
// interface, into its package's library (by the interface's generated source).
template <typename IType>
class QBD_EXPORT ProxyBase : public ::android::hardware::BpInterface<IType>,
                  public ::android::hardware::details::HidlInstrumentor {
public:
    bool isRemote() const override { return true; }
    ::android::hardware::Return<void> interfaceChain(typename IType::interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(typename IType::interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(typename IType::getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    // Starts the binder thread pool (death notices arrive on it). OK status
    // always; the value is whether the remote binder accepted the link. A
    // refused link stays in the list and can still be unlinked.
    ::android::hardware::Return<bool> linkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(typename IType::getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    // Undoes the newest link of recipient: OK status always; the value is the
    // remote binder's answer, false when recipient has no link left (the
    // remote binder is then not called).
    ::android::hardware::Return<bool> unlinkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

    // Linked recipients still in the list; for tests and diagnostics.
    size_t deathRecipientCount() const { return mDeathRecipients.size(); }

protected:
    // remote must not be null. The instrumentation base gets the package's
    // and the interface's names.
    explicit ProxyBase(const ::android::sp<::android::hardware::IBinder>& remote);
    ~ProxyBase() override;

    // Unlinks and empties the death-recipient list, then lets the binder
    // base finish.
    void onLastStrongRef(const void* id) override;

private:
    ::android::hardware::details::ProxyDeathRecipients mDeathRecipients;
};

}  // namespace details
}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
