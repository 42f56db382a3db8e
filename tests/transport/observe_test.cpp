// Looking into real processes: a two-process deadlock that `qbd-iris waits`
// reports (and no longer reports once one of them is killed), a monitor that
// does not read and is cut off without slowing the service, fault switches
// acting on served calls, and the HWRT_FAULT grammar.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hwrt/Observe.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"
#include "observe/FaultSwitches.h"
#include "observe/WaitGraph.h"
#include "runtime/TestSupport.h"

extern char** environ;

namespace {

using android::DEAD_OBJECT;
using android::FAILED_TRANSACTION;
using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::ProcessState;
using android::hardware::observe::FaultSwitches;
using android::hardware::observe::WaitGraph;
using hwrt_test::Child;
using hwrt_test::FnBinder;
using hwrt_test::PipeSignal;
using hwrt_test::TestThread;
using hwrt_test::waitUntil;
namespace transport = android::hardware::transport;

constexpr auto kPatience = std::chrono::seconds(10);

enum Code : uint32_t {
    kLeaf = 1,   // -> 7
    kRelay = 2,  // says it started, waits for go, then calls kLeaf on the other process
    kEcho = 3,   // buffer of n bytes -> the same back
    kCount = 4,  // -> how many calls of any code arrived before
    kPing = 5,   // oneway or two-way: counted only
    kLink = 6,   // gets the other process's object, for kRelay
};

std::string tool() { return std::string(QBD_BUILD_DIR) + "/bin/qbd-iris"; }
std::string sourceDir() {
    const std::string f = __FILE__;  // tests/transport/<this file>
    return f.substr(0, f.rfind("/tests/transport/"));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// Runs qbd-iris with args, its output to a file, within kPatience.
ToolRun runTool(const std::vector<std::string>& args) {
    const std::string outPath = hwrt_test::uniqueSocketPath("tool-out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{tool()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    ToolRun r;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kPatience)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "qbd-iris did not finish in time";
        return r;
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath);
    ::unlink(outPath.c_str());
    return r;
}

bool contains(const std::string& s, const std::string& piece) { return s.find(piece) != std::string::npos; }

// The control socket of pid in the test's socket folder, or "".
std::string controlSocketOf(pid_t pid) {
    const std::string& dir = hwrt_test::socketDirForTests();
    const std::string prefix = "c" + std::to_string(pid) + "-";
    std::string found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found = dir + "/" + e->d_name;
        ::closedir(d);
    }
    return found;
}

// Connects to a control socket and asks to monitor; the socket, with the
// first answer line in *answer.
int askToMonitor(const std::string& control, std::string* answer) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::write(fd, "monitor\n", 8) != 8) {
        ::close(fd);
        return -1;
    }
    answer->clear();
    char c = 0;
    while (answer->size() < 16 && ::recv(fd, &c, 1, 0) == 1) {
        *answer += c;
        if (c == '\n') break;
    }
    return fd;
}

// A served object: kLeaf, kRelay (towards otherPath), kEcho, kCount, kPing.
sp<IBinder> makeObject(const std::string* otherPath, PipeSignal* started, PipeSignal* go, std::atomic<int>* calls) {
    auto* other = new sp<IBinder>;  // set by kLink, before any kRelay
    return new FnBinder([=](uint32_t code, const Parcel& data, Parcel* reply, uint32_t,
                            IBinder::TransactCallback sendReply) -> status_t {
        const int before = calls->fetch_add(1);
        switch (code) {
            case kLeaf:
                return reply->writeInt32(7);
            case kLink:
                *other = transport::getContextObject(*otherPath);
                return *other != nullptr ? OK : android::NAME_NOT_FOUND;
            case kRelay: {
                started->notify();
                if (go->wait(std::chrono::seconds(30)) == 0) return android::TIMED_OUT;
                if (*other == nullptr) return android::NO_INIT;
                Parcel d, r;
                return (*other)->transact(kLeaf, d, &r);
            }
            case kEcho: {
                int32_t n = 0;
                size_t handle = 0, out = 0;
                const void* buffer = nullptr;
                if (data.readInt32(&n) != OK || data.readBuffer(size_t(n), &handle, &buffer) != OK)
                    return android::BAD_VALUE;
                std::vector<uint8_t> copy(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + n);
                reply->writeBuffer(copy.data(), copy.size(), &out);
                sendReply(*reply);  // while copy, which the reply points into, lives
                return OK;
            }
            case kCount:
                return reply->writeInt32(before);
            default:
                return OK;
        }
    });
}

