// Live trace files: every event is in the file as it happens, so a process
// killed at any moment leaves a file that loads with all it did; files name
// their process and threads; a section opened around a call carries the
// call's code, sizes and status; a flow joins each client section to the
// server section it caused in the other process. And the start-up settings
// say so, in one line, when what they ask for records nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hwrt/ProcessState.h"
#include "hwrt/Trace.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"
#include "runtime/TraceJson.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using hwrt_test::Json;
using hwrt_test::PipeSignal;
using hwrt_test::sectionSteps;
using hwrt_test::slurp;
using hwrt_test::TempDir;
using hwrt_test::traceEvents;
using hwrt_test::withPhase;
namespace trace = android::hardware::trace;
namespace transport = android::hardware::transport;

uint64_t myTid() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

// What a package's call site does.
void open(const char* label) {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_begin_body(label);
}
void close() {
    if (atrace_get_enabled_tags() & ATRACE_TAG_HAL) atrace_end_body();
}

// The HAL category on for one test.
class HalTraced : public ::testing::Test {
protected:
    void SetUp() override {
        mSaved = atrace_get_enabled_tags();
        trace::setEnabledTags(ATRACE_TAG_HAL);
    }
    void TearDown() override {
        trace::closeTraceFile();
        trace::setEnabledTags(mSaved);
    }
    TempDir mDir;

private:
    uint64_t mSaved = 0;
};

// The metadata of a file: process_name first, and each thread's name before
// its first other event.
void expectNamed(const std::vector<Json>& events, const std::string& what) {
    ASSERT_FALSE(events.empty()) << what;
    EXPECT_EQ(events[0].text("ph"), "M") << what;
    EXPECT_EQ(events[0].text("name"), "process_name") << what;
    ASSERT_NE(events[0].member("args"), nullptr) << what;
    EXPECT_NE(events[0].member("args")->text("name"), "") << what;
    std::map<double, bool> named;
    for (const Json& e : events) {
        if (e.text("ph") == "M") {
            if (e.text("name") == "thread_name") named[e.num("tid")] = true;
            continue;
        }
        EXPECT_TRUE(named[e.num("tid")]) << what << ": thread " << e.num("tid") << " shows before its name";
    }
}

TEST_F(HalTraced, EveryEventIsInTheFileAsItHappens) {
    const std::string path = mDir.path() + "/live.json";
    ASSERT_TRUE(trace::openTraceFile(path));
    open("HIDL::ITest::outer::client");
    // Still open, nothing closed or flushed: the beginning is there.
    std::vector<Json> events = traceEvents(slurp(path));
    ASSERT_EQ(sectionSteps(events).size(), 1u);
    EXPECT_EQ(sectionSteps(events)[0].text("name"), "HIDL::ITest::outer::client");

    uint64_t otherTid = 0;
    std::thread other([&] {
        otherTid = myTid();
        open("HIDL::ITest::other::server");
        close();
    });
    other.join();
    // A second file from now on: it names the process and each thread anew.
    const std::string second = mDir.path() + "/second.json";
    ASSERT_TRUE(trace::openTraceFile(second));
    close();

    events = traceEvents(slurp(path));
    expectNamed(events, path);
    const std::vector<Json> steps = sectionSteps(events);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[1].num("tid"), static_cast<double>(otherTid));
    EXPECT_EQ(steps[3].text("ph"), "E");
    EXPECT_EQ(steps[3].num("tid"), static_cast<double>(myTid()));
    const std::vector<Json> later = traceEvents(slurp(second));
    expectNamed(later, second);
    ASSERT_EQ(sectionSteps(later).size(), 1u);
    EXPECT_EQ(sectionSteps(later)[0].text("ph"), "E");
}

std::string fileOf(const std::string& dir, pid_t pid) { return dir + "/trace-" + std::to_string(pid) + ".json"; }

