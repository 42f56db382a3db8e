// The process's binder state: its thread pool and the identity of the caller
// of the transaction a thread is serving.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "hwrt/Errors.h"
#include "hwrt/RefBase.h"

namespace android {
namespace hardware {

class ProcessState : public virtual RefBase {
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

class IPCThreadState {
public:
    static IPCThreadState* self();

    // Of the transaction this thread is serving; this process's own ids when
    // it serves none. Taken from the kernel's credentials of the connection,
    // never from the message.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;
    // Security id of the caller, or null.
    const char* getCallingSid() const;
    bool isServingCall() const;

    void joinThreadPool(bool isMain = true);

    // Set by the transport around a served transaction.
    struct CallerScope {
        CallerScope(pid_t pid, uid_t uid);
        ~CallerScope();
        pid_t savedPid;
        uid_t savedUid;
        bool savedServing;
    };

private:
    IPCThreadState();
    pid_t mCallingPid;
    uid_t mCallingUid;
    bool mServing;
};

void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
void joinRpcThreadpool();

}  // namespace hardware
}  // namespace android
