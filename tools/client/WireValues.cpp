#include "WireValues.h"

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hwrt/Binder.h>
#include <hwrt/Errors.h>

#include "Cli.h"

namespace qbd::cli {

namespace observe = ::android::hardware::observe;
using ::android::OK;
using ::android::status_t;
using ::android::hardware::Parcel;

namespace {

constexpr int kMaxNesting = 16;

struct Scalar {
    const char* name;
    size_t size;
};
const Scalar kScalars[] = {
    {"bool", 1},    {"int8_t", 1},   {"uint8_t", 1},  {"int16_t", 2}, {"uint16_t", 2}, {"int32_t", 4},
    {"uint32_t", 4}, {"int64_t", 8}, {"uint64_t", 8}, {"float", 4},   {"double", 8},
};

std::string packageOf(const std::string& descriptor) {
    const size_t at = descriptor.rfind("::");
    return at == std::string::npos ? std::string() : descriptor.substr(0, at);
}

// Whether a value of t can lie in a record (a struct's field, a vector's
// item): the inline kinds travel only as items of their own.
bool inRecord(const WireType& t) {
    return t.kind != WireType::Kind::kText && t.kind != WireType::Kind::kList && t.kind != WireType::Kind::kHandle;
}

bool resolve(const std::string& name, const std::string& descriptor,
             const std::vector<const observe::DefinedStruct*>& structs, int depth,
             std::shared_ptr<const WireType>* out, std::string* why) {
    auto t = std::make_shared<WireType>();
    t->name = name;
    for (const Scalar& s : kScalars) {
        if (name == s.name) {
            t->scalar = name;
            t->size = t->align = s.size;
            *out = t;
            return true;
        }
    }
    if (name == "text" || name == "handle") {
        t->kind = name == "text" ? WireType::Kind::kText : WireType::Kind::kHandle;
        *out = t;
        return true;
    }
    if (name.size() > 6 && name.compare(0, 5, "list<") == 0 && name.back() == '>') {
        t->kind = WireType::Kind::kList;
        if (!resolve(name.substr(5, name.size() - 6), descriptor, structs, depth + 1, &t->element, why)) return false;
        if (t->element->kind != WireType::Kind::kText && t->element->kind != WireType::Kind::kScalar) {
            *why = "a list holds text or numbers (" + name + ")";
            return false;
        }
        *out = t;
        return true;
    }
    if (const size_t open = name.find('['); open != std::string::npos && name.back() == ']') {
        // An array is a vector's element: its bytes lie in the vector's array.
        uint64_t count = 0;
        if (name.compare(0, open, "uint8_t") != 0 || !parseUint64(name.substr(open + 1, name.size() - open - 2), &count) ||
            count == 0 || count > 4096) {
            *why = "only byte arrays (uint8_t[N]) can be shown (" + name + ")";
            return false;
        }
        t->kind = WireType::Kind::kBytes;
        t->size = size_t(count);
        *out = t;
        return true;
    }
    if (name == "string") {
        t->kind = WireType::Kind::kString;
        t->size = 16;
        t->align = 8;
        *out = t;
        return true;
    }
    if (name.size() > 5 && name.compare(0, 4, "vec<") == 0 && name.back() == '>') {
        t->kind = WireType::Kind::kVec;
        t->size = 16;
        t->align = 8;
        if (!resolve(name.substr(4, name.size() - 5), descriptor, structs, depth + 1, &t->element, why)) return false;
        if (t->element->kind == WireType::Kind::kInterface) {
            *why = "a vector of objects (" + name + ") cannot be given or shown";
            return false;
        }
        if (!inRecord(*t->element)) {
            *why = "a vector of " + t->element->name + " is not in the language";
            return false;
        }
        *out = t;
        return true;
    }
    const std::string full = name.find("::") != std::string::npos ? name : packageOf(descriptor) + "::" + name;
    for (const observe::DefinedStruct* s : structs) {
        if (s->name != full) continue;
        if (depth > kMaxNesting) {
            *why = "the struct " + full + " is nested too deeply (in itself?)";
            return false;
        }
        t->kind = WireType::Kind::kStruct;
        size_t offset = 0;
        for (const observe::DefinedArgument& f : s->fields) {
            std::shared_ptr<const WireType> ft;
            if (!resolve(f.type, full, structs, depth + 1, &ft, why)) return false;
            if (ft->kind == WireType::Kind::kInterface) {
                *why = "the struct " + full + " holds an object (" + f.name + ")";
                return false;
            }
            if (!inRecord(*ft) || ft->kind == WireType::Kind::kBytes) {
                *why = "the struct " + full + " holds a " + ft->name + " (" + f.name + ")";
                return false;
            }
            offset = (offset + ft->align - 1) / ft->align * ft->align;
            t->fields.push_back({&f.name, ft, offset});
            offset += ft->size;
            t->align = std::max(t->align, ft->align);
        }
        t->size = (offset + t->align - 1) / t->align * t->align;
        *out = t;
        return true;
    }
    // Interfaces are named I<Name>; anything else is a struct we lack.
    const std::string bare = observe::shortInterfaceName(full);
    if (bare.size() > 1 && bare[0] == 'I' && bare[1] >= 'A' && bare[1] <= 'Z') {
        t->kind = WireType::Kind::kInterface;
        *out = t;
        return true;
    }
    *why = "no definition of the type " + name;
    return false;
}

// A byte array as lowercase hex digits (as digests are shown).
std::string hexBytes(const uint8_t* p, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// ---- scalars ----------------------------------------------------------------

std::string describe(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::kNull: return "null";
        case JsonValue::Kind::kBool: return v.flag ? "true" : "false";
        case JsonValue::Kind::kNumber: return v.text;
        case JsonValue::Kind::kString: return "\"" + v.text + "\"";
        case JsonValue::Kind::kArray: return "a list";
        case JsonValue::Kind::kObject: return "an object";
    }
    return "?";
}

// The scalar's value in its memory form (the low size bytes of *bits, as
// the host orders them).
bool scalarBits(const WireType& t, const JsonValue& v, const std::string& path, uint64_t* bits, std::string* why) {
    const std::string& s = t.scalar;
    auto bad = [&](const char* what) {
        *why = printable(path) + ": " + printable(describe(v)) + " is not " + what;
        return false;
    };
    if (s == "bool") {
        if (v.kind == JsonValue::Kind::kBool) return *bits = v.flag ? 1 : 0, true;
        if (v.kind == JsonValue::Kind::kNumber && (v.text == "0" || v.text == "1")) return *bits = v.text == "1", true;
        return bad("a bool (true, false, 1 or 0)");
    }
    if (v.kind != JsonValue::Kind::kNumber) return bad(("a number (" + s + ")").c_str());
    if (s == "float" || s == "double") {
        const char* begin = v.text.c_str();
        char* end = nullptr;
        const double d = std::strtod(begin, &end);
        if (v.text.empty() || *end != '\0') return bad(("a number (" + s + ")").c_str());
        if (s == "double") {
            std::memcpy(bits, &d, sizeof(d));
            return true;
        }
        if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX)) return bad("within the range of a float");
        const float f = float(d);
        uint32_t b32;
        std::memcpy(&b32, &f, sizeof(f));
        *bits = b32;
        return true;
    }
    if (s == "uint64_t") {
        uint64_t u;
        if (!parseUint64(v.text, &u)) return bad("an unsigned 64-bit number");
        *bits = u;
        return true;
    }
    struct Range {
        const char* name;
        int64_t min, max;
    };
    static const Range kRanges[] = {
        {"int8_t", INT8_MIN, INT8_MAX},    {"uint8_t", 0, UINT8_MAX},   {"int16_t", INT16_MIN, INT16_MAX},
        {"uint16_t", 0, UINT16_MAX},       {"int32_t", INT32_MIN, INT32_MAX}, {"uint32_t", 0, UINT32_MAX},
        {"int64_t", INT64_MIN, INT64_MAX},
    };
    for (const Range& r : kRanges) {
        if (s != r.name) continue;
        int64_t n;
        if (!parseInt(v.text, r.min, r.max, &n)) {
            return bad(("a number from " + std::to_string(r.min) + " to " + std::to_string(r.max) + " (" + s + ")").c_str());
        }
        *bits = uint64_t(n);
        return true;
    }
    *why = "no scalar type " + s;
    return false;
}

