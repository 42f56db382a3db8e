// The process's binder thread pool (run by the transport runtime) and the
// per-thread identity of the caller being served.
#include "hwrt/ProcessState.h"

#include <unistd.h>

#include <cerrno>

#include "transport/Runtime.h"

namespace android {
namespace hardware {

using transport::internal::Runtime;

struct ProcessState::Impl {};

// The static is a raw pointer, so no destructor runs for it at exit and threads still running then
// can go on using the object. Its initialiser runs once even if several threads make the first
// call together.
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

// A zero count is refused before anything changes. Otherwise the values are stored first, so that
// applyConfiguration() runs with them already in place.
status_t ProcessState::setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool) {
    if (maxThreads == 0) return BAD_VALUE;
    Runtime::configure(maxThreads, callerJoinsPool);
    Runtime::get().applyConfiguration();
    return OK;
}

size_t ProcessState::getMaxThreads() const { return Runtime::maxThreads(); }

void ProcessState::joinThreadPool() { Runtime::get().joinThreadPool(); }

IPCThreadState* IPCThreadState::self() {
    // One object per thread: the pointer must not be kept past the thread's end, and used from
    // another thread it would give the wrong caller.
    static thread_local IPCThreadState state;
    return &state;
}

IPCThreadState::IPCThreadState()
    : mCallingPid(0), mCallingUid(0), mCallingGid(0), mCallingGroups(nullptr), mServing(false) {}

// mServing decides, not a zero id, because uid 0 and gid 0 are real identities (root).
pid_t IPCThreadState::getCallingPid() const { return mServing ? mCallingPid : getpid(); }
uid_t IPCThreadState::getCallingUid() const { return mServing ? mCallingUid : getuid(); }
gid_t IPCThreadState::getCallingGid() const { return mServing ? mCallingGid : getgid(); }

std::vector<gid_t> IPCThreadState::getCallingGroups() const {
    // Returned as a copy, so the result stays valid after the CallerScope that lent the vector has
    // ended.
    if (mServing && mCallingGroups != nullptr) return *mCallingGroups;
    // This process's own groups (the count may change between the calls).
    for (;;) {
        // A size of 0 only asks for the count. If it says 3 and the process then has 5 groups, the
        // second call fails with EINVAL and the loop asks again; if it then has 2, the vector is
        // cut to 2.
        const int count = ::getgroups(0, nullptr);
        if (count <= 0) return {};
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = ::getgroups(count, groups.data());
        if (got >= 0) {
            groups.resize(static_cast<size_t>(got));
            return groups;
        }
        if (errno != EINVAL) return {};
    }
}
const char* IPCThreadState::getCallingSid() const { return nullptr; }
bool IPCThreadState::isServingCall() const { return mServing; }
void IPCThreadState::joinThreadPool(bool /*isMain*/) { ProcessState::self()->joinThreadPool(); }

// Scopes nest: serving uid 2000 inside a call from uid 1000 puts 1000 back at the end. The groups
// are borrowed, not copied, so the vector must outlive the scope.
IPCThreadState::CallerScope::CallerScope(pid_t pid, uid_t uid, gid_t gid, const std::vector<gid_t>* groups) {
    IPCThreadState* s = IPCThreadState::self();
    savedPid = s->mCallingPid;
    savedUid = s->mCallingUid;
    savedGid = s->mCallingGid;
    savedGroups = s->mCallingGroups;
    savedServing = s->mServing;
    s->mCallingPid = pid;
    s->mCallingUid = uid;
    s->mCallingGid = gid;
    s->mCallingGroups = groups;
    s->mServing = true;
}

// Looks up the thread's state afresh, so a scope must end on the thread that began it, inner
// scopes before outer ones.
IPCThreadState::CallerScope::~CallerScope() {
    IPCThreadState* s = IPCThreadState::self();
    s->mCallingPid = savedPid;
    s->mCallingUid = savedUid;
    s->mCallingGid = savedGid;
    s->mCallingGroups = savedGroups;
    s->mServing = savedServing;
}

void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    ProcessState::self()->setThreadPoolConfiguration(maxThreads, callerWillJoin);
}

void joinRpcThreadpool() { IPCThreadState::self()->joinThreadPool(true); }

}  // namespace hardware
}  // namespace android
