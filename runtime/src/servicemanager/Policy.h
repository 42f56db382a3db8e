// The system bus daemon's access policy: who may register and who may find
// which names, read from plain text files.
//
//   # a comment
//   allow register <name> user=<u>|group=<g>
//   allow find <name> user=<u>|group=<g>|*
//
// A name is descriptor/instance; '*' may end either part (a prefix), or be
// the whole part. <u> and <g> are names from the user database or numbers.
// Nothing is allowed but what a rule allows; root and the daemon's own user
// may do everything. A file that does not parse is refused as a whole, with
// "file:line: what".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "hwrt/Errors.h"

namespace android {
namespace hardware {
namespace details {

// Who a caller is: the kernel's uid of its connection, and its groups (its
// gid and supplementary groups, as IPCThreadState has them).
struct Credentials {
    uid_t uid = 0;
    std::vector<gid_t> groups;
    static Credentials of(uid_t uid, gid_t gid, std::vector<gid_t> groups);
};

class Policy {
public:
    enum class Action { kRegister, kFind };

    // Parses text (the content of file, for messages); on failure *error is
    // "file:line: what" and *this is unchanged.
    status_t parse(const std::string& text, const std::string& file, std::string* error);
    // Reads and parses every file; nothing is kept when one fails.
    status_t load(const std::vector<std::string>& files, std::string* error);

    // The descriptor/instance pair may be registered / found by who.
    bool allows(Action action, const Credentials& who, const std::string& descriptor,
                const std::string& instance) const;
    // The rule that would allow it, for a refusal's message:
    // "allow find <descriptor>/<instance> user=<name>".
    static std::string missingRule(Action action, const Credentials& who, const std::string& descriptor,
                                   const std::string& instance);

    size_t size() const { return mRules.size(); }

private:
    struct Pattern {
        std::string text;
        bool prefix = false;  // text ended with '*'
        bool matches(const std::string& s) const;
    };
    struct Rule {
        Action action;
        Pattern descriptor;
        Pattern instance;
        enum class Who { kUser, kGroup, kAnyone } who;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    std::vector<Rule> mRules;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
