// The runtime instance of this process, what a fork() does to it, the
// descriptors the runtime owns (closed in a forked child) and the removal
// of the process's own socket file at exit.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "Runtime.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

std::atomic<Runtime*> gRuntime{nullptr};
std::mutex* gInitMutex = new std::mutex;  // guards the creation of gRuntime; replaced in a forked child

std::mutex* gFdMutex = new std::mutex;  // guards gFds; held across fork()
std::set<int>* gFds = new std::set<int>;

// The own socket of this process, unlinked at exit by the process that made it.
std::mutex* gOwnSocketMutex = new std::mutex;  // guards gOwnSocketPath, gOwnSocketPid
std::string* gOwnSocketPath = new std::string;
pid_t gOwnSocketPid = -1;


void forkPrepare() { gFdMutex->lock(); }
void forkParent() { gFdMutex->unlock(); }
void forkChild() {
    // Only this thread survives; locks held by the parent's other threads
    // stay held forever, so everything of the old runtime is abandoned.
    for (int fd : *gFds) ::close(fd);
    gFds->clear();
    gFdMutex = new std::mutex;
    gInitMutex = new std::mutex;
    gOwnSocketMutex = new std::mutex;
    gOwnSocketPath = new std::string;
    gOwnSocketPid = -1;
    gRuntime.store(nullptr, std::memory_order_release);
    advanceGeneration();
}

}  // namespace

void unlinkOwnSocket() {
    std::lock_guard<std::mutex> lock(*gOwnSocketMutex);
    if (gOwnSocketPid == getpid() && !gOwnSocketPath->empty()) ::unlink(gOwnSocketPath->c_str());
}

void setOwnSocketPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(*gOwnSocketMutex);
    *gOwnSocketPath = path;
    gOwnSocketPid = getpid();
}

void trackFd(int fd) {
    std::lock_guard<std::mutex> lock(*gFdMutex);
    gFds->insert(fd);
}

void untrackFd(int fd) {
    std::lock_guard<std::mutex> lock(*gFdMutex);
    gFds->erase(fd);
}

Runtime& Runtime::get() {
    Runtime* r = gRuntime.load(std::memory_order_acquire);
    if (r) return *r;
    std::lock_guard<std::mutex> lock(*gInitMutex);
    r = gRuntime.load(std::memory_order_acquire);
    if (!r) {
        static bool atForkRegistered = [] {
            pthread_atfork(forkPrepare, forkParent, forkChild);
            std::atexit(unlinkOwnSocket);
            return true;
        }();
        (void)atForkRegistered;
        r = new Runtime();
        gRuntime.store(r, std::memory_order_release);
    }
    return *r;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
