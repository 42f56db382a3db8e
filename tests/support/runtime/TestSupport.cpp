#include "runtime/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace hwrt_test {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

PipeSignal::PipeSignal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        mRead = fds[0];
        mWrite = fds[1];
    }
}

PipeSignal::~PipeSignal() {
    if (mRead >= 0) ::close(mRead);
    if (mWrite >= 0) ::close(mWrite);
}

void PipeSignal::notify(char value) {
    if (mWrite >= 0) (void)!::write(mWrite, &value, 1);
}

char PipeSignal::wait(std::chrono::milliseconds timeout) {
    if (mRead < 0) return 0;
    pollfd p{mRead, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return 0;
    char c = 0;
    return ::read(mRead, &c, 1) == 1 ? c : 0;
}

void PipeSignal::keepReadEnd() {
    if (mWrite >= 0) ::close(mWrite);
    mWrite = -1;
}

void PipeSignal::keepWriteEnd() {
    if (mRead >= 0) ::close(mRead);
    mRead = -1;
}

Child Child::start(const std::function<int()>& body) {
    Child c;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A child outlives no test run that is cut short.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    c.mPid = pid;
    return c;
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        mPid = o.mPid;
        o.mPid = -1;
    }
    return *this;
}

Child::~Child() {
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
}

void Child::kill(int sig) {
    if (mPid > 0) ::kill(mPid, sig);
}

int Child::wait(std::chrono::milliseconds timeout) {
    if (mPid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            mPid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
            mPid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

pid_t gDirOwner = -1;
std::string* gDir = nullptr;

void removeDir() {
    if (gDirOwner != ::getpid() || gDir == nullptr) return;
    if (DIR* d = ::opendir(gDir->c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink((*gDir + "/" + name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(gDir->c_str());
}

}  // namespace

const std::string& socketDirForTests() {
    static const std::string dir = [] {
        std::string tmpl = "/tmp/hwrt-test-XXXXXX";
        const char* made = ::mkdtemp(&tmpl[0]);
        std::string d = made ? made : "/tmp";
        ::setenv("HWRT_SOCKET_DIR", d.c_str(), 1);
        gDir = new std::string(d);
        gDirOwner = ::getpid();
        std::atexit(removeDir);
        return d;
    }();
    return dir;
}

std::string uniqueSocketPath(const std::string& stem) {
    static std::atomic<int> counter{0};
    return socketDirForTests() + "/" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

int countOpenFds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        --n;  // the directory stream itself
    }
    return n;
}

}  // namespace hwrt_test
