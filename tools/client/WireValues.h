// The values of any method of an installed interface, on the wire, without
// generated code: a definition's type names resolved to layouts, arguments
// (JSON values) written into a request, results read from a reply into a
// Record. The wire form is the package's (docs/parcel-encoding.md and the
// definition language's page): scalars as parcel items, a string, vector or
// struct as its record in a buffer of its own with every string's and
// vector's data as a child buffer embedded at its record, in field order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <hwrt/Observe.h>
#include <hwrt/Parcel.h>

#include "Json.h"
#include "Record.h"

namespace qbd::cli {

// A type with its layout in memory (the struct records travel as their
// bytes are in memory).
struct WireType {
    // kText, kList, kHandle, kBytes: the inline kinds of the runtime's own
    // interfaces (runtime/definitions): text is the parcel's inline string,
    // list<T> a uint32 count and its items, handle a native handle, and
    // uint8_t[N] (a vector's element) N bytes in the vector's array.
    enum class Kind { kScalar, kString, kVec, kStruct, kInterface, kText, kList, kHandle, kBytes };
    Kind kind = Kind::kScalar;
    std::string name;                      // as the definition writes it
    std::string scalar;                    // kScalar: "int32_t", ...
    std::shared_ptr<const WireType> element;  // kVec, kList
    struct Field {
        const std::string* name;  // the definition's, which outlives the type
        std::shared_ptr<const WireType> type;
        size_t offset;
    };
    std::vector<Field> fields;  // kStruct
    size_t size = 0;            // in memory: in a struct record or a vector's array
    size_t align = 1;
};

// Resolves a type name of an interface's definition: scalars, string,
// vec<T>, the structs of structs (found by full name, or by bare name in the
// package of descriptor), other names as interfaces, and the inline kinds
// (text, list<T>, handle, uint8_t[N]). False, with *why, for what cannot be
// laid out (an unknown struct, a struct nested in itself).
bool resolveWireType(const std::string& name, const std::string& descriptor,
                     const std::vector<const ::android::hardware::observe::DefinedStruct*>& structs,
                     std::shared_ptr<const WireType>* out, std::string* why);

// Writes values into a request. The parcel keeps pointers into the memory
// this writer holds: keep the writer until the request is sent.
class RequestWriter {
public:
    explicit RequestWriter(::android::hardware::Parcel* parcel) : mParcel(parcel) {}
    // One argument; false, with *why naming the part at fault (path: the
    // argument's name), when value does not fit the type or the parcel
    // refuses it.
    bool write(const WireType& type, const JsonValue& value, const std::string& path, std::string* why);

private:
    bool toMemory(const WireType& type, const JsonValue& value, const std::string& path, uint8_t* at,
                  std::string* why);
    bool writeChildren(const WireType& type, const JsonValue& value, const std::string& path, const uint8_t* at,
                       size_t parent, size_t offset, std::string* why);
    uint8_t* keep(size_t size);

    ::android::hardware::Parcel* const mParcel;
    std::deque<std::unique_ptr<uint8_t[]>> mMemory;  // what the parcel's buffers point at
};

// Reads one result of type from reply into record under name (which must
// outlive the record); false, with *why, when the reply does not hold it.
bool readWireValue(const ::android::hardware::Parcel& reply, const WireType& type, const char* name, Record* record,
                   std::string* why);

}  // namespace qbd::cli
