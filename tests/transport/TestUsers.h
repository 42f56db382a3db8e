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
#include <vector>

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

// The users and groups of one suite, named <prefix><pid><suffix> so that runs
// side by side do not meet: added (as root) one by one, removed together.
// The first failure says why(); later adds are not tried.
class SuiteUsers {
public:
    explicit SuiteUsers(const std::string& prefix) : mStem(prefix + std::to_string(getpid() % 100000)) {
        if (geteuid() != 0) mWhy = "needs root to create users (run the suite as root, as CI does)";
    }
    ~SuiteUsers() {
        for (auto u = mUsers.rbegin(); u != mUsers.rend(); ++u) remove(User{*u});
        for (const std::string& g : mGroups) {
            if (getgrnam(g.c_str()) != nullptr) run("groupdel " + g);
        }
    }
    SuiteUsers(const SuiteUsers&) = delete;
    SuiteUsers& operator=(const SuiteUsers&) = delete;

    const std::string& stem() const { return mStem; }
    // Empty while every add has succeeded.
    const std::string& why() const { return mWhy; }

    // Adds group <stem><suffix> as *name.
    bool addGroup(const std::string& suffix, std::string* name) {
        if (!mWhy.empty()) return false;
        *name = mStem + suffix;
        if (!run("groupadd " + *name)) return fail("groupadd " + *name);
        mGroups.push_back(*name);
        return true;
    }

    // Adds user <stem><suffix> as *u (also in group when given).
    bool addUser(const std::string& suffix, User* u, const std::string& group = "") {
        if (!mWhy.empty()) return false;
        u->name = mStem + suffix;
        if (!add(u, group)) return fail("useradd " + u->name);
        mUsers.push_back(u->name);
        return true;
    }

private:
    bool fail(const std::string& what) {
        mWhy = what + " failed (no user tools?)";
        return false;
    }

    const std::string mStem;
    std::string mWhy;
    std::vector<std::string> mUsers, mGroups;  // added, to remove
};

}  // namespace test_users
