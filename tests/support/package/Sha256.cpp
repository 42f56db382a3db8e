#include "package/Sha256.h"

#include <cstdio>

// The digest itself is the tools' implementation (tools/common), so the tests
// check the same code that qbd-iris describe relies on.
#include "common/Sha256.h"

namespace qbd_test {

std::array<uint8_t, 32> sha256(const std::string& bytes) { return qbd::tools::sha256(bytes); }

std::string toHex(const uint8_t* bytes, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", bytes[i]);
        s += buf;
    }
    return s;
}

}  // namespace qbd_test
