// SHA-256 of a byte string: the digest an interface's hash chain holds for
// its definition text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qbd {
namespace tools {

std::array<uint8_t, 32> sha256(const std::string& bytes);

}  // namespace tools
}  // namespace qbd
