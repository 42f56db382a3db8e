// The process's binder thread pool and the per-thread caller identity
// (placeholder definitions until the transport lands).
#include "hwrt/ProcessState.h"

#include <unistd.h>

namespace android {
namespace hardware {

struct ProcessState::Impl {
    size_t maxThreads = 1;
};

sp<ProcessState> ProcessState::self() {
    static ProcessState* instance = [] {
        auto* ps = new ProcessState();
        ps->incStrong(ps);  // kept for the process's whole life
        return ps;
    }();
    return instance;
}

ProcessState::ProcessState() : mImpl(new Impl) {}
ProcessState::~ProcessState() { delete mImpl; }

void ProcessState::startThreadPool() {}
status_t ProcessState::setThreadPoolConfiguration(size_t maxThreads, bool) {
    if (maxThreads == 0) return BAD_VALUE;
    mImpl->maxThreads = maxThreads;
    return OK;
}
size_t ProcessState::getMaxThreads() const { return mImpl->maxThreads; }
void ProcessState::joinThreadPool() {}

IPCThreadState* IPCThreadState::self() {
    static thread_local IPCThreadState state;
    return &state;
}

IPCThreadState::IPCThreadState() : mCallingPid(getpid()), mCallingUid(getuid()), mServing(false) {}

pid_t IPCThreadState::getCallingPid() const { return mServing ? mCallingPid : getpid(); }
uid_t IPCThreadState::getCallingUid() const { return mServing ? mCallingUid : getuid(); }
const char* IPCThreadState::getCallingSid() const { return nullptr; }
bool IPCThreadState::isServingCall() const { return mServing; }
void IPCThreadState::joinThreadPool(bool) { ProcessState::self()->joinThreadPool(); }

IPCThreadState::CallerScope::CallerScope(pid_t pid, uid_t uid) {
    IPCThreadState* s = IPCThreadState::self();
    savedPid = s->mCallingPid;
    savedUid = s->mCallingUid;
    savedServing = s->mServing;
    s->mCallingPid = pid;
    s->mCallingUid = uid;
    s->mServing = true;
}

IPCThreadState::CallerScope::~CallerScope() {
    IPCThreadState* s = IPCThreadState::self();
    s->mCallingPid = savedPid;
    s->mCallingUid = savedUid;
    s->mServing = savedServing;
}

void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    ProcessState::self()->setThreadPoolConfiguration(maxThreads, callerWillJoin);
}
void joinRpcThreadpool() { IPCThreadState::self()->joinThreadPool(true); }

}  // namespace hardware
}  // namespace android
