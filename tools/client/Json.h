// A JSON value as qbd-iris reads it from its own command line (call
// --json '<object>'): objects keep their members in order, numbers keep
// their text so that each is converted once, by the type it is meant for.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbd::cli {

struct JsonValue {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    bool flag = false;
    std::string text;  // a number's digits, or a string's characters
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member named name, or null.
    const JsonValue* member(const std::string& name) const;
};

// Parses the whole of text as one JSON value; false with *why set (naming
// the offset) otherwise. Nesting is limited to a depth of 64.
bool parseJson(std::string_view text, JsonValue* out, std::string* why);

}  // namespace qbd::cli
