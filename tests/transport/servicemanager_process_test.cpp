// The service manager across real processes: the built daemon (exec'd, with
// its own socket folder per test) and forked "agent" processes that register
// and look up services on command.
//
// The test process itself never touches the transport, so that every agent
// is forked from a single-threaded process with a fresh runtime and makes its
// own first choice of manager.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/BaseBinder.h"
#include "hwrt/Parcel.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Support.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"
#include "servicemanager/Internal.h"
#include "transport/Runtime.h"

namespace {

namespace fs = std::filesystem;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::defaultServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;
namespace details = ::android::hardware::details;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr const char* kDescriptor = "testpkg@1.0::ITest";

std::string daemonPath() { return std::string(QBD_BUILD_DIR) + "/bin/qbd-servicemanager"; }

template <typename Pred>
bool waitUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One line from fd, or "" on EOF / after kPatience.
std::string readLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return line;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
        char c;
        if (read(fd, &c, 1) != 1) return line;
        if (c == '\n') return line;
        line += c;
    }
}

// ---- inside an agent ------------------------------------------------------

class TestService : public IBase {
public:
    explicit TestService(std::vector<std::string> chain) : mChain(std::move(chain)) {}
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        hidl_vec<hidl_string> chain(mChain.size());
        for (size_t i = 0; i < mChain.size(); ++i) chain[i] = mChain[i];
        cb(chain);
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(hidl_string(mChain[0]));
        return Void();
    }

private:
    std::vector<std::string> mChain;
};

// A command word with \xNN for the bytes a word cannot hold (a space, a
// newline, any control character).
std::string unescape(const std::string& word) {
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word.compare(i, 2, "\\x") == 0 && i + 4 <= word.size()) {
            out += static_cast<char>(std::stoi(word.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += word[i];
        }
    }
    return out;
}

std::string describe(const sp<IBase>& object) {
    if (object == nullptr) return "null";
    std::string d;
    Return<void> ret = object->interfaceDescriptor([&](const hidl_string& s) { d = s; });
    if (!ret.isOk()) return "broken " + ret.description();
    return (object->isRemote() ? "remote " : "local ") + d;
}

status_t writeString(const hidl_string& s, Parcel* p) {
    size_t handle = 0;
    status_t err = p->writeBuffer(&s, sizeof(s), &handle);
    if (err == OK) err = ::android::hardware::writeEmbeddedToParcel(s, p, handle, 0);
    return err;
}

