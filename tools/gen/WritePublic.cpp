// The package's public headers (Writers.h): the interface class, its proxy,
// stub and passthrough wrapper classes, the default base for test doubles,
// the structs and the passthrough entry's declaration.
#include <sstream>

#include "Names.h"
#include "Writers.h"

namespace qbd::gen {
namespace {

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string openNamespace(const std::string& ns) { return "namespace " + ns + " {\n"; }
std::string closeNamespace(const std::string& ns) { return "}  // namespace " + ns + "\n"; }

std::string bindingDetails() { return std::string(kBinding).substr(2) + "::details"; }

// Template arguments of InterfaceRoot for i.
std::string rootArguments(const Interface& i, const std::string& self) {
    if (i.parent->isRoot) return self;
    return self + ", " + interfaceName(*i.parent, PackageName{});
}

void addIncludes(std::ostringstream& out, const Interface& i) {
    if (!i.parent->isRoot) out << "#include <" << includeDirOf(i.parent->package) << "/" << i.parent->name << ".h>\n";
    for (const Interface* used : interfacesUsedBy(i, false)) {
        if (used == &i || used == i.parent) continue;
        // An interface of the package that extends this one includes this
        // header itself: a forward declaration is enough here.
        bool descendant = false;
        for (const Interface* a : used->ancestors()) descendant = descendant || a == &i;
        if (!descendant) out << "#include <" << includeDirOf(used->package) << "/" << used->name << ".h>\n";
    }
    for (const std::string& dir : structPackagesUsedBy(i, false)) out << "#include <" << dir << "/types.h>\n";
}

std::string interfaceHeader(const Package& p, const Interface& i) {
    const std::string ns = namespaceOf(p.name);
    std::ostringstream out;
    out << generatedBanner(fileNameOf(i.file), i.name + ": the interface " + i.full() + ".");
    out << "//\n"
           "// A service implements it and publishes it with registerAsService; a client\n"
           "// finds it with getService and calls it as any object, whether it lives in\n"
           "// another process or in its own. A method with one scalar result returns it as\n"
           "// the value of its Return; one with other results delivers them by calling\n"
           "// its _cb once, on the calling thread, before it returns (vectors and strings\n"
           "// passed are valid only during that call). A Return whose status is not OK\n"
           "// carries the transport's or the service's failure, and the _cb was not\n"
           "// called. Threads: any thread may call; a service's implementation is called\n"
           "// on binder threads, several at once.\n"
           "#pragma once\n\n"
           "#include <cstdint>\n#include <functional>\n#include <string>\n\n"
           "#include <hwrt/Base.h>\n#include <hwrt/Errors.h>\n#include <hwrt/HidlTypes.h>\n"
           "#include <hwrt/RefBase.h>\n#include <hwrt/ServiceManager.h>\n#include <hwrt/Status.h>\n"
        << "#include <" << kBindingInclude << "/Export.h>\n"
        << "#include <" << kBindingInclude << "/InterfaceRoot.h>\n";
    addIncludes(out, i);
    out << "\n" << openNamespace(ns);
    // This interface, and those it uses but does not include (the
    // package's interfaces that extend it).
    out << "struct QBD_EXPORT " << i.name << ";\n";
    for (const Interface* used : interfacesUsedBy(i, false)) {
        bool descendant = false;
        for (const Interface* a : used->ancestors()) descendant = descendant || a == &i;
        if (descendant && used != &i && used->package == p.name) out << "struct QBD_EXPORT " << used->name << ";\n";
    }
    out << closeNamespace(ns) << "\n";
    out << openNamespace(bindingDetails()) << "extern template struct InterfaceRoot<"
        << rootArguments(i, "::" + ns + "::" + i.name) << ">;\n"
        << closeNamespace(bindingDetails()) << "\n";
    out << openNamespace(ns);
    out << "struct QBD_EXPORT " << i.name << " : public " << kBinding << "::details::InterfaceRoot<"
        << rootArguments(i, i.name) << "> {\n";
    out << "    // \"" << i.full() << "\"\n    static const char* descriptor;\n\n";
    out << "    ~" << i.name << "() override {}\n\n";
    bool anyCallback = false;
    for (const Method& m : i.methods) {
        if (!hasResultCallback(m)) continue;
        anyCallback = true;
        out << "    using " << m.name << "_cb = std::function<void(";
        for (size_t k = 0; k < m.out.size(); ++k) {
            out << (k ? ", " : "") << paramType(m.out[k].type, p.name) << " " << m.out[k].name;
        }
        out << ")>;\n";
    }
    if (anyCallback) out << "\n";
    for (const Method& m : i.methods) {
        out << "    // code " << m.code << (m.oneway ? ", oneway: sent without waiting for the service" : "");
        for (const Param& a : m.in) {
            if (a.type.kind == Type::Kind::kInterface) out << "; " << a.name << " may be null";
        }
        out << "\n    virtual " << returnType(m, p.name) << " " << m.name << "(" << parameterList(m, p.name)
            << ") = 0;\n";
    }
    out << "\n    // Conversions: parent itself; or, from an ancestor, the object as an\n"
           "    // "
        << i.name
        << " when it is one (a new proxy for a remote one whose chain names\n"
           "    // it), else null. With emptyOk a failed check is reported in the status.\n";
    out << "    static ::android::hardware::Return<::android::sp<" << i.name << ">> castFrom(const ::android::sp<"
        << i.name << ">& parent, bool emptyOk = false);\n";
    for (const Interface* a : i.ancestors()) {
        out << "    static ::android::hardware::Return<::android::sp<" << i.name << ">> castFrom(const ::android::sp<"
            << interfaceName(*a, p.name) << ">& parent, bool emptyOk = false);\n";
    }
    out << "    static ::android::hardware::Return<::android::sp<" << i.name
        << ">> castFrom(const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emptyOk = false);\n\n";
    out << "    // Lookup by instance name: getService waits until the name is\n"
           "    // registered, tryGetService asks once. Null when none is had.\n";
    out << "    static ::android::sp<" << i.name
        << "> tryGetService(const std::string& serviceName, bool getStub = false);\n";
    out << "    static ::android::sp<" << i.name
        << "> getService(const std::string& serviceName, bool getStub = false);\n";
    out << "    // Publishes this object under serviceName; 0 on success.\n"
           "    ::android::status_t registerAsService(const std::string& serviceName);\n"
           "    static bool registerForNotifications(\n"
           "        const std::string& serviceName,\n"
           "        const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);\n";
    out << "};\n\n" << closeNamespace(ns);
    return out.str();
}

// Declarations of every method of i, its ancestors' first.
void declareAll(std::ostringstream& out, const Package& p, const Interface& i) {
    for (const Method* m : i.allMethods()) {
        out << "    " << returnType(*m, p.name) << " " << m->name << "(" << parameterList(*m, p.name)
            << ") override;\n";
    }
}

std::string proxyHeader(const Package& p, const Interface& i) {
    const std::string ns = namespaceOf(p.name);
    const std::string stem = stemOf(i);
    std::ostringstream out;
    out << generatedBanner(fileNameOf(i.file), "BpHw" + stem + ": the client's " + i.name +
                                                   " for an object in another process.");
    out << "//\n"
           "// Service lookup and castFrom make one on the service's binder; a client\n"
           "// rarely constructs one itself. Each method is one transaction on the remote\n"
           "// binder (two-way unless the method is oneway). A failed Return carries the\n"
           "// failure status the service sent, unchanged, or exception code -129 with the\n"
           "// local status code (DEAD_OBJECT: the service died; NO_MEMORY: the request\n"
           "// is too large; BAD_VALUE or NOT_ENOUGH_DATA: a malformed reply;\n"
           "// UNKNOWN_ERROR: an object argument could not be made into a binder). An\n"
           "// empty _hidl_cb is refused with BAD_VALUE before anything is sent. Any number\n"
           "// of threads may call at once.\n"
           "#pragma once\n\n"
        << "#include <" << kBindingInclude << "/Export.h>\n"
        << "#include <" << kBindingInclude << "/ProxyBase.h>\n"
        << "#include <" << includeDirOf(p.name) << "/" << i.name << ".h>\n";
    if (!i.parent->isRoot) {
        out << "#include <" << includeDirOf(i.parent->package) << "/BpHw" << stemOf(*i.parent) << ".h>\n";
    }
    out << "\n" << openNamespace(bindingDetails()) << "// Compiled into the package library.\n"
        << "extern template class ProxyBase<::" << ns << "::" << i.name << ">;\n"
        << closeNamespace(bindingDetails()) << "\n";
    out << openNamespace(ns);
    out << "class QBD_EXPORT BpHw" << stem << " : public " << kBinding << "::details::ProxyBase<" << i.name
        << "> {\npublic:\n";
    out << "    // _hidl_impl: the remote object's binder, not null. No transaction is made.\n";
    out << "    explicit BpHw" << stem << "(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);\n\n";
    out << "    using Pure = " << i.name << ";\n\n";
    declareAll(out, p, i);
    out << "\n    // The calls themselves, on the remote binder of _hidl_this (a proxy).\n"
           "    // _hidl_this_instrumentor is not used.\n";
    for (const Method& m : i.methods) {
        std::string params = parameterList(m, p.name);
        out << "    static " << returnType(m, p.name) << " _hidl_" << m.name
            << "(::android::hardware::IInterface* _hidl_this, "
               "::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor"
            << (params.empty() ? "" : ", ") << params << ");\n";
    }
    out << "};\n\n" << closeNamespace(ns);
    return out.str();
}

std::string stubHeader(const Package& p, const Interface& i) {
    const std::string ns = namespaceOf(p.name);
    const std::string stem = stemOf(i);
    const auto all = i.allMethods();
    std::ostringstream out;
    out << generatedBanner(fileNameOf(i.file), "BnHw" + stem + ": the binder stub that serves an in-process " +
                                                   i.name + " to other processes.");
    out << "//\n"
           "// The runtime builds it, through the stub factory the package registers when\n"
           "// it loads, when the implementation has to travel as a binder; service code\n"
           "// rarely constructs one itself. Always held by sp (never on the stack).\n"
           "// Incoming transactions run onTransact on the runtime's binder threads,\n"
           "// several at once. Codes 1 to "
        << all.size()
        << " go to the handlers below (those of the\n"
           "// ancestors' methods are the ancestors' stubs' handlers), every other code to\n"
           "// the runtime's base stub. A handler answers BAD_TYPE for a request that\n"
           "// names another interface and the read's status for a malformed one (nothing\n"
           "// is called); OK once the reply went out. UNEXPECTED_NULL is answered with\n"
           "// exception code -4. The implementation of a method with a _cb calls it once\n"
           "// before returning, or returns a failed Return without calling it; returning\n"
           "// OK without calling it, or calling it twice, ends the process.\n"
           "#pragma once\n\n"
           "#include <hwrt/BaseBinder.h>\n#include <hwrt/Parcel.h>\n"
        << "#include <" << kBindingInclude << "/Export.h>\n"
        << "#include <" << includeDirOf(p.name) << "/" << i.name << ".h>\n\n";
    out << openNamespace(ns);
    out << "class QBD_EXPORT BnHw" << stem << " : public ::android::hidl::base::V1_0::BnHwBase {\npublic:\n";
    out << "    // _hidl_impl must not be null; the stub holds it strongly for its life.\n"
        << "    explicit BnHw" << stem << "(const ::android::sp<" << i.name << ">& _hidl_impl);\n"
        << "    ~BnHw" << stem << "() override;\n\n"
        << "    using Pure = " << i.name << ";\n\n"
        << "    // _hidl_cb: the runtime's reply callback, valid only during the call. The\n"
           "    // flags are not looked at (a oneway request is answered all the same).\n"
           "    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,\n"
           "                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags,\n"
           "                                   TransactCallback _hidl_cb) override;\n\n"
           "    // Answers locally, no transaction: success.\n"
           "    ::android::hardware::Return<void> ping();\n"
           "    // Calls _hidl_cb once with this process's id, this stub's address (0\n"
           "    // unless the build is debuggable) and the 64-bit architecture.\n"
           "    ::android::hardware::Return<void> getDebugInfo(::android::hidl::base::V1_0::IBase::getDebugInfo_cb "
           "_hidl_cb);\n\n"
           "    // The handlers of this interface's own methods; _hidl_this is a BnHw"
        << stem << ".\n";
    for (const Method& m : i.methods) {
        out << "    static ::android::status_t _hidl_" << m.name
            << "(::android::hidl::base::V1_0::BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data, "
               "::android::hardware::Parcel* _hidl_reply, TransactCallback _hidl_cb);\n";
    }
    out << "\nprivate:\n    // The implementation; the same object the base stub holds.\n"
        << "    const ::android::sp<" << i.name << "> impl;\n};\n\n"
        << closeNamespace(ns);
    return out.str();
}

std::string wrapperHeader(const Package& p, const Interface& i) {
    const std::string ns = namespaceOf(p.name);
    const std::string stem = stemOf(i);
    std::ostringstream out;
    out << generatedBanner(fileNameOf(i.file),
                           "Bs" + stem + ": an in-process " + i.name + " implementation behind the passthrough wrapper.");
    out << "//\n"
           "// The runtime builds one (through the wrapper factory the package registers\n"
           "// when it loads) when a client obtains the interface in its own process.\n"
           "// Every call runs on the caller's thread and returns the implementation's own\n"
           "// Return unchanged; results reach _hidl_cb on the caller's thread, as the same\n"
           "// references the implementation passed. An in-process object argument is\n"
           "// passed inside its own passthrough wrapper; null and proxies as they are.\n"
           "#pragma once\n\n"
        << "#include <" << kBindingInclude << "/Export.h>\n"
        << "#include <" << kBindingInclude << "/PassthroughWrapper.h>\n"
        << "#include <" << includeDirOf(p.name) << "/" << i.name << ".h>\n\n";
    out << openNamespace(bindingDetails()) << "// Compiled into the package library.\n"
        << "extern template class PassthroughWrapper<::" << ns << "::" << i.name << ">;\n"
        << closeNamespace(bindingDetails()) << "\n";
    out << openNamespace(ns);
    out << "class QBD_EXPORT Bs" << stem << " : public " << kBinding << "::details::PassthroughWrapper<" << i.name
        << "> {\npublic:\n"
        << "    // impl must not be null; the wrapper keeps a strong reference to it.\n"
        << "    explicit Bs" << stem << "(::android::sp<" << i.name << "> impl);\n"
        << "    ~Bs" << stem << "() override;\n\n";
    declareAll(out, p, i);
    out << "};\n\n" << closeNamespace(ns);
    return out.str();
}

std::string defaultHeader(const Package& p, const Interface& i) {
    const std::string ns = namespaceOf(p.name);
    const std::string cls = i.name + "Default";
    std::ostringstream out;
    out << generatedBanner(fileNameOf(i.file), cls + ": a base for test doubles of " + i.name + ".");
    out << "//\n"
           "// Every method answers exception code -7 (EX_UNSUPPORTED_OPERATION) naming\n"
           "// the method, without calling its _cb; a double overrides the methods it\n"
           "// needs. A method added to the interface then breaks no double.\n"
           "#pragma once\n\n"
        << "#include <" << includeDirOf(p.name) << "/" << i.name << ".h>\n\n";
    out << openNamespace(ns);
    out << "class " << cls << " : public " << i.name << " {\npublic:\n";
    for (const Method* m : i.allMethods()) {
        out << "    " << returnType(*m, p.name) << " " << m->name << "(" << parameterList(*m, p.name)
            << ") override {\n"
            << "        return ::android::hardware::Status::fromExceptionCode(\n"
            << "            ::android::hardware::Status::EX_UNSUPPORTED_OPERATION, \"" << m->name
            << " is not implemented\");\n    }\n";
    }
    out << "};\n\n" << closeNamespace(ns);
    return out.str();
}

std::string typesHeader(const Package& p) {
    const std::string ns = namespaceOf(p.name);
    std::ostringstream out;
    out << generatedBanner("the package's definitions", "The structs of " + p.name.full() + ".");
    out << "//\n"
           "// Each is one record on the wire, its bytes as they are in memory: the\n"
           "// generator refused any layout with padding, and the checks below hold it to\n"
           "// that layout. A string or vector field travels as a buffer of its own,\n"
           "// embedded in the record.\n"
           "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\n#include <hwrt/HidlTypes.h>\n";
    std::set<std::string> others;
    for (const Struct* s : p.structs) {
        for (const Field& f : s->fields) {
            const Type* t = &f.type;
            while (t->kind == Type::Kind::kVec) t = t->element.get();
            if (t->kind == Type::Kind::kStruct && t->structType->package != p.name) {
                others.insert(includeDirOf(t->structType->package));
            }
        }
    }
    for (const std::string& dir : others) out << "#include <" << dir << "/types.h>\n";
    out << "\n" << openNamespace(ns);
    for (const Struct* s : p.structs) {
        out << "\nstruct " << s->name << " {\n";
        for (const Field& f : s->fields) out << "    " << cppType(f.type, p.name) << " " << f.name << ";\n";
        out << "};\n";
        out << "static_assert(sizeof(" << s->name << ") == " << s->size << " && alignof(" << s->name
            << ") == " << s->align << ", \"" << s->name << ": the record's layout\");\n";
        for (const Field& f : s->fields) {
            out << "static_assert(offsetof(" << s->name << ", " << f.name << ") == " << f.offset << ", \""
                << s->name << "." << f.name << ": no padding before it\");\n";
        }
    }
    out << "\n" << closeNamespace(ns);
    return out.str();
}

std::string passthroughEntryHeader(const Package& p) {
    std::ostringstream out;
    out << generatedBanner("the package's definitions",
                           "The entry point of a passthrough implementation library of " + p.name.full() + ".");
    out << "//\n"
           "// The runtime loads <package>@<version>-impl.so from <libdir>/hw into a client\n"
           "// that asks for one of the package's interfaces in passthrough mode, and calls\n"
           "// this function of it: a new object for descriptor (the interface asked for)\n"
           "// and instance, or null when the library has none. The object is returned\n"
           "// without a reference taken: the caller takes over by holding it in an sp.\n"
           "#pragma once\n\n#include <hwrt/Base.h>\n\n"
           "extern \"C\" __attribute__((visibility(\"default\"))) ::android::hidl::base::V1_0::IBase* "
           "hwrt_passthrough_create(\n    const char* descriptor, const char* instance);\n";
    return out.str();
}

}  // namespace

void writePublicHeaders(const Package& p, Output& output) {
    const std::string dir = "include/" + includeDirOf(p.name) + "/";
    for (const Interface* i : p.interfaces) {
        const std::string stem = stemOf(*i);
        output.file(dir + i->name + ".h") = interfaceHeader(p, *i);
        output.file(dir + "BpHw" + stem + ".h") = proxyHeader(p, *i);
        output.file(dir + "BnHw" + stem + ".h") = stubHeader(p, *i);
        output.file(dir + "Bs" + stem + ".h") = wrapperHeader(p, *i);
        output.file(dir + i->name + "Default.h") = defaultHeader(p, *i);
    }
    output.file(dir + "types.h") = typesHeader(p);
    output.file(dir + "PassthroughEntry.h") = passthroughEntryHeader(p);
}

std::string generatedBanner(const std::string& from, const std::string& what) {
    return "// " + what + "\n// Generated by qbd-gen from " + from + ": edit the definition, not this file.\n";
}

}  // namespace qbd::gen
