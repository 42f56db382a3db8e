// The system bus's policy files: what parses, what is refused with which
// file:line message, and what each rule allows. Numeric users and groups
// keep the cases independent of the machine's user database (root, uid and
// gid 0, exists everywhere).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servicemanager/Policy.h"

namespace {

using ::android::hardware::details::Credentials;
using ::android::hardware::details::Policy;
using Action = Policy::Action;

// Checks how Policy parses rule text, how it loads files and what it then allows, with no daemon
// running. The tests feed text to parse or paths to load, compare the error with the file and line
// it has to name, and ask allows about made-up callers. A refused text or file list must leave the
// rules as they were, so the failure tests also look at size. The decision cases share the two
// descriptors below and take their callers from user.
constexpr const char* kIris = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";
constexpr const char* kCallback = "vendor.ovanu.hardware.quenbright_display@1.0::IIrisCallback";

// Builds a caller from plain numbers. Just uid and groups are set, so a case that depends on a
// group has to put it in the list itself.
Credentials user(uid_t uid, std::vector<gid_t> groups = {}) {
    Credentials c;
    c.uid = uid;
    c.groups = std::move(groups);
    return c;
}

TEST(PolicyFile, MalformedFilesAreRefusedWithFileAndLine) {
    struct Case {
        const char* text;
        const char* message;  // after "p.conf:"
    };
    // Each message is the start of what follows "p.conf:", so it opens with the line number. The
    // second case has a comment and a blank line before its bad rule and expects 3: skipped lines
    // still count. The last one, 4294967295, is the largest 32-bit value and equals (uid_t)-1, so
    // it must not pass as a user.
    const Case cases[] = {
        {"deny find a/b *\n", "1: a rule starts with 'allow', not 'deny'"},
        {"# fine\n\nallow find a/b\n", "3: a rule is 'allow register|find"},
        {"allow find a/b * extra\n", "1: a rule is"},
        {"allow call a/b *\n", "1: unknown action 'call'"},
        {"allow find ab *\n", "1: a name is <descriptor>/<instance>, not 'ab'"},
        {"allow find a*b/c *\n", "1: 'a*b/c': each part is"},
        {"allow find a/b/c *\n", "1: 'a/b/c': each part is"},
        {"allow find /c *\n", "1: '/c': each part is"},
        {"allow find a/ *\n", "1: 'a/': each part is"},
        {"allow register a/b *\n", "1: '*' (anyone) is for find rules only"},
        {"allow find a/b uid=3\n", "1: 'uid=3': who is user=<u>, group=<g> or *"},
        {"allow find a/b user=no-such-user-here\n", "1: unknown user 'no-such-user-here'"},
        {"allow find a/b group=no-such-group-here\n", "1: unknown group 'no-such-group-here'"},
        {"allow find a/b user=4294967295\n", "1: unknown user '4294967295'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Policy policy;
        std::string error;
        // One good rule goes in first. The size check below can then tell a refused text that
        // changed nothing (1) from one that emptied the policy (0) or added to it (2).
        ASSERT_EQ(policy.parse("allow find x/y *\n", "first.conf", &error), ::android::OK);
        EXPECT_NE(policy.parse(c.text, "p.conf", &error), ::android::OK);
        // With a start position of 0, rfind can match at the very beginning and nowhere else,
        // which makes this a starts-with test. The text may go on after the expected part.
        EXPECT_EQ(error.rfind(std::string("p.conf:") + c.message, 0), 0u) << error;
        EXPECT_EQ(policy.size(), 1u) << "a refused file adds nothing";
    }
}

TEST(PolicyFile, LoadTakesEveryFileOrNone) {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/qbd-policy.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The stream is a temporary: it is flushed and closed at the end of the statement, before load
    // opens the file.
    std::ofstream(dir + "/good.conf") << "allow find a/* *\nallow register a/b user=0   # root anyway\n";
    std::ofstream(dir + "/bad.conf") << "\n\nallow find a/b nobody\n";

    Policy policy;
    std::string error;
    ASSERT_EQ(policy.load({dir + "/good.conf"}, &error), ::android::OK) << error;
    EXPECT_EQ(policy.size(), 2u);
    // good.conf comes first and parses, yet its two rules must not be added. If they were, before
    // bad.conf is found faulty, the size would be 4.
    EXPECT_NE(policy.load({dir + "/good.conf", dir + "/bad.conf"}, &error), ::android::OK);
    EXPECT_EQ(error, dir + "/bad.conf:3: 'nobody': who is user=<u>, group=<g> or *");
    EXPECT_EQ(policy.size(), 2u) << "the policy before the failed load stays";
    EXPECT_NE(policy.load({dir + "/missing.conf"}, &error), ::android::OK);
    EXPECT_EQ(error, dir + "/missing.conf: cannot be read");

    std::remove((dir + "/good.conf").c_str());
    std::remove((dir + "/bad.conf").c_str());
    rmdir(dir.c_str());
}

TEST(PolicyRules, AllowOnlyWhatARuleNames) {
    // The daemon's own user may do everything, as the last case below shows. Run as one of these
    // uids, the cases that expect a refusal would fail.
    if (geteuid() == 1001 || geteuid() == 1002 || geteuid() == 1003) GTEST_SKIP() << "the cases' uids are this user's";
    Policy policy;
    std::string error;
    // The first rule lets uid 1001 register any instance of kIris. The second names a single
    // instance and a group. The third ends both parts in '*' and so matches by prefix: "pub*"
    // covers "pub" and "public", and "vendor.ovanu.*" covers both descriptors. The fourth has no
    // '*', so "xy" is not "x".
    ASSERT_EQ(policy.parse(std::string("allow register ") + kIris + "/* user=1001\n" +
                               "allow find " + kIris + "/default group=2000\n" +
                               "allow find vendor.ovanu.*/pub* *\n" +
                               "allow find " + kCallback + "/x user=1003\n",
                           "p.conf", &error),
              ::android::OK)
        << error;
    struct Case {
        Action action;
        Credentials who;
        const char* descriptor;
        const char* instance;
        bool allowed;
    };
    const Case cases[] = {
        {Action::kRegister, user(1001), kIris, "default", true},
        {Action::kRegister, user(1001), kCallback, "default", false},
        {Action::kRegister, user(1002), kIris, "default", false},  // deny by default
        {Action::kRegister, user(1002, {2000}), kIris, "default", false},  // a find rule does not register
        {Action::kFind, user(1002, {2000}), kIris, "default", true},        // by group
        {Action::kFind, user(1002, {7, 2000}), kIris, "default", true},
        {Action::kFind, user(1002), kIris, "default", false},
        {Action::kFind, user(1002, {2000}), kIris, "other", false},
        {Action::kFind, user(1002), kIris, "public", true},  // anyone, both parts by prefix
        {Action::kFind, user(1002), kCallback, "pub", true},
        {Action::kFind, user(1002), "other.pkg@1.0::IIris", "public", false},
        {Action::kFind, user(1003), kCallback, "x", true},
        {Action::kFind, user(1003), kCallback, "xy", false},  // no '*': the whole name
        {Action::kFind, user(1001), kIris, "default", false},  // registering is not finding
        {Action::kRegister, user(0), "any.thing@1.0::IAny", "at-all", true},  // root
        {Action::kFind, user(geteuid()), "any.thing@1.0::IAny", "at-all", true},  // the daemon's own user
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action == Action::kRegister ? "register " : "find ") + c.descriptor + "/" +
                     c.instance + " by uid " + std::to_string(c.who.uid));
        EXPECT_EQ(policy.allows(c.action, c.who, c.descriptor, c.instance), c.allowed);
    }
    EXPECT_FALSE(Policy().allows(Action::kFind, user(1002), kIris, "default")) << "an empty policy denies";
}