// A write into a file is copied page by page, and a kill can stop it between
// two pages: no event may cross a page boundary of the file.
TEST_F(HalTraced, NoEventCrossesAPageOfTheFile) {
    const std::string path = mDir.path() + "/pages.json";
    ASSERT_TRUE(trace::openTraceFile(path));
    for (int i = 0; i < 400; ++i) {
        const std::string label = "HIDL::ITest::" + std::string(static_cast<size_t>(i % 97), 'x') + "::client";
        open(label.c_str());
        close();
    }
    trace::closeTraceFile();
    const std::string text = slurp(path);
    ASSERT_GT(text.size(), 8u * 4096) << "enough events to cross many pages";
    size_t events = 0;
    for (size_t at = text.find("\n{"); at != std::string::npos; at = text.find("\n{", at + 1)) {
        // The event runs to its last brace before the next line.
        const size_t first = at + 1;
        const size_t next = text.find('\n', first);
        ASSERT_NE(next, std::string::npos);
        const size_t last = text.find_last_of('}', next);
        EXPECT_EQ(first / 4096, last / 4096) << "the event at byte " << first << " crosses a page";
        ++events;
    }
    EXPECT_GE(events, 800u);
    EXPECT_EQ(sectionSteps(traceEvents(text)).size(), 800u);
}

// A child that traces and is killed with SIGKILL: while idle after a known
// number of sections, and in the middle of writing them. The file loads (as
// viewers read an array whose closing bracket is missing), holds every
// section step up to the kill, and ends with a whole event.
TEST_F(HalTraced, AProcessKilledAtAnyMomentLeavesAFileWithAllItDid) {
    struct Case {
        const char* name;
        int sections;  // notified after this many; -1: goes on for ever, notified after 2000
    };
    for (const Case& c : {Case{"killed while idle", 300}, Case{"killed while writing", -1}}) {
        PipeSignal done;
        Child child = Child::start([&]() -> int {
            done.keepWriteEnd();
            if (!trace::openTraceFile(mDir.path() + "/trace-%p.json")) return 1;
            for (int i = 1; c.sections < 0 || i <= c.sections; ++i) {
                open("HIDL::ITest::work::passthrough");
                close();
                if (i == (c.sections < 0 ? 2000 : c.sections)) done.notify();
            }
            for (;;) ::pause();
        });
        done.keepReadEnd();
        const pid_t pid = child.pid();
        ASSERT_EQ(done.wait(), 'x') << c.name << ": waited for the child's sections";
        child.kill(SIGKILL);
        ASSERT_EQ(child.wait(), 128 + SIGKILL) << c.name << ": waited for the killed child";

        const std::string text = slurp(fileOf(mDir.path(), pid));
        ASSERT_FALSE(text.empty()) << c.name;
        EXPECT_EQ(text.find(']'), std::string::npos) << c.name << ": never closed";
        EXPECT_EQ(text[text.find_last_not_of(' ')], '}') << c.name << ": the last event is whole";
        const std::vector<Json> events = traceEvents(text);
        expectNamed(events, c.name);
        const std::vector<Json> steps = sectionSteps(events);
        if (c.sections > 0) {
            EXPECT_EQ(steps.size(), 2u * c.sections) << c.name << ": every step up to the kill";
        } else {
            EXPECT_GE(steps.size(), 4000u) << c.name << ": at least the steps before the notice";
        }
        for (size_t i = 0; i < steps.size(); ++i)
            ASSERT_EQ(steps[i].text("ph"), i % 2 == 0 ? "B" : "E") << c.name << ": step " << i;
    }
}

// ---- calls between processes --------------------------------------------------

// A section rebuilt from its two steps in a file.
struct Section {
    std::string name;
    double pid = 0, tid = 0, begin = 0, end = 0;
    Json beginArgs, endArgs;
    bool contains(const Json& e) const {
        return e.num("pid") == pid && e.num("tid") == tid && e.num("ts") >= begin && e.num("ts") <= end;
    }
};