status_t writeScalarItem(Parcel* p, const std::string& s, uint64_t bits) {
    if (s == "bool") return p->writeBool(bits != 0);
    if (s == "int8_t") return p->writeInt8(int8_t(bits));
    if (s == "uint8_t") return p->writeUint8(uint8_t(bits));
    // 16-bit values travel as the 32-bit scalars.
    if (s == "int16_t") return p->writeInt32(int16_t(bits));
    if (s == "uint16_t") return p->writeUint32(uint16_t(bits));
    if (s == "int32_t") return p->writeInt32(int32_t(bits));
    if (s == "uint32_t" || s == "float") return p->writeUint32(uint32_t(bits));
    if (s == "int64_t") return p->writeInt64(int64_t(bits));
    return p->writeUint64(bits);  // uint64_t, double
}

// The scalar at p (its memory form) as a printed number, or false for a
// bool that is not 0 or 1.
bool scalarText(const WireType& t, const uint8_t* p, std::string* text, bool* isBool, bool* flag) {
    const std::string& s = t.scalar;
    uint64_t bits = 0;
    std::memcpy(&bits, p, t.size);  // little-endian host: the low bytes
    *isBool = s == "bool";
    if (*isBool) {
        if (bits > 1) return false;
        *flag = bits == 1;
        *text = *flag ? "true" : "false";
        return true;
    }
    char buf[40];
    if (s == "float" || s == "double") {
        double d;
        if (s == "float") {
            float f;
            std::memcpy(&f, p, 4);
            d = f;
        } else {
            std::memcpy(&d, p, 8);
        }
        if (std::isfinite(d)) {
            std::snprintf(buf, sizeof(buf), s == "float" ? "%.9g" : "%.17g", d);
        } else {
            // JSON has no such number: a string, in either form.
            std::snprintf(buf, sizeof(buf), "\"%s\"", std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf");
        }
    } else if (s == "int8_t") {
        std::snprintf(buf, sizeof(buf), "%d", int(int8_t(bits)));
    } else if (s == "int16_t") {
        std::snprintf(buf, sizeof(buf), "%d", int(int16_t(bits)));
    } else if (s == "int32_t") {
        std::snprintf(buf, sizeof(buf), "%" PRId32, int32_t(bits));
    } else if (s == "int64_t") {
        std::snprintf(buf, sizeof(buf), "%" PRId64, int64_t(bits));
    } else {
        std::snprintf(buf, sizeof(buf), "%" PRIu64, bits);
    }
    *text = buf;
    return true;
}

bool addScalar(const WireType& t, const uint8_t* p, const char* name, Record* r, std::string* why) {
    std::string text;
    bool isBool = false, flag = false;
    if (!scalarText(t, p, &text, &isBool, &flag)) {
        *why = std::string(name) + ": a bool that is neither 0 nor 1";
        return false;
    }
    if (isBool) r->addBool(name, flag);
    else r->addDecimal(name, text);
    return true;
}

}  // namespace

