// The tools as deployed, run for real: --version, describe against the
// installed-layout definitions, and the daemon and the sample service under
// systemd's protocols, where this test plays systemd. It binds and listens on the service manager's
// socket itself and passes it to qbd-servicemanager as fd 3 (LISTEN_FDS,
// LISTEN_PID), and reads the readiness notices both processes send to its
// NOTIFY_SOCKET datagram sockets. Every wait has a 10 s cap.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ToolsFixture.h"
#include "hwrt/Version.h"

namespace {

using qbd::e2e::Clock;
using qbd::e2e::kPatience;
using qbd::e2e::readFile;
using qbd::e2e::tool;
using qbd::e2e::waitFor;

// A Unix socket bound at path: a listening stream socket, or a datagram
// socket to receive notices on.
int boundSocket(const std::string& path, int type) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    if (type == SOCK_STREAM && ::listen(fd, 16) != 0) return -1;
    return fd;
}

class DeployTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qbd-systemd.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        mDir = tmpl;
        mSockets = mDir + "/sockets";
        ASSERT_EQ(::mkdir(mSockets.c_str(), 0700), 0);
        ::setenv("HWRT_SOCKET_DIR", mSockets.c_str(), 1);
        ::unsetenv("HWRT_TRACE_FILE");
        ::unsetenv("NOTIFY_SOCKET");
        mListener = boundSocket(mSockets + "/servicemanager", SOCK_STREAM);
        ASSERT_GE(mListener, 0) << std::strerror(errno);
    }

    void TearDown() override {
        // Reaped entries are -1: never signal or wait for those (kill(-1)
        // would reach every process).
        for (pid_t pid : mStarted) {
            if (pid > 0) ::kill(pid, SIGKILL);
        }
        for (pid_t pid : mStarted) {
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        }
        for (int fd : mFds) ::close(fd);
        if (mListener >= 0) ::close(mListener);
        ::unsetenv("NOTIFY_SOCKET");
        const std::string cmd = "rm -rf '" + mDir + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << mDir;
    }

    // A datagram socket for the notices of one process; sets NOTIFY_SOCKET
    // for the next process started.
    int notifySocket(const std::string& name) {
        const std::string path = mDir + "/" + name + ".notify";
        const int fd = boundSocket(path, SOCK_DGRAM);
        EXPECT_GE(fd, 0);
        mFds.push_back(fd);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        return fd;
    }

    // The next notice on fd, or "" after 10 s.
    std::string nextNotice(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) != 1) return "";
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

    // Starts a tool with stdout and stderr to <name>.out/.err. With
    // passListener it gets the listening socket as fd 3 and LISTEN_FDS=1;
    // LISTEN_PID is its own pid (a shell sets it and execs the tool).
    pid_t start(const std::string& name, std::vector<std::string> args, bool passListener) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (mDir + "/" + name + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (mDir + "/" + name + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (passListener) {
            posix_spawn_file_actions_adddup2(&actions, mListener, 3);
            args.insert(args.begin(), {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\""});
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::unsetenv("NOTIFY_SOCKET");
        if (rc != 0) return -1;
        mStarted.push_back(pid);
        return pid;
    }

    // Exit status (-signal), or -1000 when it has not ended within 10 s.
    int waitExit(pid_t pid) {
        if (pid <= 0) return -2000;
        int status = 0;
        if (!waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1000;
        for (pid_t& p : mStarted) {
            if (p == pid) p = -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    int runClient(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> all{tool("qbd-iris")};
        all.insert(all.end(), args.begin(), args.end());
        const std::string name = "client" + std::to_string(mRuns++);
        const pid_t pid = start(name, all, false);
        const int rc = waitExit(pid);
        if (out) *out = readFile(mDir + "/" + name + ".out");
        return rc;
    }

    std::string mDir;
    std::string mSockets;
    int mListener = -1;
    std::vector<int> mFds;
    std::vector<pid_t> mStarted;
    int mRuns = 0;
};

// Daemon first, service first (its registration waits in the socket's queue
// until the daemon takes it), or both at once: the service ends up
// registered and reachable, and each process says READY=1 only then.
TEST_F(DeployTest, EveryStartOrderWorksOnAPassedSocket) {
    enum Order { DaemonFirst, ServiceFirst, Together };
    for (Order order : {DaemonFirst, ServiceFirst, Together}) {
        SCOPED_TRACE(order == DaemonFirst ? "daemon first" : order == ServiceFirst ? "service first" : "together");
        const std::string n = std::to_string(int(order));
        pid_t daemon = -1;
        const int daemonNotices = notifySocket("daemon" + n);
        auto startDaemon = [&] { daemon = start("daemon" + n, {tool("qbd-servicemanager")}, true); };
        if (order == DaemonFirst) {
            startDaemon();
            ASSERT_EQ(nextNotice(daemonNotices).rfind("READY=1\n", 0), 0u) << readFile(mDir + "/daemon" + n + ".err");
        } else {
            ::unsetenv("NOTIFY_SOCKET");
        }
        const int serviceNotices = notifySocket("service" + n);
        const pid_t service = start("service" + n, {tool("qbd-iris-service"), "sd" + n}, false);
        if (order == ServiceFirst) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (order != DaemonFirst) {
            ::setenv("NOTIFY_SOCKET", (mDir + "/daemon" + n + ".notify").c_str(), 1);
            startDaemon();
            EXPECT_EQ(nextNotice(daemonNotices).rfind("READY=1\n", 0), 0u) << readFile(mDir + "/daemon" + n + ".err");
        }
        EXPECT_EQ(nextNotice(serviceNotices), "READY=1\nSTATUS=serving IIris/sd" + n)
            << readFile(mDir + "/service" + n + ".err");
        std::string out;
        EXPECT_EQ(runClient({"--json", "sd" + n, "set", "4", "2"}, &out), 0) << out;

        // Stopping: STOPPING=1, and the socket file stays (systemd's).
        ASSERT_GT(service, 0);
        ::kill(service, SIGTERM);
        EXPECT_EQ(nextNotice(serviceNotices), "STOPPING=1");
        EXPECT_EQ(waitExit(service), 0);
        ASSERT_GT(daemon, 0);
        ::kill(daemon, SIGTERM);
        EXPECT_EQ(nextNotice(daemonNotices), "STOPPING=1");
        EXPECT_EQ(waitExit(daemon), 0) << readFile(mDir + "/daemon" + n + ".err");
        struct stat st;
        EXPECT_EQ(::stat((mSockets + "/servicemanager").c_str(), &st), 0) << "the daemon removed systemd's socket";
    }
}

// A passed socket bound where clients do not look is refused with a reason,
// not served unreachably.
TEST_F(DeployTest, APassedSocketElsewhereIsRefused) {
    ::setenv("HWRT_SOCKET_DIR", (mDir + "/elsewhere").c_str(), 1);
    const pid_t daemon = start("daemon", {tool("qbd-servicemanager")}, true);
    ::setenv("HWRT_SOCKET_DIR", mSockets.c_str(), 1);
    EXPECT_EQ(waitExit(daemon), 1);
    EXPECT_NE(readFile(mDir + "/daemon.err").find("clients look for the service manager at"), std::string::npos)
        << readFile(mDir + "/daemon.err");
}

// describe prints the methods from the definition texts, and refuses a text
// whose digest is not the one the service reports.
TEST_F(DeployTest, DescribeChecksTheDefinitionAgainstTheServicesHashChain) {
    start("daemon", {tool("qbd-servicemanager")}, true);
    const pid_t service = start("service", {tool("qbd-iris-service"), "described"}, false);
    ASSERT_GT(service, 0);
    std::string out;
    ASSERT_TRUE(waitFor([&] { return runClient({"info", "described"}, nullptr) == 0; }))
        << readFile(mDir + "/service.err");
    EXPECT_EQ(runClient({"--json", "describe", "described"}, &out), 0) << out;
    EXPECT_NE(out.find("\"descriptor\":\"vendor.ovanu.hardware.quenbright_display@1.0::IIris\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("\"name\":\"panelReadWrite\",\"in\":[{\"type\":\"bool\",\"name\":\"flag1\"}"),
              std::string::npos)
        << out;

    // A definition folder whose IIris text differs by one byte.
    const std::string defs = mDir + "/definitions";
    ASSERT_EQ(::mkdir(defs.c_str(), 0700), 0);
    for (const char* name : {"IIris.txt", "IIrisCallback.txt"}) {
        std::ofstream(defs + "/" + name) << readFile(std::string(QBD_BUILD_DIR) + "/share/quenbright-display/interface/" +
                                                     name)
                                         << (std::strcmp(name, "IIris.txt") == 0 ? "\n" : "");
    }
    ::setenv("QBD_INTERFACE_DIR", defs.c_str(), 1);
    const int rc = runClient({"describe", "described"}, &out);
    ::unsetenv("QBD_INTERFACE_DIR");
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(out, "") << "nothing is described from a text the service was not built from";
}

TEST_F(DeployTest, EveryToolTellsItsVersion) {
    for (const char* name : {"qbd-servicemanager", "qbd-iris-service", "qbd-iris"}) {
        const pid_t pid = start(name, {tool(name), "--version"}, false);
        EXPECT_EQ(waitExit(pid), 0) << name;
        EXPECT_EQ(readFile(mDir + "/" + name + ".out"), std::string(name) + " (quenbright-display) " +
                                                            HWRT_VERSION_STRING + "\nruntime libhwrt " +
                                                            android::hardware::runtimeVersion() + "\n");
    }
}

}  // namespace
