// IrisModel: a sample IIris service implementation, kept entirely in memory.
// It is what a service author writes: it uses only the package's public
// headers and can be served over the transport (registerAsService) or loaded
// into a client's own process (the passthrough library built beside it).
//
// What the methods mean here:
//
//   irisConfigureSet(type, values) -> result
//     Stores values as the setting of `type` (replacing what was there) and
//     then calls onFeatureChanged(type, values) on every registered callback.
//     result: kOk, or kTooLarge (more than kMaxValues values, or a new type
//     beyond kMaxTypes stored types; nothing stored, nobody notified).
//
//   irisConfigureGet(type, values) -> (result, values)
//     The stored setting of `type`: (kOk, the values) or (kNotFound, empty).
//     The `values` argument is not used.
//
//   panelReadWrite(flag1, byte1, byte2, flag2, payload, byte3) -> (result, data)
//     A simulated panel register space of kPanelBanks banks of
//     kPanelBankSize 8-bit registers, all 0 at start.
//       flag1  false: read, true: write
//       byte1  bank number, below kPanelBanks
//       byte2  first register within the bank
//       byte3  read: number of registers to read; write: not used
//       payload  write: the bytes to write from byte2 on; read: not used
//       flag2  write: read back, `data` then holds the written range as it
//              reads after the write; read: not used
//     result: kOk; kOutOfRange when the bank does not exist or the range
//     runs past the end of the bank (nothing written, `data` empty).
//
//   irisConfigureBatch(type, config) -> (result, output)
//     config is a list of settings "T=V,V,...;T=V;..." (decimal int32
//     numbers, no spaces; an empty value list stores an empty setting; a
//     trailing ';' is allowed). The whole list is checked before anything is
//     applied, so a batch is applied entirely or not at all.
//       type kBatchApply: stores each setting in order, notifying callbacks
//         as irisConfigureSet does; output "applied N".
//       type kBatchValidate: stores nothing; output "valid N".
//     result: kOk; kParseError (output "error at entry K: reason", K from 1)
//     or kTooLarge (as irisConfigureSet) with nothing applied; kBadArgument
//     for any other type (output "unknown batch type").
//
//   registerCallback(callback)
//     Adds callback to the notified set. Every call adds one registration:
//     a callback arriving twice arrives as two objects anyway (a new proxy
//     per transaction, a new wrapper per passthrough call), so there is no
//     identity to merge them by. Use registerCallback2 to replace one. Null is
//     ignored.
//   registerCallback2(id, callback)
//     Makes callback the one registered under id by this caller, replacing
//     the caller's earlier one. Null unregisters whatever the caller had
//     under id. Ids belong to their caller, the process (its uid and pid, as
//     the kernel gave them for its connection) that made the registration:
//     the same id from another process is another registration, so no
//     client can replace or drop what another one registered.
//
//   Every registration belongs to its caller's uid. A uid holds at most
//   kMaxCallbacksPerUser registrations, and the model at most kMaxCallbacks
//   in all (a bound on its memory and notice threads); a registration beyond
//   either fails with exception code EX_ILLEGAL_STATE (-5) and changes
//   nothing. Replacing one of the caller's own under its id needs no room.
//   In the caller's own process (passthrough) every registration is that
//   process's.
//
//   A callback whose process dies is dropped, through its death notice, and
//   so is one whose onFeatureChanged reports its object dead.
//
// Threads: every method may be called from several threads at once. The
// model's state is guarded by one mutex. Each registration's notices are
// delivered in order on a thread of its own, while it has any; the call that
// changed the setting waits, up to kNoticeWait, until every callback that
// had no earlier notice still undelivered has taken its notices. So a prompt
// callback has its notice when irisConfigureSet returns, and one that is
// slow or never answers (a stopped or hostile client) holds neither the
// model's callers nor the other callbacks: calls wait for it once, then go
// past it, and once kMaxPendingNotices of its notices wait it is dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace sample {

