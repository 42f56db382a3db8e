// The fixture of the tests that run the built tools for real: each test
// starts its own qbd-servicemanager in a private socket folder and, where it
// needs one, a qbd-iris-service, and execs qbd-iris against them.
//
// Synchronisation is by condition only (a socket appears, `list` shows the
// instance, a line appears in a file, a process exits), each with a 10 s cap.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qbd::e2e {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(10);
// A single tool run may take longer than one wait on a loaded machine.
constexpr auto kRunLimit = std::chrono::seconds(30);

// Exit codes of qbd-iris.
constexpr int kOk = 0;
constexpr int kBadArguments = 2;
constexpr int kNoService = 3;
constexpr int kDead = 4;
constexpr int kServiceError = 5;
constexpr int kConnectionLimit = 9;

inline std::string tool(const char* name) { return std::string(QBD_BUILD_DIR) + "/bin/" + name; }
inline std::string sourceDir() {
    // tests/e2e/<this file> -> the checkout
    std::string f = __FILE__;
    return f.substr(0, f.rfind("/tests/e2e/"));
}

inline bool fileExists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool waitFor(const std::function<bool()>& done, Clock::duration limit = kPatience) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Starts argv[0] with stdout and stderr to files; the environment is this
// process's (HWRT_SOCKET_DIR set by the fixture) with the NAME=value entries
// of env before it (so they win).
inline pid_t spawn(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath,
                   const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Exit status, -signal when killed by one, or kTimedOut.
constexpr int kTimedOut = 1000;
inline int waitExit(pid_t pid, Clock::duration limit) {
    int status = 0;
    pid_t got = 0;
    const bool done = waitFor([&] { return (got = waitpid(pid, &status, WNOHANG)) != 0; }, limit);
    if (!done) return kTimedOut;
    if (got < 0) return -1000;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -WTERMSIG(status);
}

struct RunResult {
    int exitCode;
    std::string out;
    std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    return os << "exit " << r.exitCode << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"qbd-servicemanager", "qbd-iris-service", "qbd-iris"}) {
            if (!fileExists(tool(t))) GTEST_SKIP() << tool(t) << " is not built (QBD_BUILD_TOOLS=OFF?)";
        }
        char tmpl[] = "/tmp/qbd-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        const std::string sockets = mDir + "/sockets";
        ASSERT_EQ(mkdir(sockets.c_str(), 0700), 0);
        setenv("HWRT_SOCKET_DIR", sockets.c_str(), 1);
        unsetenv("HWRT_TRACE_FILE");
        unsetenv("HWRT_TRACE_TAGS");
        mDaemon = startServer({tool("qbd-servicemanager")}, "daemon");
        ASSERT_GT(mDaemon, 0);
        ASSERT_TRUE(waitFor([&] { return fileExists(sockets + "/servicemanager") || exited(mDaemon); }) &&
                    !exited(mDaemon))
            << "the daemon did not come up:\n"
            << readFile(mDir + "/daemon.err");
    }

    void TearDown() override {
        // Services and the daemon stop by SIGTERM and exit 0 (so their
        // sanitizers' exit checks run); a client still running is ended too.
        for (pid_t pid : mStarted) {
            if (pid > 0) kill(pid, SIGTERM);
        }
        for (pid_t& pid : mStarted) {
            if (pid <= 0) continue;
            const int rc = waitExit(pid, kPatience);
            if (rc == kTimedOut) {
                ADD_FAILURE() << "pid " << pid << " did not end within 10 s of SIGTERM; killed";
                kill(pid, SIGKILL);
                waitExit(pid, kPatience);
            } else if (mServers.count(pid) != 0) {
                EXPECT_EQ(0, rc) << "exit status of " << mServers[pid] << " after SIGTERM:\n"
                                 << readFile(mDir + "/" + mServers[pid] + ".err");
            }
            pid = -1;
        }
        if (!mDir.empty()) {
            const std::string cmd = "rm -rf '" + mDir + "'";
            if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << mDir;
        }
    }

    // Whether a started process has ended (it is reaped then).
    bool exited(pid_t pid) {
        for (auto& p : mStarted) {
            if (p == pid && pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) p = -1;
        }
        for (pid_t p : mStarted) {
            if (p == pid) return false;
        }
        return true;
    }

    // Output to <name>.out and <name>.err; env as for spawn.
    pid_t start(const std::vector<std::string>& args, const std::string& name,
                const std::vector<std::string>& env = {}) {
        const pid_t pid = spawn(args, mDir + "/" + name + ".out", mDir + "/" + name + ".err", env);
        if (pid > 0) mStarted.push_back(pid);
        return pid;
    }

    // A daemon or service: TearDown expects it to exit 0 on SIGTERM.
    pid_t startServer(const std::vector<std::string>& args, const std::string& name,
                      const std::vector<std::string>& env = {}) {
        const pid_t pid = start(args, name, env);
        if (pid > 0) mServers[pid] = name;
        return pid;
    }

    // Reaps a started process (so TearDown does not kill a reused pid).
    int reap(pid_t pid, Clock::duration limit = kPatience) {
        const int rc = waitExit(pid, limit);
        if (rc != kTimedOut) {
            for (auto& p : mStarted) {
                if (p == pid) p = -1;
            }
        }
        return rc;
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), tool("qbd-iris"));
        const std::string name = "run" + std::to_string(mRuns++);
        const pid_t pid = start(args, name);
        if (pid <= 0) return {-1, "", "spawn failed"};
        const int rc = reap(pid, kRunLimit);
        return {rc, readFile(mDir + "/" + name + ".out"), readFile(mDir + "/" + name + ".err")};
    }

    // Starts qbd-iris-service [options] <instance> (env as for spawn) and
    // waits until the manager lists it.
    pid_t startService(const std::string& instance, const std::vector<std::string>& options = {},
                       const std::vector<std::string>& env = {}) {
        std::vector<std::string> args{tool("qbd-iris-service")};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(instance);
        const pid_t pid = startServer(args, "service-" + instance, env);
        EXPECT_GT(pid, 0);
        bool up = waitFor([&] {
            return exited(pid) || contains(run({"--json", "list"}).out, "\"name\":\"" + instance + "\"");
        });
        up = up && !exited(pid);
        EXPECT_TRUE(up) << "the service did not register:\n" << readFile(mDir + "/service-" + instance + ".err");
        return up ? pid : -1;
    }

    std::string mDir;
    pid_t mDaemon = -1;
    std::vector<pid_t> mStarted;
    std::map<pid_t, std::string> mServers;  // pid -> name of its output files
    int mRuns = 0;
};

}  // namespace qbd::e2e