// Sends hand-made requests to the daemon: each must be refused cleanly, and
// the daemon must keep answering. Returns "ok" or what went wrong.
std::string sendMalformed() {
    sp<IBinder> sm = ::android::hardware::transport::getContextObject(
        ::android::hardware::transport::serviceManagerSocketPath());
    if (sm == nullptr) return "fail: no daemon";
    const hidl_string name("malformed");
    const hidl_string fq(kDescriptor);
    sp<IBinder> service = ::android::hardware::getOrCreateCachedBinder(
        sp<IBase>(new TestService({kDescriptor, IBase::descriptor})).get());
    hidl_vec<hidl_string> longChain(100);
    for (auto& d : longChain) d = kDescriptor;
    hidl_vec<hidl_string> emptyChain;

    struct Case {
        const char* what;
        uint32_t code;
        std::function<void(Parcel*)> build;
        // Expected: the transaction's code (a request that cannot be read
        // fails with the parcel's code), or (when OK) the reply's exception
        // code and, for an OK reply, its bool.
        status_t transaction;
        int32_t exception;
        bool result = false;
    };
    const uint32_t kGet = details::kServiceManagerGet;
    const uint32_t kAdd = details::kServiceManagerAdd;
    const uint32_t kReg = details::kServiceManagerRegisterForNotifications;
    const char* token = IServiceManager::descriptor;
    std::vector<Case> cases = {
        {"wrong token", kGet, [&](Parcel* p) { p->writeInterfaceToken("other@1.0::IOther"); writeString(fq, p); writeString(name, p); },
         ::android::BAD_TYPE, 0},
        {"no token", kGet, [&](Parcel* p) { p->writeInt32(7); }, ::android::BAD_TYPE, 0},
        {"get without names", kGet, [&](Parcel* p) { p->writeInterfaceToken(token); }, ::android::NOT_ENOUGH_DATA, 0},
        {"string record of the wrong size", kGet,
         [&](Parcel* p) {
             p->writeInterfaceToken(token);
             size_t h = 0;
             p->writeBuffer(&fq, 8, &h);
         },
         ::android::BAD_VALUE, 0},
        {"add without binder", kAdd, [&](Parcel* p) { p->writeInterfaceToken(token); writeString(name, p); },
         ::android::NOT_ENOUGH_DATA, 0},
        {"add of a null service", kAdd,
         [&](Parcel* p) {
             p->writeInterfaceToken(token);
             writeString(name, p);
             p->writeStrongBinder(nullptr);
             ::android::hardware::writeStringVec(emptyChain, p);
         },
         OK, Status::EX_NULL_POINTER},
        {"add with an overlong chain", kAdd,
         [&](Parcel* p) {
             p->writeInterfaceToken(token);
             writeString(name, p);
             p->writeStrongBinder(service);
             ::android::hardware::writeStringVec(longChain, p);
         },
         OK, Status::EX_ILLEGAL_ARGUMENT},
        {"add with an empty chain", kAdd,
         [&](Parcel* p) {
             p->writeInterfaceToken(token);
             writeString(name, p);
             p->writeStrongBinder(service);
             ::android::hardware::writeStringVec(emptyChain, p);
         },
         OK, Status::EX_ILLEGAL_ARGUMENT},
        {"subscription without callback", kReg,
         [&](Parcel* p) {
             p->writeInterfaceToken(token);
             writeString(fq, p);
             writeString(name, p);
             p->writeStrongBinder(nullptr);
         },
         OK, 0, false},  // refused: false
        {"unknown code", 0x777, [&](Parcel* p) { p->writeInterfaceToken(token); }, ::android::UNKNOWN_TRANSACTION, 0},
    };
    for (const Case& c : cases) {
        Parcel data;
        Parcel reply;
        c.build(&data);
        const status_t err = sm->transact(c.code, data, &reply);
        if (err != c.transaction) {
            return std::string("fail: ") + c.what + ": transaction " + ::android::statusToString(err);
        }
        if (err != OK) continue;
        Status status;
        if (::android::hardware::readFromParcel(&status, reply) != OK) return std::string("fail: ") + c.what + ": reply";
        if (status.exceptionCode() != c.exception) {
            return std::string("fail: ") + c.what + ": " + status.description();
        }
        bool result = !c.result;
        if (status.isOk() && (reply.readBool(&result) != OK || result != c.result)) {
            return std::string("fail: ") + c.what + ": answered " + (result ? "true" : "false");
        }
    }
    return "ok";
}

std::string dump() {
    std::string out;
    Return<void> ret = defaultServiceManager()->debugDump([&](const std::vector<IServiceManager::Entry>& entries) {
        for (const auto& e : entries) {
            std::string chain;
            for (const auto& d : e.chain) chain += (chain.empty() ? "" : ",") + d;
            out += e.name + "|" + e.descriptor + "|" + std::to_string(e.pid) + "|" + chain + ";";
        }
    });
    return ret.isOk() ? out : "fail " + ret.description();
}

// The lookup an agent runs in the background ("wait"): its thread, and that
// thread's stack, to tell its waits apart.
struct BackgroundLookup {
    std::atomic<pid_t> tid{0};
    std::atomic<uintptr_t> stackLow{0};
    std::atomic<uintptr_t> stackHigh{0};
};

// The futex word a thread of this process is blocked on, or 0 when it is
// not in a futex wait (read from /proc/self/task/<tid>/syscall).
uintptr_t futexWaitOf(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::string word;
    if (!(f >> nr) || nr != SYS_futex || !(f >> word)) return 0;
    return static_cast<uintptr_t>(std::stoull(word, nullptr, 16));
}