bool resolveWireType(const std::string& name, const std::string& descriptor,
                     const std::vector<const observe::DefinedStruct*>& structs, std::shared_ptr<const WireType>* out,
                     std::string* why) {
    return resolve(name, descriptor, structs, 0, out, why);
}

// ---- writing ------------------------------------------------------------------

uint8_t* RequestWriter::keep(size_t size) {
    mMemory.emplace_back(new uint8_t[size == 0 ? 1 : size]());
    return mMemory.back().get();
}

bool RequestWriter::toMemory(const WireType& t, const JsonValue& v, const std::string& path, uint8_t* at,
                             std::string* why) {
    switch (t.kind) {
        case WireType::Kind::kScalar: {
            uint64_t bits = 0;
            if (!scalarBits(t, v, path, &bits, why)) return false;
            std::memcpy(at, &bits, t.size);
            return true;
        }
        case WireType::Kind::kString: {
            if (v.kind != JsonValue::Kind::kString) {
                *why = printable(path) + ": " + printable(describe(v)) + " is not a string";
                return false;
            }
            if (v.text.find('\0') != std::string::npos || v.text.size() > UINT32_MAX - 1) {
                *why = printable(path) + ": a string holds no NUL character";
                return false;
            }
            const uint32_t size = uint32_t(v.text.size());
            std::memcpy(at + 8, &size, sizeof(size));
            return true;
        }
        case WireType::Kind::kVec: {
            if (v.kind != JsonValue::Kind::kArray) {
                *why = printable(path) + ": " + printable(describe(v)) + " is not a list (" + t.name + ")";
                return false;
            }
            const uint32_t count = uint32_t(v.items.size());
            std::memcpy(at + 8, &count, sizeof(count));
            return true;
        }
        case WireType::Kind::kStruct: {
            if (v.kind != JsonValue::Kind::kObject) {
                *why = printable(path) + ": " + printable(describe(v)) + " is not an object (" + t.name + ")";
                return false;
            }
            for (const auto& m : v.members) {
                bool known = false;
                for (const WireType::Field& f : t.fields) known = known || *f.name == m.first;
                if (!known) {
                    *why = printable(path) + ": " + t.name + " has no field " + printable(m.first);
                    return false;
                }
            }
            for (const WireType::Field& f : t.fields) {
                const JsonValue* fv = v.member(*f.name);
                if (fv == nullptr) {
                    *why = printable(path) + "." + *f.name + " is missing";
                    return false;
                }
                if (!toMemory(*f.type, *fv, path + "." + *f.name, at + f.offset, why)) return false;
            }
            return true;
        }
        default: break;  // objects and the inline kinds lie in no record
    }
    *why = printable(path) + ": cannot be laid out";
    return false;
}

