// The line reader of the definition language (Parser.h).
#include "Parser.h"

#include <cctype>
#include <set>
#include <sstream>

#include "Types.h"

namespace android::hardware::definitions {
namespace {

std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

bool parseNumber(const std::string& text, long max, long* out) {
    if (text.empty() || text.size() > 9) return false;
    long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    if (value > max) return false;
    *out = value;
    return true;
}

// A method code: decimal, or hexadecimal after 0x (the root interface's own
// codes, which are far above any interface's positions).
bool parseCode(const std::string& text, long* out) {
    if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0) return parseNumber(text, 0xffffff, out);
    long value = 0;
    for (size_t k = 2; k < text.size(); ++k) {
        const char c = text[k];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        value = value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    *out = value;
    return true;
}

// A type as written; the names it contains are resolved later.
bool parseType(const std::string& text, Type* type, std::string* problem) {
    if (isScalar(text)) {
        type->kind = Type::Kind::kScalar;
        type->scalar = text;
        return true;
    }
    if (text == "string" || text == "text" || text == "handle") {
        type->kind = text == "string" ? Type::Kind::kString : text == "text" ? Type::Kind::kText : Type::Kind::kHandle;
        return true;
    }
    // An array of scalars, T[N] (the runtime's own texts).
    if (const size_t bracket = text.find('['); bracket != std::string::npos && bracket > 0 && text.back() == ']') {
        long count = 0;
        if (!isScalar(text.substr(0, bracket)) ||
            !parseNumber(text.substr(bracket + 1, text.size() - bracket - 2), 65536, &count) || count == 0) {
            *problem = "'" + text + "' is no array (a scalar type, then [count], count from 1 to 65536)";
            return false;
        }
        type->kind = Type::Kind::kArray;
        type->count = size_t(count);
        type->element = std::make_shared<Type>();
        type->element->scalar = text.substr(0, bracket);
        return true;
    }
    for (const char* open : {"vec<", "list<"}) {
        const size_t length = std::char_traits<char>::length(open);
        if (text.rfind(open, 0) == 0 && text.size() > length && text.back() == '>') {
            type->kind = open[0] == 'v' ? Type::Kind::kVec : Type::Kind::kList;
            type->element = std::make_shared<Type>();
            return parseType(text.substr(length, text.size() - length - 1), type->element.get(), problem);
        }
    }
    PackageName package;
    std::string name;
    if (isIdentifier(text) || splitQualifiedName(text, &package, &name)) {
        // Struct or interface: which one is known once every text is read.
        type->kind = Type::Kind::kStruct;
        type->name = text;
        return true;
    }
    *problem = "'" + text + "' is no type (bool, int8_t ... uint64_t, float, double, string, vec<T>, or a struct or "
               "interface name)";
    return false;
}

class LineReader {
public:
    LineReader(const std::string& file, Diagnostics& diagnostics, Document& document)
        : mFile(file), mDiagnostics(diagnostics), mDocument(document) {}

    void read(const std::string& line, int number) {
        mWhere = Where{mFile, number};
        const std::vector<std::string> words = wordsOf(line);
        if (words.empty() || words[0][0] == '#') return;
        const std::string& keyword = words[0];
        if (keyword == "interface") return readInterface(words);
        if (keyword == "extends") return readExtends(words);
        if (keyword == "method") return readMethod(words);
        if (keyword == "in" || keyword == "out") return readParam(words);
        if (keyword == "struct") return readStruct(words);
        if (keyword == "field") return readField(words);
        if (keyword == "item") return readItem(words);
        error("unknown keyword '" + keyword +
              "' (expected interface, extends, method, in, out, struct or field)");
    }

private:
    enum class Block { kNone, kInterface, kMethod, kStruct };

    void error(const std::string& message) { mDiagnostics.error(mWhere, message); }

    bool expectWords(const std::vector<std::string>& words, size_t count, const char* shape) {
        if (words.size() == count) return true;
        error(std::string("expected '") + shape + "'");
        return false;
    }

    void readInterface(const std::vector<std::string>& words) {
        if (!expectWords(words, 2, "interface <package>@<major>.<minor>::<Name>")) return;
        if (mDocument.interface != nullptr) {
            error("a second interface: a definition text holds one interface (" + mDocument.interface->name +
                  " is defined at line " + std::to_string(mDocument.interface->where.line) + ")");
            return;
        }
        auto interface = std::make_unique<Interface>();
        if (!splitQualifiedName(words[1], &interface->package, &interface->name)) {
            error("'" + words[1] + "' is no full interface name (<package>@<major>.<minor>::<Name>)");
            return;
        }
        interface->where = mWhere;
        interface->parentWhere = mWhere;
        interface->file = mFile;
        mDocument.interface = std::move(interface);
        mBlock = Block::kInterface;
    }

    void readExtends(const std::vector<std::string>& words) {
        if (!expectWords(words, 2, "extends <interface name>")) return;
        Interface* interface = mDocument.interface.get();
        if (interface == nullptr || mBlock != Block::kInterface || !interface->methods.empty()) {
            error("'extends' belongs right after its 'interface' line");
            return;
        }
        if (!interface->parentName.empty()) {
            error("a second 'extends': an interface has one parent");
            return;
        }
        interface->parentName = words[1];
        interface->parentWhere = mWhere;
    }

