// What a definition text says, once read and resolved: the package's
// interfaces and structs, each method's code, arguments and results, and the
// types they are made of. The parser fills it; the generator's checks and
// writers read it, and the runtime's observers (observe/Definitions.cpp).
//
// This folder is the one reader of the definition language. It needs only
// the standard library: the runtime compiles it, and so does qbd-gen, a host
// tool built before anything else (tools/gen/CMakeLists.txt).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace android::hardware::definitions {

// A place in a definition text, for messages: "<file>:<line>".
struct Where {
    std::string file;
    int line = 0;
};

struct Interface;
struct Struct;

// A type as written in a definition (`int32_t`, `vec<uint8_t>`, `IIrisCallback`,
// `vendor.x@1.0::PanelInfo`) and, once resolved, what it names.
struct Type {
    // kText, kList, kHandle, kArray: kinds of the runtime's own texts (qbd-gen --wire).
    enum class Kind { kScalar, kString, kVec, kStruct, kInterface, kText, kList, kHandle, kArray };
    Kind kind = Kind::kScalar;
    std::string scalar;                 // kScalar: bool, int8_t ... uint64_t, float, double
    std::shared_ptr<Type> element;      // kVec, kList, kArray (a scalar)
    size_t count = 0;                   // kArray
    std::string name;                   // kStruct, kInterface: as written
    const Struct* structType = nullptr;          // kStruct, after resolution
    const Interface* interfaceType = nullptr;    // kInterface, after resolution
};

struct Param {
    Type type;
    std::string name;
    Where where;
};

struct Method {
    uint32_t code = 0;
    std::string name;
    bool oneway = false;
    std::vector<Param> in;
    std::vector<Param> out;
    Where where;
};

// A package and version, as `vendor.ovanu.hardware.quenbright_display@1.0`.
struct PackageName {
    std::string name;  // vendor.ovanu.hardware.quenbright_display
    int major = 0;
    int minor = 0;

    std::string full() const { return name + "@" + std::to_string(major) + "." + std::to_string(minor); }
    bool operator==(const PackageName& o) const { return name == o.name && major == o.major && minor == o.minor; }
    bool operator!=(const PackageName& o) const { return !(*this == o); }
};

struct Field {
    Type type;
    std::string name;
    Where where;
    size_t offset = 0;  // in the struct's record, once laid out
};

struct Struct {
    PackageName package;
    std::string name;
    std::vector<Field> fields;
    Where where;
    // Declared by an `item` line: a kind whose wire form is written by hand
    // (no fields, no record), in header (the C++ type, writeItem, readItem).
    bool handWritten = false;
    std::string header;
    // The record's layout (C++'s, which is the wire's): filled by the checks.
    size_t size = 0;
    size_t align = 1;
    bool laidOut = false;
};

struct Interface {
    PackageName package;
    std::string name;           // IIris
    std::string parentName;     // as written after `extends`
    Where parentWhere;          // the `extends` line (the interface line without one)
    const Interface* parent = nullptr;  // null for the root interface
    bool isRoot = false;        // android.hidl.base@1.0::IBase
    std::vector<Method> methods;
    std::string file;           // the definition text it comes from
    std::array<uint8_t, 32> digest{};  // SHA-256 of that text, byte for byte
    Where where;

    std::string full() const { return package.full() + "::" + name; }
    // Methods of every ancestor (root excluded) and then its own, in code order.
    std::vector<const Method*> allMethods() const;
    // Its ancestors, nearest first, the root interface excluded.
    std::vector<const Interface*> ancestors() const;
};

// One definition text as read.
struct Document {
    std::string file;
    std::string text;
    std::unique_ptr<Interface> interface;  // at most one per text
    std::vector<std::unique_ptr<Struct>> structs;
};

}  // namespace android::hardware::definitions
