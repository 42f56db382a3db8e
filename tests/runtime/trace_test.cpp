// Trace sections: the mask, the in-memory recorder and the JSON trace file,
// the latter also from the start-up settings of a real child process that
// exits normally or is killed.
#include "hwrt/Trace.h"
#include "runtime/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/TraceJson.h"

namespace android {
namespace hardware {
namespace trace {
namespace {

using hwrt_test::Json;
using hwrt_test::sectionSteps;
using hwrt_test::slurp;
using hwrt_test::TempDir;
using hwrt_test::traceEvents;

uint64_t myTid() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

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

    const std::vector<Json> events = sectionSteps(traceEvents(slurp(path)));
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

// A trace file holds call arguments: whatever the umask, only its user may
// read it, and nothing planted at its path redirects it or keeps its old mode.
TEST(TraceFile, IsPrivateToItsUserAndNeverFollowsALink) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const std::string& target)> plant;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"a new file", [](const std::string&, const std::string&) {}, true},
        {"a file of this user readable by all",
         [](const std::string& path, const std::string&) {
             writeFile(path, "old");
             ASSERT_EQ(chmod(path.c_str(), 0644), 0);
         },
         true},
        {"a symbolic link to a file of this user",
         [](const std::string& path, const std::string& target) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); },
         false},
        {"a dangling symbolic link",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(symlink("/nonexistent-trace-target", path.c_str()), 0);
         },
         false},
        {"a FIFO (no reader: it must not hang)",
         [](const std::string& path, const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false},
        {"a file of another user",
         [](const std::string& path, const std::string&) {
             writeFile(path, "theirs");
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
             }
         },
         geteuid() != 0},
    };
    const mode_t oldMask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.path() + "/t.json";
        const std::string target = dir.path() + "/target";
        writeFile(target, "untouched");
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        c.plant(path, target);
        const bool opened = openTraceFile(path);
        EXPECT_EQ(opened, c.opens);
        if (opened) {
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // The descriptor does not leak into programs the process runs.
            bool cloexec = false;
            for (int fd = 3; fd < 1024; ++fd) {
                char link[PATH_MAX] = {};
                const std::string proc = "/proc/self/fd/" + std::to_string(fd);
                if (readlink(proc.c_str(), link, sizeof(link) - 1) > 0 && path == link)
                    cloexec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
            }
            EXPECT_TRUE(cloexec);
            closeTraceFile();
            EXPECT_EQ(slurp(path)[0], '[') << "emptied, then written";
        }
        EXPECT_EQ(slurp(target), "untouched");
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    umask(oldMask);
}

// Run as a child by the tests below, with the trace settings in its
// environment; skipped in a normal run.
TEST(TraceChildEntry, EmitsSectionsFromStartUpSettings) {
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
TEST(TraceChildEntry, StartUpTagsAreTheExpectedOnes) {
    const char* expected = std::getenv("TRACE_TEST_EXPECT_TAGS");
    if (expected == nullptr) GTEST_SKIP() << "runs only as the child of TraceSettings tests";
    EXPECT_EQ(atrace_get_enabled_tags(), std::strtoull(expected, nullptr, 16))
        << "HWRT_TRACE_TAGS=\"" << (std::getenv("HWRT_TRACE_TAGS") ? std::getenv("HWRT_TRACE_TAGS") : "(unset)")
        << "\"";
}

// HWRT_TRACE_TAGS is a number, hexadecimal with 0x and otherwise decimal
// (never octal: a leading 0 is decimal); what does not parse counts as 0. Each value is read by a fresh
// process of this program, which checks the mask it started with.
TEST(TraceSettings, TagsAreDecimalOrHexAndAnythingElseCountsAsZero) {
    struct Case {
        const char* value;  // nullptr: unset
        uint64_t tags;
    };
    const std::vector<Case> cases = {
        {"2048", 0x800}, {"0x800", 0x800}, {"0X800", 0x800}, {"04000", 4000}, {"0", 0},
        {"0x1800", 0x1800}, {nullptr, 0}, {"", 0}, {"hal", 0}, {"0x800hal", 0}, {"08", 8},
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
            execl("/proc/self/exe", "trace_test", "--gtest_filter=TraceChildEntry.StartUpTagsAreTheExpectedOnes",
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
        execl("/proc/self/exe", "trace_test", "--gtest_filter=TraceChildEntry.EmitsSectionsFromStartUpSettings",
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
    const std::vector<Json> events =
        sectionSteps(traceEvents(slurp(dir.path() + "/trace-" + std::to_string(child.first) + ".json")));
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
    const std::vector<Json> events = sectionSteps(traceEvents(text + "\n]"));
    EXPECT_EQ(events.size(), 10000u) << "every event up to the kill is in the file";
}

}  // namespace
}  // namespace trace
}  // namespace hardware
}  // namespace android
