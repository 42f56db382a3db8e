// The part every passthrough wrapper shares: the root operations, the oneway
// task queue and the instrumentation base. Each generated wrapper (BsIris,
// ...) derives from it and adds all its interface's methods.
//
// A wrapper fronts an implementation living in the caller's own process. Calls
// run on the caller's thread and reach the implementation with the same
// arguments (no copy, no check); each is recorded as a passthrough trace
// section. An empty _hidl_cb is refused with exception code -129 carrying
// BAD_VALUE before anything is called, exactly as a proxy refuses it. Two
// root operations differ from a plain call:
//   - notifySyspropsChanged is queued and runs later on the wrapper's own
//     worker thread, where its trace section opens and closes (at most 3000
//     tasks wait; a full queue refuses the call with exception code -129);
//   - setHALInstrumentation is answered by the wrapper and not forwarded.
//
// Ownership: the wrapper holds the implementation strongly for its whole life;
// every queued task holds its own strong reference, so the implementation
// outlives the wrapper while such a task exists.
//
// Destruction order: the queue first (its waiting tasks are dropped unrun and
// release their references), then the implementation reference, then the
// instrumentation base.
#pragma once

#include <functional>

#include <hwrt/Base.h>
#include <hwrt/HidlTypes.h>
#include <hwrt/RefBase.h>
#include <hwrt/Status.h>
#include <hwrt/Support.h>
#include <hwrt/TaskRunner.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/Export.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {
namespace details {

// IType is a generated interface. The member bodies are compiled once per
// interface, into its package's library (by the interface's generated source).
template <typename IType>
class QBD_EXPORT PassthroughWrapper : public IType, public ::android::hardware::details::HidlInstrumentor {
public:
    using OnewayTask = std::function<void()>;

    // isRemote is inherited: a wrapper is an in-process object.
    ::android::hardware::Return<void> interfaceChain(typename IType::interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(typename IType::interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(typename IType::getHashChain_cb _hidl_cb) override;
    // Turns on the wrapper's own instrumentation base; always OK; the
    // implementation is not called.
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(typename IType::getDebugInfo_cb _hidl_cb) override;
    // Returns once the call is queued (OK) or refused (-129); the
    // implementation's own result is not reported.
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

    // Queues task on the wrapper's worker thread. Any thread may call.
    // Returns OK when queued. Otherwise the task is dropped unrun and the
    // result is exception code -129 with "Passthrough oneway function queue
    // exceeds maximum size." when 3000 tasks already wait, or "Passthrough
    // oneway function queue has no worker thread." when the wrapper's worker
    // thread could not be created.
    ::android::hardware::Return<void> addOnewayTask(OnewayTask task);

protected:
    // impl must not be null.
    explicit PassthroughWrapper(::android::sp<IType> implementation);
    ~PassthroughWrapper() override;

    // The wrapped implementation; set once, never null.
    const ::android::sp<IType> impl;
    // Runs the queued oneway calls, one worker thread, limit 3000.
    ::android::hardware::details::TaskRunner onewayQueue;
};

}  // namespace details

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
