// What counts as plain text in a service name or descriptor, and the UTF-8
// reading behind it: the service manager refuses anything else, and the
// tools escape anything else when they print. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace android {
namespace hardware {

// The length of the well-formed UTF-8 sequence at s[i] and its code point
// in *codePoint; 0 when the bytes there are not one (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF).
inline size_t decodeUtf8(std::string_view s, size_t i, uint32_t* codePoint) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    size_t length;
    uint32_t cp;
    if ((b0 & 0xe0) == 0xc0) {
        length = 2;
        cp = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
        length = 3;
        cp = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    static constexpr uint32_t kLeastOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeastOfLength[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    *codePoint = cp;
    return length;
}

// Code points that steer a terminal or a log viewer instead of showing a
// character: C0 controls, DEL, C1 controls, the line and paragraph
// separators, and the marks, embeddings, overrides and isolates that change
// the direction of the text around them.
inline bool isSteeringCodePoint(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// s is well-formed UTF-8 without a steering code point.
inline bool isPlainText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t length = decodeUtf8(s, i, &cp);
        if (length == 0 || isSteeringCodePoint(cp)) return false;
        i += length;
    }
    return true;
}

}  // namespace hardware
}  // namespace android
