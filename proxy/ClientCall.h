// The flow every proxy method shares: open the client trace section, build
// the request (interface token, then the arguments), send it as one two-way
// transaction, read the reply, close the section. Only the arguments and the
// shape of the reply differ per method; those come in as a writer and a
// result type.
//
// Everything of a call lives in its own frame: the two parcels, the status,
// the reply reader. Nothing is shared between calls and no lock is taken, so
// any number of threads may call the same proxy at once.
//
// Failure mapping, the same for every method: a failed write or transaction
// or an unreadable reply becomes exception code -129 carrying the local
// status code; a reply whose status is not OK is handed back unchanged and
// nothing after it is read. Results reach the caller only from a reply whose
// status is OK and that was read completely.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <hwrt/Binder.h>
#include <hwrt/Errors.h>
#include <hwrt/Interface.h>
#include <hwrt/Parcel.h>
#include <hwrt/Status.h>

#include "Records.h"
#include "Tracing.h"

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {
namespace internal {

// One call's frame. The section is declared first so that it closes last:
// the reply parcel is released, then the request, then the section closes,
// on every return path.
class ClientFrame {
    struct Section {
        explicit Section(const char* label) { traceBegin(label); }
        ~Section() { traceEnd(); }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;
    } mSection;

public:
    explicit ClientFrame(const char* label) : mSection(label) {}

    ::android::hardware::Parcel request;
    ::android::hardware::Parcel reply;
};

// Writes the token and the arguments (writeArgs(Parcel&) returns the first
// failing write's status) and sends the request, flags 0, on the remote
// binder behind iface. The binder reference is dropped when transact returns.
template <typename WriteArgs>
::android::status_t sendRequest(ClientFrame& frame, ::android::hardware::IInterface* iface, const char* descriptor,
                                uint32_t code, WriteArgs&& writeArgs,
                                ::android::hardware::IBinder::TransactCallback replyReader = nullptr) {
    ::android::status_t err = frame.request.writeInterfaceToken(descriptor);
    if (err == ::android::OK) err = writeArgs(frame.request);
    if (err != ::android::OK) return err;
    const ::android::sp<::android::hardware::IBinder> binder = ::android::hardware::IInterface::asBinder(iface);
    return binder->transact(code, frame.request, &frame.reply, 0, replyReader);
}

// A method whose reply holds the status and, for R = int32_t, one int32_t
// result (R = void: nothing after the status).
template <typename R, typename WriteArgs>
::android::hardware::Return<R> callDirect(::android::hardware::IInterface* iface, const char* label,
                                          const char* descriptor, uint32_t code, WriteArgs&& writeArgs) {
    static_assert(std::is_void<R>::value || std::is_same<R, int32_t>::value, "void or one int32_t result");
    ClientFrame frame(label);
    ::android::status_t err = sendRequest(frame, iface, descriptor, code, std::forward<WriteArgs>(writeArgs));
    ::android::hardware::Status status;
    if (err == ::android::OK) err = ::android::hardware::readFromParcel(&status, frame.reply);
    if (err == ::android::OK && !status.isOk()) return status;
    if constexpr (std::is_void<R>::value) {
        if (err == ::android::OK) return ::android::hardware::Return<void>();
    } else {
        R result = 0;
        if (err == ::android::OK) err = frame.reply.readInt32(&result);
        if (err == ::android::OK) return result;
    }
    return ::android::hardware::Status::fromStatusT(err);
}

// Reads a two-result reply: status, int32_t result, then the record of the
// second result and its data, and hands both to callback in place. Stops at
// the first failure, and before the results when the status is not OK.
template <typename Record, typename Callback>
::android::status_t readTwoResults(const ::android::hardware::Parcel& reply, ::android::hardware::Status* status,
                                   Callback& callback) {
    ::android::status_t err = ::android::hardware::readFromParcel(status, reply);
    if (err != ::android::OK || !status->isOk()) return err;
    int32_t result = 0;
    err = reply.readInt32(&result);
    if (err != ::android::OK) return err;
    const Record* second = nullptr;
    err = readRecord(reply, &second);
    if (err != ::android::OK) return err;
    callback(result, *second);
    return ::android::OK;
}

// A method whose results come back through callback (a std::function taking
// int32_t and const Record&). The reply reader runs inside transact, so
// callback sees the results where they lie in the reply parcel. callback runs
// once when the returned status is OK and never otherwise. An empty callback
// is refused with BAD_VALUE before anything is sent: the results would have
// nowhere to go.
template <typename Record, typename WriteArgs, typename Callback>
::android::hardware::Return<void> callWithResults(::android::hardware::IInterface* iface, const char* label,
                                                  const char* descriptor, uint32_t code, WriteArgs&& writeArgs,
                                                  Callback& callback) {
    ClientFrame frame(label);
    if (!callback) return ::android::hardware::Status::fromStatusT(::android::BAD_VALUE);
    ::android::hardware::Status status;
    ::android::status_t readErr = ::android::OK;
    auto replyReader = [&](::android::hardware::Parcel& reply) {
        readErr = readTwoResults<Record>(reply, &status, callback);
    };
    ::android::status_t err =
        sendRequest(frame, iface, descriptor, code, std::forward<WriteArgs>(writeArgs), replyReader);
    if (err == ::android::OK) err = readErr;
    if (err != ::android::OK) return ::android::hardware::Status::fromStatusT(err);
    return status;
}

}  // namespace internal
}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
