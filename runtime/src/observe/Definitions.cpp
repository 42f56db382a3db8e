// Interface definition texts: parsing, and where installed ones are found.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../InstallPaths.h"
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

InterfaceDefinition parseInterfaceDefinition(const std::string& text) {
    InterfaceDefinition d;
    d.text = text;
    std::istringstream lines(text);
    // Where "in", "out" and "field" lines go: the last method or struct.
    enum class Block { kNone, kMethod, kStruct } block = Block::kNone;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, a, b, c;
        words >> kind >> a >> b >> c;
        if (kind.empty() || kind[0] == '#') continue;
        if (kind == "interface") {
            d.descriptor = a;
        } else if (kind == "extends") {
            d.extends = a;
        } else if (kind == "method") {
            block = Block::kNone;
            DefinedMethod m;
            char* end = nullptr;
            const unsigned long code = std::strtoul(a.c_str(), &end, 10);
            if (a.empty() || *end != '\0' || code == 0 || code > 0xffffffffUL) continue;
            m.code = static_cast<uint32_t>(code);
            m.name = b;
            m.oneway = c == "oneway";
            d.methods.push_back(std::move(m));
            block = Block::kMethod;
        } else if (kind == "struct") {
            d.structs.push_back({a, {}});
            block = Block::kStruct;
        } else if ((kind == "in" || kind == "out") && block == Block::kMethod) {
            (kind == "in" ? d.methods.back().in : d.methods.back().out).push_back({a, b});
        } else if (kind == "field" && block == Block::kStruct) {
            d.structs.back().fields.push_back({a, b});
        }
    }
    return d;
}

std::vector<InterfaceDefinition> readInterfaceDefinitions(const std::string& folder) {
    std::vector<InterfaceDefinition> all;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return all;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        InterfaceDefinition d = parseInterfaceDefinition(text.str());
        d.file = name;
        all.push_back(std::move(d));
    }
    ::closedir(dir);
    return all;
}

std::vector<std::string> interfaceDefinitionFolders() {
    if (const char* dir = std::getenv("HWRT_INTERFACE_DIR"); dir != nullptr && *dir != '\0') return {dir};
    // <prefix>/lib[/<multiarch>] -> <prefix>/share/<package>/interface
    const std::string lib = details::runtimeLibraryFolder();
    const size_t at = lib.rfind("/lib");
    if (at == std::string::npos) return {};
    const std::string share = lib.substr(0, at) + "/share";
    std::vector<std::string> folders;
    DIR* dir = ::opendir(share.c_str());
    if (dir == nullptr) return folders;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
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

std::string controlSocketName(const std::string& ownName) {
    if (ownName.size() < 2 || ownName[0] != 'p') return std::string();
    return "c" + ownName.substr(1);
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
