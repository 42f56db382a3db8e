// The wire headers of the runtime's own interfaces (qbd-gen --wire): for
// each interface, <package folder>/<Name>Wire.h with
//   - <Name>Wire, the interface as it travels: one pure member per method,
//     its arguments and results in their wire form (an object is the binder
//     that travels, text the parcel's inline string, ...);
//   - the method table: one row per method (code, name, fatal messages,
//     oneway), rows of the generic client and server code (hwrt/binding/);
//   - the stub's handler table, indexed by code - 1 (or, for the root
//     interface, whose codes are its own, looked up by code).
// The runtime's proxy sends the rows; its stub implements <Name>Wire with
// the server's logic and dispatches through the handler table. Nothing is
// traced (the rows have no labels), as the runtime's interfaces never were.
#include <iomanip>
#include <set>
#include <sstream>

#include "Names.h"
#include "Writers.h"

namespace qbd::gen {
namespace {

std::string fileNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string wireType(const Type& type, const PackageName& from) {
    switch (type.kind) {
        case Type::Kind::kScalar: return type.scalar;
        case Type::Kind::kString: return "::android::hardware::hidl_string";
        case Type::Kind::kVec: return "::android::hardware::hidl_vec<" + wireType(*type.element, from) + ">";
        case Type::Kind::kList: return "std::vector<" + wireType(*type.element, from) + ">";
        case Type::Kind::kText: return "std::string";
        case Type::Kind::kHandle: return "::android::hardware::hidl_handle";
        case Type::Kind::kArray: return cppType(type, from);
        case Type::Kind::kStruct: return qualifiedName(type.structType->package, type.structType->name, from);
        case Type::Kind::kInterface: return "::android::sp<::android::hardware::IBinder>";
    }
    return "";
}

std::string wireParam(const Type& type, const PackageName& from) {
    if (type.kind == Type::Kind::kScalar) return type.scalar;
    return "const " + wireType(type, from) + "&";
}

// One result that is a scalar or an object comes back as the Return's value.
bool wireReturnsValue(const Method& m) {
    return !m.oneway && m.out.size() == 1 &&
           (m.out[0].type.kind == Type::Kind::kScalar || m.out[0].type.kind == Type::Kind::kInterface);
}

std::string wireMember(const Method& m, const PackageName& from) {
    std::ostringstream out;
    out << "    virtual ::android::hardware::Return<" << (wireReturnsValue(m) ? wireType(m.out[0].type, from) : "void")
        << "> " << m.name << "(";
    bool first = true;
    for (const Param& p : m.in) {
        out << (first ? "" : ", ") << wireParam(p.type, from) << " " << p.name;
        first = false;
    }
    if (!m.out.empty() && !wireReturnsValue(m)) {
        out << (first ? "" : ", ") << "std::function<void(";
        for (size_t k = 0; k < m.out.size(); ++k) {
            out << (k ? ", " : "") << wireParam(m.out[k].type, from) << " " << m.out[k].name;
        }
        out << ")> _hidl_cb";
    }
    out << ") = 0;\n";
    return out.str();
}

// A code as the text writes it: the root interface's own in hexadecimal.
std::string codeOf(const Method& m, bool ownCodes) {
    std::ostringstream out;
    if (ownCodes) out << "0x" << std::hex << std::setw(8) << std::setfill('0');
    out << m.code;
    return out.str();
}

std::string wireHeader(const Package& p, const Interface& i) {
    const std::string ns = namespaceOf(p.name);
    const std::string wire = i.name + "Wire";
    const bool ownCodes = i.isRoot;
    std::set<std::string> itemHeaders;
    for (const Struct* s : p.structs) {
        if (s->handWritten) itemHeaders.insert(s->header);
    }
    std::ostringstream out;
    out << generatedBanner(fileNameOf(i.file), i.full() + " as it travels: its wire class, method table and\n"
                                               "// the stub's handler table (the runtime's own interface).");
    out << "#pragma once\n\n#include <cstdint>\n#include <functional>\n#include <string>\n#include <vector>\n\n"
           "#include <hwrt/Binder.h>\n#include <hwrt/HidlTypes.h>\n#include <hwrt/Status.h>\n"
           "#include <hwrt/binding/MethodTable.h>\n#include <hwrt/binding/ServerCall.h>\n";
    // The hand-written kinds' types and wire forms (item lines).
    if (!itemHeaders.empty()) out << "\n";
    for (const std::string& h : itemHeaders) out << "#include \"" << h << "\"\n";
    out << "\nnamespace " << ns << " {\n\n"
        << "class " << wire << " {\npublic:\n"
        << "    static constexpr char descriptor[] = \"" << i.full() << "\";\n\n"
        << "    virtual ~" << wire << "() = default;\n";
    for (const Method& m : i.methods) out << wireMember(m, p.name);
    out << "};\n\nnamespace wire {\n\n";
    for (const Method& m : i.methods) {
        out << "inline constexpr " << kCore << "::MethodInfo k" << rowName(m) << "Info{" << codeOf(m, ownCodes)
            << ", \"" << m.name
            << "\", {nullptr, nullptr, nullptr},";
        if (!m.out.empty() && !wireReturnsValue(m)) {
            out << "\n    \"" << m.name << ": _hidl_cb not called, but must be called once.\",\n    \"" << m.name
                << ": _hidl_cb called a second time, but must be called once.\", ";
        } else {
            out << " nullptr, nullptr, ";
        }
        out << (m.oneway ? "true" : "false") << "};\n";
    }
    out << "\n";
    for (const Method& m : i.methods) {
        out << "using " << rowName(m) << " = " << kCore << "::Method<&" << wire << "::" << m.name << ", k"
            << rowName(m) << "Info>;\n";
    }
    const std::string handler = std::string(kCore) + "::WireHandler<" + wire + ">";
    if (ownCodes) {
        // Codes of their own: the handler of a code is looked up.
        out << "\n// The stub's handler of code (the interface's own codes); null for any other code.\n"
            << "inline " << handler << " " << lowerFirst(stemOf(i)) << "Handler(uint32_t code) {\n"
            << "    switch (code) {\n";
        for (const Method& m : i.methods) {
            out << "        case " << codeOf(m, true) << ": return &" << kCore << "::Server<" << rowName(m) << ">::serve;\n";
        }
        out << "        default: return nullptr;\n    }\n}\n";
    } else {
        out << "\n// The stub's handlers, indexed by code - 1 (codes are positions).\n"
            << "inline constexpr " << handler << " k" << stemOf(i) << "Handlers[] = {\n";
        for (const Method& m : i.methods) out << "    &" << kCore << "::Server<" << rowName(m) << ">::serve,\n";
        out << "};\n";
        for (size_t k = 0; k < i.methods.size(); ++k) {
            out << "static_assert(" << rowName(i.methods[k]) << "::info.code == " << k + 1 << ", \"handler " << k + 1
                << " serves code " << k + 1 << "\");\n";
        }
    }
    out << "\n}  // namespace wire\n}  // namespace " << ns << "\n\n"
        << "namespace " << std::string(kCore).substr(2) << " {\n\n"
        << "// The runtime's own stubs' fatal messages are the runtime's.\ntemplate <>\nstruct StubLogTag<::" << ns
        << "::" << wire << "> {\n    static constexpr const char* value = \"hwrt\";\n};\n\n}  // namespace "
        << std::string(kCore).substr(2) << "\n";
    return out.str();
}

std::string wireKindIn(const Type& type) {
    switch (type.kind) {
        case Type::Kind::kText:
        case Type::Kind::kList:
        case Type::Kind::kHandle:
        case Type::Kind::kArray: return spelling(type);
        case Type::Kind::kVec:
            return type.element->kind == Type::Kind::kString ? spelling(type) : wireKindIn(*type.element);
        case Type::Kind::kStruct: return type.structType->handWritten ? "item " + type.name : "";
        case Type::Kind::kInterface: return type.interfaceType->isRoot ? type.name : "";
        default: return "";
    }
}

}  // namespace

void refuseWireKinds(const Package& p, Diagnostics& diagnostics) {
    for (const Interface* i : p.interfaces) {
        for (const Method& m : i->methods) {
            for (const auto* params : {&m.in, &m.out}) {
                for (const Param& param : *params) {
                    const std::string kind = wireKindIn(param.type);
                    if (!kind.empty()) {
                        diagnostics.error(param.where, kind + " is a kind of the runtime's own texts (qbd-gen --wire), "
                                                              "not of a package");
                    }
                }
            }
        }
    }
    for (const Struct* s : p.structs) {
        if (s->handWritten) {
            diagnostics.error(s->where, "item " + s->name + ": hand-written kinds are the runtime's own texts' "
                                                            "(qbd-gen --wire), not a package's");
        }
    }
}

void writeWireHeaders(const Package& p, Output& output) {
    for (const Interface* i : p.interfaces) {
        output.file(includeDirOf(p.name) + "/" + i->name + "Wire.h") = wireHeader(p, *i);
    }
}

}  // namespace qbd::gen
