// Statuses as text, Status (an exception code with its message), and the
// Return rules: a failed status never checked is warned of, taking the value
// of a failed call ends the process.
#include "hwrt/Status.h"

#include <string>

#include "hwrt/Log.h"

namespace android {

std::string statusToString(status_t s) {
    switch (s) {
        case OK: return "OK";
        case UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case NO_MEMORY: return "NO_MEMORY";
        case INVALID_OPERATION: return "INVALID_OPERATION";
        case BAD_VALUE: return "BAD_VALUE";
        case BAD_TYPE: return "BAD_TYPE";
        case NAME_NOT_FOUND: return "NAME_NOT_FOUND";
        case PERMISSION_DENIED: return "PERMISSION_DENIED";
        case NO_INIT: return "NO_INIT";
        case ALREADY_EXISTS: return "ALREADY_EXISTS";
        case DEAD_OBJECT: return "DEAD_OBJECT";
        case FAILED_TRANSACTION: return "FAILED_TRANSACTION";
        case BAD_INDEX: return "BAD_INDEX";
        case NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
        case WOULD_BLOCK: return "WOULD_BLOCK";
        case TIMED_OUT: return "TIMED_OUT";
        case UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
        case FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
        case UNEXPECTED_NULL: return "UNEXPECTED_NULL";
        case CONNECTION_LIMIT: return "CONNECTION_LIMIT";
        case QUOTA_EXCEEDED: return "QUOTA_EXCEEDED";
        default: return "status " + std::to_string(s);
    }
}

namespace hardware {

std::string exceptionToString(int32_t ex) {
    switch (ex) {
        case Status::EX_NONE: return "EX_NONE";
        case Status::EX_SECURITY: return "EX_SECURITY";
        case Status::EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
        case Status::EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
        case Status::EX_NULL_POINTER: return "EX_NULL_POINTER";
        case Status::EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
        case Status::EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
        case Status::EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
        case Status::EX_HAS_REPLY_HEADER: return "EX_HAS_REPLY_HEADER";
        case Status::EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
        // The number is lost here, but description() prints it next to this text.
        default: return "UNKNOWN_EXCEPTION";
    }
}

Status Status::fromExceptionCode(int32_t exceptionCode) {
    Status s;
    s.setException(exceptionCode, std::string());
    return s;
}

// A null message counts as an empty one; building a std::string from a null pointer would be
// undefined.
Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
    Status s;
    s.setException(exceptionCode, message ? std::string(message) : std::string());
    return s;
}

Status Status::fromExceptionCode(int32_t exceptionCode, const std::string& message) {
    Status s;
    s.setException(exceptionCode, message);
    return s;
}

Status Status::fromStatusT(status_t status) {
    Status s;
    s.setFromStatusT(status);
    return s;
}

// EX_NONE forces OK and drops the message, so a success never carries error details. EX_SECURITY
// with "denied" gives UNKNOWN_ERROR and keeps "denied".
void Status::setException(int32_t ex, const std::string& message) {
    mFromPeer = false;
    mException = ex;
    mErrorCode = ex == EX_NONE ? OK : UNKNOWN_ERROR;
    mMessage = ex == EX_NONE ? std::string() : message;
    // For this exception description() prints the error code, so it gets a more telling one than
    // UNKNOWN_ERROR.
    if (ex == EX_TRANSACTION_FAILED) mErrorCode = FAILED_TRANSACTION;
}

void Status::setFromStatusT(status_t status) {
    mFromPeer = false;
    // OK must become EX_NONE, or a success would be described as a failed transaction.
    mException = status == OK ? EX_NONE : EX_TRANSACTION_FAILED;
    mErrorCode = status;
    mMessage.clear();
}

// The error code is shown only for transaction failures, where it says what went wrong. A status
// made from DEAD_OBJECT ends in 'DEAD_OBJECT'; one made from EX_TRANSACTION_FAILED with the
// message "x" ends in 'FAILED_TRANSACTION: x'.
std::string Status::description() const {
    if (mException == EX_NONE) return "No error";
    std::string r = "Status(" + std::to_string(mException) + ", " + exceptionToString(mException);
    if (mFromPeer && mException == EX_TRANSACTION_FAILED) r += ", reported by the callee";
    r += "): '";
    if (mException == EX_TRANSACTION_FAILED) {
        r += statusToString(mErrorCode);
        if (!mMessage.empty()) r += ": ";
    }
    r += mMessage + "'";
    return r;
}

namespace details {

return_status& return_status::operator=(return_status&& other) noexcept {
    if (this != &other) {
        // The old status is about to be overwritten, so this is the last chance to report it, just
        // as in the destructor.
        if (!mCheckedStatus && !mStatus.isOk()) {
            logWarning("hwrt", "failed call status never checked: " + mStatus.description());
        }
        mStatus = std::move(other.mStatus);
        mCheckedStatus = other.mCheckedStatus;
        // The duty to check moves along with the status; without this the source's destructor
        // could warn about a failure that now belongs here.
        other.mCheckedStatus = true;
    }
    return *this;
}

return_status::~return_status() {
    if (!mCheckedStatus && !mStatus.isOk()) {
        logWarning("hwrt", "failed call status never checked: " + mStatus.description());
    }
}

// Marked as checked whatever the outcome, since asserting is itself a check.
void return_status::assertOk() const {
    mCheckedStatus = true;
    if (!mStatus.isOk()) {
        logAlwaysFatal(("Failed call status: " + mStatus.description()).c_str());
    }
}

// Reading the value counts as checking, so a successful call needs no separate test first; a
// failed one has no value to give.
void return_status::onValueRetrieval() const {
    mCheckedStatus = true;
    if (!mStatus.isOk()) {
        logAlwaysFatal(("Attempted to retrieve value from failed call: " + mStatus.description()).c_str());
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
