#include "OtherUsersTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace hwrt_test {

namespace fs = std::filesystem;

namespace {

// Links each file of from into to (a hard link shares the file and its
// modes, not the folders above it), copying where a link cannot be made;
// symbolic links are copied as links (the build tree's are relative).
bool mirror(const fs::path& from, const fs::path& to, std::string* why) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec || chmod(to.c_str(), 0755) != 0) {
        *why = "cannot make " + to.string() + ": " + ec.message();
        return false;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
        const fs::path target = to / entry.path().filename();
        if (entry.is_symlink(ec)) {
            fs::copy_symlink(entry.path(), target, ec);
        } else if (entry.is_directory(ec)) {
            if (!mirror(entry.path(), target, why)) return false;
            continue;
        } else {
            fs::create_hard_link(entry.path(), target, ec);
            if (ec) fs::copy_file(entry.path(), target, ec);
        }
        if (ec) {
            *why = "cannot copy " + entry.path().string() + " to " + target.string() + ": " + ec.message();
            return false;
        }
    }
    if (ec) {
        *why = "cannot read " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace

const OtherUsersTools& OtherUsersTools::get() {
    static const OtherUsersTools tools;
    return tools;
}

OtherUsersTools::OtherUsersTools() : mOwner(getpid()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qbd-tools.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        mWhy = "cannot make a folder for the tools in " + tmpl + ": " + std::strerror(errno);
        return;
    }
    mRoot = tmpl;
    const fs::path build = QBD_BUILD_DIR;
    for (const char* dir : {"bin", "lib", "share"}) {
        if (!fs::exists(build / dir)) continue;
        if (!mirror(build / dir, fs::path(mRoot) / dir, &mWhy)) return;
    }
    // The folder and every one above it must be open to all.
    for (fs::path p = mRoot; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        if (p == fs::path(mRoot)) chmod(p.c_str(), 0755);
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            mWhy = "other users cannot enter " + p.string() + ", where the tools are copied (set TMPDIR)";
            return;
        }
    }
}

OtherUsersTools::~OtherUsersTools() {
    if (mRoot.empty() || getpid() != mOwner) return;
    std::error_code ec;
    fs::remove_all(mRoot, ec);
}

std::string OtherUsersTools::tool(const char* name) const { return mRoot + "/bin/" + name; }

std::vector<std::string> OtherUsersTools::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
    }
    env.push_back("LD_LIBRARY_PATH=" + mRoot + "/lib");
    return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace hwrt_test
