// One result of qbd-iris (a call's answer, an event, a failure): named fields
// in the order added, printed by one formatter as text for people or as one
// JSON object per line for scripts. The field names are the same in both
// forms.
//
// Text form: `name=value` pairs separated by spaces; strings quoted, with
// control characters (and broken UTF-8) shown as \xNN so that a service
// cannot drive the user's terminal; lists in brackets; nested records in
// braces. JSON form: an object; strings escaped, bytes that are not UTF-8
// replaced by U+FFFD, so that every line stays valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qbd::cli {

class Record {
public:
    Record& add(const char* name, int64_t value);
    Record& addUnsigned(const char* name, uint64_t value);
    Record& addBool(const char* name, bool value);
    Record& add(const char* name, std::string_view value);
    Record& add(const char* name, const char* value) { return add(name, std::string_view(value)); }
    Record& add(const char* name, const std::string& value) { return add(name, std::string_view(value)); }
    // A number already written out ("12.5"), printed as it is.
    Record& addDecimal(const char* name, std::string digits);
    template <typename Vec>
    Record& addNumbers(const char* name, const Vec& values) {
        std::vector<int64_t> numbers;
        for (const auto& v : values) numbers.push_back(static_cast<int64_t>(v));
        return addNumberList(name, std::move(numbers));
    }
    Record& addStrings(const char* name, std::vector<std::string> values);
    // Numbers already written out, printed as they are in a list.
    Record& addDecimals(const char* name, std::vector<std::string> digits);
    // An object (a binder) a call carried: text <object> or null, JSON
    // "object" or "null" (only whether there was one shows).
    Record& addObject(const char* name, bool present);
    Record& addRecord(const char* name, Record value);
    Record& addRecords(const char* name, std::vector<Record> values);

    // The record in one line (no newline at its end).
    std::string format(bool json) const;
    // The text form's fields separated by ", " (as a call's arguments).
    std::string textList() const { return fields(false, ", "); }

private:
    struct Field;
    // Inside another record: JSON as at top level, text in braces.
    std::string nested(bool json) const;
    std::string fields(bool json, const char* separator) const;
    Record& addNumberList(const char* name, std::vector<int64_t> values);
    Record& push(Field field);

    std::vector<Field> mFields;
};

struct Record::Field {
    enum class Kind {
        kSigned, kUnsigned, kBool, kString, kDecimal, kObject, kNumbers, kStrings, kDecimals, kRecords, kRecord
    };
    Field(const char* n, Kind k) : name(n), kind(k) {}
    const char* name;
    Kind kind;
    int64_t number = 0;
    uint64_t unsignedNumber = 0;
    bool flag = false;
    std::string text;
    std::vector<int64_t> numbers;
    std::vector<std::string> strings;
    std::vector<Record> records;
};

}  // namespace qbd::cli
