// Log lines: the level filter, the sink a program installs, and the shape of
// a line on standard error, plain and for the journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/Log.h"

namespace {

using android::hardware::LogLevel;
using android::hardware::LogRecord;
using android::hardware::logMessage;
using android::hardware::setLogLevel;
using android::hardware::setLogSink;
using android::hardware::writeProgramLine;

// Holds its own strings, so that what a sink was handed can still be checked after the logging
// call has returned.
struct Seen {
    LogLevel level;
    std::string tag;
    std::string message;
};

// The cookie is the vector given to setLogSink together with this function. That vector has to be
// alive for as long as lines can still reach the sink.
void collect(const LogRecord& r, void* cookie) {
    static_cast<std::vector<Seen>*>(cookie)->push_back({r.level, r.tag, r.message});
}

// The level, the sink and JOURNAL_STREAM belong to the whole process, so each test puts them back;
// otherwise one test's filter or sink would act on the next one.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { mSaved = android::hardware::logLevel(); }
    void TearDown() override {
        setLogSink(nullptr, nullptr);
        setLogLevel(mSaved);
        // mJournal is raised by whoever sets the variable. A test that leaves it alone does not
        // touch the environment here.
        if (mJournal) ::unsetenv("JOURNAL_STREAM");
    }

    // Runs fn with standard error going to a file; returns what was written.
    template <typename Fn>
    std::string capturedStderr(Fn fn, bool asJournal = false) {
        // mkstemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char path[] = "/tmp/qbd-log-test.XXXXXX";
        const int file = ::mkstemp(path);
        EXPECT_GE(file, 0);
        // Keeps the real standard error reachable under another number, so that the second dup2
        // can put it back after fn.
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(file, STDERR_FILENO);
        if (asJournal) {
            struct stat st;
            ::fstat(file, &st);
            // JOURNAL_STREAM has the form "<device>:<inode>". With the temporary file's own
            // numbers in it, the file that standard error now points to passes for the journal.
            const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
            mJournal = true;
        }
        // Descriptor 2 is the temporary file only during this call; the lines after it restore the
        // old one before anything is read back.
        fn();
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(file);
        // Opened anew by name, so reading starts at the first byte. The name must therefore still
        // exist here, and the unlink comes later.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        ::unlink(path);
        return text.str();
    }

    LogLevel mSaved = LogLevel::Info;
    bool mJournal = false;
};

// Each level set lets through that level and the more severe ones.
TEST_F(LogTest, TheLevelDropsLessSevereLinesAndTheSinkTakesTheRest) {
    // Ordered from most to least severe, so that the lines a level lets through are a prefix of
    // this array and one number per case describes them.
    const LogLevel all[] = {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug};
    const struct {
        LogLevel set;
        size_t passing;  // how many of `all`, from the front
    } cases[] = {{LogLevel::Error, 1}, {LogLevel::Warning, 2}, {LogLevel::Info, 3}, {LogLevel::Debug, 4}};
    for (const auto& c : cases) {
        std::vector<Seen> seen;
        setLogSink(collect, &seen);
        setLogLevel(c.set);
        const std::string out = capturedStderr([&] {
            // The text carries the level's number, so a record with another line's text would show
            // up, not just a wrong count.
            for (LogLevel l : all) logMessage(l, "t", "m" + std::to_string(int(l)));
        });
        EXPECT_EQ(out, "") << "a sink is installed: nothing goes to standard error";
        // Must stop the test on a mismatch: the loop below uses the index into seen for all as
        // well, and a longer seen would run past its end.
        ASSERT_EQ(seen.size(), c.passing) << "level " << int(c.set);
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].level, all[i]);
            EXPECT_EQ(seen[i].tag, "t");
            EXPECT_EQ(seen[i].message, "m" + std::to_string(int(all[i])));
        }
    }
}

// What a sink logs itself cannot reach the sink again (no recursion); it goes
// to standard error.
void logAgain(const LogRecord& r, void* cookie) {
    ++*static_cast<int*>(cookie);
    logMessage(LogLevel::Warning, "inner", "from the sink");
}

TEST_F(LogTest, ASinkThatLogsWritesToStandardError) {
    int calls = 0;
    setLogSink(logAgain, &calls);
    const std::string out = capturedStderr([] { logMessage(LogLevel::Warning, "outer", "event"); });
    // One call means that the line logged inside the sink did not come back to it; the check after
    // it finds that line on standard error.
    EXPECT_EQ(calls, 1);
    EXPECT_NE(out.find("W inner: from the sink\n"), std::string::npos) << out;
}

