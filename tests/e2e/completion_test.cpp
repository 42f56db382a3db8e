// The bash completion of qbd-iris (dist/completion/qbd-iris), sourced into a
// real bash and asked as bash asks it, against a running daemon and service:
// what it offers after each line typed so far.

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ToolsFixture.h"

namespace {

using namespace qbd::e2e;

class Completion : public ToolsTest {
protected:
    // What the completion offers for the words typed (the last one is the word
    // under the cursor), one each.
    std::set<std::string> offered(const std::vector<std::string>& words) {
        const std::string script =
            "source \"$1\"; PATH=\"$2:$PATH\"; shift 2; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
            "_qbd_iris; printf '%s\\n' \"${COMPREPLY[@]}\"";
        std::vector<std::string> args{"/bin/bash", "-c", script, "bash", sourceDir() + "/dist/completion/qbd-iris",
                                      std::string(QBD_BUILD_DIR) + "/bin"};
        args.insert(args.end(), words.begin(), words.end());
        const std::string name = "complete" + std::to_string(mCompletions++);
        const pid_t pid = start(args, name);
        EXPECT_GT(pid, 0);
        EXPECT_EQ(kOk, reap(pid, kRunLimit)) << readFile(mDir + "/" + name + ".err");
        std::set<std::string> seen;
        std::istringstream out(readFile(mDir + "/" + name + ".out"));
        for (std::string line; std::getline(out, line);) {
            if (!line.empty()) seen.insert(line);
        }
        return seen;
    }

    int mCompletions = 0;
};

// Each row: the words typed, what must be offered and what must not. An
// option's value (--timeout's too) is no command, instance or method.
TEST_F(Completion, OffersWhatFitsWhereTheCursorIs) {
    ASSERT_GT(startService("comp"), 0);
    struct Row {
        std::vector<std::string> words;
        std::vector<std::string> offered, notOffered;
    };
    const Row rows[] = {
        {{"qbd-iris", ""}, {"comp", "call", "watch", "list"}, {"panel"}},
        {{"qbd-iris", "comp", "pa"}, {"panel"}, {"comp"}},
        {{"qbd-iris", "--ti"}, {"--timeout"}, {}},
        {{"qbd-iris", "--timeout", ""}, {}, {"comp", "watch"}},
        {{"qbd-iris", "--timeout", "5s", ""}, {"comp", "watch"}, {}},
        {{"qbd-iris", "--timeout", "5s", "comp", "pa"}, {"panel"}, {}},
        {{"qbd-iris", "--json", "--timeout", "500ms", "comp", "panel", ""}, {"read", "write", "raw"}, {}},
        {{"qbd-iris", "watch", "--count", "3", ""}, {"comp"}, {}},
    };
    for (const Row& row : rows) {
        std::string typed;
        for (const std::string& w : row.words) typed += (typed.empty() ? "" : " ") + w;
        const std::set<std::string> got = offered(row.words);
        std::string all;
        for (const std::string& w : got) all += " " + w;
        for (const std::string& w : row.offered) EXPECT_EQ(1u, got.count(w)) << "'" << typed << "' offers" << all;
        for (const std::string& w : row.notOffered) {
            EXPECT_EQ(0u, got.count(w)) << "'" << typed << "' offers" << all;
        }
    }
}

}  // namespace