class IrisModel : public V1_0::IIris {
public:
    // Result codes.
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kNotFound = 1;
    static constexpr int32_t kOutOfRange = 2;
    static constexpr int32_t kParseError = 3;
    static constexpr int32_t kTooLarge = 4;
    static constexpr int32_t kBadArgument = 5;

    // Batch types.
    static constexpr int32_t kBatchApply = 0;
    static constexpr int32_t kBatchValidate = 1;

    // Limits, so that no client can make the service grow without bound.
    static constexpr size_t kMaxTypes = 4096;
    static constexpr size_t kMaxValues = 1024;
    static constexpr size_t kPanelBanks = 16;
    static constexpr size_t kPanelBankSize = 256;
    static constexpr size_t kMaxCallbacksPerUser = 32;
    static constexpr size_t kMaxCallbacks = 1024;
    static constexpr size_t kMaxPendingNotices = 256;
    static constexpr std::chrono::milliseconds kNoticeWait{2000};

    IrisModel();
    ~IrisModel() override;

    ::android::hardware::Return<int32_t> irisConfigureSet(
        int32_t type, const ::android::hardware::hidl_vec<int32_t>& values) override;
    ::android::hardware::Return<void> irisConfigureGet(int32_t type,
                                                       const ::android::hardware::hidl_vec<int32_t>& values,
                                                       irisConfigureGet_cb _hidl_cb) override;
    ::android::hardware::Return<void> registerCallback(const ::android::sp<V1_0::IIrisCallback>& callback) override;
    ::android::hardware::Return<void> registerCallback2(uint64_t id,
                                                        const ::android::sp<V1_0::IIrisCallback>& callback) override;
    ::android::hardware::Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                                     const ::android::hardware::hidl_vec<uint8_t>& payload,
                                                     uint8_t byte3, panelReadWrite_cb _hidl_cb) override;
    ::android::hardware::Return<void> irisConfigureBatch(int32_t type, const ::android::hardware::hidl_string& config,
                                                         irisConfigureBatch_cb _hidl_cb) override;

    // Number of registered callbacks (both kinds); for tests and diagnostics.
    size_t callbackCount() const;

private:
    class DeathWatch;
    class Delivery;
    // Who made a registration: the calling process's kernel credentials.
    struct Caller {
        uid_t uid = 0;
        pid_t pid = 0;
        bool operator==(const Caller& o) const { return uid == o.uid && pid == o.pid; }
    };
    struct Registration {
        Caller owner;
        ::android::sp<V1_0::IIrisCallback> callback;
        // Its notices on their way to the callback; shared with the thread
        // that delivers them.
        std::shared_ptr<Delivery> delivery;
        // Linked to the callback while the registration exists; one per
        // registration, so that unlinking removes exactly this link.
        ::android::sp<DeathWatch> watch;
        bool hasId = false;
        uint64_t id = 0;
    };
    using Setting = std::pair<int32_t, std::vector<int32_t>>;

    // Stores the settings in order and then notifies the callbacks of each;
    // kOk, or kTooLarge with nothing stored.
    int32_t applySettings(const std::vector<Setting>& settings);
    // Links the registration's death watch and adds it, first removing (and
    // unlinking) the one of the same owner and id it replaces. A failure
    // status, with nothing changed, when the owner's uid or the model has no
    // room left.
    ::android::hardware::Return<void> addRegistration(Registration registration);
    // Drops the registration with this key, if it is still there.
    void dropRegistration(uint64_t key);
    // The process whose call this thread serves (this process in passthrough).
    static Caller caller();
    // Removes a registration, closing its delivery. Called with mLock held.
    void eraseLocked(std::map<uint64_t, Registration>::iterator it);

    mutable std::mutex mLock;  // guards every member below
    std::map<int32_t, std::vector<int32_t>> mSettings;
    std::vector<uint8_t> mPanel;  // kPanelBanks * kPanelBankSize registers
    // Keyed by a serial number, unique for the model's life.
    std::map<uint64_t, Registration> mRegistrations;
    // Registrations held per uid; a uid with none has no entry.
    std::map<uid_t, size_t> mPerUser;
    uint64_t mNextKey = 1;
};

}  // namespace sample
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
