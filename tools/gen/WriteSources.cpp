// The package's sources (Writers.h): for each interface its descriptor,
// casts, conversions, default root operations, proxy, stub, passthrough
// wrapper and service access, each a line on the generic binding code; the
// structs' wire form; the load-time registration of the factories.
#include <algorithm>
#include <sstream>

#include "Names.h"
#include "Writers.h"

namespace qbd::gen {
namespace {

const std::string kNs = std::string(kBinding).substr(2);

std::string fileNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string rootArguments(const Interface& i, const std::string& self) {
    if (i.parent->isRoot) return self;
    return self + ", " + interfaceName(*i.parent, PackageName{});
}

std::string owningClass(const Interface& owner, const char* prefix, const PackageName& from) {
    return qualifiedName(owner.package, prefix + stemOf(owner), from);
}

void proxy(std::ostringstream& out, const Package& p, const Interface& i) {
    const std::string bp = "BpHw" + stemOf(i);
    out << "// ---- proxy: each method is the generic client side (ClientCall.h) of its row\n\n";
    out << bp << "::" << bp << "(const sp<::android::hardware::IBinder>& _hidl_impl) : ProxyBase<" << i.name
        << ">(_hidl_impl) {}\n\n";
    for (const Method* m : i.allMethods()) {
        const Interface& owner = ownerOf(i, *m);
        const std::string args = argumentList(*m);
        out << returnType(*m, p.name) << " " << bp << "::" << m->name << "(" << parameterList(*m, p.name) << ") {\n"
            << "    return " << (&owner == &i ? "" : owningClass(owner, "BpHw", p.name) + "::") << "_hidl_" << m->name
            << "(this, this" << (args.empty() ? "" : ", ") << args << ");\n}\n\n";
    }
    for (const Method& m : i.methods) {
        const std::string params = parameterList(m, p.name);
        const std::string args = argumentList(m, false);
        out << returnType(m, p.name) << " " << bp << "::_hidl_" << m.name
            << "(IInterface* _hidl_this, HidlInstrumentor*" << (params.empty() ? "" : ", ") << params << ") {\n";
        if (hasResultCallback(m)) {
            out << "    return " << kCore << "::Client<" << rowOf(i, m)
                << ">::callWithResults(_hidl_this, _hidl_cb" << (args.empty() ? "" : ", ") << args << ");\n}\n\n";
        } else {
            out << "    return " << kCore << "::Client<" << rowOf(i, m) << ">::call(_hidl_this"
                << (args.empty() ? "" : ", ") << args << ");\n}\n\n";
        }
    }
}

void stub(std::ostringstream& out, const Package& p, const Interface& i) {
    const std::string bn = "BnHw" + stemOf(i);
    const auto all = i.allMethods();
    out << "// ---- stub: code N runs handler N (the ancestors' for their methods)\n\n";
    if (!all.empty()) {
        out << "namespace {\n\nconstexpr " << kCore << "::Handler kHandlers[] = {\n";
        for (const Method* m : all) {
            out << "    &" << owningClass(ownerOf(i, *m), "BnHw", p.name) << "::_hidl_" << m->name << ",\n";
        }
        out << "};\n";
        // The table is indexed by code - 1: each row's code is its position.
        for (size_t k = 0; k < all.size(); ++k) {
            out << "static_assert(" << rowOf(ownerOf(i, *all[k]), *all[k]) << "::info.code == " << k + 1
                << ", \"handler " << k + 1 << " serves code " << k + 1 << "\");\n";
        }
        out << "\n}  // namespace\n\n";
    }
    out << bn << "::" << bn << "(const sp<" << i.name << ">& _hidl_impl)\n"
        << "    : BnHwBase(_hidl_impl, " << kBinding << "::internal::InterfaceTraits<" << i.name << ">::package, "
        << kBinding << "::internal::InterfaceTraits<" << i.name << ">::name),\n"
        << "      impl(_hidl_impl) {\n    " << kBinding << "::internal::applyImplSettings(this, _hidl_impl);\n}\n\n";
    out << bn << "::~" << bn << "() { " << kBinding << "::internal::forgetStub(impl.get(), this); }\n\n";
    out << "status_t " << bn
        << "::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data, Parcel* _hidl_reply, uint32_t _hidl_flags,\n"
        << "                            TransactCallback _hidl_cb) {\n";
    if (all.empty()) {
        out << "    return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);\n}\n\n";
    } else {
        out << "    return " << kCore
            << "::dispatch(kHandlers, _hidl_code, this, _hidl_data, _hidl_reply, _hidl_cb, [&] {\n"
               "        return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags, _hidl_cb);\n"
               "    });\n}\n\n";
    }
    out << "Return<void> " << bn << "::ping() { return ::android::hardware::Void(); }\n\n";
    out << "Return<void> " << bn << "::getDebugInfo(IBase::getDebugInfo_cb _hidl_cb) {\n    return " << kBinding
        << "::internal::stubDebugInfo(this, _hidl_cb);\n}\n\n";
    for (const Method& m : i.methods) {
        out << "status_t " << bn << "::_hidl_" << m.name
            << "(BnHwBase* _hidl_this, const Parcel& _hidl_data, Parcel* _hidl_reply,\n"
            << "                            TransactCallback _hidl_cb) {\n    return " << kCore
            << "::Server<" << rowOf(i, m)
            << ">::handle(_hidl_this, _hidl_data, _hidl_reply, _hidl_cb);\n}\n\n";
    }
}

void wrapper(std::ostringstream& out, const Package& p, const Interface& i) {
    const std::string bs = "Bs" + stemOf(i);
    out << "// ---- passthrough wrapper: each method is the generic passthrough side\n"
           "// (PassthroughWrapperImpl.h) of its row\n\n";
    out << bs << "::" << bs << "(sp<" << i.name << "> impl) : PassthroughWrapper(std::move(impl)) {}\n\n";
    out << bs << "::~" << bs << "() = default;\n\n";
    for (const Method* m : i.allMethods()) {
        const Interface& owner = ownerOf(i, *m);
        const std::string args = argumentList(*m, false);
        out << returnType(*m, p.name) << " " << bs << "::" << m->name << "(" << parameterList(*m, p.name) << ") {\n";
        if (hasResultCallback(*m)) {
            out << "    return " << kBinding << "::details::Passthrough<" << rowOf(owner, *m)
                << ">::callWithResults(*impl, _hidl_cb" << (args.empty() ? "" : ", ") << args << ");\n}\n\n";
        } else {
            out << "    return " << kBinding << "::details::Passthrough<" << rowOf(owner, *m) << ">::call(*impl"
                << (args.empty() ? "" : ", ") << args << ");\n}\n\n";
        }
    }
}

std::string interfaceSource(const Package& p, const Interface& i) {
    const std::string ns = namespaceOf(p.name);
    const std::string stem = stemOf(i);
    const std::string self = "::" + ns + "::" + i.name;
    const std::string bp = "BpHw" + stem, bn = "BnHw" + stem, bs = "Bs" + stem;
    const std::string dir = includeDirOf(p.name);
    std::ostringstream out;
    out << generatedBanner(fileNameOf(i.file), i.name + ": descriptor, casts, conversions, default root "
                                               "operations, proxy, stub,\n// passthrough wrapper and service access.");
    out << "#include <" << dir << "/" << bn << ".h>\n#include <" << dir << "/" << bp << ".h>\n#include <" << dir
        << "/" << bs << ".h>\n#include <" << dir << "/" << i.name << ".h>\n";
    for (const Interface* a : i.ancestors()) {
        out << "#include <" << includeDirOf(a->package) << "/BnHw" << stemOf(*a) << ".h>\n";
    }
    out << "\n#include <hwrt/Support.h>\n\n"
           "#include <hwrt/binding/ClientCall.h>\n\n#include \"Conversion.h\"\n#include \"InterfaceRootImpl.h\"\n"
           "#include \"PassthroughWrapperImpl.h\"\n#include \"ProxyBaseImpl.h\"\n#include \"ServerCall.h\"\n"
           "#include \"ServiceAccessImpl.h\"\n"
        << "#include \"" << dir << "/" << stem << "Methods.h\"\n";
    for (const Interface* used : interfacesUsedBy(i, true)) {
        if (used != &i) out << "#include \"" << includeDirOf(used->package) << "/" << stemOf(*used) << "Methods.h\"\n";
    }
    out << "\n";
    out << "template struct " << kBinding << "::details::InterfaceRoot<" << rootArguments(i, self) << ">;\n"
        << "template class " << kBinding << "::details::ProxyBase<" << self << ">;\n"
        << "template class " << kBinding << "::details::PassthroughWrapper<" << self << ">;\n\n";
    out << "namespace " << ns << " {\n\n"
        << "using ::android::sp;\nusing ::android::status_t;\nusing ::android::hardware::IBinder;\n"
           "using ::android::hardware::IInterface;\nusing ::android::hardware::Parcel;\n"
           "using ::android::hardware::Return;\nusing ::android::hardware::details::HidlInstrumentor;\n"
           "using ::android::hidl::base::V1_0::BnHwBase;\nusing ::android::hidl::base::V1_0::IBase;\n\n";
    out << "const char* " << i.name << "::descriptor = \"" << i.full() << "\";\n\n";

    out << "// ---- casts: a remote object yields a new proxy on its binder, an in-process\n"
           "// one itself; a failed check is reported only with emptyOk\n\n";
    out << "Return<sp<" << i.name << ">> " << i.name << "::castFrom(const sp<" << i.name
        << ">& parent, bool /*emptyOk*/) { return parent; }\n\n";
    std::vector<std::string> from;
    for (const Interface* a : i.ancestors()) from.push_back(interfaceName(*a, p.name));
    from.push_back("IBase");
    for (const std::string& a : from) {
        out << "Return<sp<" << i.name << ">> " << i.name << "::castFrom(const sp<" << a
            << ">& parent, bool emptyOk) {\n    return ::android::hardware::details::castInterface<" << i.name << ", "
            << a << ", " << bp << ">(parent, descriptor, emptyOk);\n}\n\n";
    }

    out << "// ---- conversions between the object, binder and wrapper forms\n\n";
    out << "status_t writeItem(Parcel& parcel, const sp<" << i.name << ">& object) {\n    return " << kBinding
        << "::internal::writeInterface<" << bn << ">(parcel, object);\n}\n\n";
    out << "status_t readItem(const Parcel& parcel, sp<" << i.name << ">* object) {\n    return " << kBinding
        << "::internal::readInterface<" << i.name << ", " << bp << ", " << bn << ">(parcel, object);\n}\n\n";
    out << "sp<" << i.name << "> wrapInProcess(const sp<" << i.name << ">& object) {\n    return " << kBinding
        << "::internal::wrapperOf<" << bs << ">(object);\n}\n\n";
    out << "namespace internal {\n\nsp<" << i.name << "> " << lowerFirst(stem)
        << "FromBinder(const sp<IBinder>& binder) {\n    return ::android::hardware::fromBinder<" << i.name << ", "
        << bp << ", " << bn << ">(binder);\n}\n\n}  // namespace internal\n\n";

    proxy(out, p, i);
    stub(out, p, i);
    wrapper(out, p, i);

    out << "// ---- service access (ServiceAccessImpl.h)\n\n";
    out << "sp<" << i.name << "> " << i.name << "::getService(const std::string& serviceName, bool getStub) {\n"
        << "    return " << kBinding << "::details::getServiceInternal<" << bp << ", " << i.name
        << ">(serviceName, true, getStub);\n}\n\n";
    out << "sp<" << i.name << "> " << i.name << "::tryGetService(const std::string& serviceName, bool getStub) {\n"
        << "    return " << kBinding << "::details::getServiceInternal<" << bp << ", " << i.name
        << ">(serviceName, false, getStub);\n}\n\n";
    out << "status_t " << i.name << "::registerAsService(const std::string& serviceName) {\n"
        << "    return " << kBinding << "::details::registerAsServiceOf<" << bn << ">(this, serviceName);\n}\n\n";
    out << "bool " << i.name
        << "::registerForNotifications(const std::string& serviceName,\n"
           "                                  const sp<::android::hidl::manager::V1_0::IServiceNotification>& "
           "notification) {\n"
        << "    return " << kBinding << "::details::registerForNotificationsOf<" << i.name
        << ">(serviceName, notification);\n}\n\n";
    out << "}  // namespace " << ns << "\n\n";

    // Names after a return type are written without the leading "::", which
    // would join them to the type.
    const std::string bare = self.substr(2);
    const std::string bpBare = ns + "::" + bp;
    const std::string bnBare = ns + "::" + bn;
    out << "// The library's instances of the runtime's conversion templates.\n"
        << "template ::android::sp<" << bare << "> " << kNs << "::details::getServiceInternal<" << bpBare << ", "
        << bare << ">(\n    const std::string&, bool, bool);\n"
        << "template ::android::hardware::Return<::android::sp<" << bare
        << ">>\nandroid::hardware::details::castInterface<" << bare << ", android::hidl::base::V1_0::IBase, "
        << bpBare << ">(\n    ::android::sp<::android::hidl::base::V1_0::IBase>, const char*, bool);\n"
        << "template ::android::sp<" << bare << "> android::hardware::fromBinder<" << bare << ", " << bpBare << ", "
        << bnBare << ">(\n    const ::android::sp<::android::hardware::IBinder>&);\n"
        << "template ::android::sp<" << bare << "> android::hardware::details::wrapPassthrough<" << bare
        << ">(::android::sp<" << bare << ">);\n";
    return out.str();
}

void embeddedWrites(std::ostringstream& out, const Struct& s, const PackageName& from) {
    for (const Field& f : s.fields) {
        const std::string at = "offset + " + std::to_string(f.offset);
        switch (f.type.kind) {
            case Type::Kind::kString:
                out << "    err = ::android::hardware::writeEmbeddedToParcel(value." << f.name << ", &parcel, parent, "
                    << at << ");\n    if (err != ::android::OK) return err;\n";
                break;
            case Type::Kind::kVec:
                out << "    {\n        size_t child = 0;\n        err = parcel.writeEmbeddedBuffer(value." << f.name
                    << ".data(), value." << f.name << ".size() * sizeof(" << cppType(*f.type.element, from)
                    << "), &child, parent,\n                                         " << at
                    << ");\n    }\n    if (err != ::android::OK) return err;\n";
                break;
            case Type::Kind::kStruct:
                out << "    err = ::" << namespaceOf(f.type.structType->package) << "::writeEmbedded(parcel, value."
                    << f.name << ", parent, " << at << ");\n    if (err != ::android::OK) return err;\n";
                break;
            default: break;
        }
    }
}

void embeddedReads(std::ostringstream& out, const Struct& s, const PackageName& from) {
    bool anyBool = false;
    for (const Field& f : s.fields) anyBool = anyBool || (f.type.kind == Type::Kind::kScalar && f.type.scalar == "bool");
    if (anyBool) {
        out << "    // A bool is 0 or 1: checked in its bytes before it is read as a bool.\n"
               "    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value);\n";
    }
    for (const Field& f : s.fields) {
        const std::string at = "offset + " + std::to_string(f.offset);
        switch (f.type.kind) {
            case Type::Kind::kScalar:
                if (f.type.scalar == "bool") {
                    out << "    if (bytes[" << f.offset << "] > 1) return ::android::BAD_VALUE;\n";
                }
                break;
            case Type::Kind::kString:
                out << "    err = ::android::hardware::readEmbeddedFromParcel(value." << f.name << ", parcel, parent, "
                    << at << ");\n    if (err != ::android::OK) return err;\n";
                break;
            case Type::Kind::kVec:
                out << "    {\n        size_t length = 0;\n        if (__builtin_mul_overflow(size_t(value." << f.name
                    << ".size()), sizeof(" << cppType(*f.type.element, from)
                    << "), &length)) return ::android::BAD_VALUE;\n"
                    << "        size_t child = 0;\n        const void* data = nullptr;\n"
                    << "        err = parcel.readNullableEmbeddedBuffer(length, &child, parent, " << at
                    << ", &data);\n    }\n    if (err != ::android::OK) return err;\n";
                break;
            case Type::Kind::kStruct:
                out << "    err = ::" << namespaceOf(f.type.structType->package) << "::readEmbedded(parcel, value."
                    << f.name << ", parent, " << at << ");\n    if (err != ::android::OK) return err;\n";
                break;
            default: break;
        }
    }
}

std::string typesSource(const Package& p) {
    const std::string ns = namespaceOf(p.name);
    std::ostringstream out;
    out << generatedBanner("the package's definitions", "The wire form of the structs of " + p.name.full() +
                                                            " (TypesWire.h).");
    out << "#include \"" << includeDirOf(p.name) << "/TypesWire.h\"\n\n#include <hwrt/Errors.h>\n#include <hwrt/HidlTypes.h>\n";
    std::set<std::string> others;
    for (const Struct* s : p.structs) {
        for (const Field& f : s->fields) {
            if (f.type.kind == Type::Kind::kStruct && f.type.structType->package != p.name) {
                others.insert(includeDirOf(f.type.structType->package));
            }
        }
    }
    for (const std::string& d : others) out << "#include \"" << d << "/TypesWire.h\"\n";
    out << "\nnamespace " << ns << " {\n\n";
    for (const Struct* s : p.structs) {
        out << "::android::status_t writeItem(::android::hardware::Parcel& parcel, const " << s->name << "& value) {\n"
            << "    size_t handle = 0;\n"
            << "    const ::android::status_t err = parcel.writeBuffer(&value, sizeof(value), &handle);\n"
            << "    if (err != ::android::OK) return err;\n"
            << "    return writeEmbedded(parcel, value, handle, 0);\n}\n\n";
        out << "::android::status_t readItem(const ::android::hardware::Parcel& parcel, const " << s->name
            << "** value) {\n"
            << "    size_t handle = 0;\n    const void* record = nullptr;\n"
            << "    ::android::status_t err = parcel.readBuffer(sizeof(" << s->name << "), &handle, &record);\n"
            << "    if (err != ::android::OK) return err;\n"
            << "    const auto* received = static_cast<const " << s->name << "*>(record);\n"
            << "    err = readEmbedded(parcel, *received, handle, 0);\n"
            << "    if (err != ::android::OK) return err;\n    *value = received;\n    return ::android::OK;\n}\n\n";
    }
    for (const Struct* s : p.structs) {
        out << "::android::status_t writeEmbedded(::android::hardware::Parcel& parcel, const " << s->name
            << "& value, size_t parent, size_t offset) {\n    ::android::status_t err = ::android::OK;\n";
        embeddedWrites(out, *s, p.name);
        out << "    return err;\n}\n\n";
        out << "::android::status_t readEmbedded(const ::android::hardware::Parcel& parcel, const " << s->name
            << "& value, size_t parent, size_t offset) {\n    ::android::status_t err = ::android::OK;\n";
        embeddedReads(out, *s, p.name);
        out << "    return err;\n}\n\n";
    }
    out << "}  // namespace " << ns << "\n";
    return out.str();
}

std::string registrationSource(const Package& p) {
    const std::string ns = namespaceOf(p.name);
    std::ostringstream out;
    out << generatedBanner("the package's definitions", "Load-time registration of " + p.name.full() + ".");
    out << "//\n"
           "// When the dynamic loader loads the package library, its initialisers put a\n"
           "// stub factory and a wrapper factory for each interface into the runtime's\n"
           "// constructor maps, keyed by the interface's descriptor; at unload its\n"
           "// finalisers take them out again (FactoryRegistration.h). The initialisers run in the\n"
           "// interfaces' order, the finalisers from the end of their list: at unload the\n"
           "// last interface's entries go first. The function pointers are placed in the\n"
           "// ELF init and fini arrays directly so that this order does not depend on how\n"
           "// the compiler orders constructor attributes.\n";
    for (const Interface* i : p.interfaces) {
        out << "#include <" << includeDirOf(p.name) << "/BnHw" << stemOf(*i) << ".h>\n#include <" << includeDirOf(p.name)
            << "/Bs" << stemOf(*i) << ".h>\n";
    }
    out << "\n#include \"FactoryRegistration.h\"\n\nnamespace " << ns << " {\nnamespace {\n\n";
    for (const Interface* i : p.interfaces) {
        const std::string stem = stemOf(*i);
        out << "void " << lowerFirst(stem) << "StaticConstructor() {\n    " << kBinding
            << "::internal::registerFactories<" << i->name << ", BnHw" << stem << ", Bs" << stem << ">();\n}\n";
        out << "void " << lowerFirst(stem) << "StaticDestructor() { " << kBinding
            << "::internal::unregisterFactories<" << i->name << ">(); }\n";
    }
    if (!p.interfaces.empty()) {
        out << "\n// Aligned to a pointer exactly: the loader reads the arrays as one packed list\n"
               "// of pointers, and any padding the compiler might add for a larger alignment\n"
               "// would be called as a null entry.\n"
               "using LoaderHook = void (*)();\n"
               "__attribute__((section(\".init_array\"), used, aligned(sizeof(LoaderHook)))) LoaderHook "
               "gInitialisers[] = {\n";
        for (const Interface* i : p.interfaces) out << "    &" << lowerFirst(stemOf(*i)) << "StaticConstructor,\n";
        out << "};\n__attribute__((section(\".fini_array\"), used, aligned(sizeof(LoaderHook)))) LoaderHook "
               "gFinalisers[] = {\n";
        for (const Interface* i : p.interfaces) out << "    &" << lowerFirst(stemOf(*i)) << "StaticDestructor,\n";
        out << "};\n";
    }
    out << "\n}  // namespace\n}  // namespace " << ns << "\n";
    return out.str();
}

void collectTypes(const Type& t, std::vector<const Interface*>& interfaces, std::set<std::string>& structs) {
    if (t.kind == Type::Kind::kVec) return collectTypes(*t.element, interfaces, structs);
    if (t.kind == Type::Kind::kInterface) {
        if (std::find(interfaces.begin(), interfaces.end(), t.interfaceType) == interfaces.end()) {
            interfaces.push_back(t.interfaceType);
        }
    }
    if (t.kind == Type::Kind::kStruct) structs.insert(includeDirOf(t.structType->package));
}

void collectUses(const Interface& i, bool inherited, std::vector<const Interface*>& interfaces,
                 std::set<std::string>& structs) {
    std::vector<const Method*> methods;
    if (inherited) {
        methods = i.allMethods();
    } else {
        for (const Method& m : i.methods) methods.push_back(&m);
    }
    for (const Method* m : methods) {
        for (const Param& a : m->in) collectTypes(a.type, interfaces, structs);
        for (const Param& a : m->out) collectTypes(a.type, interfaces, structs);
    }
}

}  // namespace

std::vector<const Interface*> interfacesUsedBy(const Interface& interface, bool inherited) {
    std::vector<const Interface*> interfaces;
    std::set<std::string> structs;
    collectUses(interface, inherited, interfaces, structs);
    return interfaces;
}

std::set<std::string> structPackagesUsedBy(const Interface& interface, bool inherited) {
    std::vector<const Interface*> interfaces;
    std::set<std::string> structs;
    collectUses(interface, inherited, interfaces, structs);
    return structs;
}

void writeSources(const Package& p, Output& output) {
    for (const Interface* i : p.interfaces) output.file("src/" + stemOf(*i) + ".cpp") = interfaceSource(p, *i);
    output.file("src/types.cpp") = typesSource(p);
    output.file("src/Registration.cpp") = registrationSource(p);
}

}  // namespace qbd::gen
