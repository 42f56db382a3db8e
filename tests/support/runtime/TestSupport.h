// Helpers for runtime and transport tests: a binder object driven by a
// function, condition waits, forked child processes, threads and processes
// waited for with a time limit, a private socket folder and descriptor
// counts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"

namespace hwrt_test {

using android::sp;
using android::status_t;
using android::wp;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;

// A local object whose onTransact runs handler (on whatever thread the
// transport delivers on); onDestroy runs in its destructor.
class FnBinder : public BHwBinder {
public:
    using Handler = std::function<status_t(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                           IBinder::TransactCallback callback)>;
    explicit FnBinder(Handler handler, std::function<void()> onDestroy = {})
        : mHandler(std::move(handler)), mOnDestroy(std::move(onDestroy)) {}

protected:
    ~FnBinder() override {
        if (mOnDestroy) mOnDestroy();
    }
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                        IBinder::TransactCallback callback) override {
        return mHandler(code, data, reply, flags, callback);
    }

private:
    Handler mHandler;
    std::function<void()> mOnDestroy;
};

// Counts death notices and remembers who died.
class DeathCounter : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mWho.push_back(who);
        ++mCount;
    }
    int count() const { return mCount.load(); }
    std::vector<wp<IBinder>> who() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWho;
    }

private:
    mutable std::mutex mMutex;  // guards mWho
    std::vector<wp<IBinder>> mWho;
    std::atomic<int> mCount{0};
};

// Polls pred until it holds or timeout passes; true when it held.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends pid SIGSTOP and waits until every thread of it has stopped (the
// signal takes effect asynchronously: under load a thread may run for
// milliseconds after kill returns); false when it did not within timeout.
bool stopProcess(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A one-shot signal between processes (or threads): a pipe.
class PipeSignal {
public:
    PipeSignal();
    ~PipeSignal();
    PipeSignal(const PipeSignal&) = delete;
    PipeSignal& operator=(const PipeSignal&) = delete;
    void notify(char value = 'x');
    // The value notified, or 0 on timeout or when the writer closed.
    char wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Drops the other end in this process (call in each after fork).
    void keepReadEnd();
    void keepWriteEnd();

private:
    int mRead = -1;
    int mWrite = -1;
};

// Waits at most timeout for process pid (a child of this one) to end: its
// exit code, or 128 + signal. On timeout the current test fails naming what,
// the process is killed and the answer is -1.
int waitpidFor(pid_t pid, std::chrono::milliseconds timeout, const std::string& what);

// Ends a forked child process with code, after flushing stdio and, when the
// process runs under LeakSanitizer, a leak check (exit code 23 when something
// leaked): _exit skips the checks a normal exit would run. The check is left
// out in a child of a process that had threads: the runtime abandons its
// state from before the fork there, and that state would count as leaked.
[[noreturn]] void exitChild(int code);

// A forked child running body; its return value is the exit code. The child
// leaves through exitChild, so nothing of the parent's test framework runs
// there.
class Child {
public:
    static Child start(const std::function<int()>& body);
    // A child that runs setup (a non-zero return: exit with that code), then
    // starts its binder thread pool and serves until SIGTERM or SIGINT; then
    // it leaves with 0 (through exitChild). The signals are blocked in the
    // child before setup, so every thread it starts inherits the mask.
    static Child serve(const std::function<int()>& setup);
    // A server child (as serve) whose context object at path is the binder
    // makeObject() returns in the child; returns once the child serves it (the
    // test fails naming path when it never does).
    static Child serveAt(const std::string& path, const std::function<sp<IBinder>()>& makeObject);
    // A child forked now that runs body once go is notified (later, by this
    // process); it ends with 99 when that never comes. For tests that start
    // threads and then need children: forked before the threads, a child
    // cannot inherit a lock that another thread held at the fork (the
    // sanitizers' runtimes hold theirs often).
    static Child startHeld(PipeSignal& go, const std::function<int()>& body);
    Child() = default;
    Child(Child&& o) noexcept : mPid(o.mPid) { o.mPid = -1; }
    Child& operator=(Child&& o) noexcept;
    ~Child();
    pid_t pid() const { return mPid; }
    void kill(int sig = 9);
    // Exit code, or 128 + signal. On timeout the test fails naming what, the
    // child is killed and the answer is -1.
    int wait(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) { return wait("a child process", timeout); }
    // SIGTERM, then wait: a server child's exit status (0 when it stopped
    // cleanly).
    int stop(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    pid_t mPid = -1;
};

// A thread that a test can wait for with a time limit (std::thread::join has
// none).
class TestThread {
public:
    TestThread() = default;
    explicit TestThread(std::function<void()> body);
    TestThread(TestThread&&) noexcept = default;
    TestThread& operator=(TestThread&&) noexcept = default;
    // Joins (within 60 s) a thread nobody joined.
    ~TestThread();
    // Waits at most timeout for the body to end. A thread that does not end
    // may still use the test's state, so the run stops there: the message
    // names what did not end, then the process aborts.
    void joinFor(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    struct Done {
        std::mutex mutex;  // guards ended
        std::condition_variable cv;
        bool ended = false;
    };
    std::shared_ptr<Done> mDone;
    std::thread mThread;
};

// Joins every thread of threads (see TestThread::joinFor).
void joinAllFor(std::vector<TestThread>& threads, const std::string& what,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// This test binary's private socket folder (made on first use, exported as
// HWRT_SOCKET_DIR before any socket is made, removed at exit).
const std::string& socketDirForTests();
// A fresh socket path in that folder.
std::string uniqueSocketPath(const std::string& stem);

// Open descriptors of this process.
int countOpenFds();

// Entries of a folder, "." and ".." not counted (0 when it cannot be read):
// /proc/<pid>/fd and /proc/<pid>/task count a process's descriptors and
// threads.
int countEntries(const std::string& folder);

}  // namespace hwrt_test
