// The process's binder state: its thread pool and the identity of the caller
// of the transaction a thread is serving.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "hwrt/Errors.h"
#include "hwrt/Export.h"
#include "hwrt/RefBase.h"

namespace android {
namespace hardware {

class HWRT_EXPORT ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();

    // Starts the binder thread pool; later calls do nothing.
    void startThreadPool();
    // Largest number of binder threads the pool may run (callerJoinsPool:
    // one of them will be a thread that calls joinThreadPool()).
    status_t setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool);
    size_t getMaxThreads() const;
    // Turns the calling thread into a binder thread; returns only when the
    // process shuts its pool down.
    void joinThreadPool();

private:
    ProcessState();
    ~ProcessState() override;
    friend class sp<ProcessState>;
    struct Impl;
    Impl* const mImpl;
};

class HWRT_EXPORT IPCThreadState {
public:
    static IPCThreadState* self();

    // Of the transaction this thread is serving; this process's own ids when
    // it serves none. Taken from the kernel's credentials of the connection,
    // never from the message.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;
    // The caller's gid and supplementary groups, as the kernel had them when
    // its connection was made (SO_PEERCRED, SO_PEERGROUPS; on kernels before
    // 4.13, the groups are the calling uid's in the user database). The
    // list may or may not hold the gid itself: check both.
    gid_t getCallingGid() const;
    std::vector<gid_t> getCallingGroups() const;
    // Security id of the caller, or null.
    const char* getCallingSid() const;
    bool isServingCall() const;

    void joinThreadPool(bool isMain = true);

    // Set by the transport around a served transaction.
    // groups outlives the scope; null: the caller has this process's groups.
    struct HWRT_EXPORT CallerScope {
        CallerScope(pid_t pid, uid_t uid, gid_t gid, const std::vector<gid_t>* groups);
        ~CallerScope();
        pid_t savedPid;
        uid_t savedUid;
        gid_t savedGid;
        const std::vector<gid_t>* savedGroups;
        bool savedServing;
    };

private:
    IPCThreadState();
    pid_t mCallingPid;
    uid_t mCallingUid;
    gid_t mCallingGid;
    const std::vector<gid_t>* mCallingGroups;  // null: this process's own
    bool mServing;
};

HWRT_EXPORT void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
HWRT_EXPORT void joinRpcThreadpool();

}  // namespace hardware
}  // namespace android
