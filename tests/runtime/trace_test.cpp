// Trace sections: the mask, the in-memory recorder and the JSON trace file,
// the latter also from the start-up settings of a real child process that
// exits normally or is killed.
#include "hwrt/Trace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
    std::thread other([] {
        atrace_begin_body("HIDL::IThing::call::server");
        atrace_end_body();
    });
    other.join();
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

// Runs this test program as a child with the given mode; returns its pid and
// wait status.
std::pair<pid_t, int> runChild(const std::string& mode, const std::string& traceFile) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TRACE_TEST_CHILD", mode.c_str(), 1);
        setenv("HWRT_TRACE_TAGS", "0x800", 1);
        setenv("HWRT_TRACE_FILE", traceFile.c_str(), 1);
        setenv("HWRT_TRACE_MARKER", "0", 1);
        execl("/proc/self/exe", "trace_test", "--gtest_filter=TraceChild.*", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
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
