// Name resolution and the checks of the definition texts (Resolver.h).
#include "Resolver.h"

#include <map>
#include <set>


namespace qbd::gen {
namespace {

constexpr char kRootName[] = "android.hidl.base@1.0::IBase";

// Names every interface has already: its root operations and what the
// generated interface class declares.
const std::set<std::string>& reservedMethodNames() {
    static const std::set<std::string> names = {
        "interfaceChain", "debug",          "interfaceDescriptor",     "getHashChain",  "setHALInstrumentation",
        "linkToDeath",    "ping",           "getDebugInfo",            "notifySyspropsChanged", "unlinkToDeath",
        "castFrom",       "getService",     "tryGetService",           "registerAsService",
        "registerForNotifications", "descriptor", "isRemote"};
    return names;
}

const std::set<std::string>& cppKeywords() {
    static const std::set<std::string> words = {
        "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
        "constexpr", "const_cast", "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast",
        "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline",
        "int", "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private",
        "protected", "public", "register", "reinterpret_cast", "return", "short", "signed", "sizeof", "static",
        "static_assert", "static_cast", "struct", "switch", "template", "this", "throw", "true", "try", "typedef",
        "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while", "xor"};
    return words;
}

class Context {
public:
    Context(Diagnostics& diagnostics, const Interface* root, bool wire) : mDiagnostics(diagnostics), mWire(wire) {
        mInterfaces[kRootName] = root;
    }

    void enter(std::vector<Document>& documents) {
        for (Document& d : documents) {
            // The runtime's text of the root interface itself: it is the root.
            if (d.interface != nullptr && mWire && d.interface->full() == kRootName) {
                d.interface->isRoot = true;
                mInterfaces[kRootName] = d.interface.get();
            } else if (d.interface != nullptr) {
                addName(d.interface->full(), d.interface->where, d.interface.get(), nullptr);
            }
            for (auto& s : d.structs) addName(s->package.full() + "::" + s->name, s->where, nullptr, s.get());
        }
    }

    void resolveDocument(Document& d) {
        if (Interface* i = d.interface.get()) {
            resolveParent(*i);
            for (Method& m : i->methods) {
                for (Param& p : m.in) resolveType(p.type, i->package, p.where, Use::kParam);
                for (Param& p : m.out) resolveType(p.type, i->package, p.where, Use::kParam);
            }
        }
        for (auto& s : d.structs) {
            for (Field& f : s->fields) resolveType(f.type, s->package, f.where, Use::kField);
        }
    }

    // After every parent is resolved: chains, codes and names.
    void checkInterface(const Interface& i) {
        std::set<const Interface*> seen{&i};
        for (const Interface* p = i.parent; p != nullptr && !p->isRoot; p = p->parent) {
            if (!seen.insert(p).second) {
                mDiagnostics.error(i.where, "interface " + i.name + " is its own ancestor");
                return;
            }
        }
        std::map<std::string, const Method*> names;
        size_t inherited = 0;
        for (const Interface* a : i.ancestors()) {
            inherited += a->methods.size();
            for (const Method& m : a->methods) names[m.name] = &m;
        }
        std::set<uint32_t> codes;
        for (size_t k = 0; k < i.methods.size(); ++k) {
            const Method& m = i.methods[k];
            const uint32_t expected = uint32_t(inherited + k + 1);
            // The root interface's codes are its own (far above any
            // interface's positions), one method each.
            if (i.isRoot && !codes.insert(m.code).second) {
                mDiagnostics.error(m.where, "method " + m.name + " has code " + std::to_string(m.code) +
                                                ", which an earlier method has");
            } else if (!i.isRoot && m.code != expected) {
                std::string why = "it is method " + std::to_string(k + 1) + " of " + i.name;
                if (inherited != 0) {
                    why += ", whose ancestors have " + std::to_string(inherited) + " method" +
                           (inherited == 1 ? "" : "s");
                }
                mDiagnostics.error(m.where, "method " + m.name + " has code " + std::to_string(m.code) +
                                                ", but codes are positions: " + why + ", so its code is " +
                                                std::to_string(expected));
            }
            // A wire class has no members but its methods.
            if ((!mWire && reservedMethodNames().count(m.name)) || cppKeywords().count(m.name) ||
                m.name.rfind("_hidl", 0) == 0) {
                mDiagnostics.error(m.where, "method name '" + m.name + "' is taken (a root operation, a member every "
                                                "interface has, or a C++ word)");
            }
            auto [it, fresh] = names.emplace(m.name, &m);
            if (!fresh) {
                mDiagnostics.error(m.where, "method " + m.name + " is defined already (" + it->second->where.file +
                                                ":" + std::to_string(it->second->where.line) + ")");
            }
            if (m.oneway && !m.out.empty()) {
                mDiagnostics.error(m.out.front().where,
                                   "method " + m.name + " is oneway and has a result: a oneway call gets no reply");
            }
            checkParamNames(m, m.in, "argument");
            checkParamNames(m, m.out, "result");
        }
    }