bool RequestWriter::writeChildren(const WireType& t, const JsonValue& v, const std::string& path, const uint8_t* at,
                                  size_t parent, size_t offset, std::string* why) {
    size_t child = 0;
    switch (t.kind) {
        case WireType::Kind::kString: {
            uint8_t* chars = keep(v.text.size() + 1);
            std::memcpy(chars, v.text.data(), v.text.size());
            if (mParcel->writeEmbeddedBuffer(chars, v.text.size() + 1, &child, parent, offset) == OK) return true;
            break;
        }
        case WireType::Kind::kVec: {
            const WireType& e = *t.element;
            size_t length = 0;
            if (__builtin_mul_overflow(v.items.size(), e.size, &length)) break;
            uint8_t* items = keep(length);
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (!toMemory(e, v.items[i], path + "[" + std::to_string(i) + "]", items + i * e.size, why)) {
                    return false;
                }
            }
            if (mParcel->writeEmbeddedBuffer(items, length, &child, parent, offset) != OK) break;
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (!writeChildren(e, v.items[i], path + "[" + std::to_string(i) + "]", items + i * e.size, child,
                                   i * e.size, why)) {
                    return false;
                }
            }
            return true;
        }
        case WireType::Kind::kStruct:
            for (const WireType::Field& f : t.fields) {
                if (!writeChildren(*f.type, *v.member(*f.name), path + "." + *f.name, at + f.offset, parent,
                                   offset + f.offset, why)) {
                    return false;
                }
            }
            return true;
        default: return true;  // scalars have no children
    }
    *why = printable(path) + ": the request cannot hold it (too large?)";
    return false;
}

bool RequestWriter::write(const WireType& t, const JsonValue& v, const std::string& path, std::string* why) {
    if (t.kind == WireType::Kind::kInterface) {
        if (v.kind != JsonValue::Kind::kNull) {
            *why = printable(path) + ": an object cannot be given on the command line, only null";
            return false;
        }
        return mParcel->writeStrongBinder(nullptr) == OK || (*why = printable(path) + ": not written", false);
    }
    if (t.kind == WireType::Kind::kText) {
        if (v.kind != JsonValue::Kind::kString) {
            *why = printable(path) + ": " + printable(describe(v)) + " is not a string";
            return false;
        }
        return mParcel->writeString(v.text) == OK || (*why = printable(path) + ": not written", false);
    }
    if (t.kind == WireType::Kind::kHandle || t.kind == WireType::Kind::kList || t.kind == WireType::Kind::kBytes) {
        *why = printable(path) + ": a " + t.name + " cannot be given on the command line";
        return false;
    }
    if (t.kind == WireType::Kind::kScalar) {
        uint64_t bits = 0;
        if (!scalarBits(t, v, path, &bits, why)) return false;
        if (writeScalarItem(mParcel, t.scalar, bits) == OK) return true;
        *why = printable(path) + ": not written";
        return false;
    }
    uint8_t* record = keep(t.size);
    if (!toMemory(t, v, path, record, why)) return false;
    size_t handle = 0;
    if (mParcel->writeBuffer(record, t.size, &handle) != OK) {
        *why = printable(path) + ": the request cannot hold it";
        return false;
    }
    return writeChildren(t, v, path, record, handle, 0, why);
}

// ---- reading ------------------------------------------------------------------

