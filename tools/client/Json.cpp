#include "Json.h"

#include <cstdint>

namespace qbd::cli {

const JsonValue* JsonValue::member(const std::string& name) const {
    for (const auto& m : members)
        if (m.first == name) return &m.second;
    return nullptr;
}

namespace {

constexpr int kMaxDepth = 64;

class Reader {
public:
    explicit Reader(std::string_view text) : mText(text) {}

    bool document(JsonValue* out, std::string* why) {
        const bool ok = value(out, 0) && (skipSpace(), mAt == mText.size() || fail("text after the value"));
        if (!ok) *why = mWhy + " at offset " + std::to_string(mAt);
        return ok;
    }

private:
    bool fail(const char* why) {
        if (mWhy.empty()) mWhy = why;
        return false;
    }
    void skipSpace() {
        while (mAt < mText.size() && (mText[mAt] == ' ' || mText[mAt] == '\t' || mText[mAt] == '\n' || mText[mAt] == '\r'))
            ++mAt;
    }
    bool word(std::string_view w) {
        if (mText.substr(mAt, w.size()) != w) return fail("not a JSON value");
        mAt += w.size();
        return true;
    }

    bool value(JsonValue* out, int depth) {
        skipSpace();
        if (mAt == mText.size()) return fail("a value is missing");
        if (depth > kMaxDepth) return fail("nested too deeply");
        const char c = mText[mAt];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') return out->kind = JsonValue::Kind::kString, string(&out->text);
        if (c == 't') return out->kind = JsonValue::Kind::kBool, out->flag = true, word("true");
        if (c == 'f') return out->kind = JsonValue::Kind::kBool, word("false");
        if (c == 'n') return out->kind = JsonValue::Kind::kNull, word("null");
        return number(out);
    }

    bool object(JsonValue* out, int depth) {
        out->kind = JsonValue::Kind::kObject;
        ++mAt;
        skipSpace();
        if (mAt < mText.size() && mText[mAt] == '}') return ++mAt, true;
        for (;;) {
            skipSpace();
            std::string name;
            if (mAt >= mText.size() || mText[mAt] != '"') return fail("a member name is missing");
            if (!string(&name)) return false;
            skipSpace();
            if (mAt >= mText.size() || mText[mAt] != ':') return fail("':' is missing");
            ++mAt;
            JsonValue v;
            if (!value(&v, depth + 1)) return false;
            if (out->member(name) != nullptr) return fail("a member is given twice");
            out->members.emplace_back(std::move(name), std::move(v));
            skipSpace();
            if (mAt < mText.size() && mText[mAt] == ',') {
                ++mAt;
                continue;
            }
            if (mAt < mText.size() && mText[mAt] == '}') return ++mAt, true;
            return fail("',' or '}' is missing");
        }
    }

    bool array(JsonValue* out, int depth) {
        out->kind = JsonValue::Kind::kArray;
        ++mAt;
        skipSpace();
        if (mAt < mText.size() && mText[mAt] == ']') return ++mAt, true;
        for (;;) {
            JsonValue v;
            if (!value(&v, depth + 1)) return false;
            out->items.push_back(std::move(v));
            skipSpace();
            if (mAt < mText.size() && mText[mAt] == ',') {
                ++mAt;
                continue;
            }
            if (mAt < mText.size() && mText[mAt] == ']') return ++mAt, true;
            return fail("',' or ']' is missing");
        }
    }

    // The number's text as it is; its type's parser checks it later.
    bool number(JsonValue* out) {
        const size_t from = mAt;
        while (mAt < mText.size()) {
            const char c = mText[mAt];
            if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || c == 'x' ||
                  c == 'X' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                break;
            ++mAt;
        }
        if (mAt == from) return fail("not a JSON value");
        out->kind = JsonValue::Kind::kNumber;
        out->text = std::string(mText.substr(from, mAt - from));
        return true;
    }

    static void appendUtf8(std::string* out, uint32_t cp) {
        if (cp < 0x80) {
            *out += char(cp);
        } else if (cp < 0x800) {
            *out += char(0xc0 | (cp >> 6));
            *out += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *out += char(0xe0 | (cp >> 12));
            *out += char(0x80 | ((cp >> 6) & 0x3f));
            *out += char(0x80 | (cp & 0x3f));
        } else {
            *out += char(0xf0 | (cp >> 18));
            *out += char(0x80 | ((cp >> 12) & 0x3f));
            *out += char(0x80 | ((cp >> 6) & 0x3f));
            *out += char(0x80 | (cp & 0x3f));
        }
    }

    bool hex4(uint32_t* out) {
        if (mAt + 4 > mText.size()) return fail("a \\u escape is cut short");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = mText[mAt++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
            else return fail("a \\u escape is not hexadecimal");
        }
        *out = v;
        return true;
    }

    bool string(std::string* out) {
        ++mAt;  // the opening quote
        for (;;) {
            if (mAt >= mText.size()) return fail("a string is not closed");
            const char c = mText[mAt++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (mAt >= mText.size()) return fail("a string is not closed");
            const char e = mText[mAt++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xd800 && cp < 0xdc00) {
                        uint32_t low = 0;
                        if (mText.substr(mAt, 2) != "\\u") return fail("a lone surrogate");
                        mAt += 2;
                        if (!hex4(&low)) return false;
                        if (low < 0xdc00 || low >= 0xe000) return fail("a lone surrogate");
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp < 0xe000) {
                        return fail("a lone surrogate");
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default: return fail("an unknown escape in a string");
            }
        }
    }

    std::string_view mText;
    size_t mAt = 0;
    std::string mWhy;
};

}  // namespace

bool parseJson(std::string_view text, JsonValue* out, std::string* why) {
    *out = JsonValue();
    return Reader(text).document(out, why);
}

}  // namespace qbd::cli
