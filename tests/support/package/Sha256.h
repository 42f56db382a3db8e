// SHA-256 of a byte string, for checking the package's compiled-in digests
// against the definition texts they were derived from.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qbd_test {

std::array<uint8_t, 32> sha256(const std::string& bytes);

// Lower-case hex of 32 bytes.
std::string toHex(const uint8_t* bytes, size_t n);

}  // namespace qbd_test