// A child serving makeObject at path with a pool of threads threads; rules
// installed as fault switches first.
Child startChild(const std::string& path, const std::string* otherPath, PipeSignal* started, PipeSignal* go,
                 size_t threads, std::vector<FaultSwitches::Rule> rules = {}) {
    PipeSignal ready;
    Child child = Child::start([&]() -> int {
        ready.keepWriteEnd();
        FaultSwitches::install(std::move(rules));
        ProcessState::self()->setThreadPoolConfiguration(threads, false);
        auto* calls = new std::atomic<int>(0);
        if (transport::serveContextObject(path, makeObject(otherPath, started, go, calls)) != OK) return 1;
        ready.notify();
        android::hardware::joinRpcThreadpool();
        return 0;
    });
    ready.keepReadEnd();
    EXPECT_EQ('x', ready.wait()) << "a server child did not come up";
    return child;
}

class Observing : public ::testing::Test {
protected:
    void SetUp() override {
        hwrt_test::socketDirForTests();
        if (::access(tool().c_str(), X_OK) != 0) GTEST_SKIP() << tool() << " is not built";
    }
};

// A calls B and B calls A, each from its only binder thread, while each
// serves a call of this process: neither call can be served. waits sees the
// cycle; once A is killed, B's call ends, and so does the deadlock.
TEST_F(Observing, WaitsReportsATwoProcessDeadlockUntilOneSideIsKilled) {
    const std::string pathA = hwrt_test::uniqueSocketPath("deadlock-a");
    const std::string pathB = hwrt_test::uniqueSocketPath("deadlock-b");
    PipeSignal startedA, startedB, goA, goB;
    Child a = startChild(pathA, &pathB, &startedA, &goA, 1);
    Child b = startChild(pathB, &pathA, &startedB, &goB, 1);
    sp<IBinder> serviceA = transport::getContextObject(pathA);
    sp<IBinder> serviceB = transport::getContextObject(pathB);
    ASSERT_NE(serviceA, nullptr);
    ASSERT_NE(serviceB, nullptr);
    // Each gets the other's object first, one after the other.
    for (const sp<IBinder>& service : {serviceA, serviceB}) {
        Parcel d, r;
        ASSERT_EQ(service->transact(kLink, d, &r), OK);
    }

    // Two threads, so that the two relays are of two call chains. Their
    // results outlive this test's frame, whatever way it ends.
    struct Relays {
        std::atomic<int> done{0};
        std::atomic<status_t> a{OK}, b{OK};
    };
    auto relays = std::make_shared<Relays>();
    auto relay = [relays](const sp<IBinder>& service, bool first) {
        std::thread([relays, service, first] {
            Parcel d, r;
            (first ? relays->a : relays->b) = service->transact(kRelay, d, &r);
            ++relays->done;
        }).detach();
    };
    relay(serviceA, true);
    relay(serviceB, false);
    ASSERT_EQ('x', startedA.wait()) << "A's relay did not start";
    ASSERT_EQ('x', startedB.wait()) << "B's relay did not start";
    goA.notify();
    goB.notify();

    ToolRun waits;
    const bool reported = waitUntil(
        [&] {
            // The waits are timed on a coarse clock: they are "longer than
            // 0 ms" once a tick has passed.
            waits = runTool({"--json", "waits", "--threshold", "0"});
            return waits.exitCode == 7 && contains(waits.out, "\"longWaits\":[{");
        },
        kPatience);
    ASSERT_TRUE(reported) << "no deadlock reported (relays ended: " << relays->done.load() << ", A's "
                          << relays->a.load() << ", B's " << relays->b.load() << "):\n"
                          << waits.out;
    // The cycle is A's call to B and B's call to A, both of kLeaf.
    const std::string cycle = waits.out.substr(waits.out.find("\"deadlocks\":"));
    const std::string aToB = "\"pid\":" + std::to_string(a.pid()) + ",";
    const std::string bToA = "\"pid\":" + std::to_string(b.pid()) + ",";
    EXPECT_TRUE(contains(cycle, aToB + "\"tid\"")) << waits.out;
    EXPECT_TRUE(contains(cycle, bToA + "\"tid\"")) << waits.out;
    EXPECT_TRUE(contains(cycle, "\"target\":" + std::to_string(b.pid()))) << waits.out;
    EXPECT_TRUE(contains(cycle, "\"target\":" + std::to_string(a.pid()))) << waits.out;
    // The text form says so too.
    const ToolRun text = runTool({"waits"});
    EXPECT_EQ(text.exitCode, 7) << text.out;
    EXPECT_TRUE(contains(text.out, "DEADLOCK 1: a cycle of 2 calls")) << text.out;

    a.kill();
    EXPECT_EQ(a.wait(), 128 + SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return relays->done.load() == 2; }, kPatience)) << "the relays did not end";
    EXPECT_EQ(relays->a.load(), DEAD_OBJECT);
    EXPECT_NE(relays->b.load(), OK);  // B's call to A failed, and B said so
    const ToolRun after = runTool({"--json", "waits"});
    EXPECT_EQ(after.exitCode, 0) << after.out;
    EXPECT_TRUE(contains(after.out, "\"deadlocks\":[]")) << after.out;
}

