#include "Cli.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <hwrt/Deadline.h>
#include <hwrt/Log.h>
#include <hwrt/PlainText.h>

#include "Record.h"

namespace qbd {
namespace cli {

namespace {

void appendHexByte(std::string* out, uint8_t b) { ::qbd::tools::appendHexDigits(out, b, 2); }

}  // namespace

namespace {

// Digits after position i, decimal or with a 0x prefix hexadecimal, as a
// magnitude no larger than limit.
bool parseMagnitude(std::string_view text, size_t i, uint64_t limit, uint64_t* out) {
    unsigned base = 10;
    // A lone "0" is too short for a prefix and stays decimal. "0x" with nothing after it is caught
    // by the test for an empty rest.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) return false;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = unsigned(c - 'A' + 10);
        } else {
            return false;
        }
        // Tests magnitude * base + digit > limit without computing a product that could overflow;
        // limit must be at least digit. With limit 18446744073709551615 and magnitude
        // 1844674407370955161, a last digit 5 passes and 6 is refused.
        if (magnitude > (limit - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    *out = magnitude;
    return true;
}

}  // namespace

// Takes at most one sign, so "+-5" fails at the second one. On failure *out keeps its old value.
bool parseInt(std::string_view text, int64_t min, int64_t max, int64_t* out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a magnitude in uint64 so that INT64_MIN parses too.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t magnitude;
    if (!parseMagnitude(text, i, limit, &magnitude)) return false;
    int64_t value;
    if (negative) {
        // The magnitude 2^63 has no positive int64_t to negate, so it is mapped to the minimum
        // directly.
        value = magnitude == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                                 : -int64_t(magnitude);
    } else {
        value = int64_t(magnitude);
    }
    if (value < min || value > max) return false;
    *out = value;
    return true;
}

// Only a plus sign is skipped. A minus reaches the digit loop and fails there instead of wrapping
// to a large value.
bool parseUint64(std::string_view text, uint64_t* out) {
    const size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
    return parseMagnitude(text, i, std::numeric_limits<uint64_t>::max(), out);
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            appendHexByte(&out, c);
            ++i;
        } else if (c < 0x80) {
            out += char(c);
            ++i;
        } else if (uint32_t cp = 0; size_t len = ::android::hardware::decodeUtf8(s, i, &cp)) {
            // Steering code points (C1 controls, direction overrides) escaped
            // too: the JSON may end up on a terminal.
            if (::android::hardware::isSteeringCodePoint(cp)) {
                out += "\\u";
                ::qbd::tools::appendHexDigits(&out, cp, 4);
            } else {
                out.append(s.data() + i, len);
            }
            i += len;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

std::string hexBytes(const uint8_t* data, size_t size, char separator) {
    std::string out;
    out.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        // A separator of 0 joins the digits without gaps, the form in which digests are compared.
        if (i && separator) out += separator;
        appendHexByte(&out, data[i]);
    }
    return out;
}

int reportFailure(bool json, int code, const char* kind, const std::string& message) {
    ::android::hardware::writeProgramLine(::android::hardware::LogLevel::Error, "qbd-iris: " + message);
    if (json) {
        const Record failure =
            Record().addBool("ok", false).add("error", kind).add("message", message).add("exit", int64_t(code));
        std::printf("%s\n", failure.format(true).c_str());
    }
    std::fflush(stdout);
    return code;
}

bool takeTimeoutOption(int* argc, char** argv, std::string* why) {
    int kept = 1;
    bool escaped = false;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = argv[i];
        if (!escaped && arg == "--") escaped = true;
        const bool separate = arg == "--timeout";
        if (escaped || (!separate && arg.compare(0, 10, "--timeout=") != 0)) {
            argv[kept++] = argv[i];
            continue;
        }
        if (separate && i + 1 >= *argc) {
            *why = "--timeout needs a duration (e.g. 500ms, 5s)";
            return false;
        }
        const std::string value = separate ? argv[++i] : arg.substr(10);
        std::chrono::microseconds timeout;
        if (!::android::hardware::parseDuration(value, &timeout) || timeout.count() == 0) {
            *why = "--timeout needs a duration (a number with us, ms or s, at most an hour, not 0), not '" +
                   printable(value) + "'";
            return false;
        }
        // Milliseconds, rounded up: a timeout is never shorter than asked.
        ::android::hardware::setDefaultCallTimeout(std::chrono::ceil<std::chrono::milliseconds>(timeout));
    }
    argv[kept] = nullptr;
    *argc = kept;
    return true;
}

bool takeBusOption(int* argc, char** argv, std::string* why) {
    int kept = 1;
    bool escaped = false;
    const char* bus = nullptr;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = argv[i];
        if (!escaped && arg == "--") escaped = true;
        if (escaped || (arg != "--system" && arg != "--user")) {
            argv[kept++] = argv[i];
            continue;
        }
        const char* asked = arg == "--system" ? "system" : "user";
        if (bus != nullptr && std::strcmp(bus, asked) != 0) {
            *why = "--system and --user exclude each other";
            return false;
        }
        bus = asked;
    }
    argv[kept] = nullptr;
    *argc = kept;
    // Before the runtime reads its settings: the first call it makes.
    if (bus != nullptr && ::setenv("HWRT_BUS", bus, 1) != 0) {
        *why = "the bus cannot be chosen";
        return false;
    }
    return true;
}

}  // namespace cli
}  // namespace qbd