    // Lays s out as C++ does; refuses padding.
    void layOut(Struct& s, std::set<const Struct*>& active) {
        if (s.laidOut) return;
        if (s.handWritten) {
            s.laidOut = true;
            return;
        }
        if (!active.insert(&s).second) {
            mDiagnostics.error(s.where, "struct " + s.name + " contains itself");
            return;
        }
        if (s.fields.empty()) mDiagnostics.error(s.where, "struct " + s.name + " has no field");
        std::set<std::string> names;
        size_t offset = 0;
        size_t align = 1;
        for (Field& f : s.fields) {
            if (!names.insert(f.name).second) mDiagnostics.error(f.where, "field " + f.name + " is defined already");
            if (cppKeywords().count(f.name)) mDiagnostics.error(f.where, "field name '" + f.name + "' is a C++ word");
            if (f.type.kind == Type::Kind::kStruct && f.type.structType != nullptr) {
                layOut(const_cast<Struct&>(*f.type.structType), active);
                if (!f.type.structType->laidOut) return;
            }
            const size_t a = alignOf(f.type);
            const size_t padded = (offset + a - 1) / a * a;
            if (padded != offset) {
                mDiagnostics.error(f.where, "field " + f.name + " (" + spelling(f.type) + ") would follow " +
                                                std::to_string(padded - offset) + " bytes of padding at offset " +
                                                std::to_string(offset) + " of struct " + s.name +
                                                ": a record goes on the wire as it is, so it may have no padding "
                                                "(order the fields by alignment, or fill the gap with a field)");
            }
            f.offset = padded;
            offset = padded + sizeOf(f.type);
            align = std::max(align, a);
        }
        const size_t size = (offset + align - 1) / align * align;
        if (size != offset && !s.fields.empty()) {
            mDiagnostics.error(s.fields.back().where, "struct " + s.name + " would end with " +
                                                          std::to_string(size - offset) +
                                                          " bytes of padding: a record may have no padding (add a "
                                                          "field that fills it)");
        }
        s.size = size;
        s.align = align;
        s.laidOut = true;
        active.erase(&s);
    }

private:
    // kParamElement: a vector parameter's element; kListElement: a list's.
    enum class Use { kParam, kField, kElement, kParamElement, kListElement };

    void addName(const std::string& full, const Where& where, const Interface* i, const Struct* s) {
        if (mInterfaces.count(full) || mStructs.count(full)) {
            mDiagnostics.error(where, full + " is defined twice");
            return;
        }
        if (i != nullptr) mInterfaces[full] = i;
        if (s != nullptr) mStructs[full] = s;
    }

    std::string fullNameOf(const std::string& written, const PackageName& context) {
        PackageName package;
        std::string name;
        if (splitQualifiedName(written, &package, &name)) return written;
        return context.full() + "::" + written;
    }

