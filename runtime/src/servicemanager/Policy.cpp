// The policy files' parser and the rule check.
#include "Policy.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace android {
namespace hardware {
namespace details {

namespace {

// A number that is the whole of s.
bool parseId(const std::string& s, unsigned long* out) {
    // Ten digits hold the largest uid. A longer value of ten digits, such as 9999999999, either
    // fits unsigned long or is clamped by strtoul to its maximum, and the check below refuses
    // both.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 10) return false;
    *out = std::strtoul(s.c_str(), nullptr, 10);
    return *out <= 0xfffffffeUL;  // (uid_t)-1 means "none"
}

// Digits are taken as the uid itself without asking the user database, so a uid needs no entry
// there. Anything parseId refuses is looked up as a name.
bool lookUpUser(const std::string& s, uid_t* uid) {
    unsigned long n = 0;
    if (parseId(s, &n)) {
        *uid = uid_t(n);
        return true;
    }
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    // getpwnam_r returns 0 with a null result when there is no such user, so both must be checked.
    // A failed lookup counts as an unknown user too.
    if (getpwnam_r(s.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    *uid = found->pw_uid;
    return true;
}

bool lookUpGroup(const std::string& s, gid_t* gid) {
    unsigned long n = 0;
    if (parseId(s, &n)) {
        *gid = gid_t(n);
        return true;
    }
    std::vector<char> buf(16384);
    group gr;
    group* found = nullptr;
    if (getgrnam_r(s.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    *gid = found->gr_gid;
    return true;
}

// A uid without a name comes back as its number, a form lookUpUser also accepts. The name is
// copied into the returned string before buf, which holds it, goes away.
std::string userName(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return std::to_string(uid);
}

// A descriptor or instance pattern: no '*' but at its end, no '/', no
// blanks, not empty.
bool validPattern(const std::string& s) {
    if (s.empty()) return false;
    const size_t star = s.find('*');
    // find gives the first '*', so "a*b" and "a**" are both refused. The caller splits at the
    // first '/', so the slash test catches a second one, as in "a/b/c". Blanks cannot get here
    // because the line was split into words at them.
    return (star == std::string::npos || star == s.size() - 1) && s.find('/') == std::string::npos;
}

}  // namespace

// Puts gid among the groups unless it is there already, so that allows() has a single list to
// search for group rules.
Credentials Credentials::of(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    Credentials c;
    c.uid = uid;
    c.groups = std::move(groups);
    if (std::find(c.groups.begin(), c.groups.end(), gid) == c.groups.end()) c.groups.push_back(gid);
    return c;
}

// A lone "*" is kept as an empty prefix, which matches every string. The prefix "foo" matches
// "foo" and "foobar" but not "fo", since compare stops at the end of s.
bool Policy::Pattern::matches(const std::string& s) const {
    if (!prefix) return s == text;
    return s.compare(0, text.size(), text) == 0;
}

status_t Policy::parse(const std::string& text, const std::string& file, std::string* error) {
    // Rules gather here and join mRules only after the last line has parsed, which is what leaves
    // the policy unchanged on failure.
    std::vector<Rule> rules;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& what) {
        *error = file + ":" + std::to_string(number) + ": " + what;
        return BAD_VALUE;
    };
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so that messages give the line's
        // position in the file.
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        if (w[0] != "allow") return fail("a rule starts with 'allow', not '" + w[0] + "'");
        if (w.size() != 4) return fail("a rule is 'allow register|find <descriptor>/<instance> user=<u>|group=<g>|*'");
        Rule r;
        if (w[1] == "register") {
            r.action = Action::kRegister;
        } else if (w[1] == "find") {
            r.action = Action::kFind;
        } else {
            return fail("unknown action '" + w[1] + "' (register or find)");
        }
        const size_t slash = w[2].find('/');
        if (slash == std::string::npos) return fail("a name is <descriptor>/<instance>, not '" + w[2] + "'");
        const std::string d = w[2].substr(0, slash);
        const std::string i = w[2].substr(slash + 1);
        if (!validPattern(d) || !validPattern(i)) {
            return fail("'" + w[2] + "': each part is a name, or a name ending in '*', or '*'");
        }
        r.descriptor.prefix = d.back() == '*';
        r.descriptor.text = r.descriptor.prefix ? d.substr(0, d.size() - 1) : d;
        r.instance.prefix = i.back() == '*';
        r.instance.text = r.instance.prefix ? i.substr(0, i.size() - 1) : i;
        const std::string& who = w[3];
        if (who == "*") {
            if (r.action == Action::kRegister) return fail("'*' (anyone) is for find rules only");
            r.who = Rule::Who::kAnyone;
        } else if (who.rfind("user=", 0) == 0) {
            r.who = Rule::Who::kUser;
            // Names become ids here, once; a later change in the user database has no effect until
            // the policy is parsed again.
            if (!lookUpUser(who.substr(5), &r.uid)) return fail("unknown user '" + who.substr(5) + "'");
        } else if (who.rfind("group=", 0) == 0) {
            r.who = Rule::Who::kGroup;
            if (!lookUpGroup(who.substr(6), &r.gid)) return fail("unknown group '" + who.substr(6) + "'");
        } else {
            return fail("'" + who + "': who is user=<u>, group=<g> or *");
        }
        rules.push_back(std::move(r));
    }
    mRules.insert(mRules.end(), rules.begin(), rules.end());
    return OK;
}

status_t Policy::load(const std::vector<std::string>& files, std::string* error) {
    // Each file adds to this temporary, which then replaces the current rules instead of extending
    // them. An empty list of files therefore leaves no rules.
    Policy loaded;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            *error = file + ": cannot be read";
            return NAME_NOT_FOUND;
        }
        std::stringstream text;
        text << in.rdbuf();
        status_t err = loaded.parse(text.str(), file, error);
        if (err != OK) return err;
    }
    *this = std::move(loaded);
    return OK;
}

bool Policy::allows(Action action, const Credentials& who, const std::string& descriptor,
                    const std::string& instance) const {
    // Decided before the rules are read, so these two users pass even with an empty policy.
    if (who.uid == 0 || who.uid == ::geteuid()) return true;
    for (const Rule& r : mRules) {
        if (r.action != action || !r.descriptor.matches(descriptor) || !r.instance.matches(instance)) continue;
        switch (r.who) {
            case Rule::Who::kAnyone:
                return true;
            case Rule::Who::kUser:
                if (r.uid == who.uid) return true;
                // Leaves only the switch: a later rule may still allow the caller. Rules only
                // grant, so their order does not change the answer.
                break;
            case Rule::Who::kGroup:
                if (std::find(who.groups.begin(), who.groups.end(), r.gid) != who.groups.end()) return true;
                break;
        }
    }
    return false;
}

std::string Policy::missingRule(Action action, const Credentials& who, const std::string& descriptor,
                                const std::string& instance) {
    return std::string("allow ") + (action == Action::kRegister ? "register " : "find ") + descriptor + "/" +
           instance + " user=" + userName(who.uid);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
