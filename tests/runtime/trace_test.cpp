// Trace sections: the mask, the in-memory recorder and the JSON trace file,
// the latter also from the start-up settings of a real child process that
// exits normally or is killed.
#include "hwrt/Trace.h"
#include "runtime/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace trace {
namespace {

uint64_t myTid() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

// ---- a strict JSON reader, enough to check trace files ----------------------

struct Json {
    enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
    double number = 0;
    std::string string;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* member(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : mText(text) {}

    // The whole text as one value; false on any syntax error.
    bool read(Json* out) {
        skipSpace();
        if (!value(out)) return false;
        skipSpace();
        return mPos == mText.size();
    }

private:
    void skipSpace() {
        while (mPos < mText.size() && std::strchr(" \t\r\n", mText[mPos]) != nullptr) ++mPos;
    }
    bool eat(char c) {
        skipSpace();
        if (mPos < mText.size() && mText[mPos] == c) {
            ++mPos;
            return true;
        }
        return false;
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (mText.compare(mPos, n, word) != 0) return false;
        mPos += n;
        return true;
    }
    bool str(std::string* out) {
        if (!eat('"')) return false;
        while (mPos < mText.size()) {
            const char c = mText[mPos++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (mPos >= mText.size()) return false;
            const char e = mText[mPos++];
            switch (e) {
                case '"': case '\\': case '/': out->push_back(e); break;
                case 'n': out->push_back('\n'); break;
                case 't': out->push_back('\t'); break;
                case 'r': out->push_back('\r'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'u': {
                    if (mPos + 4 > mText.size()) return false;
                    const long code = std::strtol(mText.substr(mPos, 4).c_str(), nullptr, 16);
                    mPos += 4;
                    if (code >= 0x80) return false;  // the writer escapes control characters only
                    out->push_back(static_cast<char>(code));
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool value(Json* out) {
        skipSpace();
        if (mPos >= mText.size()) return false;
        const char c = mText[mPos];
        if (c == '{') {
            ++mPos;
            out->type = Json::OBJECT;
            if (eat('}')) return true;
            do {
                std::pair<std::string, Json> m;
                if (!str(&m.first) || !eat(':') || !value(&m.second)) return false;
                out->members.push_back(std::move(m));
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            ++mPos;
            out->type = Json::ARRAY;
            if (eat(']')) return true;
            do {
                Json item;
                if (!value(&item)) return false;
                out->items.push_back(std::move(item));
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            out->type = Json::STRING;
            return str(&out->string);
        }
        if (literal("true") || literal("false")) {
            out->type = Json::BOOL;
            return true;
        }
        if (literal("null")) return true;
        const char* begin = mText.c_str() + mPos;
        char* end = nullptr;
        out->number = std::strtod(begin, &end);
        if (end == begin) return false;
        out->type = Json::NUMBER;
        mPos += static_cast<size_t>(end - begin);
        return true;
    }

    const std::string& mText;
    size_t mPos = 0;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh folder under the test temp dir, removed with its files.
class TempDir {
public:
    TempDir() {
        std::string tmpl = ::testing::TempDir() + "trace_test.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        mPath = mkdtemp(buf.data()) ? buf.data() : "";
    }
    ~TempDir() {
        if (!mPath.empty()) std::system(("rm -rf '" + mPath + "'").c_str());
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// ---- the mask and the recorder ----------------------------------------------

TEST(Trace, MaskIsWhatWasSet) {
    const uint64_t before = atrace_get_enabled_tags();
    setEnabledTags(ATRACE_TAG_HAL);
    EXPECT_EQ(atrace_get_enabled_tags(), 0x800u);
    setEnabledTags(0);
    EXPECT_EQ(atrace_get_enabled_tags(), 0u);
    setEnabledTags(before);
}

TEST(Trace, RecorderKeepsSectionsOnlyWhileRecording) {
    atrace_begin_body("HIDL::IThing::before::client");
    atrace_end_body();
    startRecording();
    EXPECT_TRUE(recordedEvents().empty()) << "starting clears";

    atrace_begin_body("HIDL::IThing::call::client");
    hwrt_test::TestThread other([] {
        atrace_begin_body("HIDL::IThing::call::server");
        atrace_end_body();
    });
    other.joinFor("the thread recording a section");
    atrace_end_body();
    stopRecording();
    atrace_begin_body("HIDL::IThing::after::client");
    atrace_end_body();

    const std::vector<Event> events = recordedEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Event::BEGIN);
    EXPECT_EQ(events[0].label, "HIDL::IThing::call::client");
    EXPECT_EQ(events[0].threadId, myTid());
    EXPECT_EQ(events[1].kind, Event::BEGIN);
    EXPECT_EQ(events[1].label, "HIDL::IThing::call::server");
    EXPECT_NE(events[1].threadId, myTid());
    EXPECT_EQ(events[2].kind, Event::END);
    EXPECT_EQ(events[2].threadId, events[1].threadId);
    EXPECT_EQ(events[3].kind, Event::END);
    EXPECT_TRUE(events[3].label.empty());
    EXPECT_EQ(events[3].threadId, myTid());
}

// ---- JSON trace files -------------------------------------------------------

// Checks that text is a trace array whose events are well formed, and
// returns them.
std::vector<Json> traceEvents(const std::string& text) {
    Json doc;
    EXPECT_TRUE(JsonReader(text).read(&doc)) << text.substr(0, 400);
    EXPECT_EQ(doc.type, Json::ARRAY);
    for (const Json& e : doc.items) {
        EXPECT_EQ(e.type, Json::OBJECT);
        const Json* ph = e.member("ph");
        EXPECT_TRUE(ph != nullptr && (ph->string == "B" || ph->string == "E"));
        for (const char* key : {"pid", "tid", "ts"}) {
            const Json* v = e.member(key);
            EXPECT_TRUE(v != nullptr && v->type == Json::NUMBER) << key;
        }
        if (ph != nullptr && ph->string == "B") {
            EXPECT_NE(e.member("name"), nullptr);
        }
    }
    return doc.items;
}

TEST(TraceFile, HoldsOneEventPerSectionStepAsAJsonArray) {
    TempDir dir;
    const std::string path = dir.path() + "/t.json";
    ASSERT_TRUE(openTraceFile(path));
    const char* const label = "HIDL::IThing::\"quoted\\path\"\n::client";
    atrace_begin_body(label);
    atrace_begin_body("inner");
    atrace_end_body();
    atrace_end_body();
    closeTraceFile();
    atrace_begin_body("after close");
    atrace_end_body();

    const std::vector<Json> events = traceEvents(slurp(path));
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].member("name")->string, label) << "labels are escaped and read back unchanged";
    EXPECT_EQ(events[1].member("name")->string, "inner");
    EXPECT_EQ(events[2].member("ph")->string, "E");
    EXPECT_EQ(events[0].member("pid")->number, getpid());
    EXPECT_EQ(events[0].member("tid")->number, static_cast<double>(myTid()));
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_LE(events[i - 1].member("ts")->number, events[i].member("ts")->number);
    }
    EXPECT_FALSE(openTraceFile(dir.path() + "/no/such/folder/t.json"));
}

// Run as a child by the tests below, with the trace settings in its
// environment; skipped in a normal run.
TEST(TraceChild, EmitsSectionsFromStartUpSettings) {
    const char* mode = std::getenv("TRACE_TEST_CHILD");
    if (mode == nullptr) GTEST_SKIP() << "runs only as the child of TraceFile tests";
    if (atrace_get_enabled_tags() != 0x800) _exit(3);
    // Enough events to pass the flush threshold several times.
    const int sections = std::strcmp(mode, "kill") == 0 ? 5000 : 10;
    for (int i = 0; i < sections; ++i) {
        if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_begin_body("HIDL::IThing::child::passthrough");
        if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_end_body();
    }
    if (std::strcmp(mode, "kill") == 0) raise(SIGKILL);
}

// Run as a child by TraceSettings below: the mask the start-up settings gave.
TEST(TraceChild, StartUpTagsAreTheExpectedOnes) {
    const char* expected = std::getenv("TRACE_TEST_EXPECT_TAGS");
    if (expected == nullptr) GTEST_SKIP() << "runs only as the child of TraceSettings tests";
    EXPECT_EQ(atrace_get_enabled_tags(), std::strtoull(expected, nullptr, 16))
        << "HWRT_TRACE_TAGS=\"" << (std::getenv("HWRT_TRACE_TAGS") ? std::getenv("HWRT_TRACE_TAGS") : "(unset)")
        << "\"";
}

// HWRT_TRACE_TAGS is a number in C notation (decimal, 0x hex, a leading 0
// octal); what does not parse counts as 0. Each value is read by a fresh
// process of this program, which checks the mask it started with.
TEST(TraceSettings, TagsAreANumberInCNotationAndAnythingElseCountsAsZero) {
    struct Case {
        const char* value;  // nullptr: unset
        uint64_t tags;
    };
    const std::vector<Case> cases = {
        {"2048", 0x800}, {"0x800", 0x800}, {"0X800", 0x800}, {"04000", 0x800}, {"0", 0},
        {"0x1800", 0x1800}, {nullptr, 0}, {"", 0}, {"hal", 0}, {"0x800hal", 0}, {"08", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
        char hex[32];
        std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(c.tags));
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TRACE_TEST_EXPECT_TAGS", hex, 1);
            if (c.value) setenv("HWRT_TRACE_TAGS", c.value, 1);
            else unsetenv("HWRT_TRACE_TAGS");
            unsetenv("HWRT_TRACE_FILE");
            setenv("HWRT_TRACE_MARKER", "0", 1);
            execl("/proc/self/exe", "trace_test", "--gtest_filter=TraceChild.StartUpTagsAreTheExpectedOnes",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        EXPECT_EQ(0, hwrt_test::waitpidFor(pid, std::chrono::seconds(30), "the child reading its start-up tags"));
    }
}

// Runs this test program as a child with the given mode; returns its pid and
// wait status.
std::pair<pid_t, int> runChild(const std::string& mode, const std::string& traceFile) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TRACE_TEST_CHILD", mode.c_str(), 1);
        setenv("HWRT_TRACE_TAGS", "0x800", 1);
        setenv("HWRT_TRACE_FILE", traceFile.c_str(), 1);
        setenv("HWRT_TRACE_MARKER", "0", 1);
        execl("/proc/self/exe", "trace_test", "--gtest_filter=TraceChild.EmitsSectionsFromStartUpSettings",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Bounded: a child that hangs is killed and reported by name.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out waiting for the trace child (mode " << mode << "); killed";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {pid, status};
}

TEST(TraceFile, IsWrittenAndClosedAtExitFromTheEnvironmentSettings) {
    TempDir dir;
    const auto child = runChild("exit", dir.path() + "/trace-%p.json");
    ASSERT_TRUE(WIFEXITED(child.second));
    ASSERT_EQ(WEXITSTATUS(child.second), 0);
    const std::vector<Json> events = traceEvents(slurp(dir.path() + "/trace-" + std::to_string(child.first) + ".json"));
    ASSERT_EQ(events.size(), 20u);
    EXPECT_EQ(events[0].member("pid")->number, child.first);
}

TEST(TraceFile, OfAKilledProcessStillLoadsAsAnUnclosedArray) {
    TempDir dir;
    const auto child = runChild("kill", dir.path() + "/trace-%p.json");
    ASSERT_TRUE(WIFSIGNALED(child.second));
    std::string text = slurp(dir.path() + "/trace-" + std::to_string(child.first) + ".json");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text.find(']'), std::string::npos) << "never closed";
    // What viewers do with a cut array: close it.
    const std::vector<Json> events = traceEvents(text + "\n]");
    EXPECT_GT(events.size(), 1000u) << "flushed as the buffer grew";
    EXPECT_LE(events.size(), 10000u);
}

}  // namespace
}  // namespace trace
}  // namespace hardware
}  // namespace android
