/*
 * Turns the text of a trace file into a tree of Json values and checks it event by event inside a
 * running test. Text goes through parseJson to a recursive reader that moves one position forward
 * through it; traceEvents then walks the resulting array and reports faults as non-fatal test
 * expectations, so a caller still gets whatever was parsed. The two filters copy events out of
 * that list in order. Lookups on a missing or wrongly typed member give fallback values instead of
 * failing.
 */
#include "runtime/TraceJson.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hwrt_test {

namespace {

// Recursive descent over one string. Each method starts at mPos and moves it past what it
// accepted; after a false the position and the output may be half advanced, so the whole read is
// given up.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : mText(text) {}

    // The whole text as one value; false on any syntax error.
    bool read(Json* out) {
        skipSpace();
        if (!value(out)) return false;
        // Only space may follow the value: "[] x" stops at x, short of the end, and is refused.
        skipSpace();
        return mPos == mText.size();
    }

private:
    void skipSpace() {
        while (mPos < mText.size() && std::strchr(" \t\r\n", mText[mPos]) != nullptr) ++mPos;
    }
    bool eat(char c) {
        // The skip stays even when c does not match, which is harmless because space between
        // tokens has no meaning.
        skipSpace();
        if (mPos < mText.size() && mText[mPos] == c) {
            ++mPos;
            return true;
        }
        return false;
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (mText.compare(mPos, n, word) != 0) return false;
        mPos += n;
        return true;
    }
    bool str(std::string* out) {
        if (!eat('"')) return false;
        while (mPos < mText.size()) {
            const char c = mText[mPos++];
            if (c == '"') return true;
            // Raw control characters must come escaped. The cast keeps UTF-8 bytes from 0x80 up
            // from looking negative where char is signed.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (mPos >= mText.size()) return false;
            const char e = mText[mPos++];
            switch (e) {
                case '"': case '\\': case '/': out->push_back(e); break;
                case 'n': out->push_back('\n'); break;
                case 't': out->push_back('\t'); break;
                case 'r': out->push_back('\r'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'u': {
                    if (mPos + 4 > mText.size()) return false;
                    const long code = std::strtol(mText.substr(mPos, 4).c_str(), nullptr, 16);
                    mPos += 4;
                    if (code >= 0x80) return false;  // the writer escapes control characters only
                    out->push_back(static_cast<char>(code));
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool value(Json* out) {
        skipSpace();
        if (mPos >= mText.size()) return false;
        const char c = mText[mPos];
        if (c == '{') {
            ++mPos;
            out->type = Json::OBJECT;
            // The empty object is settled here because the loop demands a member first; for the
            // same reason a comma before the closing brace is an error.
            if (eat('}')) return true;
            do {
                std::pair<std::string, Json> m;
                if (!str(&m.first) || !eat(':') || !value(&m.second)) return false;
                out->members.push_back(std::move(m));
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            ++mPos;
            out->type = Json::ARRAY;
            if (eat(']')) return true;
            do {
                Json item;
                if (!value(&item)) return false;
                out->items.push_back(std::move(item));
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            out->type = Json::STRING;
            return str(&out->string);
        }
        // Only the type is kept, so a reader of the tree cannot tell true from false.
        if (literal("true") || literal("false")) {
            out->type = Json::BOOL;
            return true;
        }
        // The type is left alone: null relies on out being a fresh Json, whose type starts as NUL.
        if (literal("null")) return true;
        const char* begin = mText.c_str() + mPos;
        char* end = nullptr;
        // strtod finds the end of the number itself: for "12.5," it stops at the comma and mPos
        // moves by 4.
        out->number = std::strtod(begin, &end);
        if (end == begin) return false;
        out->type = Json::NUMBER;
        mPos += static_cast<size_t>(end - begin);
        return true;
    }

    // A reference, not a copy: the text must outlive the reader, as it does in parseJson.
    const std::string& mText;
    size_t mPos = 0;
};

}  // namespace

// The first match wins when a key is repeated. The pointer leads into members and holds only while
// that vector is unchanged.
const Json* Json::member(const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

std::string Json::text(const std::string& key) const {
    const Json* m = member(key);
    return m != nullptr && m->type == STRING ? m->string : std::string();
}

double Json::num(const std::string& key) const {
    const Json* m = member(key);
    return m != nullptr && m->type == NUMBER ? m->number : -1;
}

bool parseJson(const std::string& text, Json* out) { return JsonReader(text).read(out); }

// A file that cannot be opened reads as an empty string, which traceEvents then reports as a parse
// failure.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<Json> traceEvents(const std::string& text) {
    Json doc;
    std::string whole = text;
    size_t end = whole.find_last_not_of(" \t\r\n");
    // Text cut off after "[{...}" gets its bracket back here; blank text is left as it is and
    // fails to parse.
    if (end != std::string::npos && whole[end] != ']') whole += "\n]";
    EXPECT_TRUE(parseJson(whole, &doc)) << text.substr(0, 400);
    EXPECT_EQ(doc.type, Json::ARRAY);
    for (const Json& e : doc.items) {
        EXPECT_EQ(e.type, Json::OBJECT);
        const std::string ph = e.text("ph");
        EXPECT_TRUE(ph == "B" || ph == "E" || ph == "M" || ph == "s" || ph == "f") << ph;
        // num gives -1 for an absent or non-number member, so this one comparison also catches
        // those.
        for (const char* key : {"pid", "tid"}) EXPECT_GE(e.num(key), 0) << key;
        if (ph != "M") {
            EXPECT_GE(e.num("ts"), 0) << "ts";
        }
        if (ph != "E") {
            EXPECT_NE(e.member("name"), nullptr) << ph;
        }
    }
    return doc.items;
}

std::vector<Json> withPhase(const std::vector<Json>& events, const char* phase) {
    std::vector<Json> out;
    for (const Json& e : events)
        if (e.text("ph") == phase) out.push_back(e);
    return out;
}

// One pass over both phases keeps beginnings and ends interleaved, which joining two withPhase
// results would lose.
std::vector<Json> sectionSteps(const std::vector<Json>& events) {
    std::vector<Json> out;
    for (const Json& e : events)
        if (e.text("ph") == "B" || e.text("ph") == "E") out.push_back(e);
    return out;
}

TempDir::TempDir() {
    std::string tmpl = ::testing::TempDir() + "trace_test.XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    mPath = mkdtemp(buf.data()) ? buf.data() : "";
}

TempDir::~TempDir() {
    // An empty path means the folder was never made, so there is nothing to remove.
    if (!mPath.empty()) std::system(("rm -rf '" + mPath + "'").c_str());
}

}  // namespace hwrt_test
