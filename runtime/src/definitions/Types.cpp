// Built-in types of the definition language (Types.h).
#include "Types.h"

#include <map>

namespace android::hardware::definitions {
namespace {

const std::map<std::string, size_t>& scalars() {
    static const std::map<std::string, size_t> table = {
        {"bool", 1},    {"int8_t", 1},  {"uint8_t", 1}, {"int16_t", 2}, {"uint16_t", 2}, {"int32_t", 4},
        {"uint32_t", 4}, {"int64_t", 8}, {"uint64_t", 8}, {"float", 4},  {"double", 8},
    };
    return table;
}

constexpr size_t kRecordSize = 16;  // hidl_string, hidl_vec<T>
constexpr size_t kRecordAlign = 8;

}  // namespace

bool isScalar(const std::string& name) { return scalars().count(name) != 0; }

size_t scalarSize(const std::string& name) { return scalars().at(name); }

size_t sizeOf(const Type& type) {
    switch (type.kind) {
        case Type::Kind::kScalar: return scalarSize(type.scalar);
        case Type::Kind::kString:
        case Type::Kind::kVec: return kRecordSize;
        case Type::Kind::kStruct: return type.structType->size;
        case Type::Kind::kArray: return scalarSize(type.element->scalar) * type.count;
        case Type::Kind::kInterface:
        case Type::Kind::kText:
        case Type::Kind::kList:
        case Type::Kind::kHandle: return 0;
    }
    return 0;
}

size_t alignOf(const Type& type) {
    switch (type.kind) {
        case Type::Kind::kScalar: return scalarSize(type.scalar);
        case Type::Kind::kString:
        case Type::Kind::kVec: return kRecordAlign;
        case Type::Kind::kStruct: return type.structType->align;
        case Type::Kind::kArray: return scalarSize(type.element->scalar);
        case Type::Kind::kInterface:
        case Type::Kind::kText:
        case Type::Kind::kList:
        case Type::Kind::kHandle: return 1;
    }
    return 1;
}

std::string spelling(const Type& type) {
    switch (type.kind) {
        case Type::Kind::kScalar: return type.scalar;
        case Type::Kind::kString: return "string";
        case Type::Kind::kVec: return "vec<" + spelling(*type.element) + ">";
        case Type::Kind::kList: return "list<" + spelling(*type.element) + ">";
        case Type::Kind::kText: return "text";
        case Type::Kind::kHandle: return "handle";
        case Type::Kind::kArray: return type.element->scalar + "[" + std::to_string(type.count) + "]";
        case Type::Kind::kStruct:
        case Type::Kind::kInterface: return type.name;
    }
    return "";
}

}  // namespace android::hardware::definitions