// "<date>T<time>.<ms>Z <pid> <level> " and what follows, of one line.
struct PlainLine {
    bool parsed = false;
    int pid = 0;
    char level = 0;
    std::string rest;
};
PlainLine parsePlain(const std::string& line) {
    PlainLine p;
    // sscanf leaves used alone unless it gets as far as %n, so the 0 tells a line that ended early
    // from a complete one.
    int y, mo, d, h, mi, sec, ms, used = 0;
    char z = 0;
    // Ten fields are counted, as %n is not one of them. From "Z 4321 E hwrt: x" at the end of the
    // time, pid becomes 4321, level 'E' and rest "hwrt: x".
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c %d %c %n", &y, &mo, &d, &h, &mi, &sec, &ms, &z, &p.pid,
                    &p.level, &used) == 10 &&
        z == 'Z' && used > 0) {
        p.parsed = true;
        p.rest = line.substr(size_t(used));
    }
    return p;
}

TEST_F(LogTest, APlainLineHasTimePidLevelAndTagAndStaysOneLine) {
    const std::string out = capturedStderr([] {
        // Holds a line feed and an escape character. Both must come out as text such as \x0a, or a
        // message could forge a second line or control the terminal.
        logMessage(LogLevel::Error, "hwrt", "two\nlines\x1b[31m");
        android::hardware::details::logWarning("hwrt", "warned");
    });
    std::vector<std::string> lines;
    std::stringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A line feed written as it is would give three lines here instead of two.
    ASSERT_EQ(lines.size(), 2u) << out;
    const struct {
        char level;
        const char* rest;
    } expected[] = {{'E', "hwrt: two\\x0alines\\x1b[31m"}, {'W', "hwrt: warned"}};
    for (size_t i = 0; i < 2; ++i) {
        const PlainLine p = parsePlain(lines[i]);
        EXPECT_TRUE(p.parsed) << lines[i];
        EXPECT_EQ(p.pid, int(::getpid())) << lines[i];
        EXPECT_EQ(p.level, expected[i].level) << lines[i];
        EXPECT_EQ(p.rest, expected[i].rest) << lines[i];
    }
}

TEST_F(LogTest, IntoTheJournalALineStartsWithItsPriority) {
    const std::string out = capturedStderr(
        [] {
            logMessage(LogLevel::Error, "hwrt", "e");
            logMessage(LogLevel::Warning, "hwrt", "w");
            logMessage(LogLevel::Info, "app", "i");
        },
        true);
    // 3, 4 and 6 are the syslog priorities for error, warning and info. Time, pid and level letter
    // are absent in this form.
    EXPECT_EQ(out, "<3>hwrt: e\n<4>hwrt: w\n<6>app: i\n");
}

// A program's own lines keep their shape, and under the journal get their
// priority like the runtime's; the level filter and the sink are the
// runtime's own lines' business, not theirs.
TEST_F(LogTest, AProgramsOwnLinesGetTheirPriorityUnderTheJournalOnly) {
    std::vector<Seen> seen;
    setLogSink(collect, &seen);
    setLogLevel(LogLevel::Error);
    auto write = [] {
        writeProgramLine(LogLevel::Error, "tool: refused");
        writeProgramLine(LogLevel::Info, "tool: serving\nforged");
    };
    EXPECT_EQ(capturedStderr(write), "tool: refused\ntool: serving\\x0aforged\n");
    EXPECT_EQ(capturedStderr(write, true), "<3>tool: refused\n<6>tool: serving\\x0aforged\n");
    EXPECT_TRUE(seen.empty());
}

// JOURNAL_STREAM that names another file (stderr redirected since) is not
// the journal.
TEST_F(LogTest, AJournalStreamOfAnotherFileIsIgnored) {
    ::setenv("JOURNAL_STREAM", "1:1", 1);
    // The variable is set by hand here and not through capturedStderr, so the fixture has to be
    // told to clear it.
    mJournal = true;
    const std::string out = capturedStderr([] { logMessage(LogLevel::Warning, "hwrt", "w"); });
    EXPECT_EQ(out.find('<'), std::string::npos) << out;
    EXPECT_NE(out.find(" W hwrt: w\n"), std::string::npos) << out;
}

TEST(LogDeathTest, AFatalLineIsWrittenThenTheProcessAborts) {
    // The statement runs in a child process, and the pattern is searched for in what that child
    // wrote to standard error. The digits are its pid, and the formatted message follows the
    // condition.
    EXPECT_DEATH(__android_log_assert("x > 0", "tag", "value %d", 7),
                 "[0-9]+ F tag: assertion failed: x > 0: value 7");
}

}  // namespace
