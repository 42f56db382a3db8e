// Status of a call, and Return<T>: what every interface operation returns.
//
// Return rules (the caller's contract):
//   - isOk(), isDeadObject(), description() and withDefault() examine the
//     status; a Return that was examined, moved from or assertOk'd counts as
//     checked.
//   - A failed Return destroyed without having been checked writes one warning
//     line with its description on standard error. It never aborts: a client
//     that ignores the result of a call to a dead service keeps running.
//   - Taking the value of a failed Return<T> (the conversion to T, or
//     onValueRetrieval()) ends the process with a fatal message: a failure is
//     never silently turned into a value. Use withDefault() or isOk() first.
//   - assertOk() ends the process on a failed status.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "hwrt/Errors.h"
#include "hwrt/Export.h"

namespace android {
namespace hardware {

class HWRT_EXPORT Status final {
public:
    enum Exception : int32_t {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_HAS_REPLY_HEADER = -128,
        // The transport failed; transactionError() says how.
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok() { return Status(); }
    static Status fromExceptionCode(int32_t exceptionCode);
    static Status fromExceptionCode(int32_t exceptionCode, const char* message);
    static Status fromExceptionCode(int32_t exceptionCode, const std::string& message);
    // OK for OK; otherwise EX_TRANSACTION_FAILED carrying the code.
    static Status fromStatusT(status_t status);
    // The same with a message saying why (a failure of this process's own).
    static Status fromStatusT(status_t status, std::string message) {
        Status s = fromStatusT(status);
        if (status != OK) s.mMessage = std::move(message);
        return s;
    }

    Status() = default;

    void setException(int32_t ex, const std::string& message);
    void setFromStatusT(status_t status);

    int32_t exceptionCode() const { return mException; }
    // The status code carried by an EX_TRANSACTION_FAILED status, else OK.
    status_t transactionError() const { return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK; }
    // The raw status code field (any exception).
    status_t errorCode() const { return mErrorCode; }
    const std::string& exceptionMessage() const { return mMessage; }

    bool isOk() const { return mException == EX_NONE; }

    // Whether this status was read from a reply: the far side's own report
    // (say, a failure it got from a third process and handed on), as opposed
    // to one made in this process (by the transport, or by local code). A
    // DEAD_OBJECT from the far side means something it called died, not the
    // far side itself: isDeadObject() is false for it.
    bool fromPeer() const { return mFromPeer; }

    // "No error", "Status(-129, EX_TRANSACTION_FAILED): 'DEAD_OBJECT: ...'",
    // or, for a transaction failure the far side reported,
    // "Status(-129, EX_TRANSACTION_FAILED, reported by the callee): '...'".
    std::string description() const;

    // Compares what the status says (exception, code, message), not where it
    // was made.
    bool operator==(const Status& o) const {
        return mException == o.mException && mErrorCode == o.mErrorCode && mMessage == o.mMessage;
    }

    // Used by the parcel decoding: the status as the far side sent it.
    void setRaw(int32_t ex, status_t err, std::string message) {
        mException = ex;
        mErrorCode = err;
        mMessage = std::move(message);
        mFromPeer = true;
    }

private:
    int32_t mException = EX_NONE;
    status_t mErrorCode = OK;
    std::string mMessage;
    bool mFromPeer = false;
};

HWRT_EXPORT std::string exceptionToString(int32_t exceptionCode);

namespace details {

class HWRT_EXPORT return_status {
public:
    return_status() = default;
    return_status(const Status& s) : mStatus(s) {}  // NOLINT: implicit by design
    return_status(Status&& s) : mStatus(std::move(s)) {}
    return_status(const return_status&) = delete;
    return_status& operator=(const return_status&) = delete;
    return_status(return_status&& other) noexcept : mStatus(std::move(other.mStatus)), mCheckedStatus(other.mCheckedStatus) {
        other.mCheckedStatus = true;
    }
    return_status& operator=(return_status&& other) noexcept;
    ~return_status();

    bool isOk() const {
        mCheckedStatus = true;
        return mStatus.isOk();
    }
    bool isOkUnchecked() const { return mStatus.isOk(); }
    // The callee itself is gone: only ever a failure of this process's own
    // transport, never a DEAD_OBJECT the far side reported (fromPeer()).
    bool isDeadObject() const {
        mCheckedStatus = true;
        return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED && mStatus.transactionError() == DEAD_OBJECT &&
               !mStatus.fromPeer();
    }
    std::string description() const {
        mCheckedStatus = true;
        return mStatus.description();
    }
    // The status, marked checked.
    const Status& status() const {
        mCheckedStatus = true;
        return mStatus;
    }

    // Ends the process when the status is not OK.
    void assertOk() const;
    // The check made before a value is taken: ends the process when the
    // status is not OK; marks it checked otherwise.
    void onValueRetrieval() const;

private:
    Status mStatus;
    mutable bool mCheckedStatus = false;
};

}  // namespace details

template <typename T>
class Return : public details::return_status {
public:
    Return(T v) : details::return_status(), mVal(std::move(v)) {}  // NOLINT: implicit by design
    Return(const Status& s) : details::return_status(s), mVal{} {}  // NOLINT
    Return(Return&& other) noexcept = default;
    Return& operator=(Return&& other) noexcept = default;
    ~Return() = default;

    operator T() const {  // NOLINT: implicit by design
        onValueRetrieval();
        return mVal;
    }
    T withDefault(T t) const { return isOk() ? mVal : t; }
    // The value without a check; for code that has already tested isOk().
    const T& valueUnchecked() const { return mVal; }

private:
    T mVal;
};

template <>
class Return<void> : public details::return_status {
public:
    Return() : details::return_status() {}
    Return(const Status& s) : details::return_status(s) {}  // NOLINT
    Return(Return&& other) noexcept = default;
    Return& operator=(Return&& other) noexcept = default;
    ~Return() = default;
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android
