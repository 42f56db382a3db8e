// The process's binder thread pool (run by the transport runtime) and the
// per-thread identity of the caller being served.
#include "hwrt/ProcessState.h"

#include <unistd.h>

#include "transport/Runtime.h"

namespace android {
namespace hardware {

using transport::internal::Runtime;

struct ProcessState::Impl {};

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

void ProcessState::startThreadPool() { Runtime::get().startThreadPool(); }

status_t ProcessState::setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool) {
    if (maxThreads == 0) return BAD_VALUE;
    Runtime::configure(maxThreads, callerJoinsPool);
    Runtime::get().applyConfiguration();
    return OK;
}

size_t ProcessState::getMaxThreads() const { return Runtime::maxThreads(); }

void ProcessState::joinThreadPool() { Runtime::get().joinThreadPool(); }

IPCThreadState* IPCThreadState::self() {
    static thread_local IPCThreadState state;
    return &state;
}

IPCThreadState::IPCThreadState() : mCallingPid(0), mCallingUid(0), mServing(false) {}

pid_t IPCThreadState::getCallingPid() const { return mServing ? mCallingPid : getpid(); }
uid_t IPCThreadState::getCallingUid() const { return mServing ? mCallingUid : getuid(); }
const char* IPCThreadState::getCallingSid() const { return nullptr; }
bool IPCThreadState::isServingCall() const { return mServing; }
void IPCThreadState::joinThreadPool(bool /*isMain*/) { ProcessState::self()->joinThreadPool(); }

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
