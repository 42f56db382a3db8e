// Names of the generated code (Names.h).
#include "Names.h"

#include <cctype>
#include <sstream>

namespace qbd::gen {
namespace {

std::vector<std::string> partsOf(const std::string& dotted) {
    std::vector<std::string> parts;
    std::stringstream s(dotted);
    std::string part;
    while (std::getline(s, part, '.')) parts.push_back(part);
    return parts;
}

}  // namespace

std::string namespaceOf(const PackageName& package) {
    std::string out;
    for (const std::string& part : partsOf(package.name)) out += part + "::";
    return out + "V" + std::to_string(package.major) + "_" + std::to_string(package.minor);
}

std::string includeDirOf(const PackageName& package) {
    std::string out;
    for (const std::string& part : partsOf(package.name)) out += part + "/";
    return out + std::to_string(package.major) + "." + std::to_string(package.minor);
}

std::string stemOf(const Interface& interface) {
    const std::string& n = interface.name;
    if (n.size() > 1 && n[0] == 'I' && std::isupper(static_cast<unsigned char>(n[1]))) return n.substr(1);
    return n;
}

std::string upperFirst(const std::string& name) {
    std::string out = name;
    if (!out.empty()) out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

std::string lowerFirst(const std::string& name) {
    std::string out = name;
    if (!out.empty()) out[0] = char(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

std::string qualifiedName(const PackageName& package, const std::string& name, const PackageName& from) {
    if (package == from) return name;
    return "::" + namespaceOf(package) + "::" + name;
}

std::string interfaceName(const Interface& interface, const PackageName& from) {
    if (interface.isRoot) return "::android::hidl::base::V1_0::IBase";
    return qualifiedName(interface.package, interface.name, from);
}

std::string cppType(const Type& type, const PackageName& from) {
    switch (type.kind) {
        case Type::Kind::kScalar: return type.scalar;
        case Type::Kind::kString: return "::android::hardware::hidl_string";
        case Type::Kind::kVec: return "::android::hardware::hidl_vec<" + cppType(*type.element, from) + ">";
        case Type::Kind::kStruct: return qualifiedName(type.structType->package, type.structType->name, from);
        case Type::Kind::kInterface: return "::android::sp<" + interfaceName(*type.interfaceType, from) + ">";
        // The runtime's own kinds (WriteWire.cpp); refused in a package.
        case Type::Kind::kText: return "std::string";
        case Type::Kind::kList: return "std::vector<" + cppType(*type.element, from) + ">";
        case Type::Kind::kHandle: return "::android::hardware::hidl_handle";
        case Type::Kind::kArray:
            return "::android::hardware::hidl_array<" + type.element->scalar + ", " + std::to_string(type.count) + ">";
    }
    return "";
}

std::string paramType(const Type& type, const PackageName& from) {
    if (type.kind == Type::Kind::kScalar) return type.scalar;
    return "const " + cppType(type, from) + "&";
}

bool returnsValue(const Method& method) {
    return !method.oneway && method.out.size() == 1 && method.out[0].type.kind == Type::Kind::kScalar;
}

bool hasResultCallback(const Method& method) { return !method.out.empty() && !returnsValue(method); }

std::string returnType(const Method& method, const PackageName& /*from*/) {
    if (returnsValue(method)) return "::android::hardware::Return<" + method.out[0].type.scalar + ">";
    return "::android::hardware::Return<void>";
}

std::string parameterList(const Method& method, const PackageName& from, bool withCallback) {
    std::string out;
    for (const Param& p : method.in) {
        if (!out.empty()) out += ", ";
        out += paramType(p.type, from) + " " + p.name;
    }
    if (withCallback && hasResultCallback(method)) {
        if (!out.empty()) out += ", ";
        out += method.name + "_cb _hidl_cb";
    }
    return out;
}

std::string argumentList(const Method& method, bool withCallback) {
    std::string out;
    for (const Param& p : method.in) {
        if (!out.empty()) out += ", ";
        out += p.name;
    }
    if (withCallback && hasResultCallback(method)) {
        if (!out.empty()) out += ", ";
        out += "_hidl_cb";
    }
    return out;
}

std::string rowName(const Method& method) { return upperFirst(method.name); }

std::string internalNamespaceOf(const PackageName& package) { return namespaceOf(package) + "::internal"; }

std::string rowOf(const Interface& owner, const Method& method) {
    return "::" + internalNamespaceOf(owner.package) + "::" + rowName(method);
}

const Interface& ownerOf(const Interface& interface, const Method& method) {
    for (const Method& m : interface.methods) {
        if (&m == &method) return interface;
    }
    for (const Interface* a : interface.ancestors()) {
        for (const Method& m : a->methods) {
            if (&m == &method) return *a;
        }
    }
    return interface;
}

}  // namespace qbd::gen