// A monitor that attaches and never reads: the service answers every call as
// fast as ever and, once the monitor is 4 MiB behind, closes it.
TEST_F(Observing, AMonitorThatDoesNotReadIsCutOffAndTheServiceGoesOn) {
    const std::string path = hwrt_test::uniqueSocketPath("monitored");
    PipeSignal unused;
    Child child = startChild(path, nullptr, &unused, &unused, 2);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(service, nullptr);
    const std::string control = controlSocketOf(child.pid());
    ASSERT_FALSE(control.empty()) << "the child has no control socket";

    std::string answer;
    const int fd = askToMonitor(control, &answer);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(answer, "ok 1\n");

    // Each call makes a record of about 2 x 64 KiB: 120 calls are 15 MiB.
    const int kCalls = 120;
    std::vector<uint8_t> payload(64 * 1024, 0x5a);
    for (int i = 0; i < kCalls; ++i) {
        Parcel d, r;
        size_t handle = 0;
        d.writeInt32(int32_t(payload.size()));
        d.writeBuffer(payload.data(), payload.size(), &handle);
        ASSERT_EQ(service->transact(kEcho, d, &r), OK) << "call " << i;
    }
    // Now read: what was queued comes, then the end.
    size_t received = 0;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::vector<char> buf(1 << 16);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) closed = true;
        else received += size_t(n);
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the monitor was not cut off";
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, size_t(kCalls) * 2 * payload.size());
    // And the service still serves.
    Parcel d, r;
    EXPECT_EQ(service->transact(kLeaf, d, &r), OK);
}

