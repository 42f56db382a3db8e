// Real users for the tests that are about users: the test (as root) adds
// them with the system's user tools and removes them again; a forked child
// becomes one for good.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace test_users {

// Runs a command of the system's user tools; retried, since other test runs
// may hold the user database's lock for a moment.
inline bool run(const std::string& command) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

inline bool lookUp(User* u) {
    passwd* pw = getpwnam(u->name.c_str());
    if (pw == nullptr) return false;
    u->uid = pw->pw_uid;
    u->gid = pw->pw_gid;
    return true;
}

// Adds user u->name (no home, no login; also in group when given).
inline bool add(User* u, const std::string& group = "") {
    const std::string extra = group.empty() ? "" : " -G " + group;
    return run("useradd --no-create-home --shell /usr/sbin/nologin" + extra + " " + u->name) && lookUp(u);
}

inline void remove(const User& u) {
    if (!u.name.empty() && getpwnam(u.name.c_str()) != nullptr) run("userdel " + u.name);
}

// Becomes user u for good (in a child): its groups, gid, uid.
inline bool become(const User& u) {
    return initgroups(u.name.c_str(), u.gid) == 0 && setgid(u.gid) == 0 && setuid(u.uid) == 0 && getuid() == u.uid;
}

}  // namespace test_users
