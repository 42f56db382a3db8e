// The built tools where users other than the test's own can run them.
//
// A test that execs a tool as another user cannot use the build tree when it
// lies inside a folder only its owner may enter (a checkout in root's 0700
// home): the exec fails with EACCES before the tool says a word. So the
// tools, the libraries they load and the interface definitions are linked
// (or, across file systems, copied) once per test process into a fresh
// folder under the temporary folder, laid out as the build tree, open to
// all, and removed when the process that made it exits. The build tree's
// tools find their libraries by an absolute RUNPATH into the build tree:
// environment() adds LD_LIBRARY_PATH for the copy's lib/.
#pragma once

#include <string>
#include <vector>

namespace hwrt_test {

class OtherUsersTools {
public:
    // The one copy of this process, made at the first call (not
    // thread-safe: call it from the test's thread before forking).
    static const OtherUsersTools& get();

    // Empty when the tools are ready; else one line naming the cause, for a
    // test to skip with.
    const std::string& why() const { return mWhy; }
    // The path of bin/<name> in the copy.
    std::string tool(const char* name) const;
    // The current environment (read at the call) with LD_LIBRARY_PATH set
    // to the copy's lib/, for execve in a child.
    std::vector<std::string> environment() const;

    OtherUsersTools(const OtherUsersTools&) = delete;
    OtherUsersTools& operator=(const OtherUsersTools&) = delete;
    ~OtherUsersTools();

private:
    OtherUsersTools();

    std::string mRoot;  // the copy; empty when it could not be made
    std::string mWhy;
    int mOwner = 0;  // the pid that made it, the only one that removes it
};

// The argv or envp of execve: pointers into strings, then a null. Made
// before fork, so that the child between fork and exec allocates nothing.
std::vector<char*> pointersTo(std::vector<std::string>& strings);

}  // namespace hwrt_test