// Each monitor costs the process a thread and a queue: a ninth is refused,
// and a place is free again once one goes.
TEST_F(Observing, AProcessServesAtMostEightMonitors) {
    const std::string path = hwrt_test::uniqueSocketPath("popular");
    PipeSignal unused;
    Child child = startChild(path, nullptr, &unused, &unused, 1);
    const std::string control = controlSocketOf(child.pid());
    ASSERT_FALSE(control.empty());
    std::vector<int> monitors;
    std::string answer;
    for (int i = 0; i < 8; ++i) {
        monitors.push_back(askToMonitor(control, &answer));
        EXPECT_EQ(answer, "ok 1\n") << "monitor " << i;
    }
    const int ninth = askToMonitor(control, &answer);
    EXPECT_EQ(answer, "busy\n");
    ::close(ninth);
    ::close(monitors.back());
    monitors.pop_back();
    // The process notices the closed monitor within its idle check (0.5 s).
    EXPECT_TRUE(waitUntil(
        [&] {
            const int again = askToMonitor(control, &answer);
            if (answer == "ok 1\n") monitors.push_back(again);
            else ::close(again);
            return answer == "ok 1\n";
        },
        kPatience));
    for (int fd : monitors) ::close(fd);
}

FaultSwitches::Rule rule(FaultSwitches::Action action) {
    FaultSwitches::Rule r{};
    r.action = action;
    r.anyMethod = true;
    r.status = FAILED_TRANSACTION;
    return r;
}

// Rules installed in a real service process, seen by its client.
TEST_F(Observing, FaultSwitchesFailDelayDropAndEndAServedProcess) {
    auto failLeaf = rule(FaultSwitches::Action::kFail);
    failLeaf.anyMethod = false;
    failLeaf.code = kLeaf;
    failLeaf.status = android::BAD_TYPE;
    auto delayCount = rule(FaultSwitches::Action::kDelay);
    delayCount.anyMethod = false;
    delayCount.code = kCount;
    delayCount.delayUs = 200000;
    auto exitAfter = rule(FaultSwitches::Action::kExitAfter);
    exitAfter.count = 12;
    const std::string path = hwrt_test::uniqueSocketPath("faulty");
    PipeSignal unused;
    Child child = startChild(path, nullptr, &unused, &unused, 2,
                             {failLeaf, delayCount, rule(FaultSwitches::Action::kDropOneway), exitAfter});
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(service, nullptr);

    Parcel d, r;
    EXPECT_EQ(service->transact(kLeaf, d, &r), android::BAD_TYPE);  // call 1
    // Oneway pings are dropped: kCount, two-way, sees none of them.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(service->transact(kPing, d, nullptr, IBinder::FLAG_ONEWAY), OK);  // 2-6
    const auto start = std::chrono::steady_clock::now();
    Parcel c1;
    ASSERT_EQ(service->transact(kCount, d, &c1), OK);  // call 7, delayed
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    int32_t seen = -1;
    c1.readInt32(&seen);
    EXPECT_EQ(seen, 0);  // neither the failed call nor the dropped ones reached the object
    // Two-way pings still arrive.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(service->transact(kPing, d, &r), OK);  // 8-11
    Parcel c2;
    ASSERT_EQ(service->transact(kCount, d, &c2), OK);  // call 12: answered, then the process ends
    c2.readInt32(&seen);
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(child.wait(kPatience), android::hardware::observe::kFaultExitStatus);
    EXPECT_EQ(service->transact(kLeaf, d, &r), DEAD_OBJECT);
}

