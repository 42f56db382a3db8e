// The package's internal headers (Writers.h): its contract constants, each
// interface's method table and traits, the declarations of the conversions
// of its interfaces and structs. Used by the package's sources and by the
// sources of packages that extend its interfaces or use its types.
#include <iomanip>
#include <sstream>

#include "Names.h"
#include "Writers.h"

namespace qbd::gen {
namespace {

std::string logTagOf(const Package& p) {
    return p.name.full() + "::" + (p.interfaces.empty() ? std::string("types") : stemOf(*p.interfaces.front()));
}

std::string contractHeader(const Package& p) {
    const std::string ns = internalNamespaceOf(p.name);
    std::ostringstream out;
    out << generatedBanner("the package's definitions", "The fixed contract of " + p.name.full() + ".");
    out << "#pragma once\n\nnamespace " << ns << " {\n\n"
        << "// Given to every proxy, stub and wrapper's instrumentation base.\n"
        << "inline constexpr char kPackageName[] = \"" << p.name.full() << "\";\n"
        << "// Tag of the stubs' fatal messages.\n"
        << "inline constexpr char kLogTag[] = \"" << logTagOf(p) << "\";\n\n"
        << "}  // namespace " << ns << "\n";
    return out.str();
}

std::string digestInitialiser(const std::array<uint8_t, 32>& digest) {
    std::ostringstream out;
    out << "{";
    for (size_t k = 0; k < digest.size(); ++k) {
        out << (k ? ", " : "") << (k % 11 == 0 && k ? "\n        " : "") << "0x" << std::hex << std::setw(2)
            << std::setfill('0') << int(digest[k]);
    }
    out << "}";
    return out.str();
}

std::string label(const Interface& i, const std::string& method, const char* side) {
    return "\"HIDL::" + i.name + "::" + method + "::" + side + "\"";
}

std::string methodsHeader(const Package& p, const Interface& i) {
    const std::string ns = namespaceOf(p.name);
    const std::string self = "::" + ns + "::" + i.name;
    const std::string stem = stemOf(i);
    std::ostringstream out;
    out << generatedBanner(i.file.substr(i.file.find_last_of('/') + 1),
                           "The method table of " + i.name + ": one row per method, in code order, and what the\n"
                           "// generic proxy, stub and wrapper code asks of the interface besides.");
    out << "#pragma once\n\n#include <cstdint>\n\n"
           "#include <hwrt/Binder.h>\n#include <hwrt/Parcel.h>\n#include <hwrt/RefBase.h>\n"
        << "#include <" << includeDirOf(p.name) << "/" << i.name << ".h>\n\n"
        << "#include <hwrt/binding/MethodTable.h>\n#include <hwrt/binding/Received.h>\n\n"
           "#include \"InterfaceTraits.h\"\n#include \"Tracing.h\"\n"
        << "#include \"" << includeDirOf(p.name) << "/Contract.h\"\n";
    if (!i.parent->isRoot) {
        out << "#include \"" << includeDirOf(i.parent->package) << "/" << stemOf(*i.parent) << "Methods.h\"\n";
    }
    for (const Interface* used : interfacesUsedBy(i, false)) {
        if (used != &i && used != i.parent) {
            out << "#include \"" << includeDirOf(used->package) << "/" << stemOf(*used) << "Methods.h\"\n";
        }
    }
    for (const std::string& dir : structPackagesUsedBy(i, false)) out << "#include \"" << dir << "/TypesWire.h\"\n";

    out << "\nnamespace " << std::string(kBinding).substr(2) << "::internal {\n\n";
    out << "template <>\nstruct InterfaceTraits<" << self << "> {\n"
        << "    static constexpr const char* package = ::" << internalNamespaceOf(p.name) << "::kPackageName;\n"
        << "    static constexpr const char* name = \"" << i.name << "\";\n"
        << "    static constexpr const char* logTag = ::" << internalNamespaceOf(p.name) << "::kLogTag;\n"
        << "    static constexpr RootPassthroughLabels rootLabelsValue{\n";
    const char* roots[] = {"interfaceChain", "debug",        "interfaceDescriptor",   "getHashChain", "linkToDeath",
                           "ping",           "getDebugInfo", "notifySyspropsChanged", "unlinkToDeath"};
    for (size_t k = 0; k < 9; ++k) out << "        " << label(i, roots[k], "passthrough") << (k < 8 ? ",\n" : "};\n");
    out << "    static constexpr const RootPassthroughLabels* rootLabels = &rootLabelsValue;\n"
        << "    // Entry 0 of the hash chain: SHA-256 of " << i.file.substr(i.file.find_last_of('/') + 1)
        << ", byte for byte.\n"
        << "    static constexpr uint8_t ownHash[32] = " << digestInitialiser(i.digest) << ";\n};\n\n"
        << "}  // namespace " << std::string(kBinding).substr(2) << "::internal\n\n";
    out << "namespace " << std::string(kCore).substr(2) << " {\n\ntemplate <>\nstruct StubLogTag<" << self
        << "> {\n    static constexpr const char* value = ::" << internalNamespaceOf(p.name)
        << "::kLogTag;\n};\n\n}  // namespace " << std::string(kCore).substr(2) << "\n\n";

    out << "namespace " << internalNamespaceOf(p.name) << " {\n\n";
    for (const Method& m : i.methods) {
        out << "inline constexpr " << kCore << "::MethodInfo k" << rowName(m) << "Info{\n    " << m.code
            << ", \"" << m.name << "\",\n    {" << label(i, m.name, "client") << ", " << label(i, m.name, "server")
            << ",\n     " << label(i, m.name, "passthrough") << "},\n    ";
        if (hasResultCallback(m)) {
            out << "\"" << m.name << ": _hidl_cb not called, but must be called once.\",\n    \"" << m.name
                << ": _hidl_cb called a second time, but must be called once.\", ";
        } else {
            out << "nullptr, nullptr, ";
        }
        out << (m.oneway ? "true" : "false") << "};\n";
    }
    out << "\n";
    for (const Method& m : i.methods) {
        out << "using " << rowName(m) << " = " << kCore << "::Method<&" << self << "::" << m.name
            << ", k" << rowName(m) << "Info>;\n";
    }
    out << "\n// A received binder (null allowed) as an " << i.name
        << ": a new proxy for a remote object, the\n// object itself for a local stub of one, else null. For the "
           "package's own\n// code and white-box tests: not exported (nothing of internal:: is).\n"
        << "::android::sp<" << self << "> " << lowerFirst(stem)
        << "FromBinder(const ::android::sp<::android::hardware::IBinder>& binder);\n\n"
        << "}  // namespace " << internalNamespaceOf(p.name) << "\n\n";

    out << "namespace " << ns << " {\n\n"
        << "// The object as a request or reply item: its binder (UNKNOWN_ERROR, with\n"
           "// nothing written, when it has none); reading converts the received binder.\n"
        << "QBD_EXPORT ::android::status_t writeItem(::android::hardware::Parcel& parcel, const ::android::sp<"
        << i.name << ">& object);\n"
        << "QBD_EXPORT ::android::status_t readItem(const ::android::hardware::Parcel& parcel, ::android::sp<"
        << i.name << ">* object);\n"
        << "// An in-process object inside its passthrough wrapper (a Bs" << stem << "); null for null.\n"
        << "QBD_EXPORT ::android::sp<" << i.name << "> wrapInProcess(const ::android::sp<" << i.name
        << ">& object);\n\n"
        << "}  // namespace " << ns << "\n";
    return out.str();
}

std::string typesWireHeader(const Package& p) {
    const std::string ns = namespaceOf(p.name);
    std::ostringstream out;
    out << generatedBanner("the package's definitions", "The wire form of the structs of " + p.name.full() + ".");
    out << "//\n"
           "// A struct item is its record as a buffer, then one embedded buffer for each\n"
           "// string or vector field, in field order (nested structs' fields in place).\n"
           "// A received struct is read in place: the reader gets a pointer to the\n"
           "// record inside the parcel, valid as long as the parcel lives, once every\n"
           "// embedded buffer has the size its record implies and every bool is 0 or 1.\n"
           "#pragma once\n\n#include <cstddef>\n\n#include <hwrt/Parcel.h>\n"
        << "#include <" << kBindingInclude << "/Export.h>\n"
        << "#include <" << includeDirOf(p.name) << "/types.h>\n\n#include <hwrt/binding/Received.h>\n";
    if (!p.structs.empty()) {
        out << "\nnamespace " << std::string(kCore).substr(2) << " {\n\n";
        for (const Struct* s : p.structs) {
            out << "template <>\nstruct ReceivedForm<::" << ns << "::" << s->name << "> {\n    using type = const ::"
                << ns << "::" << s->name << "*;\n};\n";
        }
        out << "\n}  // namespace " << std::string(kCore).substr(2) << "\n";
    }
    out << "\nnamespace " << ns << " {\n\n";
    for (const Struct* s : p.structs) {
        out << "QBD_EXPORT ::android::status_t writeItem(::android::hardware::Parcel& parcel, const " << s->name
            << "& value);\n"
            << "QBD_EXPORT ::android::status_t readItem(const ::android::hardware::Parcel& parcel, const " << s->name
            << "** value);\n";
    }
    out << "\n// The embedded buffers of a record that lies at offset in the buffer\n"
           "// parent, and the checks of its received bytes (exported: a struct of\n"
           "// another package may hold this one).\n";
    for (const Struct* s : p.structs) {
        out << "QBD_EXPORT ::android::status_t writeEmbedded(::android::hardware::Parcel& parcel, const " << s->name
            << "& value, size_t parent, size_t offset);\n"
            << "QBD_EXPORT ::android::status_t readEmbedded(const ::android::hardware::Parcel& parcel, const "
            << s->name << "& value, size_t parent, size_t offset);\n";
    }
    out << "\n}  // namespace " << ns << "\n";
    return out.str();
}

}  // namespace

void writeInternalHeaders(const Package& p, Output& output) {
    const std::string dir = "internal/" + includeDirOf(p.name) + "/";
    output.file(dir + "Contract.h") = contractHeader(p);
    for (const Interface* i : p.interfaces) output.file(dir + stemOf(*i) + "Methods.h") = methodsHeader(p, *i);
    output.file(dir + "TypesWire.h") = typesWireHeader(p);
}

}  // namespace qbd::gen