namespace {

// What a value's record (at p, in the buffer parent at offset) and its
// children hold, read in the order they were written.
bool readAt(const Parcel& reply, const WireType& t, const uint8_t* p, size_t parent, size_t offset, const char* name,
            Record* r, std::string* why);

// A struct's fields, each under its name.
bool readFields(const Parcel& reply, const WireType& t, const uint8_t* p, size_t parent, size_t offset, Record* r,
                std::string* why) {
    for (const WireType::Field& f : t.fields) {
        if (!readAt(reply, *f.type, p + f.offset, parent, offset + f.offset, f.name->c_str(), r, why)) return false;
    }
    return true;
}

// A string's characters, the child of its record at p.
bool readChars(const Parcel& reply, const uint8_t* p, size_t parent, size_t offset, const char* name,
               std::string* out, std::string* why) {
    const uint32_t size = loadU32(p + 8);
    size_t child = 0;
    const void* data = nullptr;
    if (size == UINT32_MAX || reply.readEmbeddedBuffer(size_t(size) + 1, &child, parent, offset, &data) != OK ||
        static_cast<const char*>(data)[size] != '\0') {
        *why = std::string(name) + ": its characters are not in the reply";
        return false;
    }
    out->assign(static_cast<const char*>(data), size);
    return true;
}

bool readList(const Parcel& reply, const WireType& t, const uint8_t* p, size_t parent, size_t offset,
              const char* name, Record* r, std::string* why) {
    const WireType& e = *t.element;
    const uint32_t count = loadU32(p + 8);
    size_t length = 0;
    if (__builtin_mul_overflow(size_t(count), e.size, &length)) return *why = std::string(name) + ": too long", false;
    size_t child = 0;
    const void* data = nullptr;
    if (reply.readNullableEmbeddedBuffer(length, &child, parent, offset, &data) != OK || (data == nullptr && count)) {
        *why = std::string(name) + ": its " + std::to_string(count) + " items are not in the reply";
        return false;
    }
    const uint8_t* items = static_cast<const uint8_t*>(data);
    std::vector<std::string> texts;
    std::vector<Record> records;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* at = items + size_t(i) * e.size;
        if (e.kind == WireType::Kind::kString) {
            std::string one;
            if (!readChars(reply, at, child, size_t(i) * e.size, name, &one, why)) return false;
            texts.push_back(std::move(one));
            continue;
        }
        if (e.kind == WireType::Kind::kScalar) {
            std::string text;
            bool isBool = false, flag = false;
            if (!scalarText(e, at, &text, &isBool, &flag)) return *why = std::string(name) + ": a bad bool", false;
            texts.push_back(text);
            continue;
        }
        if (e.kind == WireType::Kind::kBytes) {
            texts.push_back(hexBytes(at, e.size));
            continue;
        }
        // A struct (lists of lists are not in the language).
        Record fields;
        if (e.kind != WireType::Kind::kStruct) return *why = std::string(name) + ": a list of lists", false;
        if (!readFields(reply, e, at, child, size_t(i) * e.size, &fields, why)) return false;
        records.push_back(std::move(fields));
    }
    if (e.kind == WireType::Kind::kScalar) {
        r->addDecimals(name, std::move(texts));
    } else if (e.kind == WireType::Kind::kString || e.kind == WireType::Kind::kBytes) {
        r->addStrings(name, std::move(texts));
    } else {
        r->addRecords(name, std::move(records));
    }
    return true;
}

bool readAt(const Parcel& reply, const WireType& t, const uint8_t* p, size_t parent, size_t offset, const char* name,
            Record* r, std::string* why) {
    switch (t.kind) {
        case WireType::Kind::kScalar: return addScalar(t, p, name, r, why);
        case WireType::Kind::kString: {
            std::string chars;
            if (!readChars(reply, p, parent, offset, name, &chars, why)) return false;
            r->add(name, chars);
            return true;
        }
        case WireType::Kind::kVec: return readList(reply, t, p, parent, offset, name, r, why);
        case WireType::Kind::kStruct: {
            Record fields;
            if (!readFields(reply, t, p, parent, offset, &fields, why)) return false;
            r->addRecord(name, std::move(fields));
            return true;
        }
        case WireType::Kind::kBytes: r->add(name, hexBytes(p, t.size)); return true;
        default: break;
    }
    *why = std::string(name) + ": cannot be read";
    return false;
}