    void resolveParent(Interface& i) {
        if (i.isRoot) {
            if (!i.parentName.empty()) mDiagnostics.error(i.parentWhere, "the root interface extends nothing");
            return;
        }
        const std::string written = i.parentName.empty() ? kRootName : i.parentName;
        auto it = mInterfaces.find(fullNameOf(written, i.package));
        if (it == mInterfaces.end()) {
            mDiagnostics.error(i.parentWhere, "interface " + i.name + " extends " + written +
                                            ", which is no interface of this package or of an imported text");
            return;
        }
        i.parent = it->second;
    }

    void resolveType(Type& type, const PackageName& context, const Where& where, Use use) {
        switch (type.kind) {
            case Type::Kind::kScalar:
                if ((use == Use::kElement || use == Use::kParamElement) && type.scalar == "bool") {
                    mDiagnostics.error(where, "vec<bool> is not supported: the elements are read in place and a "
                                              "received bool must be checked one by one (use vec<uint8_t>)");
                }
                return;
            case Type::Kind::kString:
                // A vector of strings is a parameter of the runtime's own texts:
                // its strings are buffers of their own.
                if (use == Use::kElement || (use == Use::kParamElement && !mWire)) unsupportedElement(type, where);
                return;
            case Type::Kind::kVec:
                if (use == Use::kElement || use == Use::kParamElement) {
                    unsupportedElement(type, where);
                    return;
                }
                resolveType(*type.element, context, where, use == Use::kParam ? Use::kParamElement : Use::kElement);
                return;
            case Type::Kind::kText:
            case Type::Kind::kHandle:
                if (use != Use::kParam && !(type.kind == Type::Kind::kText && use == Use::kListElement)) {
                    mDiagnostics.error(where, spelling(type) + " is a parameter's kind (no field or vector element)");
                }
                return;
            case Type::Kind::kArray:
                // The hash chain's entries: fixed-size arrays of scalars in a vector.
                if (use != Use::kParamElement || !mWire || type.element->scalar == "bool") {
                    mDiagnostics.error(where, spelling(type) + " is not supported: an array is a vector's element, "
                                                               "of scalars other than bool");
                }
                return;
            case Type::Kind::kList:
                if (use != Use::kParam) {
                    mDiagnostics.error(where, spelling(type) + " is a parameter's kind (no field or element)");
                    return;
                }
                if (!(type.element->kind == Type::Kind::kText ||
                      (type.element->kind == Type::Kind::kScalar && type.element->scalar != "bool"))) {
                    mDiagnostics.error(where, spelling(type) + " is not supported: a list holds text or scalars "
                                                               "other than bool");
                    return;
                }
                resolveType(*type.element, context, where, Use::kListElement);
                return;
            case Type::Kind::kStruct:
            case Type::Kind::kInterface: break;
        }
        const std::string full = fullNameOf(type.name, context);
        if (auto s = mStructs.find(full); s != mStructs.end()) {
            type.kind = Type::Kind::kStruct;
            type.structType = s->second;
            if (s->second->handWritten && use != Use::kParam) {
                mDiagnostics.error(where, "item " + type.name + " is a parameter's kind (no field or element)");
                return;
            }
            if (use == Use::kElement || use == Use::kParamElement) mFlatElements.push_back({s->second, where});
            return;
        }
        // The root interface names any object (the runtime's own texts pass it).
        if (auto i = mInterfaces.find(type.name == "IBase" ? std::string(kRootName) : full); i != mInterfaces.end()) {
            type.kind = Type::Kind::kInterface;
            type.interfaceType = i->second;
            if (use == Use::kField) {
                mDiagnostics.error(where, "interface " + type.name + " as a struct field is not supported");
            }
            if (use == Use::kElement || use == Use::kParamElement) unsupportedElement(type, where);
            return;
        }
        mDiagnostics.error(where, "'" + type.name + "' names no struct or interface of this package (" +
                                      context.full() + ") or of an imported text");
    }