    void readMethod(const std::vector<std::string>& words) {
        Interface* interface = mDocument.interface.get();
        if (interface == nullptr) {
            error("a method outside an interface (no 'interface' line before it)");
            return;
        }
        if (words.size() < 3 || words.size() > 4 || (words.size() == 4 && words[3] != "oneway")) {
            error("expected 'method <code> <name> [oneway]'");
            return;
        }
        Method method;
        long code = 0;
        if (!parseCode(words[1], &code) || code == 0) {
            error("method code '" + words[1] + "' is no number from 1");
            return;
        }
        method.code = static_cast<uint32_t>(code);
        method.name = words[2];
        method.oneway = words.size() == 4;
        method.where = mWhere;
        if (!isIdentifier(method.name)) {
            error("'" + method.name + "' is no method name (letters, digits and '_', not starting with a digit)");
            return;
        }
        interface->methods.push_back(std::move(method));
        mBlock = Block::kMethod;
    }

    void readParam(const std::vector<std::string>& words) {
        const std::string& keyword = words[0];
        if (mBlock != Block::kMethod) {
            error("'" + keyword + "' outside a method (no 'method' line before it)");
            return;
        }
        if (!expectWords(words, 3, keyword == "in" ? "in <type> <name>" : "out <type> <name>")) return;
        Param param;
        param.where = mWhere;
        param.name = words[2];
        std::string problem;
        if (!parseType(words[1], &param.type, &problem)) {
            error(problem);
            return;
        }
        if (!isIdentifier(param.name)) {
            error("'" + param.name + "' is no parameter name");
            return;
        }
        Method& method = mDocument.interface->methods.back();
        (keyword == "in" ? method.in : method.out).push_back(std::move(param));
    }

    void readStruct(const std::vector<std::string>& words) {
        if (!expectWords(words, 2, "struct <package>@<major>.<minor>::<Name>")) return;
        auto type = std::make_unique<Struct>();
        if (!splitQualifiedName(words[1], &type->package, &type->name)) {
            error("'" + words[1] + "' is no full struct name (<package>@<major>.<minor>::<Name>)");
            return;
        }
        type->where = mWhere;
        mDocument.structs.push_back(std::move(type));
        mBlock = Block::kStruct;
    }

    // A kind written by hand: a struct without fields or record.
    void readItem(const std::vector<std::string>& words) {
        if (!expectWords(words, 3, "item <package>@<major>.<minor>::<Name> <header>")) return;
        auto type = std::make_unique<Struct>();
        if (!splitQualifiedName(words[1], &type->package, &type->name)) {
            error("'" + words[1] + "' is no full item name (<package>@<major>.<minor>::<Name>)");
            return;
        }
        type->where = mWhere;
        type->handWritten = true;
        type->header = words[2];
        mDocument.structs.push_back(std::move(type));
        mBlock = Block::kNone;
    }

    void readField(const std::vector<std::string>& words) {
        if (mBlock != Block::kStruct) {
            error("'field' outside a struct (no 'struct' line before it)");
            return;
        }
        if (!expectWords(words, 3, "field <type> <name>")) return;
        Field field;
        field.where = mWhere;
        field.name = words[2];
        std::string problem;
        if (!parseType(words[1], &field.type, &problem)) {
            error(problem);
            return;
        }
        if (!isIdentifier(field.name)) {
            error("'" + field.name + "' is no field name");
            return;
        }
        mDocument.structs.back()->fields.push_back(std::move(field));
    }

    const std::string& mFile;
    Diagnostics& mDiagnostics;
    Document& mDocument;
    Where mWhere;
    Block mBlock = Block::kNone;
};

}  // namespace

bool isIdentifier(const std::string& word) {
    if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0]))) return false;
    for (char c : word) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

bool splitQualifiedName(const std::string& text, PackageName* package, std::string* name) {
    const size_t at = text.find('@');
    const size_t colons = text.find("::");
    if (at == std::string::npos || colons == std::string::npos || colons < at) return false;
    const std::string packageName = text.substr(0, at);
    const std::string version = text.substr(at + 1, colons - at - 1);
    *name = text.substr(colons + 2);
    const size_t dot = version.find('.');
    if (packageName.empty() || dot == std::string::npos || !isIdentifier(*name)) return false;
    long major = 0;
    long minor = 0;
    if (!parseNumber(version.substr(0, dot), 9999, &major) || !parseNumber(version.substr(dot + 1), 9999, &minor)) {
        return false;
    }
    std::stringstream parts(packageName);
    std::string part;
    while (std::getline(parts, part, '.')) {
        if (!isIdentifier(part)) return false;
    }
    if (packageName.back() == '.') return false;
    package->name = packageName;
    package->major = int(major);
    package->minor = int(minor);
    return true;
}

Document parseDefinition(const std::string& file, const std::string& text, Diagnostics& diagnostics) {
    Document document;
    document.file = file;
    document.text = text;
    LineReader reader(file, diagnostics, document);
    std::stringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) reader.read(line, ++number);
    if (document.interface == nullptr && document.structs.empty()) {
        diagnostics.error(Where{file, number == 0 ? 1 : number}, "defines no interface and no struct");
    }
    return document;
}

}  // namespace android::hardware::definitions
