// Helpers for runtime and transport tests: a binder object driven by a
// function, condition waits, forked child processes, a private socket folder
// and descriptor counts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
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

// A forked child running body; its return value is the exit code. The child
// leaves with _exit, so nothing of the parent's test framework runs there.
class Child {
public:
    static Child start(const std::function<int()>& body);
    Child() = default;
    Child(Child&& o) noexcept : mPid(o.mPid) { o.mPid = -1; }
    Child& operator=(Child&& o) noexcept;
    ~Child();
    pid_t pid() const { return mPid; }
    void kill(int sig = 9);
    // Exit code, or 128 + signal; -1 on timeout (the child is then killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    pid_t mPid = -1;
};

// This test binary's private socket folder (made on first use, exported as
// HWRT_SOCKET_DIR before any socket is made, removed at exit).
const std::string& socketDirForTests();
// A fresh socket path in that folder.
std::string uniqueSocketPath(const std::string& stem);

// Open descriptors of this process.
int countOpenFds();

}  // namespace hwrt_test