    void unsupportedElement(const Type& type, const Where& where) {
        mDiagnostics.error(where, "vec<" + spelling(type) +
                                      "> is not supported: a vector holds scalars or structs of scalars");
    }

    void checkParamNames(const Method& m, const std::vector<Param>& params, const char* what) {
        std::set<std::string> names;
        for (const Param& p : params) {
            if (!names.insert(p.name).second) {
                mDiagnostics.error(p.where, std::string(what) + " " + p.name + " of " + m.name + " is defined already");
            }
            if (cppKeywords().count(p.name) || p.name.rfind("_hidl", 0) == 0) {
                mDiagnostics.error(p.where, std::string(what) + " name '" + p.name + "' is a C++ word or reserved");
            }
        }
    }

public:
    // Structs used as vector elements must be flat: scalars (no bool) and
    // such structs only. Checked once every struct is laid out.
    void checkFlatElements() {
        for (const auto& [s, where] : mFlatElements) {
            std::string why;
            if (!isFlat(*s, &why)) {
                mDiagnostics.error(where, "vec<" + s->name + "> is not supported: " + why);
            }
        }
    }

private:
    static bool isFlat(const Struct& s, std::string* why) {
        for (const Field& f : s.fields) {
            if (f.type.kind == Type::Kind::kScalar && f.type.scalar != "bool") continue;
            if (f.type.kind == Type::Kind::kStruct && f.type.structType && isFlat(*f.type.structType, why)) continue;
            if (why->empty()) {
                *why = "a vector's structs hold scalars other than bool only (" + s.name + "." + f.name + " is " +
                       spelling(f.type) + ")";
            }
            return false;
        }
        return true;
    }

    Diagnostics& mDiagnostics;
    const bool mWire;  // the runtime's own texts (qbd-gen --wire)
    std::map<std::string, const Interface*> mInterfaces;
    std::map<std::string, const Struct*> mStructs;
    std::vector<std::pair<const Struct*, Where>> mFlatElements;
};

}  // namespace

Resolver::Resolver() : mRoot(std::make_unique<Interface>()) {
    splitQualifiedName(kRootName, &mRoot->package, &mRoot->name);
    mRoot->isRoot = true;
}

bool Resolver::resolve(std::vector<Document>& own, std::vector<Document>& imports, Diagnostics& diagnostics,
                       Package* package, bool wire) {
    Context context(diagnostics, mRoot.get(), wire);
    context.enter(imports);
    context.enter(own);
    for (Document& d : imports) context.resolveDocument(d);
    for (Document& d : own) context.resolveDocument(d);
    if (!diagnostics.empty()) return false;

    bool named = false;
    auto belongs = [&](const PackageName& name, const Where& where, const std::string& what) {
        if (!named) {
            package->name = name;
            named = true;
        } else if (name != package->name) {
            diagnostics.error(where, what + " is of package " + name.full() + ", but the texts given before are of " +
                                         package->name.full() + ": one package is generated at a time");
        }
    };
    for (Document& d : own) {
        if (d.interface) {
            belongs(d.interface->package, d.interface->where, "interface " + d.interface->name);
            package->interfaces.push_back(d.interface.get());
        }
        for (auto& s : d.structs) {
            belongs(s->package, s->where, "struct " + s->name);
            package->structs.push_back(s.get());
        }
    }
    for (std::vector<Document>* group : {&imports, &own}) {
        for (Document& d : *group) {
            if (d.interface) context.checkInterface(*d.interface);
            for (auto& s : d.structs) {
                std::set<const Struct*> active;
                context.layOut(*s, active);
                package->allStructs.push_back(s.get());
            }
        }
    }
    context.checkFlatElements();
    return diagnostics.empty();
}

}  // namespace qbd::gen