// Whether the background lookup waits for a registration: it has subscribed
// (the daemon holds the subscription's callback, the one object an agent
// that registered nothing has sent it) and, the name not being registered,
// sleeps on its notification's condition, which lives outside its stack;
// the waits of a call in progress are on the stack of the calling thread.
// The daemon answers no query about its subscriptions, so this is the most
// direct sign there is; it must hold on three looks 20 ms apart.
bool lookupIsWaiting(const BackgroundLookup& lookup) {
    const pid_t tid = lookup.tid.load();
    if (tid == 0) return false;
    uintptr_t seen = 0;
    for (int look = 0; look < 3; ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::android::hardware::transport::internal::Runtime::get().registry().size() == 0) return false;
        const uintptr_t word = futexWaitOf(tid);
        if (word == 0 || (word >= lookup.stackLow && word < lookup.stackHigh)) return false;
        if (look > 0 && word != seen) return false;
        seen = word;
    }
    return true;
}

// The agent's command loop: one reply line per command line; a "wait" runs
// in the background and answers with its own line when it returns.
void agentMain(int in, int out) {
    // The test interface has no stub of its own: its objects are served by
    // the root stub, which answers what the tests ask of them.
    details::getBnConstructorMap().set(std::string(kDescriptor), std::function<sp<IBinder>(void*)>([](void* p) -> sp<IBinder> {
        return new ::android::hidl::base::V1_0::BnHwBase(sp<IBase>(static_cast<IBase*>(p)));
    }));
    FILE* replies = fdopen(out, "w");
    std::mutex repliesMutex;  // guards replies
    auto answer = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(repliesMutex);
        std::fprintf(replies, "%s\n", line.c_str());
        std::fflush(replies);
    };
    std::vector<sp<IBase>> kept;  // registered services stay alive
    BackgroundLookup lookup;
    std::vector<std::thread> lookups;
    for (;;) {
        std::istringstream words(readLine(in));
        std::string cmd, a, b;
        words >> cmd >> a >> b;
        std::string reply;
        if (cmd == "register") {
            a = unescape(a);
            b = unescape(b);
            sp<IBase> svc = new TestService({a, IBase::descriptor});
            kept.push_back(svc);
            reply = std::to_string(details::registerAsServiceInternal(svc, b));
        } else if (cmd == "get") {
            reply = describe(details::getRawServiceInternal(a, b, false, false));
        } else if (cmd == "wait") {
            lookups.emplace_back([&lookup, &answer, a, b] {
                pthread_attr_t attr;
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    void* low = nullptr;
                    size_t size = 0;
                    pthread_attr_getstack(&attr, &low, &size);
                    pthread_attr_destroy(&attr);
                    lookup.stackLow = reinterpret_cast<uintptr_t>(low);
                    lookup.stackHigh = reinterpret_cast<uintptr_t>(low) + size;
                }
                lookup.tid = static_cast<pid_t>(syscall(SYS_gettid));
                answer(describe(details::getRawServiceInternal(a, b, true, false)));
                lookup.tid = 0;
            });
            continue;
        } else if (cmd == "waiting") {
            reply = lookupIsWaiting(lookup) ? "yes" : "no";
        } else if (cmd == "dump") {
            reply = dump();
        } else if (cmd == "remote") {
            reply = defaultServiceManager()->isRemote() ? "yes" : "no";
        } else if (cmd == "malformed") {
            reply = sendMalformed();
        } else {
            // "quit", or the test process is gone. A lookup still waiting
            // stays blocked: the process ends around it.
            for (auto& t : lookups) t.detach();
            return;
        }
        answer(reply);
    }
}

// ---- in the test process ----------------------------------------------------

struct Agent {
    pid_t pid = -1;
    int toAgent = -1;
    int fromAgent = -1;
    std::string errFile;