// exit-after:N with calls racing in from several callers onto several
// binder threads: exactly N are answered, every other call fails with
// DEAD_OBJECT, and the process ends with the fault exit status. Each caller
// is a process of its own, with its own connection and one call at a time:
// what the service answered reaches the caller that asked, whatever another
// caller's connection meets when the service is gone.
TEST_F(Observing, ExitAfterAnswersExactlyThatManyCalls) {
    constexpr int kCount = 20;
    constexpr int kCallers = 8;
    auto exitAfter = rule(FaultSwitches::Action::kExitAfter);
    exitAfter.count = kCount;
    const std::string path = hwrt_test::uniqueSocketPath("exit-after");
    PipeSignal unused;
    Child child = startChild(path, nullptr, &unused, &unused, 4, {exitAfter});
    struct Tally {
        std::atomic<int> connected{0}, answered{0}, dead{0}, other{0};
        std::atomic<bool> go{false};
    };
    void* shared = ::mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    Tally* tally = new (shared) Tally;
    std::vector<Child> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.push_back(Child::start([&]() -> int {
            sp<IBinder> service = transport::getContextObject(path);
            if (service == nullptr) return 2;
            // Every caller is connected before any calls.
            ++tally->connected;
            while (!tally->go.load()) std::this_thread::yield();
            for (;;) {
                Parcel d, r;
                const status_t st = service->transact(kLeaf, d, &r);
                if (st == OK) ++tally->answered;
                else if (st == DEAD_OBJECT) return ++tally->dead, 0;
                else return ++tally->other, 0;
            }
        }));
    }
    EXPECT_TRUE(hwrt_test::waitUntil([&] { return tally->connected.load() == kCallers; })) << "the callers connected";
    tally->go = true;
    for (Child& caller : callers) EXPECT_EQ(0, caller.wait("a caller", kPatience));
    EXPECT_EQ(kCount, tally->answered.load());
    EXPECT_EQ(kCallers, tally->dead.load());
    EXPECT_EQ(0, tally->other.load());
    EXPECT_EQ(child.wait(kPatience), android::hardware::observe::kFaultExitStatus);
    ::munmap(shared, sizeof(Tally));
}

// One thread calls, one call after the other, a service with several binder
// threads: a monitor sees the records in the order the calls were served
// (each is published before its reply goes out, so the next call, served
// by another thread, cannot come first).
TEST_F(Observing, AMonitorSeesSequentialCallsInTheOrderTheyWereServed) {
    const std::string path = hwrt_test::uniqueSocketPath("ordered");
    PipeSignal unused;
    Child child = startChild(path, nullptr, &unused, &unused, 4);
    sp<IBinder> service = transport::getContextObject(path);
    ASSERT_NE(service, nullptr);
    const std::string control = controlSocketOf(child.pid());
    ASSERT_FALSE(control.empty()) << "the child has no control socket";
    std::string answer;
    const int fd = askToMonitor(control, &answer);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(answer, "ok 1\n");

    constexpr int kCalls = 300;
    for (int i = 0; i < kCalls; ++i) {
        Parcel d, r;
        ASSERT_EQ(service->transact(kLeaf, d, &r), OK) << "call " << i;
    }
    // The records, in the order they came.
    std::vector<int64_t> starts;
    std::vector<uint8_t> stream;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (starts.size() < size_t(kCalls) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[1 << 14];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        stream.insert(stream.end(), buf, buf + n);
        size_t at = 0;
        uint32_t size = 0;
        while (stream.size() - at >= sizeof(size) &&
               (std::memcpy(&size, stream.data() + at, sizeof(size)), stream.size() - at - sizeof(size) >= size)) {
            android::hardware::observe::CallRecordHeader h;
            if (size >= sizeof(h)) {
                std::memcpy(&h, stream.data() + at + sizeof(size), sizeof(h));
                if (h.direction == android::hardware::observe::kReceived && h.code == kLeaf) starts.push_back(h.startNs);
            }
            at += sizeof(size) + size;
        }
        stream.erase(stream.begin(), stream.begin() + long(at));
    }
    ::close(fd);
    ASSERT_EQ(starts.size(), size_t(kCalls));
    size_t outOfOrder = 0;
    for (size_t i = 1; i < starts.size(); ++i) outOfOrder += starts[i] < starts[i - 1];
    EXPECT_EQ(outOfOrder, 0u) << "records that came before the call served earlier";
}

