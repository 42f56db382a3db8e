// Status codes of the runtime: signed 32-bit, 0 is OK, negative errno values
// for conditions the system already names, and a small private range for the
// rest. What each tells the caller, and what to do:
//   DEAD_OBJECT          the peer process is gone (or cut off): get the
//                        service again (getService waits for a restart).
//   FAILED_TRANSACTION   the message could not be carried (too large, too many
//                        objects or descriptors, refused by the connection):
//                        retrying as is fails again; send less.
//   TIMED_OUT            the far side did not answer by the call's deadline
//                        (hwrt/Deadline.h), or a connection or lookup took
//                        longer than the transport allows; it may still do
//                        what was asked: retry later, or with a longer deadline.
//   CONNECTION_LIMIT     the far side refused the connection: this user holds
//                        its share of the connections it accepts (fewer when
//                        many users connect); close some.
//   PERMISSION_DENIED    refused by an access rule: the system bus's policy
//                        (the log and the status message name the missing
//                        rule), or a name that another user's service holds;
//                        ask the administrator, or use another name.
//   QUOTA_EXCEEDED       this user holds as many registrations or
//                        subscriptions as the service manager allows (its
//                        --max-registrations, --max-subscriptions): drop some.
//   NO_INIT              no service manager can be had in this process: the
//                        runtime could not set one up (see its log).
//   NAME_NOT_FOUND       nothing is there under that name (a socket path
//                        with no listener, a death link that was never made).
//   ALREADY_EXISTS       someone else already serves there (a socket path in
//                        use); pick another path or stop the other one.
//   BAD_VALUE            the data was malformed or out of range (a bad name,
//                        a malformed parcel): fix the caller.
//   BAD_TYPE             the request named another interface.
//   UNEXPECTED_NULL      a required object was null.
//   NO_MEMORY            a parcel would grow past its size limit (or memory
//                        ran out): write less into it.
//   BAD_INDEX, NOT_ENOUGH_DATA
//                        a read past the end of a parcel, or an item that is
//                        not there: the two sides disagree on the layout.
//   INVALID_OPERATION    not allowed in this state (writing a parcel that was
//                        delivered, say): a bug in the caller.
//   WOULD_BLOCK          nothing there yet (non-blocking reads); try later.
//   FDS_NOT_ALLOWED      the parcel may not carry descriptors.
//   UNKNOWN_TRANSACTION  the far side does not know this transaction code:
//                        it implements an older or other interface.
//   UNKNOWN_ERROR        none of the above; the log says more.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "hwrt/Export.h"

namespace android {

typedef int32_t status_t;

enum : status_t {
    OK = 0,
    NO_ERROR = OK,
    UNKNOWN_ERROR = (-2147483647 - 1),  // 0x80000000
    NO_MEMORY = -ENOMEM,
    INVALID_OPERATION = -ENOSYS,
    BAD_VALUE = -EINVAL,
    BAD_TYPE = UNKNOWN_ERROR + 1,  // 0x80000001
    NAME_NOT_FOUND = -ENOENT,
    PERMISSION_DENIED = -EPERM,
    NO_INIT = -ENODEV,
    ALREADY_EXISTS = -EEXIST,
    DEAD_OBJECT = -EPIPE,
    FAILED_TRANSACTION = UNKNOWN_ERROR + 2,  // 0x80000002
    BAD_INDEX = -EOVERFLOW,
    NOT_ENOUGH_DATA = -ENODATA,
    WOULD_BLOCK = -EWOULDBLOCK,
    TIMED_OUT = -ETIMEDOUT,
    UNKNOWN_TRANSACTION = -EBADMSG,
    FDS_NOT_ALLOWED = UNKNOWN_ERROR + 7,    // 0x80000007
    UNEXPECTED_NULL = UNKNOWN_ERROR + 8,    // 0x80000008
    CONNECTION_LIMIT = UNKNOWN_ERROR + 9,   // 0x80000009
    QUOTA_EXCEEDED = -EDQUOT,
};

// "DEAD_OBJECT", "BAD_VALUE", ...; unknown codes as their number.
HWRT_EXPORT std::string statusToString(status_t status);

}  // namespace android