    // Sends a command and returns its reply line.
    std::string ask(const std::string& command) {
        send(command);
        return readLine(fromAgent);
    }
    void send(const std::string& command) {
        const std::string line = command + "\n";
        if (write(toAgent, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "agent gone";
    }
    std::string stderrText() const {
        std::ifstream f(errFile);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};

class ServiceManagerProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(daemonPath().c_str(), X_OK) != 0) GTEST_SKIP() << daemonPath() << " is not built";
        // An agent that died is found by the failed test, not by a signal
        // that ends the whole run.
        signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/qbd-smp-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mRoot = dir;
        mSockets = mRoot + "/sockets";
        ASSERT_EQ(mkdir(mSockets.c_str(), 0700), 0);
        setenv("HWRT_SOCKET_DIR", mSockets.c_str(), 1);
        // No passthrough library may stand in for a missing service.
        setenv("HWRT_PASSTHROUGH_PATH", "", 1);
    }

    void TearDown() override {
        // Agents leave by a normal return from their loop (so a leak check
        // runs in them), the daemon by SIGTERM; both with status 0.
        for (Agent& a : mAgents) {
            if (a.pid > 0) {
                a.send("quit");
                EXPECT_EQ(0, hwrt_test::waitpidFor(a.pid, kPatience, "an agent told to quit")) << a.stderrText();
                a.pid = -1;
            }
            close(a.toAgent);
            close(a.fromAgent);
        }
        if (mDaemon > 0) {
            EXPECT_EQ(0, stopDaemon(SIGTERM)) << "the daemon's exit status after SIGTERM";
        }
        std::error_code ec;
        if (!mRoot.empty()) fs::remove_all(mRoot, ec);
    }

    std::string socketPath() const { return mSockets + "/servicemanager"; }

