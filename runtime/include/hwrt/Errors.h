// Status codes of the runtime: signed 32-bit, 0 is OK, negative errno values
// for conditions the system already names, and a small private range for the
// rest. What each tells the caller:
//   DEAD_OBJECT          the peer process is gone; get the service again.
//   FAILED_TRANSACTION   the message could not be carried (too large, the
//                        connection refused it); retrying as is will fail again.
//   BAD_VALUE            the data was malformed or out of range.
//   BAD_TYPE             the request named another interface.
//   UNEXPECTED_NULL      a required object was null.
//   NO_MEMORY            a parcel would grow past its size limit.
//   UNKNOWN_TRANSACTION  the far side does not know this transaction code.
//   CONNECTION_LIMIT     the far side refused the connection: this user holds
//                        its share of the connections it accepts (fewer when
//                        many users connect); close some.
//   TIMED_OUT            the far side did not answer by the call's deadline
//                        (hwrt/Deadline.h); it may still do what was asked.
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
};

// "DEAD_OBJECT", "BAD_VALUE", ...; unknown codes as their number.
HWRT_EXPORT std::string statusToString(status_t status);

}  // namespace android