std::vector<Section> sectionsOf(const std::vector<Json>& events) {
    std::vector<Section> done;
    std::map<double, std::vector<Section>> open;  // by tid
    for (const Json& e : events) {
        const std::string ph = e.text("ph");
        if (ph == "B") {
            Section s;
            s.name = e.text("name");
            s.pid = e.num("pid");
            s.tid = e.num("tid");
            s.begin = e.num("ts");
            if (const Json* a = e.member("args")) s.beginArgs = *a;
            open[s.tid].push_back(s);
        } else if (ph == "E") {
            std::vector<Section>& stack = open[e.num("tid")];
            if (stack.empty()) {
                ADD_FAILURE() << "an end without a beginning";
                continue;
            }
            Section s = stack.back();
            stack.pop_back();
            s.end = e.num("ts");
            if (const Json* a = e.member("args")) s.endArgs = *a;
            done.push_back(s);
        }
    }
    return done;
}

const Section* find(const std::vector<Section>& sections, const std::string& name) {
    for (const Section& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

// The flow event of a phase inside section, and its id; -1 when not exactly one.
double flowIn(const std::vector<Json>& events, const Section& section, const char* phase) {
    double id = -1;
    int found = 0;
    for (const Json& e : withPhase(events, phase))
        if (section.contains(e)) {
            id = e.num("id");
            ++found;
            EXPECT_EQ(e.text("cat"), "hidl");
            if (std::string(phase) == "f") {
                EXPECT_EQ(e.text("bp"), "e") << "binds to the section it lies in";
            }
        }
    EXPECT_EQ(found, 1) << section.name << ": flow events " << phase;
    return found == 1 ? id : -1;
}

enum Code : uint32_t { kWork = 1, kCallBack = 2 };

// The service: kWork answers v + 1 inside its server section; kCallBack calls
// the given binder's kWork from inside its server section, in a client
// section of its own.
sp<IBinder> makeService() {
    return new FnBinder([](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                           IBinder::TransactCallback) -> status_t {
        int32_t v = 0;
        if (code == kWork) {
            if (data.readInt32(&v) != OK) return android::BAD_VALUE;
            open("HIDL::ITest::work::server");
            reply->writeInt32(v + 1);
            close();
            return OK;
        }
        sp<IBinder> back;
        if (data.readStrongBinder(&back) != OK || data.readInt32(&v) != OK) return android::BAD_VALUE;
        open("HIDL::ITest::callBack::server");
        open("HIDL::ITestCallback::work::client");
        Parcel d, r;
        d.writeInt32(v);
        const status_t err = back->transact(kWork, d, &r);
        close();
        int32_t got = 0;
        if (err == OK) r.readInt32(&got);
        reply->writeInt32(got);
        close();
        return err;
    });
}

// The client's callback object: kWork in its own server section.
sp<IBinder> makeCallback() {
    return new FnBinder([](uint32_t, const Parcel& data, Parcel* reply, uint32_t,
                           IBinder::TransactCallback) -> status_t {
        int32_t v = 0;
        if (data.readInt32(&v) != OK) return android::BAD_VALUE;
        open("HIDL::ITestCallback::work::server");
        const status_t err = reply->writeInt32(v * 2);
        close();
        return err;
    });
}

TEST_F(HalTraced, AFlowJoinsEachClientSectionToTheServerSectionItCaused) {
    hwrt_test::socketDirForTests();
    const std::string socket = hwrt_test::uniqueSocketPath("traced");
    // This process's file; a forked child opens its own ("%p").
    ASSERT_TRUE(trace::openTraceFile(mDir.path() + "/trace-%p.json"));
    PipeSignal ready;
    Child server = Child::start([&]() -> int {
        ready.keepWriteEnd();
        if (transport::serveContextObject(socket, makeService()) != OK) return 1;
        ready.notify();
        android::hardware::joinRpcThreadpool();
        return 0;
    });
    ready.keepReadEnd();
    ASSERT_EQ(ready.wait(), 'x') << "waited for the server child";
    const pid_t serverPid = server.pid();
    sp<IBinder> service = transport::getContextObject(socket);
    ASSERT_NE(service, nullptr);

    open("HIDL::ITest::work::client");
    Parcel data, reply;
    data.writeInt32(41);
    ASSERT_EQ(service->transact(kWork, data, &reply), OK);
    close();
    int32_t got = 0;
    ASSERT_EQ(reply.readInt32(&got), OK);
    EXPECT_EQ(got, 42);
    const size_t workRequest = data.wireSize(), workReply = reply.wireSize();

    // A call that calls back into this process: its server section runs
    // nested, on this thread, inside the client section.
    open("HIDL::ITest::callBack::client");
    Parcel d2, r2;
    d2.writeStrongBinder(makeCallback());
    d2.writeInt32(5);
    ASSERT_EQ(service->transact(kCallBack, d2, &r2), OK);
    close();
    ASSERT_EQ(r2.readInt32(&got), OK);
    EXPECT_EQ(got, 10);

    trace::closeTraceFile();
    service.clear();
    server.kill(SIGKILL);
    ASSERT_EQ(server.wait(), 128 + SIGKILL) << "waited for the killed server";

    const std::vector<Json> mine = traceEvents(slurp(fileOf(mDir.path(), getpid())));
    const std::vector<Json> theirs = traceEvents(slurp(fileOf(mDir.path(), serverPid)));
    expectNamed(mine, "the client's file");
    expectNamed(theirs, "the server's file");
    const std::vector<Section> clientSide = sectionsOf(mine), serverSide = sectionsOf(theirs);

    struct Pair {
        const char* client;
        const char* server;
        const std::vector<Json>* clientEvents;
        const std::vector<Section>* clientSections;
        const std::vector<Json>* serverEvents;
        const std::vector<Section>* serverSections;
        pid_t callerPid;
    };
    const Pair pairs[] = {
        {"HIDL::ITest::work::client", "HIDL::ITest::work::server", &mine, &clientSide, &theirs, &serverSide,
         getpid()},
        {"HIDL::ITest::callBack::client", "HIDL::ITest::callBack::server", &mine, &clientSide, &theirs,
         &serverSide, getpid()},
        {"HIDL::ITestCallback::work::client", "HIDL::ITestCallback::work::server", &theirs, &serverSide, &mine,
         &clientSide, serverPid},
    };
    for (const Pair& p : pairs) {
        const Section* c = find(*p.clientSections, p.client);
        const Section* s = find(*p.serverSections, p.server);
        ASSERT_NE(c, nullptr) << p.client;
        ASSERT_NE(s, nullptr) << p.server;
        const double id = flowIn(*p.clientEvents, *c, "s");
        EXPECT_GT(id, 0) << p.client;
        EXPECT_EQ(flowIn(*p.serverEvents, *s, "f"), id) << p.client << " -> " << p.server;
        // The call's arguments: the request on both sides, the reply and status.
        const Json& ca = c->endArgs;
        EXPECT_EQ(ca.num("code"), s->beginArgs.num("code")) << p.client;
        EXPECT_GT(ca.num("request_bytes"), 0) << p.client;
        EXPECT_EQ(ca.num("request_bytes"), s->beginArgs.num("request_bytes")) << p.client;
        EXPECT_EQ(s->beginArgs.num("caller_pid"), p.callerPid) << p.server;
        EXPECT_EQ(ca.text("status"), "OK") << p.client;
        EXPECT_EQ(s->endArgs.text("status"), "OK") << p.server;
        EXPECT_GT(ca.num("reply_bytes"), 0) << p.client;
        EXPECT_EQ(ca.num("reply_bytes"), s->endArgs.num("reply_bytes")) << p.client;
        // The server section lies within the client's: one clock for both.
        EXPECT_LE(c->begin, s->begin) << p.client;
        EXPECT_GE(c->end, s->end) << p.client;
    }
    const Section* work = find(clientSide, "HIDL::ITest::work::client");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->endArgs.num("code"), kWork);
    EXPECT_EQ(work->endArgs.num("request_bytes"), static_cast<double>(workRequest));
    EXPECT_EQ(work->endArgs.num("reply_bytes"), static_cast<double>(workReply));
}

// ---- start-up settings ----------------------------------------------------------

// Run as a child by the test below with the settings in its environment:
// writes the mask it started with to TRACE_LIVE_MASK_FILE.
TEST(TraceLiveChildEntry, ReportsTheMaskItStartedWith) {
    const char* out = std::getenv("TRACE_LIVE_MASK_FILE");
    if (out == nullptr) GTEST_SKIP() << "runs only as the child of TraceSettings";
    FILE* f = std::fopen(out, "w");
    if (f == nullptr) _exit(3);
    std::fprintf(f, "%llu", static_cast<unsigned long long>(atrace_get_enabled_tags()));
    std::fclose(f);
    _exit(0);
}

TEST(TraceSettings, WhatRecordsNothingSaysSoInOneLine) {
    TempDir dir;
    struct Case {
        const char* tags;  // null: unset
        const char* file;  // null: unset; "dir": a file in the test's folder
        uint64_t mask;
        const char* warning;  // null: none
    };
    const Case cases[] = {
        {"0x800", "dir", 0x800, nullptr},
        {"2048", "dir", 0x800, nullptr},
        {"0X1800", nullptr, 0x1800, nullptr},
        {"800", "dir", 800, "HWRT_TRACE_TAGS=800 (0x320) lacks the HAL category 0x800"},
        {"0x400", nullptr, 0x400, "lacks the HAL category"},
        {"0800", nullptr, 800, "HWRT_TRACE_TAGS=0800 (0x320) lacks the HAL category"},
        {"hal", nullptr, 0, "is not a number"},
        {nullptr, "dir", 0, "HWRT_TRACE_FILE is set but HWRT_TRACE_TAGS is not"},
        {"0x800", "/nonexistent-folder/t.json", 0x800, "trace file /nonexistent-folder/t.json cannot be written"},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.tags ? c.tags : "(unset)") + " / " + (c.file ? c.file : "(unset)");
        const std::string maskFile = dir.path() + "/mask", errFile = dir.path() + "/stderr";
        ::unlink(maskFile.c_str());
        Child child = Child::start([&]() -> int {
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int none = ::open("/dev/null", O_WRONLY);
            if (err < 0 || none < 0 || dup2(err, 2) < 0 || dup2(none, 1) < 0) return 4;
            setenv("TRACE_LIVE_MASK_FILE", maskFile.c_str(), 1);
            setenv("HWRT_TRACE_MARKER", "0", 1);
            if (c.tags) setenv("HWRT_TRACE_TAGS", c.tags, 1);
            else unsetenv("HWRT_TRACE_TAGS");
            const bool inDir = c.file && std::strcmp(c.file, "dir") == 0;
            if (c.file) setenv("HWRT_TRACE_FILE", inDir ? (dir.path() + "/t.json").c_str() : c.file, 1);
            else unsetenv("HWRT_TRACE_FILE");
            execl("/proc/self/exe", "trace_live_test", "--gtest_filter=TraceLiveChildEntry.*",
                  static_cast<char*>(nullptr));
            return 127;
        });
        ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0) << label << ": waited for the child";
        EXPECT_EQ(slurp(maskFile), std::to_string(c.mask)) << label;
        const std::string err = slurp(errFile);
        int lines = 0;
        for (char ch : err) lines += ch == '\n';
        if (c.warning == nullptr) {
            EXPECT_EQ(err, "") << label;
        } else {
            EXPECT_NE(err.find(c.warning), std::string::npos) << label << ": " << err;
            EXPECT_EQ(lines, 1) << label << ": " << err;
        }
    }
}

}  // namespace