    // Starts the daemon and waits for its "serving" line.
    void startDaemon() {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const std::string err = mRoot + "/daemon" + std::to_string(mDaemons++) + ".err";
        mDaemonErr = err;
        mDaemon = fork();
        ASSERT_GE(mDaemon, 0);
        if (mDaemon == 0) {
            dup2(out[1], 1);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (e >= 0) dup2(e, 2);
            close(out[0]);
            execl(daemonPath().c_str(), "qbd-servicemanager", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        const std::string line = readLine(out[0]);
        close(out[0]);
        ASSERT_NE(line.find("serving at " + socketPath()), std::string::npos)
            << "daemon said \"" << line << "\"; stderr:\n"
            << std::ifstream(err).rdbuf();
    }

    // Stops the daemon with sig; its exit status (128 + signal when the
    // signal ended it).
    int stopDaemon(int sig) {
        if (mDaemon <= 0) return -1;
        kill(mDaemon, sig);
        const int status = hwrt_test::waitpidFor(mDaemon, kPatience, "the daemon stopped by signal " + std::to_string(sig));
        mDaemon = -1;
        return status;
    }

    Agent& startAgent() {
        int down[2];
        int up[2];
        EXPECT_EQ(pipe(down), 0);
        EXPECT_EQ(pipe(up), 0);
        Agent a;
        a.errFile = mRoot + "/agent" + std::to_string(mAgents.size()) + ".err";
        a.pid = fork();
        if (a.pid == 0) {
            close(down[1]);
            close(up[0]);
            int e = open(a.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (e >= 0) dup2(e, 2);
            agentMain(down[0], up[1]);
            hwrt_test::exitChild(0);
        }
        close(down[0]);
        close(up[1]);
        a.toAgent = down[1];
        a.fromAgent = up[0];
        mAgents.push_back(a);
        return mAgents.back();
    }

    void killAgent(Agent& a) {
        ASSERT_GT(a.pid, 0);
        kill(a.pid, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, hwrt_test::waitpidFor(a.pid, kPatience, "a killed agent"));
        a.pid = -1;
    }

    // Waits until the agent's background lookup has subscribed and sleeps.
    void expectWaiting(Agent& a, const std::string& what) {
        EXPECT_TRUE(waitUntil([&] { return a.ask("waiting") == "yes"; })) << what << " never came to wait";
    }

    std::string mRoot;
    std::string mSockets;
    pid_t mDaemon = -1;
    int mDaemons = 0;
    std::string mDaemonErr;  // the current daemon's standard error (a file)
    std::deque<Agent> mAgents;  // a deque: references to agents stay valid
};

const std::string kRegister = std::string("register ") + kDescriptor + " ";
const std::string kGet = std::string("get ") + kDescriptor + " ";
const std::string kWait = std::string("wait ") + kDescriptor + " ";
const std::string kRemoteTest = std::string("remote ") + kDescriptor;

TEST_F(ServiceManagerProcesses, AServiceOfAnotherProcessIsFoundAsARemoteObject) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Agent& service = startAgent();
    Agent& client = startAgent();
    ASSERT_EQ(service.ask(kRegister + "default"), "0");
    EXPECT_EQ(client.ask("remote"), "yes");
    EXPECT_EQ(client.ask(kGet + "default"), kRemoteTest);
    EXPECT_EQ(client.ask(std::string("get ") + IBase::descriptor + " default"), kRemoteTest);
    EXPECT_EQ(client.ask(kGet + "other"), "null");
    // Through the daemon, a process gets its own object back as itself.
    EXPECT_EQ(service.ask(kGet + "default"), std::string("local ") + kDescriptor);

    const std::string chain = std::string(kDescriptor) + "," + IBase::descriptor;
    const std::string listed = client.ask("dump");
    EXPECT_NE(listed.find("default|" + std::string(kDescriptor) + "|" + std::to_string(service.pid) + "|" + chain + ";"),
              std::string::npos)
        << listed;
}

TEST_F(ServiceManagerProcesses, ARetryingLookupReturnsOnceTheServiceRegisters) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Agent& client = startAgent();
    Agent& service = startAgent();
    client.send(kWait + "late");
    expectWaiting(client, "the lookup");
    ASSERT_EQ(service.ask(kRegister + "late"), "0");
    EXPECT_EQ(readLine(client.fromAgent), kRemoteTest);
}

TEST_F(ServiceManagerProcesses, AWaitingLookupOutlivesADaemonRestart) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Agent& client = startAgent();
    Agent& service = startAgent();
    ASSERT_EQ(client.ask("remote"), "yes");
    client.send(kWait + "late");
    expectWaiting(client, "the lookup");
    // Killed outright: the socket file stays behind for the next daemon to
    // replace.
    EXPECT_EQ(128 + SIGKILL, stopDaemon(SIGKILL));
    EXPECT_TRUE(waitUntil([&] { return client.ask("waiting") == "no"; }))
        << "the lookup did not notice that its daemon died";
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    expectWaiting(client, "the lookup, subscribed again at the new daemon");
    ASSERT_EQ(service.ask(kRegister + "late"), "0");
    EXPECT_EQ(readLine(client.fromAgent), kRemoteTest);
}

TEST_F(ServiceManagerProcesses, ADeadSubscriberDoesNotKeepOthersFromBeingNotified) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Agent& doomed = startAgent();
    Agent& waiting = startAgent();
    Agent& service = startAgent();
    doomed.send(kWait + "late");
    waiting.send(kWait + "late");
    expectWaiting(doomed, "the doomed subscriber's lookup");
    expectWaiting(waiting, "the other lookup");
    ASSERT_EQ(service.ask("remote"), "yes");
    killAgent(doomed);
    ASSERT_EQ(service.ask(kRegister + "late"), "0");
    EXPECT_EQ(readLine(waiting.fromAgent), kRemoteTest);
    EXPECT_EQ(service.ask(kRegister + "again"), "0");
}

