#include "runtime/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"

// Present when the process runs under LeakSanitizer (alone or with ASan).
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace hwrt_test {

namespace {

// Whether this process was forked from a process with more than one thread.
// The runtime abandons the state it had in the parent when it finds itself in
// a forked child (the parent's other threads may have held its locks), and
// part of that state was reachable only through those threads' stacks and
// the kernel's epoll data: a leak check in such a child would report it.
bool gForkedFromThreads = false;

int threadCount() { return countEntries("/proc/self/task"); }

}  // namespace

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // Asked once more after the deadline, because the condition may have come true during the
        // last sleep.
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool stopProcess(pid_t pid, std::chrono::milliseconds timeout) {
    // kill takes 0 and negative numbers as process groups, so those are turned away first. SIGSTOP
    // takes effect some time after kill returns, hence the wait below for the threads to show it.
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    return waitUntil(
        [&] {
            DIR* d = ::opendir(tasks.c_str());
            if (d == nullptr) return false;
            bool allStopped = true;
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/stat").c_str(), "re");
                char line[512] = {0};
                if (f != nullptr) {
                    if (std::fgets(line, sizeof(line), f) == nullptr) line[0] = '\0';
                    std::fclose(f);
                }
                // "tid (comm) S ...": the state follows the last ')'.
                const char* close = std::strrchr(line, ')');
                // In "12 (a) b) T 1" the last ')' is followed by a space and 'T', so a name with
                // brackets does no harm. A thread whose line could not be read counts as not
                // stopped, and the next round looks again.
                if (close == nullptr || close[1] != ' ' || (close[2] != 'T' && close[2] != 't')) allStopped = false;
            }
            ::closedir(d);
            return allStopped;
        },
        timeout);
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

// Gives 0 for a timeout, an error and a closed pipe alike, so 0 is no use as a signal value.
char PipeSignal::wait(std::chrono::milliseconds timeout) {
    if (mRead < 0) return 0;
    pollfd p{mRead, POLLIN, 0};
    int rc;
    // A signal that interrupts the poll starts it again with the full timeout.
    do rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return 0;
    char c = 0;
    return ::read(mRead, &c, 1) == 1 ? c : 0;
}

// Needed before waiting: while this process holds a write end itself, the death of the other side
// would not close the pipe, and wait would run to its timeout.
void PipeSignal::keepReadEnd() {
    if (mWrite >= 0) ::close(mWrite);
    mWrite = -1;
}

void PipeSignal::keepWriteEnd() {
    if (mRead >= 0) ::close(mRead);
    mRead = -1;
}

namespace {

// The exit code, or 128 + signal, of a wait status.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int waitpidFor(pid_t pid, std::chrono::milliseconds timeout, const std::string& what) {
    if (pid <= 0) {
        ADD_FAILURE() << "no process to wait for: " << what;
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return exitCodeOf(status);
        // A result of 0 means the child is still running; that and an interrupted call go on to
        // the deadline check.
        if (r < 0 && errno != EINTR) {
            ADD_FAILURE() << "cannot wait for " << what << " (pid " << pid << "): " << std::strerror(errno);
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out after " << timeout.count() << " ms waiting for " << what << " (pid " << pid
                          << ") to end; killed";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void exitChild(int code) {
    std::fflush(nullptr);
    // The weak symbol is null without LeakSanitizer. The check is made by hand because _exit skips
    // the exit handlers, which is also why the streams are flushed here.
    if (!gForkedFromThreads && __lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "child process %d leaked memory (report above)\n", static_cast<int>(::getpid()));
        std::fflush(stderr);
        ::_exit(23);
    }
    ::_exit(code);
}

Child Child::start(const std::function<int()>& body) {
    Child c;
    const pid_t parent = ::getpid();
    // Counted before the fork, since the child starts with the forking thread alone.
    const bool threaded = threadCount() > 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Once set it stays set: a grandchild inherits the abandoned state even if its own parent
        // had one thread.
        gForkedFromThreads = gForkedFromThreads || threaded;
        // A child outlives no test run that is cut short.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; the changed
        // parent pid shows it.
        if (::getppid() != parent) ::_exit(1);
        exitChild(body());
    }
    c.mPid = pid;
    return c;
}

Child Child::serve(const std::function<int()>& setup) {
    return start([setup]() -> int {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        // Blocked before setup so that threads started there inherit the mask. A SIGTERM arriving
        // early then stays pending for sigwait instead of ending the process.
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        const int code = setup();
        if (code != 0) return code;
        android::hardware::ProcessState::self()->startThreadPool();
        int sig = 0;
        while (sigwait(&stop, &sig) != 0) {
        }
        return 0;
    });
}

Child Child::serveAt(const std::string& path, const std::function<sp<IBinder>()>& makeObject) {
    PipeSignal ready;
    Child child = serve([&]() -> int {
        ready.keepWriteEnd();
        if (android::hardware::transport::serveContextObject(path, makeObject()) != android::OK) return 1;
        ready.notify();
        return 0;
    });
    ready.keepReadEnd();
    EXPECT_EQ('x', ready.wait()) << "the server child of " << path << " did not come up";
    return child;
}

Child Child::startHeld(PipeSignal& go, const std::function<int()>& body) {
    return start([&go, &body]() -> int {
        go.keepReadEnd();
        // Gives up with exit code 99 if the go signal does not come within 120 seconds.
        if (go.wait(std::chrono::seconds(120)) != 'x') return 99;
        return body();
    });
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far is killed and reaped before its pid is overwritten, or nothing
        // would wait for it.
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

int Child::wait(const std::string& what, std::chrono::milliseconds timeout) {
    const pid_t pid = mPid;
    // Cleared first: after the wait the pid may belong to another process, which the destructor
    // must not kill.
    mPid = -1;
    return waitpidFor(pid, timeout, what);
}

int Child::stop(const std::string& what, std::chrono::milliseconds timeout) {
    // A child from serve turns SIGTERM into exit code 0; one from start that leaves the signal at
    // its default gives 128 + 15 = 143.
    kill(SIGTERM);
    return wait(what + " (stopped by SIGTERM)", timeout);
}

TestThread::TestThread(std::function<void()> body) : mDone(std::make_shared<Done>()) {
    // The thread holds its own share of Done and does not touch the TestThread object. The flag is
    // set under the mutex, so the waiter cannot miss the wakeup.
    mThread = std::thread([done = mDone, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->ended = true;
        done->cv.notify_all();
    });
}

TestThread::~TestThread() {
    if (mThread.joinable()) joinFor("a test thread nobody joined", std::chrono::seconds(60));
}

void TestThread::joinFor(const std::string& what, std::chrono::milliseconds timeout) {
    if (!mThread.joinable()) return;
    bool ended;
    {
        std::unique_lock<std::mutex> lock(mDone->mutex);
        ended = mDone->cv.wait_for(lock, timeout, [this] { return mDone->ended; });
    }
    // A thread cannot be ended from outside, so a stuck one takes the whole process down with a
    // message.
    if (!ended) {
        std::fprintf(stderr, "FATAL: timed out after %lld ms waiting for %s to end\n",
                     static_cast<long long>(timeout.count()), what.c_str());
        std::fflush(stderr);
        std::abort();
    }
    mThread.join();
}

void joinAllFor(std::vector<TestThread>& threads, const std::string& what, std::chrono::milliseconds timeout) {
    // One deadline for all: with 1000 ms and 700 spent on the first thread, the second gets 300.
    // Once it has passed, the wait is 0 ms, which still joins a thread that has ended.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t i = 0; i < threads.size(); ++i) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        threads[i].joinFor(what + " (thread " + std::to_string(i) + ")", std::max(left, std::chrono::milliseconds(0)));
    }
}

namespace {

pid_t gDirOwner = -1;
std::string* gDir = nullptr;

void removeDir() {
    // A forked child inherits both variables and the exit handler, and must not remove the
    // directory its parent still uses.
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

// Made on the first call. A child forked after that shares the directory; one forked earlier makes
// its own.
const std::string& socketDirForTests() {
    static const std::string dir = [] {
        std::string tmpl = "/tmp/hwrt-test-XXXXXX";
        const char* made = ::mkdtemp(&tmpl[0]);
        std::string d = made ? made : "/tmp";
        ::setenv("HWRT_SOCKET_DIR", d.c_str(), 1);
        // On the heap and not freed, so it still exists when the exit handler runs.
        gDir = new std::string(d);
        gDirOwner = ::getpid();
        std::atexit(removeDir);
        return d;
    }();
    return dir;
}

std::string uniqueSocketPath(const std::string& stem) {
    static std::atomic<int> counter{0};
    // The pid is needed because a forked child inherits the counter. The first two paths of
    // process 1234 for "service" end in service-1234-0 and service-1234-1.
    return socketDirForTests() + "/" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

int countEntries(const std::string& folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

int countOpenFds() {
    const int n = countEntries("/proc/self/fd");
    return n > 0 ? n - 1 : n;  // less the directory stream itself
}

}  // namespace hwrt_test