// A scalar item of reply, in its memory form (the low bytes of *bits).
bool readScalarItem(const Parcel& reply, const WireType& t, const char* name, uint64_t* out, std::string* why) {
    uint64_t bits = 0;
    status_t err = OK;
    const std::string& s = t.scalar;
    if (s == "bool") {
        bool b = false;
        err = reply.readBool(&b);
        bits = b;
    } else if (s == "int8_t") {
        int8_t v = 0;
        err = reply.readInt8(&v);
        bits = uint8_t(v);
    } else if (s == "uint8_t") {
        uint8_t v = 0;
        err = reply.readUint8(&v);
        bits = v;
    } else if (s == "int16_t" || s == "int32_t") {
        int32_t v = 0;
        err = reply.readInt32(&v);
        if (err == OK && s == "int16_t" && (v < INT16_MIN || v > INT16_MAX)) err = ::android::BAD_VALUE;
        bits = s == "int16_t" ? uint64_t(uint16_t(v)) : uint64_t(uint32_t(v));
    } else if (s == "uint16_t" || s == "uint32_t" || s == "float") {
        uint32_t v = 0;
        err = reply.readUint32(&v);
        if (err == OK && s == "uint16_t" && v > UINT16_MAX) err = ::android::BAD_VALUE;
        bits = v;
    } else if (s == "int64_t") {
        int64_t v = 0;
        err = reply.readInt64(&v);
        bits = uint64_t(v);
    } else {
        err = reply.readUint64(&bits);
    }
    if (err != OK) {
        *why = std::string(name) + ": no " + s + " in the reply (" + ::android::statusToString(err) + ")";
        return false;
    }
    *out = bits;
    return true;
}

// A list: its count, then each item (text or a scalar) read until the
// count is reached or the reply runs out (the count is not trusted).
bool readInlineList(const Parcel& reply, const WireType& t, const char* name, Record* r, std::string* why) {
    const WireType& e = *t.element;
    uint32_t count = 0;
    if (reply.readUint32(&count) != OK) return *why = std::string(name) + ": no count in the reply", false;
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < count; ++i) {
        std::string one;
        if (e.kind == WireType::Kind::kText) {
            if (reply.readString(&one) != OK) return *why = std::string(name) + ": its items are not in the reply", false;
        } else {
            uint64_t bits = 0;
            bool isBool = false, flag = false;
            if (!readScalarItem(reply, e, name, &bits, why)) return false;
            uint8_t memory[8];
            std::memcpy(memory, &bits, sizeof(memory));
            if (!scalarText(e, memory, &one, &isBool, &flag)) return *why = std::string(name) + ": a bad bool", false;
        }
        texts.push_back(std::move(one));
    }
    if (e.kind == WireType::Kind::kText) r->addStrings(name, std::move(texts));
    else r->addDecimals(name, std::move(texts));
    return true;
}

}  // namespace

bool readWireValue(const Parcel& reply, const WireType& t, const char* name, Record* r, std::string* why) {
    switch (t.kind) {
        case WireType::Kind::kInterface: {
            ::android::sp<::android::hardware::IBinder> b;
            if (reply.readNullableStrongBinder(&b) != OK) return *why = std::string(name) + ": no object", false;
            r->addObject(name, b != nullptr);
            return true;
        }
        case WireType::Kind::kScalar: {
            uint64_t bits = 0;
            if (!readScalarItem(reply, t, name, &bits, why)) return false;
            uint8_t memory[8];
            std::memcpy(memory, &bits, sizeof(memory));
            return addScalar(t, memory, name, r, why);
        }
        case WireType::Kind::kText: {
            std::string text;
            if (reply.readString(&text) != OK) return *why = std::string(name) + ": no text in the reply", false;
            r->add(name, text);
            return true;
        }
        case WireType::Kind::kList: return readInlineList(reply, t, name, r, why);
        case WireType::Kind::kHandle: {
            // Shown as objects are: there or null (its descriptors are the
            // receiver's numbers, which mean nothing to the reader).
            ::android::hardware::hidl_handle handle;
            if (::android::hardware::readHidlHandle(&handle, reply) != OK) {
                return *why = std::string(name) + ": no handle in the reply", false;
            }
            r->addObject(name, handle.getNativeHandle() != nullptr);
            return true;
        }
        case WireType::Kind::kBytes: return *why = std::string(name) + ": a byte array travels in a vector", false;
        default: break;
    }
    size_t handle = 0;
    const void* record = nullptr;
    if (reply.readBuffer(t.size, &handle, &record) != OK) {
        *why = std::string(name) + ": no " + t.name + " in the reply";
        return false;
    }
    return readAt(reply, t, static_cast<const uint8_t*>(record), handle, 0, name, r, why);
}

}  // namespace qbd::cli
