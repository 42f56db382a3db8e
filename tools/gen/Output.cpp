// Writing the generated files (Output.h).
#include "Output.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace qbd::gen {
namespace {

bool makeFolders(const std::string& path, std::string* problem) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            *problem = "cannot make folder " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

bool Output::writeTo(const std::string& folder, std::string* problem) const {
    for (const auto& [relative, content] : mFiles) {
        const std::string path = folder + "/" + relative;
        if (!makeFolders(path, problem)) return false;
        const std::string temporary = path + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << content;
            if (!out.flush()) {
                *problem = "cannot write " + temporary;
                return false;
            }
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            *problem = "cannot replace " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace qbd::gen
