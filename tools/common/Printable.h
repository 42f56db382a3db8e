// Text from other processes as the tools print it: whatever would steer the
// terminal or the direction of the text around it (control characters,
// direction overrides, broken UTF-8) shown escaped, everything else as it is.
// One place for every tool, so that they all print the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <hwrt/PlainText.h>

namespace qbd {
namespace tools {

inline void appendHexDigits(std::string* out, uint32_t value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kDigits[(value >> shift) & 0xf]);
}

// s with a control byte (C0, DEL) or a byte of broken UTF-8 shown as \xNN,
// another steering code point (C1 controls, separators, direction marks,
// embeddings, overrides, isolates) as \uNNNN; with keepNewlines, '\n' and
// '\t' are left as they are (multi-line output of a service).
inline std::string printable(std::string_view s, bool keepNewlines = false) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t length = ::android::hardware::decodeUtf8(s, i, &cp);
        if (length == 0 || (cp < 0x80 && ::android::hardware::isSteeringCodePoint(cp) &&
                            !(keepNewlines && (cp == '\n' || cp == '\t')))) {
            out += "\\x";
            appendHexDigits(&out, static_cast<uint8_t>(s[i]), 2);
            ++i;
            continue;
        }
        if (::android::hardware::isSteeringCodePoint(cp) && cp >= 0x80) {
            out += "\\u";
            appendHexDigits(&out, cp, 4);
        } else {
            out.append(s.data() + i, length);
        }
        i += length;
    }
    return out;
}

}  // namespace tools
}  // namespace qbd