TEST(FaultGrammar, RulesParseOrSayWhyNot) {
    setenv("HWRT_INTERFACE_DIR", (sourceDir() + "/display/definitions").c_str(), 1);
    struct Case {
        const char* text;
        size_t rules;
        size_t errors;
    };
    const Case cases[] = {
        {"fail:IIris.irisConfigureSet:FAILED_TRANSACTION", 1, 0},
        {"fail:vendor.ovanu.hardware.quenbright_display@1.0::IIris.panelReadWrite", 1, 0},
        {"fail:*:-22,delay:*:50ms,drop-oneway,exit-after:10", 4, 0},
        {"delay:IIris.2:1s,delay:IIrisCallback:250us", 2, 0},
        {"drop-oneway:IIrisCallback.onFeatureChanged", 1, 0},
        {",,fail:IIris.1,", 1, 0},
        {"fail:IIris.noSuchMethod", 0, 1},
        {"fail:*.irisConfigureGet", 0, 1},  // a name needs its interface
        {"fail:IIris.1:NOT_A_STATUS", 0, 1},
        {"fail:IIris.0", 0, 1},
        {"delay:*:50", 0, 1},
        {"delay:*:2h", 0, 1},
        {"delay:*:99999999s", 0, 1},
        {"exit-after:0", 0, 1},
        {"exit-after:x", 0, 1},
        {"explode", 0, 1},
        {"fail", 0, 1},
        {"fail:IIris.1,bogus,delay:*:1ms", 2, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> errors;
        const auto rules = FaultSwitches::parse(c.text, &errors);
        EXPECT_EQ(rules.size(), c.rules) << c.text;
        EXPECT_EQ(errors.size(), c.errors) << c.text;
    }
    std::vector<std::string> errors;
    const auto parsed = FaultSwitches::parse("fail:IIris.irisConfigureGet:DEAD_OBJECT,delay:*:50ms", &errors);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].code, 2u);
    EXPECT_EQ(parsed[0].interface, "IIris");
    EXPECT_EQ(parsed[0].status, DEAD_OBJECT);
    EXPECT_EQ(parsed[1].delayUs, 50000u);
    EXPECT_TRUE(parsed[1].anyMethod);
    unsetenv("HWRT_INTERFACE_DIR");
}

// Threads change their frames without a lock while reports are taken: a
// report shows only whole frames (each frame's fields belong together) of
// the depths the threads had. WAITGRAPH_REPORTS sets how many reports.
TEST(WaitGraphFrames, ReportsTakenWhileThreadsChangeTheirFramesShowOnlyWholeFrames) {
    const char* env = std::getenv("WAITGRAPH_REPORTS");
    const int reports = env ? std::atoi(env) : 3000;
    // Frame i of a thread: code i, chain i * 0x10001, a descriptor of
    // (i % 90) + 1 letters 'a' + i % 26, so a torn copy shows.
    auto descriptorOf = [](uint32_t i) { return std::string(i % 90 + 1, static_cast<char>('a' + i % 26)); };
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 1; !stop.load(std::memory_order_relaxed); ++i) {
                WaitGraph::push(WaitGraph::kWaiting, 1000 + t, i, uint64_t(i) * 0x10001, descriptorOf(i));
                WaitGraph::push(WaitGraph::kServing, 1000 + t, i + 1, uint64_t(i + 1) * 0x10001, descriptorOf(i + 1));
                WaitGraph::pop();
                WaitGraph::pop();
            }
        });
    }
    int frames = 0, torn = 0;
    for (int r = 0; r < reports; ++r) {
        std::istringstream lines(WaitGraph::report());
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string tag, kind, chain, descriptor;
            int peer = 0;
            uint32_t code = 0;
            double ms = 0;
            if (!(f >> tag) || tag != "frame") continue;
            f >> kind >> peer >> code >> chain >> ms >> descriptor;
            ++frames;
            char expected[17];
            std::snprintf(expected, sizeof(expected), "%016llx", static_cast<unsigned long long>(code) * 0x10001);
            const bool whole = peer >= 1000 && peer < 1003 && chain == expected && descriptor == descriptorOf(code) &&
                               (kind == "waiting" || kind == "serving");
            if (!whole) {
                if (++torn <= 5) ADD_FAILURE() << "torn frame: " << line;
            }
        }
    }
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, torn) << "of " << frames << " frames";
}

}  // namespace
