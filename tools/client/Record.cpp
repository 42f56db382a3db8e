#include "Record.h"

#include <utility>

#include "Cli.h"

namespace qbd::cli {

Record& Record::push(Field field) {
    mFields.push_back(std::move(field));
    return *this;
}

Record& Record::add(const char* name, int64_t value) {
    Field f{name, Field::Kind::kSigned};
    f.number = value;
    return push(std::move(f));
}

// Kept apart from the signed form so that values above INT64_MAX survive: the largest prints as
// 18446744073709551615 and not as -1.
Record& Record::addUnsigned(const char* name, uint64_t value) {
    Field f{name, Field::Kind::kUnsigned};
    f.unsignedNumber = value;
    return push(std::move(f));
}

Record& Record::addBool(const char* name, bool value) {
    Field f{name, Field::Kind::kBool};
    f.flag = value;
    return push(std::move(f));
}

// Copies the text, so the view need not stay valid after the call.
Record& Record::add(const char* name, std::string_view value) {
    Field f{name, Field::Kind::kString};
    f.text = std::string(value);
    return push(std::move(f));
}

// The digits are printed without quotes or escaping in both forms, so the caller must pass
// something that is a valid JSON number.
Record& Record::addDecimal(const char* name, std::string digits) {
    Field f{name, Field::Kind::kDecimal};
    f.text = std::move(digits);
    return push(std::move(f));
}

// Reached through the addNumbers template, which has converted each element to int64_t.
Record& Record::addNumberList(const char* name, std::vector<int64_t> values) {
    Field f{name, Field::Kind::kNumbers};
    f.numbers = std::move(values);
    return push(std::move(f));
}

Record& Record::addStrings(const char* name, std::vector<std::string> values) {
    Field f{name, Field::Kind::kStrings};
    f.strings = std::move(values);
    return push(std::move(f));
}

Record& Record::addDecimals(const char* name, std::vector<std::string> digits) {
    Field f{name, Field::Kind::kDecimals};
    f.strings = std::move(digits);
    return push(std::move(f));
}

Record& Record::addObject(const char* name, bool present) {
    Field f{name, Field::Kind::kObject};
    f.flag = present;
    return push(std::move(f));
}

// Stored as the only element of records, which fields() reads back with front().
Record& Record::addRecord(const char* name, Record value) {
    Field f{name, Field::Kind::kRecord};
    f.records.push_back(std::move(value));
    return push(std::move(f));
}

Record& Record::addRecords(const char* name, std::vector<Record> values) {
    Field f{name, Field::Kind::kRecords};
    f.records = std::move(values);
    return push(std::move(f));
}

namespace {

// A list of items in either form: JSON "[a,b]", text "[a, b]".
template <typename Items, typename One>
std::string list(const Items& items, bool json, One&& one) {
    // An empty list gives "[]" in both forms.
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += json ? "," : ", ";
        first = false;
        out += one(item);
    }
    return out + "]";
}

// jsonString supplies its own quotes, whereas printable does not, so they are added here for text.
std::string quoted(std::string_view s, bool json) { return json ? jsonString(s) : "\"" + printable(s) + "\""; }

}  // namespace

std::string Record::format(bool json) const { return json ? "{" + fields(true, ",") + "}" : fields(false, " "); }

// Text needs braces here to show where the inner record ends, as in a={b=1, c=2} d=3; at top level
// the line's end does that.
std::string Record::nested(bool json) const { return json ? format(true) : "{" + fields(false, ", ") + "}"; }

std::string Record::fields(bool json, const char* separator) const {
    std::string out;
    bool first = true;
    for (const Field& f : mFields) {
        if (!first) out += separator;
        first = false;
        out += json ? jsonString(f.name) + ":" : std::string(f.name) + "=";
        switch (f.kind) {
            case Field::Kind::kSigned: out += std::to_string(f.number); break;
            case Field::Kind::kUnsigned: out += std::to_string(f.unsignedNumber); break;
            case Field::Kind::kBool: out += f.flag ? "true" : "false"; break;
            case Field::Kind::kString: out += quoted(f.text, json); break;
            case Field::Kind::kDecimal: out += f.text; break;
            case Field::Kind::kObject:
                out += json ? (f.flag ? "\"object\"" : "\"null\"") : (f.flag ? "<object>" : "null");
                break;
            case Field::Kind::kNumbers:
                out += list(f.numbers, json, [](int64_t n) { return std::to_string(n); });
                break;
            case Field::Kind::kStrings:
                out += list(f.strings, json, [json](const std::string& s) { return quoted(s, json); });
                break;
            case Field::Kind::kDecimals:
                out += list(f.strings, json, [](const std::string& s) { return s; });
                break;
            case Field::Kind::kRecord: out += f.records.front().nested(json); break;
            case Field::Kind::kRecords:
                out += list(f.records, json, [json](const Record& r) { return r.nested(json); });
                break;
        }
    }
    return out;
}

}  // namespace qbd::cli
