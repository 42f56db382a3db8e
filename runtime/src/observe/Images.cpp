// Wire-image reading for the observers. Incoming images are read here before
// the parcel has validated them, so every size is checked against what is
// actually there.
#include "Images.h"

#include <cstring>

namespace android {
namespace hardware {
namespace observe {

namespace {

constexpr size_t kHeaderSize = 32;
constexpr uint32_t kTokenKind = 9;
constexpr size_t kEntrySize = sizeof(Parcel::BufferEntry);

uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Zeroes, inside copy (the first copySize bytes of an image of imageSize),
// the 8-byte field each embedded buffer's address would go to.
void zeroAddresses(uint8_t* copy, size_t copySize, size_t imageSize) {
    if (copySize < kHeaderSize) return;
    const size_t dataSize = loadU32(copy + 8);
    const size_t count = loadU32(copy + 12);
    const size_t table = kHeaderSize + align8(dataSize);
    if (table > imageSize || count > Parcel::kMaxObjects || count * kEntrySize > imageSize - table) return;
    std::vector<size_t> offsets(count);
    size_t at = table + count * kEntrySize;
    for (size_t i = 0; i < count; ++i) {
        if (table + (i + 1) * kEntrySize > copySize) return;  // the rest of the table was cut off
        Parcel::BufferEntry e;
        std::memcpy(&e, copy + table + i * kEntrySize, sizeof(e));
        if (e.length > imageSize || at > imageSize - e.length) return;
        offsets[i] = at;
        at += align8(e.length);
        if (!(e.flags & Parcel::kBufferHasParent) || e.parent >= i) continue;
        const size_t field = offsets[e.parent] + e.parentOffset;
        if (e.parentOffset > imageSize || field < offsets[e.parent] || field + 8 > copySize) continue;
        std::memset(copy + field, 0, 8);
    }
}

}  // namespace

std::string_view interfaceToken(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 4) return {};
    const uint32_t tag = loadU32(data);
    const size_t length = tag & 0xffffff;
    if ((tag >> 24) != kTokenKind || length == 0 || length > size - 4) return {};
    const char* s = reinterpret_cast<const char*>(data + 4);
    if (s[length - 1] != '\0') return {};
    return std::string_view(s, strnlen(s, length - 1));
}

std::string_view imageInterfaceToken(const uint8_t* image, size_t size) {
    if (image == nullptr || size < kHeaderSize) return {};
    const size_t dataSize = loadU32(image + 8);
    if (dataSize > size - kHeaderSize) return {};
    return interfaceToken(image + kHeaderSize, dataSize);
}

const uint8_t* dataSection(const iovec* pieces, size_t count, size_t* size) {
    // Piece 0 is the header, piece 1 the data section when there is one.
    if (count < 2 || pieces[0].iov_len != kHeaderSize) return nullptr;
    uint32_t dataSize;
    std::memcpy(&dataSize, static_cast<const uint8_t*>(pieces[0].iov_base) + 8, sizeof(dataSize));
    if (dataSize == 0 || pieces[1].iov_len != dataSize) return nullptr;
    *size = dataSize;
    return static_cast<const uint8_t*>(pieces[1].iov_base);
}

std::vector<uint8_t> copyImage(const uint8_t* image, size_t size, size_t cap) {
    if (image == nullptr) return {};
    std::vector<uint8_t> copy(image, image + (size < cap ? size : cap));
    zeroAddresses(copy.data(), copy.size(), size);
    return copy;
}

std::vector<uint8_t> copyImage(const iovec* pieces, size_t count, size_t total, size_t cap) {
    std::vector<uint8_t> copy;
    copy.reserve(total < cap ? total : cap);
    for (size_t i = 0; i < count && copy.size() < cap; ++i) {
        const size_t take = pieces[i].iov_len < cap - copy.size() ? pieces[i].iov_len : cap - copy.size();
        const uint8_t* p = static_cast<const uint8_t*>(pieces[i].iov_base);
        copy.insert(copy.end(), p, p + take);
    }
    zeroAddresses(copy.data(), copy.size(), total);
    return copy;
}

std::vector<uint8_t> copyImage(const Parcel::WireImage& image, size_t cap) {
    return copyImage(image.iov.data(), image.iov.size(), image.total, cap);
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
