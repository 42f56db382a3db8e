// Reading the few things the observers need from a parcel's wire image
// (docs/parcel-encoding.md) without trusting it: the interface token, and a
// copy that carries no address of this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "hwrt/Parcel.h"

namespace android {
namespace hardware {
namespace observe {

// The descriptor of the interface token that starts data (a parcel's data
// section of size bytes); empty when the first item is no token.
std::string_view interfaceToken(const uint8_t* data, size_t size);
// The same for a whole image (header first); the image may be untrusted.
std::string_view imageInterfaceToken(const uint8_t* image, size_t size);
// The data section of a written parcel's wire image (its pieces, header
// first), or null.
const uint8_t* dataSection(const iovec* pieces, size_t count, size_t* size);

// At most cap bytes of an image, with the address field of every embedded
// buffer that lies in the copy set to zero.
std::vector<uint8_t> copyImage(const uint8_t* image, size_t size, size_t cap);
std::vector<uint8_t> copyImage(const iovec* pieces, size_t count, size_t total, size_t cap);
std::vector<uint8_t> copyImage(const Parcel::WireImage& image, size_t cap);

}  // namespace observe
}  // namespace hardware
}  // namespace android