TEST(PolicyRules, TheMissingRuleIsSpelledOut) {
    // Uid 0 comes out as the name root. A uid without a name, as 4242424 is expected to be, stays
    // a number.
    EXPECT_EQ(Policy::missingRule(Action::kFind, user(0), kIris, "default"),
              std::string("allow find ") + kIris + "/default user=root");
    EXPECT_EQ(Policy::missingRule(Action::kRegister, user(4242424), kIris, "d"),
              std::string("allow register ") + kIris + "/d user=4242424");
}

TEST(PolicyRules, NamedUsersAndGroupsAreLookedUp) {
    Policy policy;
    std::string error;
    ASSERT_EQ(policy.parse("allow find a/b user=root\nallow find c/d group=root\n", "p.conf", &error), ::android::OK)
        << error;
    // uid 0 may do everything anyway: the group rule is what is checked here.
    const Credentials other = user(4242424, {0});
    // The caller's list holds gid 0, which is what group=root was looked up to. The next two lines
    // change one thing each: the user rule does not match uid 4242424, and without the group the
    // second rule refuses as well.
    EXPECT_TRUE(policy.allows(Action::kFind, other, "c", "d"));
    EXPECT_FALSE(policy.allows(Action::kFind, other, "a", "b"));
    EXPECT_FALSE(policy.allows(Action::kFind, user(4242424), "c", "d"));
}

}  // namespace
