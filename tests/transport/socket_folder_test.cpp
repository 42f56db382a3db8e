// The socket folder: where it is by default, that it is made private, that a
// folder that is not this user's own is refused, and the modes of the socket
// files in it. Each case runs in a forked child with its own environment (the
// folder is chosen when the transport first needs it); this test process
// never uses the transport itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Transport.h"
#include "runtime/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using android::OK;
using android::PERMISSION_DENIED;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using hwrt_test::Child;
using hwrt_test::FnBinder;
namespace transport = android::hardware::transport;

sp<IBinder> anObject() {
    return new FnBinder([](uint32_t, const Parcel&, Parcel*, uint32_t, IBinder::TransactCallback) { return OK; });
}

// Run at every listen of this process (see listen below) when set.
void (*gAtListen)() = nullptr;

// The socket files in dir that refuse a connect (nobody listens there), each
// followed by a space; names starting with '.' (not yet to be found) are
// listed as such when withHidden, else passed over.
std::string refusingOrHidden(const std::string& dir, bool withHidden) {
    std::string found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name[0] == '.') {
            if (withHidden) found += name + " ";
            continue;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir + "/" + name;
        if (path.size() >= sizeof(addr.sun_path)) continue;
        std::memcpy(addr.sun_path, path.data(), path.size());
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED)
            found += name + " ";
        ::close(s);
    }
    ::closedir(d);
    return found;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs body in a child with HWRT_SOCKET_DIR and XDG_RUNTIME_DIR as given
// (nullptr: unset); the child's exit code, 0 when body held.
int inChild(const char* socketDir, const char* runtimeDir, const std::function<int()>& body) {
    Child child = Child::start([&]() -> int {
        if (socketDir) ::setenv("HWRT_SOCKET_DIR", socketDir, 1);
        else ::unsetenv("HWRT_SOCKET_DIR");
        if (runtimeDir) ::setenv("XDG_RUNTIME_DIR", runtimeDir, 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        return body();
    });
    return child.wait("the child using the socket folder");
}

class SocketFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hwrt-folder-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        mRoot = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(mRoot, ec);
    }
    std::string mRoot;
};

TEST_F(SocketFolder, IsTheSettingElseTheRuntimeFolderElseOnePerUserInTmp) {
    const std::string set = mRoot + "/set";
    const std::string xdg = mRoot + "/xdg";
    EXPECT_EQ(0, inChild(set.c_str(), xdg.c_str(), [&] {
        return transport::socketDir() == set && transport::serviceManagerSocketPath() == set + "/servicemanager" ? 0 : 1;
    })) << "HWRT_SOCKET_DIR wins";
    EXPECT_EQ(0, inChild("", xdg.c_str(), [&] { return transport::socketDir() == xdg + "/hwrt" ? 0 : 1; }))
        << "an empty HWRT_SOCKET_DIR counts as unset";
    EXPECT_EQ(0, inChild(nullptr, xdg.c_str(), [&] { return transport::socketDir() == xdg + "/hwrt" ? 0 : 1; }));
    EXPECT_EQ(0, inChild(nullptr, nullptr, [] {
        return transport::socketDir() == "/tmp/hwrt-" + std::to_string(::getuid()) ? 0 : 1;
    }));
}

// A relative HWRT_SOCKET_DIR is made absolute from the working directory
// where the process first reads it, with a warning, and stays that folder
// after a chdir: the daemon serves where a client in that directory looks.
TEST_F(SocketFolder, ARelativeSettingIsMadeAbsoluteOnceAndSaidSo) {
    ASSERT_EQ(0, ::mkdir((mRoot + "/work").c_str(), 0700));
    const std::string errFile = mRoot + "/stderr";
    EXPECT_EQ(0, inChild("./sockets/", nullptr, [&] {
        if (::chdir((mRoot + "/work").c_str()) != 0) return 1;
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::dup2(err, 2) < 0) return 2;
        const std::string wanted = mRoot + "/work/sockets";
        if (transport::socketDir() != wanted) return 3;
        if (::chdir("/") != 0) return 4;
        if (transport::socketDir() != wanted || transport::serviceManagerSocketPath() != wanted + "/servicemanager")
            return 5;
        return transport::serveContextObject(transport::serviceManagerSocketPath(), anObject()) == OK ? 0 : 6;
    }));
    EXPECT_EQ(0700u, modeOf(mRoot + "/work/sockets"));
    std::ifstream in(errFile);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("HWRT_SOCKET_DIR=./sockets/ is a relative path: using " + mRoot + "/work/sockets"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("relative path", err.find("relative path") + 1), std::string::npos) << "said once: " << err;
}

TEST_F(SocketFolder, IsMadePrivateAndItsSocketsAreTheUsersOnly) {
    const std::string xdg = mRoot + "/xdg";
    ASSERT_EQ(0, ::mkdir(xdg.c_str(), 0755));
    const std::string dir = xdg + "/hwrt";
    // A permissive umask must not loosen what the runtime makes.
    EXPECT_EQ(0, inChild(nullptr, xdg.c_str(), [&] {
        ::umask(0);
        return transport::serveContextObject(dir + "/service", anObject()) == OK ? 0 : 1;
    }));
    EXPECT_EQ(0700u, modeOf(dir));
    EXPECT_EQ(0600u, modeOf(dir + "/service") & 0777) << "the context object's socket";
    // The process's own socket, p<pid>-<random>: removed when the process
    // ends, so look while it lives.
    EXPECT_EQ(0, inChild(nullptr, xdg.c_str(), [&] {
        ::umask(0);
        if (transport::serveContextObject(dir + "/second", anObject()) != OK) return 1;
        int own = 0;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("p" + std::to_string(::getpid()) + "-", 0) != 0) continue;
                ++own;
                if ((modeOf(dir + "/" + name) & 0777) != 0600) return 3;
            }
            ::closedir(d);
        }
        return own == 1 ? 0 : 2;
    }));
}

