// Interface definition texts as the tools use them (read by the one reader
// of the language, definitions/Parser.h), and where installed ones are found.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../InstallPaths.h"
#include "../definitions/Parser.h"
#include "../definitions/Types.h"
#include "hwrt/Observe.h"

namespace android {
namespace hardware {
namespace observe {

const DefinedMethod* InterfaceDefinition::method(uint32_t code) const {
    for (const DefinedMethod& m : methods)
        if (m.code == code) return &m;
    return nullptr;
}

const DefinedMethod* InterfaceDefinition::method(const std::string& name) const {
    for (const DefinedMethod& m : methods)
        if (m.name == name) return &m;
    return nullptr;
}

namespace {

std::vector<DefinedArgument> arguments(const std::vector<definitions::Param>& params) {
    std::vector<DefinedArgument> out;
    for (const definitions::Param& p : params) out.push_back({definitions::spelling(p.type), p.name});
    return out;
}

}  // namespace

InterfaceDefinition parseInterfaceDefinition(const std::string& text) {
    // The generator's reader; its diagnostics are not needed here (installed
    // texts were checked when their package was generated), and what a bad
    // line would have said is simply not there.
    definitions::Diagnostics ignored;
    const definitions::Document document = definitions::parseDefinition("", text, ignored);
    InterfaceDefinition d;
    d.text = text;
    if (const definitions::Interface* i = document.interface.get()) {
        d.descriptor = i->full();
        d.extends = i->parentName;
        for (const definitions::Method& m : i->methods) {
            d.methods.push_back({m.code, m.name, m.oneway, arguments(m.in), arguments(m.out)});
        }
    }
    for (const auto& s : document.structs) {
        DefinedStruct defined{s->package.full() + "::" + s->name, {}};
        for (const definitions::Field& f : s->fields) defined.fields.push_back({definitions::spelling(f.type), f.name});
        d.structs.push_back(std::move(defined));
    }
    return d;
}

std::vector<InterfaceDefinition> readInterfaceDefinitions(const std::string& folder) {
    std::vector<InterfaceDefinition> all;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return all;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // The length test keeps size() - 4 from wrapping and also refuses a file named just
        // ".txt".
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A file that can't be opened or has no interface line still yields an entry, with an
        // empty descriptor.
        InterfaceDefinition d = parseInterfaceDefinition(text.str());
        d.file = name;
        all.push_back(std::move(d));
    }
    ::closedir(dir);
    return all;
}

std::vector<std::string> interfaceDefinitionFolders() {
    // A non-empty HWRT_INTERFACE_DIR replaces the search below; it does not add to it.
    if (const char* dir = std::getenv("HWRT_INTERFACE_DIR"); dir != nullptr && *dir != '\0') return {dir};
    // <prefix>/lib[/<multiarch>] -> <prefix>/share/<package>/interface
    const std::string lib = details::runtimeLibraryFolder();
    // For "/usr/lib/x86_64-linux-gnu" the match is at 4, which leaves "/usr" as the prefix.
    const size_t at = lib.rfind("/lib");
    if (at == std::string::npos) return {};
    const std::string share = lib.substr(0, at) + "/share";
    std::vector<std::string> folders;
    DIR* dir = ::opendir(share.c_str());
    if (dir == nullptr) return folders;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Added without checking that it exists: readInterfaceDefinitions returns an empty list
        // for a folder it can't open.
        folders.push_back(share + "/" + name + "/interface");
    }
    ::closedir(dir);
    return folders;
}

const InterfaceDefinition* findInterfaceDefinition(const std::vector<InterfaceDefinition>& all,
                                                   const std::string& descriptor) {
    for (const InterfaceDefinition& d : all)
        if (d.descriptor == descriptor) return &d;
    return nullptr;
}

std::string shortInterfaceName(const std::string& descriptor) {
    const size_t at = descriptor.rfind("::");
    return at == std::string::npos ? descriptor : descriptor.substr(at + 2);
}

// "p123-ab" becomes "c123-ab". A name that is too short or starts with another letter gives an
// empty string, which callers must expect.
std::string controlSocketName(const std::string& ownName) {
    if (ownName.size() < 2 || ownName[0] != 'p') return std::string();
    return "c" + ownName.substr(1);
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