TEST_F(ServiceManagerProcesses, AServicesRegistrationsGoWhenItsProcessDies) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Agent& service = startAgent();
    Agent& survivor = startAgent();
    Agent& client = startAgent();
    ASSERT_EQ(service.ask(kRegister + "doomed"), "0");
    ASSERT_EQ(survivor.ask(kRegister + "kept"), "0");
    ASSERT_EQ(client.ask(kGet + "doomed"), kRemoteTest);
    killAgent(service);
    EXPECT_TRUE(waitUntil([&] { return client.ask(kGet + "doomed") == "null"; }));
    EXPECT_EQ(client.ask(kGet + "kept"), kRemoteTest);
}

TEST_F(ServiceManagerProcesses, ClientsAndServicesFindARestartedDaemon) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Agent& service = startAgent();
    Agent& client = startAgent();
    ASSERT_EQ(service.ask(kRegister + "default"), "0");
    ASSERT_EQ(client.ask(kGet + "default"), kRemoteTest);

    EXPECT_EQ(stopDaemon(SIGTERM), 0);
    struct stat st;
    EXPECT_NE(stat(socketPath().c_str(), &st), 0) << "the socket file was left behind";
    EXPECT_EQ(client.ask(kGet + "default"), "null");

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    EXPECT_EQ(service.ask(kRegister + "default"), "0");
    EXPECT_EQ(client.ask(kGet + "default"), kRemoteTest);
}

TEST_F(ServiceManagerProcesses, MalformedRequestsAreRefusedAndTheDaemonKeepsServing) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Agent& service = startAgent();
    Agent& attacker = startAgent();
    ASSERT_EQ(service.ask(kRegister + "default"), "0");
    EXPECT_EQ(attacker.ask("malformed"), "ok");
    Agent& client = startAgent();
    EXPECT_EQ(client.ask(kGet + "default"), kRemoteTest);
    EXPECT_EQ(client.ask(kGet + "malformed"), "null");
}

// The daemon writes a line per registration with the name and descriptors
// a service gave. Names and descriptors with control characters are refused,
// so that no service can forge or garble the daemon's lines (nor the
// tab-separated lines of --list).
TEST_F(ServiceManagerProcesses, NamesWithControlCharactersAreRefusedAndTheDaemonsLinesStayItsOwn) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Agent& service = startAgent();
    const std::string refused = std::to_string(android::BAD_VALUE);
    const struct {
        const char* what;
        std::string name;
    } cases[] = {
        {"a newline and a forged line", "evil\\x0aqbd-servicemanager:\\x20registered\\x20fake"},
        {"a carriage return", "evil\\x0dfake"},
        {"a tab", "evil\\x09fake"},
        {"a terminal escape", "evil\\x1b[2J"},
        {"a DEL", "evil\\x7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refused, service.ask(kRegister + c.name)) << c.what;
    }
    ASSERT_EQ("0", service.ask(kRegister + "default")) << "an ordinary name after them";
    Agent& client = startAgent();
    EXPECT_EQ(kRemoteTest, client.ask(kGet + "default"));
    std::ifstream lines(mDaemonErr);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(0u, line.find("qbd-servicemanager: ")) << "a line of the daemon's standard error: " << line;
        EXPECT_EQ(std::string::npos, line.find("fake")) << line;
    }
}

TEST_F(ServiceManagerProcesses, WithoutDaemonAProcessUsesItsEmbeddedManager) {
    Agent& alone = startAgent();
    EXPECT_EQ(alone.ask("remote"), "no");
    ASSERT_EQ(alone.ask(kRegister + "default"), "0");
    EXPECT_EQ(alone.ask(kGet + "default"), std::string("local ") + kDescriptor);
    alone.send("quit");
    EXPECT_EQ(0, hwrt_test::waitpidFor(alone.pid, kPatience, "the agent told to quit"));
    alone.pid = -1;
    EXPECT_NE(alone.stderrText().find("W hwrt: no service manager daemon at " + socketPath() +
                                      "; using the in-process manager"),
              std::string::npos)
        << alone.stderrText();
    // Another process does not see it.
    Agent& other = startAgent();
    EXPECT_EQ(other.ask(kGet + "default"), "null");
}

}  // namespace