TEST_F(SocketFolder, ThatIsNotTheUsersOwnDirectoryIsRefused) {
    struct Case {
        const char* what;
        std::string path;
    };
    const std::string file = mRoot + "/a-file";
    { std::ofstream(file) << "x"; }
    const std::string elsewhere = mRoot + "/elsewhere";
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
    const std::string link = mRoot + "/link";
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), link.c_str()));
    std::vector<Case> cases = {{"a file", file}, {"a symbolic link to a private folder", link}};
    // A folder of another user: root makes one; anyone else finds one.
    const std::string foreign = mRoot + "/foreign";
    if (::geteuid() == 0) {
        ASSERT_EQ(0, ::mkdir(foreign.c_str(), 0700));
        ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
        cases.push_back({"a folder of another user", foreign});
    } else {
        cases.push_back({"a folder of another user", "/tmp"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, inChild(c.path.c_str(), nullptr, [&] {
            const status_t err = transport::serveContextObject(c.path + "/service", anObject());
            if (err != PERMISSION_DENIED) {
                std::fprintf(stderr, "serveContextObject: %d, expected PERMISSION_DENIED\n", err);
                return 1;
            }
            status_t lookup = OK;
            return transport::getContextObject(c.path + "/service", &lookup) == nullptr && lookup != OK ? 0 : 2;
        }));
    }
}

// Whoever finds a socket file in the folder is never refused there: the file
// appears only once its socket listens. (A refused connect also marks a
// process's p<pid>-... socket as stale, and its finder removes it.) Every
// listen of the serving child looks at the folder just before it listens.
TEST_F(SocketFolder, ASocketFileAppearsOnlyOnceItsSocketListens) {
    static std::string dir;
    static std::string seen;  // what refused at a listen, or was left at a hidden name
    dir = mRoot + "/sockets";
    EXPECT_EQ(0, inChild(dir.c_str(), nullptr, [] {
        gAtListen = [] { seen += refusingOrHidden(dir, false); };
        if (transport::serveContextObject(dir + "/service", anObject()) != OK) return 1;
        gAtListen = nullptr;
        seen += refusingOrHidden(dir, true);
        if (!seen.empty()) {
            std::fprintf(stderr, "socket files refusing, or hidden names left: %s\n", seen.c_str());
            return 2;
        }
        return 0;
    }));
}

// The names in dir that begin with ".l" (a socket's hidden name, before it
// is linked to its own).
std::vector<std::string> hiddenNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, ".l", 2) == 0) names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// A process killed at its listen, between binding its socket at the hidden
// name and unlinking that name, leaves the hidden name behind: the service
// manager's start sweeps it away as it does the other sockets of killed
// processes, and leaves alone the hidden name of a process still at its
// listen.
TEST_F(SocketFolder, AHiddenNameLeftByAProcessKilledAtItsListenIsSwept) {
    static std::string dir;
    static hwrt_test::PipeSignal* atListen;
    dir = mRoot + "/sockets";
    EXPECT_EQ(0, inChild(dir.c_str(), nullptr, [] {
        Child killed = Child::start([] {
            gAtListen = [] { ::raise(SIGKILL); };
            transport::getContextObject(dir + "/nobody");  // makes the own socket
            return 1;
        });
        if (killed.wait("the process killed at its listen") != 128 + SIGKILL) return 10;
        const std::vector<std::string> left = hiddenNames(dir);
        if (left.size() != 1) return 11;

        hwrt_test::PipeSignal listening;
        atListen = &listening;
        Child held = Child::start([] {
            atListen->keepWriteEnd();
            gAtListen = [] {
                atListen->notify();
                for (;;) ::pause();
            };
            transport::getContextObject(dir + "/nobody");
            return 1;
        });
        listening.keepReadEnd();
        if (listening.wait() != 'x') return 12;
        std::vector<std::string> live = hiddenNames(dir);
        live.erase(std::remove(live.begin(), live.end(), left[0]), live.end());
        if (live.size() != 1) return 12;

        if (transport::serveContextObject(transport::serviceManagerSocketPath(), anObject()) != OK) return 13;
        const std::vector<std::string> after = hiddenNames(dir);
        const bool swept = std::find(after.begin(), after.end(), left[0]) == after.end();
        const bool kept = std::find(after.begin(), after.end(), live[0]) != after.end();
        held.kill(SIGKILL);
        held.wait();
        if (!swept) std::fprintf(stderr, "the killed process's %s was not swept\n", left[0].c_str());
        if (!kept) std::fprintf(stderr, "the live process's %s was swept\n", live[0].c_str());
        return swept && kept ? 0 : 14;
    })) << "10 not killed at its listen, 11/12 no hidden name made, 13 no service manager, 14 see above";
}

}  // namespace

// Every listen of this test's processes, for gAtListen.
extern "C" int listen(int fd, int backlog) {
    if (gAtListen) gAtListen();
    return static_cast<int>(::syscall(SYS_listen, fd, backlog));
}
