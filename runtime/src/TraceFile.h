// The JSON trace file sink (docs/tracing.md), and the hooks through which the
// binder layer tells it about calls between processes.
//
// Every event reaches the file with one write(2) as it happens. Sections
// opened while the thread makes or serves a call carry that call's arguments
// (code, request and reply sizes, status), and a flow joins the client
// section of a call to the server section it caused in the other process.
//
// The hooks cost one relaxed load and a branch while the HAL category is off;
// with it on, two loads while no trace file is open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "hwrt/Errors.h"
#include "hwrt/Trace.h"

namespace android {
namespace hardware {
class Parcel;
namespace trace {
namespace internal {

// ---- from Trace.cpp ----
int currentPid();
uint64_t currentTid();

// ---- the sink, for Trace.cpp ----
bool fileSinkOn();
// The path with "%p" replaced by pid.
std::string expandPath(const std::string& pathTemplate, int pid);
bool openFile(const std::string& pathTemplate);
void closeAllFiles();
void fileSection(bool begin, const char* label);
// Fork: the files' lock is held across fork; the child keeps no file of its
// parent's and opens a "%p" one afresh.
void lockFilesForFork();
void unlockFilesInParent();
void reopenFilesInChild();

// ---- the hooks, for the binder layer ----

// Whether calls are annotated now: the HAL category is on and a file records.
inline bool callsTraced() { return (atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0 && fileSinkOn(); }

// What a section shows of the call it was opened for.
struct CallArgs {
    uint32_t code = 0;
    uint64_t requestBytes = 0;
    bool replied = false;  // status (and, when OK, replyBytes) known
    status_t status = OK;
    uint64_t replyBytes = 0;
    pid_t callerPid = 0;  // the server side's: who called
};

// The client side of one transaction, on the calling thread, around it. Its
// flow starts inside the section open on the thread; the flow tag goes out in
// the request frame (takeOutgoingFlowTag). That section takes the call's
// arguments when it closes.
class OutgoingCall {
public:
    OutgoingCall(uint32_t code, const Parcel& request) {
        if (callsTraced()) start(code, request);
    }
    // The transaction's result; reply is read only when status is OK.
    void finished(status_t status, const Parcel* reply) {
        if (mDepth > 0) finish(status, reply);
    }
    OutgoingCall(const OutgoingCall&) = delete;
    OutgoingCall& operator=(const OutgoingCall&) = delete;

private:
    void start(uint32_t code, const Parcel& request);
    void finish(status_t status, const Parcel* reply);
    CallArgs mArgs;
    int mDepth = 0;  // of the section the call is made in; 0: not traced
};

// The flow tag of the request this thread is about to send (0: none); reading
// it clears it. The receiver joins it with the sender's pid.
uint32_t takeOutgoingFlowTag();

// The server side of one transaction, on the serving thread, from the moment
// the request is taken until its reply is sent. The first section opened one
// level below is the call's server section: it carries the call's arguments
// and ends its flow. Its close is written when the reply goes out, so that it
// can carry the reply's size and status (microseconds later, with the
// timestamp of the close).
class IncomingCall {
public:
    IncomingCall(uint32_t code, size_t requestBytes, pid_t callerPid, uint32_t flowTag) {
        if (callsTraced()) start(code, requestBytes, callerPid, flowTag);
    }
    ~IncomingCall() {
        if (mActive) stop();
    }
    // The reply is about to go out; reply is read only when status is OK.
    void replied(status_t status, const Parcel* reply) {
        if (mActive) noteReply(status, reply);
    }
    IncomingCall(const IncomingCall&) = delete;
    IncomingCall& operator=(const IncomingCall&) = delete;

    // Read and changed by the sink, on this thread only.
    CallArgs args;
    uint64_t flowId = 0;       // 0: no flow
    int depth = 0;             // sections open on the thread when the call came
    bool sectionOpen = false;  // the server section has begun and not ended
    bool sectionSeen = false;  // a server section began (only the first counts)
    bool endHeld = false;      // its close waits for the reply
    uint64_t endNs = 0;
    IncomingCall* outer = nullptr;  // the call this one is nested in

private:
    void start(uint32_t code, size_t requestBytes, pid_t callerPid, uint32_t flowTag);
    void noteReply(status_t status, const Parcel* reply);
    void stop();
    bool mActive = false;
};

}  // namespace internal
}  // namespace trace
}  // namespace hardware
}  // namespace android
