// The passthrough wrappers BsIris and BsIrisCallback around real in-process
// implementations: forwarding without copies, the oneway queue on its own
// thread and its limit, callback wrapping, lifetimes and trace sections.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hwrt/Errors.h>
#include <hwrt/Trace.h>

#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include "package/BoundedThread.h"
#include "runtime/TestSupport.h"

namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::BsIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::BsIrisCallback;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;
namespace trace = ::android::hardware::trace;

// Upper limit for waits that normally end at once; it is only used up when a test is about to
// fail.
constexpr auto kPatience = std::chrono::seconds(10);
// Both messages are compared word for word, since callers get the same exception code in both
// cases and can tell a full queue from a missing worker by the text alone.
const char kQueueFull[] = "Passthrough oneway function queue exceeds maximum size.";
const char kNoWorker[] = "Passthrough oneway function queue has no worker thread.";

// Builds an equal status on each call, so a test can compare what came through the wrapper with a
// fresh one instead of sharing an object with the implementation.
Status scriptedFailure() { return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "scripted failure"); }

// State shared between a test and the implementation it built, so that the
// test can steer and observe the implementation after giving up its own
// references to it.
struct Control {
    std::mutex mutex;  // guards every field below
    std::condition_variable changed;
    bool holdSysprops = false;  // notifySyspropsChanged waits for `released`
    bool released = false;
    // Counted on entry, before any hold. Once a test sees 1 here with holdSysprops set, it knows
    // that the worker is inside the call and not merely about to start it.
    int syspropsCalls = 0;
    std::thread::id syspropsThread;
    int setHalCalls = 0;
    // Holding the wrapper here lets a test make the implementation give up the wrapper's last
    // reference on the wrapper's own worker thread.
    sp<IBase> dropInSysprops;  // released from inside notifySyspropsChanged
    int32_t strongCountAfterDrop = -1;
    bool destroyed = false;

    // The predicate runs with the mutex held, so it may read the fields directly but must not lock
    // the mutex itself. Returns false if the condition still does not hold after kPatience.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, pred);
    }
    // The flag stays set, so calls that start after the release pass straight through. This is
    // what lets thousands of queued calls drain after a single release().
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// The root operations every scripted implementation records.
template <typename IType>
class RootRecorder : public IType {
public:
    explicit RootRecorder(std::shared_ptr<Control> control) : control(std::move(control)) {}
    // Tells the test that the last reference is gone, on whichever thread that happened. The lock
    // is given up at the end of the body, before the member that keeps the mutex alive is
    // destroyed.
    ~RootRecorder() override {
        std::lock_guard<std::mutex> lock(control->mutex);
        control->destroyed = true;
        control->changed.notify_all();
    }

    Return<void> setHALInstrumentation() override {
        std::lock_guard<std::mutex> lock(control->mutex);
        ++control->setHalCalls;
        return Void();
    }
    Return<void> notifySyspropsChanged() override {
        // Declared outside the locked block so that the reference is released with the mutex free.
        // Releasing it may destroy a wrapper and with it an implementation, whose destructor takes
        // this same mutex and would then deadlock.
        sp<IBase> drop;
        {
            std::unique_lock<std::mutex> lock(control->mutex);
            ++control->syspropsCalls;
            control->syspropsThread = std::this_thread::get_id();
            control->changed.notify_all();
            // The wait gives up after 30 seconds, three times what a test waits, so the test
            // reports its own failure first and a forgotten release cannot block the worker for
            // good.
            if (control->holdSysprops)
                control->changed.wait_for(lock, 3 * kPatience, [&] { return control->released; });
            drop = std::move(control->dropInSysprops);
        }
        if (drop != nullptr) {
            // May destroy the wrapper that queued this very call. Reading the count from this
            // object afterwards is only valid because the task that runs the call holds its own
            // reference to the implementation.
            drop.clear();
            std::lock_guard<std::mutex> lock(control->mutex);
            control->strongCountAfterDrop = this->getStrongCount();
        }
        return Void();
    }

    const std::shared_ptr<Control> control;
};

// Records its arguments in plain fields without a lock, so a test must read them only after the
// call has returned. Only the inherited notifySyspropsChanged is meant to run on another thread,
// and it keeps its state in Control.
class ScriptedIris : public RootRecorder<IIris> {
public:
    using RootRecorder::RootRecorder;

    // What the methods saw (addresses prove that nothing was copied).
    int32_t lastType = 0;
    // These three are kept to be compared with the caller's addresses and are never read through,
    // because the arguments may be gone once the call is over.
    const void* lastValues = nullptr;
    const void* lastPayload = nullptr;
    const void* lastConfig = nullptr;
    bool lastFlag1 = false, lastFlag2 = false;
    uint8_t lastBytes[3] = {};
    int registerCalls = 0;
    uint64_t lastId = 0;
    sp<IIrisCallback> lastCallback;
    // What they answer: their own objects, and failure when `fail` is set
    // (after delivering results, for the methods with a result callback).
    bool fail = false;
    // Results are handed out from these members, so a test can compare the address that reaches
    // its callback with the member's own and notice a copy made on the way.
    hidl_vec<int32_t> ownValues{4, 5, 6};
    hidl_vec<uint8_t> ownData{7, 8};
    hidl_string ownOutput{"output"};

    Return<int32_t> irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) override {
        lastType = type;
        lastValues = &values;
        if (fail) return scriptedFailure();
        return 42;
    }
    // The results are delivered before the outcome is chosen. With fail set the caller therefore
    // gets both the values and a failed status, and the wrapper has to pass on each of them.
    Return<void> irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb cb) override {
        lastType = type;
        lastValues = &values;
        cb(5, ownValues);
        return outcome();
    }
    Return<void> registerCallback(const sp<IIrisCallback>& callback) override {
        ++registerCalls;
        // Keeps a strong reference, so the wrapper that BsIris made around a callback lives on
        // after the call and the test can examine it and call it.
        lastCallback = callback;
        return outcome();
    }
    Return<void> registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) override {
        ++registerCalls;
        lastId = id;
        lastCallback = callback;
        return outcome();
    }
    Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2, const hidl_vec<uint8_t>& payload,
                                uint8_t byte3, panelReadWrite_cb cb) override {
        lastFlag1 = flag1;
        lastFlag2 = flag2;
        lastBytes[0] = byte1;
        lastBytes[1] = byte2;
        lastBytes[2] = byte3;
        lastPayload = &payload;
        cb(6, ownData);
        return outcome();
    }
    Return<void> irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb cb) override {
        lastType = type;
        lastConfig = &config;
        cb(7, ownOutput);
        return outcome();
    }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        if (fail) return scriptedFailure();
        return IIris::linkToDeath(recipient, cookie);
    }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        if (fail) return scriptedFailure();
        return IIris::unlinkToDeath(recipient);
    }

private:
    // Both arms need the same type, so the failed status is turned into a Return<void> explicitly.
    Return<void> outcome() const { return fail ? Return<void>(scriptedFailure()) : Void(); }
};

// Copies the values it is given, unlike ScriptedIris, because the tests look at their content
// after the call, when the caller's vector may be gone. The thread is noted to show where the
// wrapper makes the call.
class ScriptedCallback : public RootRecorder<IIrisCallback> {
public:
    using RootRecorder::RootRecorder;

    int calls = 0;
    int32_t lastType = 0;
    std::vector<int32_t> lastValues;
    std::thread::id lastThread;
    bool fail = false;

    Return<void> onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) override {
        ++calls;
        lastType = type;
        lastValues = values;
        lastThread = std::this_thread::get_id();
        return fail ? Return<void>(scriptedFailure()) : Void();
    }
};

// Stands for a binder proxy: the wrapper must hand it over as it is.
class RemoteLookingCallback : public IIrisCallback {
public:
    bool isRemote() const override { return true; }
    Return<void> onFeatureChanged(int32_t, const hidl_vec<int32_t>&) override { return Void(); }
};

// An in-process callback that names an interface nobody registered a wrapper
// for: its type, not its descriptor, decides how it is wrapped.
class ForeignNamedCallback : public IIrisCallback {
public:
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb("vendor.example.unregistered@1.0::INothing");
        return Void();
    }
    Return<void> onFeatureChanged(int32_t, const hidl_vec<int32_t>&) override { return Void(); }
};

// Records trace sections of the HAL category for the test's duration.
class TraceRecording {
public:
    // Turns on the HAL category and starts with an empty record. The destructor turns all
    // categories off again, so one test's tracing does not run on into the next.
    TraceRecording() {
        trace::setEnabledTags(ATRACE_TAG_HAL);
        trace::startRecording();
    }
    ~TraceRecording() {
        trace::stopRecording();
        trace::setEnabledTags(0);
    }
    // Puts the events in a form that compares easily: a section's start appears as its label and
    // its end as "END". One complete section is thus a list of two strings, and a section left
    // open shows as a missing "END".
    static std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& e : trace::recordedEvents()) out.push_back(e.kind == trace::Event::BEGIN ? e.label : "END");
        return out;
    }
};

// The label expected in the trace: for IIris and ping it is "HIDL::IIris::ping::passthrough".
std::string label(const std::string& interface, const std::string& method) {
    return "HIDL::" + interface + "::" + method + "::passthrough";
}

// ---- Root operations and the queue, the same for both wrappers ------------

struct IrisSide {
    using Impl = ScriptedIris;
    using Wrapper = BsIris;
    // Serves both as the last part of the interface descriptor and as the interface name in trace
    // labels.
    static constexpr const char* kName = "IIris";
};
struct CallbackSide {
    using Impl = ScriptedCallback;
    using Wrapper = BsIrisCallback;
    static constexpr const char* kName = "IIrisCallback";
};

// The members are built in the order written and destroyed in reverse, so the wrapper goes first
// and ends its worker while the implementation and the shared state still exist. The wrapper is
// held by its own type because some tests call addOnewayTask and instrumentationEnabled on it.
template <typename Side>
class PassthroughRootOperations : public ::testing::Test {
protected:
    std::shared_ptr<Control> control = std::make_shared<Control>();
    sp<typename Side::Impl> impl = new typename Side::Impl(control);
    sp<typename Side::Wrapper> wrapper = new typename Side::Wrapper(impl);
};
using Sides = ::testing::Types<IrisSide, CallbackSide>;
// Runs each typed test below twice, once around IIris and once around IIrisCallback.
TYPED_TEST_SUITE(PassthroughRootOperations, Sides);

TYPED_TEST(PassthroughRootOperations, AnswerWhatTheImplementationAnswers) {
    auto& impl = this->impl;
    auto& wrapper = this->wrapper;
    EXPECT_FALSE(wrapper->isRemote());

    std::vector<std::string> direct, wrapped;
    auto chainInto = [](std::vector<std::string>* out) {
        return [out](const hidl_vec<hidl_string>& chain) {
            for (const auto& d : chain) out->push_back(d.c_str());
        };
    };
    ASSERT_TRUE(impl->interfaceChain(chainInto(&direct)).isOk());
    ASSERT_TRUE(wrapper->interfaceChain(chainInto(&wrapped)).isOk());
    EXPECT_EQ(direct, wrapped);

    std::string descriptor;
    ASSERT_TRUE(wrapper->interfaceDescriptor([&](const hidl_string& d) { descriptor = d.c_str(); }).isOk());
    EXPECT_EQ(std::string("vendor.ovanu.hardware.quenbright_display@1.0::") + TypeParam::kName, descriptor);

    std::vector<std::vector<uint8_t>> directHashes, wrappedHashes;
    auto hashesInto = [](std::vector<std::vector<uint8_t>>* out) {
        return [out](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
            for (const auto& h : chain) out->emplace_back(h.data(), h.data() + 32);
        };
    };
    ASSERT_TRUE(impl->getHashChain(hashesInto(&directHashes)).isOk());
    ASSERT_TRUE(wrapper->getHashChain(hashesInto(&wrappedHashes)).isOk());
    EXPECT_EQ(directHashes, wrappedHashes);

    DebugInfo info;
    info.pid = 12345;
    ASSERT_TRUE(wrapper->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(getpid(), info.pid);
    EXPECT_EQ(0u, info.ptr);

    EXPECT_TRUE(wrapper->ping().isOk());
    EXPECT_TRUE(wrapper->debug(hidl_handle(), hidl_vec<hidl_string>()).isOk());
    sp<hidl_death_recipient> noRecipient;
    Return<bool> linked = wrapper->linkToDeath(noRecipient, 0);
    ASSERT_TRUE(linked.isOk());
    EXPECT_FALSE(linked.valueUnchecked());
}

TYPED_TEST(PassthroughRootOperations, SetHALInstrumentationIsAnsweredByTheWrapper) {
    TraceRecording recording;
    // The runtime's instrumentation base takes its state from the process's
    // setting each time it is reconfigured.
    ::setenv("HWRT_INSTRUMENTATION", "1", 1);
    // Setting the variable alone changes nothing; the wrapper only takes it up when
    // setHALInstrumentation is called. The wrapper answers that call itself, which is why the
    // implementation's counter stays at 0 and no section is recorded.
    EXPECT_FALSE(this->wrapper->instrumentationEnabled());
    EXPECT_TRUE(this->wrapper->setHALInstrumentation().isOk());
    EXPECT_TRUE(this->wrapper->instrumentationEnabled());
    ::unsetenv("HWRT_INSTRUMENTATION");
    EXPECT_EQ(0, this->control->setHalCalls);
    EXPECT_TRUE(TraceRecording::labels().empty());
}

TYPED_TEST(PassthroughRootOperations, AreTracedWithTheirPassthroughLabels) {
    TraceRecording recording;
    auto& w = this->wrapper;
    const std::string name = TypeParam::kName;
    sp<hidl_death_recipient> none;
    // setHALInstrumentation and notifySyspropsChanged are absent because they behave differently:
    // the first records no section and the second records its section on the worker. Both have
    // tests of their own. Calling isOk() on each Return counts as examining it.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"interfaceChain", [&] { w->interfaceChain([](const auto&) {}).isOk(); }},
        {"debug", [&] { w->debug(hidl_handle(), hidl_vec<hidl_string>()).isOk(); }},
        {"interfaceDescriptor", [&] { w->interfaceDescriptor([](const auto&) {}).isOk(); }},
        {"getHashChain", [&] { w->getHashChain([](const auto&) {}).isOk(); }},
        {"linkToDeath", [&] { w->linkToDeath(none, 1).isOk(); }},
        {"ping", [&] { w->ping().isOk(); }},
        {"getDebugInfo", [&] { w->getDebugInfo([](const auto&) {}).isOk(); }},
        {"unlinkToDeath", [&] { w->unlinkToDeath(none).isOk(); }},
    };
    for (const auto& [method, call] : cases) {
        SCOPED_TRACE(method);
        // Starts an empty record for each method, so the two expected events can only come from
        // the call that follows.
        trace::startRecording();
        call();
        EXPECT_EQ((std::vector<std::string>{label(name, method), "END"}), TraceRecording::labels());
    }
}

TYPED_TEST(PassthroughRootOperations, NotifySyspropsChangedReturnsBeforeTheImplementationRunsItOnAnotherThread) {
    TraceRecording recording;
    auto& control = *this->control;
    // May be set without the lock because no task has been queued yet and so nothing else is using
    // the shared state.
    control.holdSysprops = true;
    Return<void> queued = this->wrapper->notifySyspropsChanged();
    ASSERT_TRUE(queued.isOk());
    ASSERT_TRUE(control.waitFor([&] { return control.syspropsCalls == 1; }));
    // The implementation is still held inside its call: the caller already
    // has its answer. The section was opened by the task, on the worker.
    EXPECT_NE(std::this_thread::get_id(), control.syspropsThread);
    auto events = trace::recordedEvents();
    // Only the start is there, because the implementation has not returned. A section opened and
    // closed by the caller would already show two events at this point.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(label(TypeParam::kName, "notifySyspropsChanged"), events[0].label);

    control.release();
    // Gives up the last reference to the wrapper. Its destructor waits for the worker, so the end
    // of the section is certain to be recorded before the events are read again.
    this->wrapper.clear();  // joins the worker once the task is done
    events = trace::recordedEvents();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(trace::Event::END, events[1].kind);
    // One section, opened and closed on the worker thread.
    EXPECT_EQ(events[0].threadId, events[1].threadId);
}

TYPED_TEST(PassthroughRootOperations, QueueWith3000WaitingTasksRefusesTheNextCall) {
    TraceRecording recording;
    auto& control = *this->control;
    control.holdSysprops = true;
    ASSERT_TRUE(this->wrapper->notifySyspropsChanged().isOk());
    // The worker holds the first task; 3000 more may wait behind it.
    ASSERT_TRUE(control.waitFor([&] { return control.syspropsCalls == 1; }));
    // The limit counts waiting tasks only. One task is already running, so 3000 more are accepted,
    // which makes 3001, and the call after them is refused. Without the wait above, the first task
    // might still be in the queue and the refusal would come one call early.
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(this->wrapper->notifySyspropsChanged().isOk()) << i;

    Return<void> refused = this->wrapper->notifySyspropsChanged();
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(-129, refused.status().exceptionCode());
    EXPECT_EQ(kQueueFull, refused.status().exceptionMessage());
    // Tasks added directly fall under the same limit and get the same status. The task reports a
    // failure if it ever runs, so a refusal that still queued it would be noticed.
    Return<void> refusedDirect = this->wrapper->addOnewayTask([] { ADD_FAILURE() << "refused task ran"; });
    EXPECT_EQ(Status::fromExceptionCode(-129, kQueueFull), refusedDirect.status());

    control.release();
    // All accepted tasks must have started before the wrapper is released, because its destructor
    // drops those still waiting and the count would fall short of 3001.
    ASSERT_TRUE(control.waitFor([&] { return control.syspropsCalls == 3001; }));
    this->wrapper.clear();
    EXPECT_EQ(3001, control.syspropsCalls);

    // Every task that ran recorded its section; the refused call recorded
    // nothing, so nothing is left open.
    int begins = 0, ends = 0;
    // The conditional picks one of the two counters and the increment applies to the one picked.
    for (const auto& e : trace::recordedEvents()) (e.kind == trace::Event::BEGIN ? begins : ends)++;
    EXPECT_EQ(3001, begins);
    EXPECT_EQ(3001, ends);
}

// A wrapper made where no thread can be created (a process at its limit of
// processes) has no worker: a oneway call is refused saying so, not as if
// the queue were full.
TYPED_TEST(PassthroughRootOperations, AWrapperWithoutAWorkerThreadSaysSo) {
    // Runs in a child process because the lowered limit and the change of user hold for the whole
    // process and would spoil the tests that follow. Each exit code from 10 to 15 names the step
    // that failed; 0 means that all went as expected.
    hwrt_test::Child child = hwrt_test::Child::start([] {
        // Root is not held to the limit: become an ordinary user first.
        const rlimit one{1, 1};
        // The limit counts the threads of a user, and the child's own thread already uses up the
        // one allowed, so the wrapper's attempt to start a worker fails.
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) return 10;
        if (::geteuid() == 0 && ::setuid(65534) != 0) return 11;
        auto control = std::make_shared<Control>();
        sp<typename TypeParam::Impl> impl = new typename TypeParam::Impl(control);
        sp<typename TypeParam::Wrapper> wrapper = new typename TypeParam::Wrapper(impl);
        Return<void> refused = wrapper->notifySyspropsChanged();
        if (refused.isOk()) return 12;
        if (!(refused.status() == Status::fromExceptionCode(-129, kNoWorker))) return 13;
        Return<void> direct = wrapper->addOnewayTask([] {});
        if (!(direct.status() == Status::fromExceptionCode(-129, kNoWorker))) return 14;
        // A refused call must not be run on the caller's thread instead, so the implementation
        // must have seen no call at all.
        return control->syspropsCalls == 0 ? 0 : 15;
    });
    EXPECT_EQ(0, child.wait()) << "the child making a wrapper without a worker thread";
}

// ---- Lifetimes --------------------------------------------------------------

TEST(PassthroughLifetime, ImplementationOutlivesTheWrapperWhileItsQueuedCallRuns) {
    auto control = std::make_shared<Control>();
    sp<ScriptedIris> impl = new ScriptedIris(control);
    sp<IIris> wrapper = new BsIris(impl);
    control->holdSysprops = true;
    control->dropInSysprops = wrapper;  // the implementation will drop the wrapper's last reference
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ASSERT_TRUE(control->waitFor([&] { return control->syspropsCalls == 1; }));
    // After these two lines the test holds neither object. The wrapper lives only through
    // dropInSysprops, and the implementation through the wrapper and the running task.
    wrapper.clear();
    impl.clear();

    control->release();
    // The wrapper died inside the call on its own worker thread; the task's own
    // reference kept the implementation alive until the call was over.
    ASSERT_TRUE(control->waitFor([&] { return control->destroyed; }));
    // The single reference left after the wrapper died is the one held by the running task.
    // Without it the implementation would have been destroyed in the middle of its own method.
    EXPECT_EQ(1, control->strongCountAfterDrop);
}

TEST(PassthroughLifetime, WaitingTasksAreDroppedUnrunAndReleaseTheImplementation) {
    auto control = std::make_shared<Control>();
    sp<ScriptedIris> impl = new ScriptedIris(control);
    // A plain pointer, so that the test can read the reference count without adding to it. It may
    // only be used while the wrapper or the held task keeps the implementation alive, which is why
    // it is not touched after the release below.
    ScriptedIris* const raw = impl.get();
    sp<IIris> wrapper = new BsIris(impl);
    impl.clear();
    control->holdSysprops = true;
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ASSERT_TRUE(control->waitFor([&] { return control->syspropsCalls == 1; }));
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());  // waits behind the first
    EXPECT_EQ(3, raw->getStrongCount());                     // wrapper, running task, waiting task

    // The destructor drops the waiting task, then waits for the running one.
    qbd_test::BoundedThread dropper([w = std::move(wrapper)]() mutable { w.clear(); });
    bool waitingDropped = false;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;) {
        // The count goes from 3 to 2 when the waiting task is dropped, leaving the running task
        // and the wrapper, which is still inside its destructor. The release must wait for this,
        // otherwise the worker could finish the first task and start the second before it is
        // dropped.
        if ((waitingDropped = raw->getStrongCount() == 2)) break;  // alive: the running task holds it
        std::this_thread::yield();
    }
    EXPECT_TRUE(waitingDropped);
    control->release();
    ASSERT_TRUE(dropper.join()) << "the wrapper's destruction finished once its running task did";
    EXPECT_TRUE(control->waitFor([&] { return control->destroyed; }));
    // Still 1 after everything is gone: the second call was accepted but never run.
    EXPECT_EQ(1, control->syspropsCalls);
}

// ---- BsIris: its own methods ------------------------------------------------

class BsIrisTest : public ::testing::Test {
protected:
    std::shared_ptr<Control> control = std::make_shared<Control>();
    sp<ScriptedIris> impl = new ScriptedIris(control);
    // Held as the interface, so the tests call the wrapper in the way a client would.
    sp<IIris> wrapper = new BsIris(impl);
};

TEST_F(BsIrisTest, ArgumentsAndResultsPassThroughUncopied) {
    const hidl_vec<int32_t> values{1, 2};
    Return<int32_t> set = wrapper->irisConfigureSet(9, values);
    ASSERT_TRUE(set.isOk());
    EXPECT_EQ(42, set.valueUnchecked());
    EXPECT_EQ(9, impl->lastType);
    // Equal addresses show that the implementation received the caller's own vector. Comparing
    // contents would not reveal a copy.
    EXPECT_EQ(&values, impl->lastValues);

    const void* delivered = nullptr;
    ASSERT_TRUE(wrapper
                    ->irisConfigureGet(3, values,
                                       [&](int32_t result, const hidl_vec<int32_t>& v) {
                                           EXPECT_EQ(5, result);
                                           delivered = &v;
                                       })
                    .isOk());
    EXPECT_EQ(&values, impl->lastValues);
    EXPECT_EQ(&impl->ownValues, delivered);

    const hidl_vec<uint8_t> payload{1};
    // The three byte arguments are 0, 255 and 128, all different and including both ends of the
    // range, so a swapped or narrowed argument would be seen.
    ASSERT_TRUE(wrapper
                    ->panelReadWrite(true, 0, 255, true, payload, 128,
                                     [&](int32_t result, const hidl_vec<uint8_t>& d) {
                                         EXPECT_EQ(6, result);
                                         delivered = &d;
                                     })
                    .isOk());
    EXPECT_TRUE(impl->lastFlag1);
    EXPECT_TRUE(impl->lastFlag2);
    EXPECT_EQ(0, impl->lastBytes[0]);
    EXPECT_EQ(255, impl->lastBytes[1]);
    EXPECT_EQ(128, impl->lastBytes[2]);
    EXPECT_EQ(&payload, impl->lastPayload);
    EXPECT_EQ(&impl->ownData, delivered);

    const hidl_string config("1=2");
    ASSERT_TRUE(wrapper
                    ->irisConfigureBatch(-4, config,
                                         [&](int32_t result, const hidl_string& out) {
                                             EXPECT_EQ(7, result);
                                             delivered = &out;
                                         })
                    .isOk());
    EXPECT_EQ(-4, impl->lastType);
    EXPECT_EQ(&config, impl->lastConfig);
    EXPECT_EQ(&impl->ownOutput, delivered);
}

// Guards against the wrapper taking the value of the implementation's failed
// Return, which ends the caller's process in this runtime: the failure must
// reach the caller as a status it can examine.
TEST_F(BsIrisTest, FailedReturnsReachTheCallerAsTheirStatus) {
    // From here on each method answers with the scripted failure. irisConfigureGet still delivers
    // its results first, so the wrapper has to forward them and then return the failed status as
    // well.
    impl->fail = true;
    sp<hidl_death_recipient> none;
    bool delivered = false;
    const std::vector<std::pair<const char*, std::function<Status()>>> cases = {
        {"irisConfigureSet", [&] { return wrapper->irisConfigureSet(1, {}).status(); }},
        {"linkToDeath", [&] { return wrapper->linkToDeath(none, 1).status(); }},
        {"unlinkToDeath", [&] { return wrapper->unlinkToDeath(none).status(); }},
        {"irisConfigureGet after results",
         [&] { return wrapper->irisConfigureGet(1, {}, [&](int32_t, const auto&) { delivered = true; }).status(); }},
        {"registerCallback", [&] { return wrapper->registerCallback(nullptr).status(); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(scriptedFailure(), call());
    }
    EXPECT_TRUE(delivered);
}

TEST_F(BsIrisTest, InProcessCallbacksAreWrappedProxiesAndNullPassAsTheyAre) {
    enum Kind { kNull, kRemote, kLocal };
    struct Case {
        Kind kind;
        bool withId;
        uint64_t id;
    };
    // The ids 0 and UINT64_MAX are the two ends of the range; neither may be treated as meaning no
    // id. Each kind of callback goes through both registration methods, since each method has to
    // apply the wrapping rule.
    const Case cases[] = {
        {kNull, false, 0},  {kRemote, false, 0},         {kLocal, false, 0},
        {kNull, true, 0},   {kRemote, true, UINT64_MAX}, {kLocal, true, 0},
        {kLocal, true, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " id " << c.withId << "/" << c.id);
        // Fresh objects in each round, so the local callback's call count starts at 0 and the
        // check for exactly one call holds.
        auto callbackControl = std::make_shared<Control>();
        sp<ScriptedCallback> local = new ScriptedCallback(callbackControl);
        sp<IIrisCallback> given;
        if (c.kind == kRemote) given = new RemoteLookingCallback;
        if (c.kind == kLocal) given = local;
        // Set to an id that no row uses, so that a row with id 0 passes only if the call really
        // stored it.
        impl->lastId = 12345;
        Return<void> r = c.withId ? wrapper->registerCallback2(c.id, given) : wrapper->registerCallback(given);
        ASSERT_TRUE(r.isOk()) << r.description();
        if (c.withId) {
            EXPECT_EQ(c.id, impl->lastId);
        }

        const sp<IIrisCallback> passed = impl->lastCallback;
        switch (c.kind) {
            case kNull:
                EXPECT_EQ(nullptr, passed.get());
                break;
            case kRemote:
                EXPECT_EQ(given.get(), passed.get());
                break;
            case kLocal: {
                ASSERT_NE(nullptr, passed.get());
                // The implementation must get a different object, a BsIrisCallback that is still
                // local. Calling it then has to reach the original callback once with the same
                // arguments, which shows that the wrapper is around the right object.
                EXPECT_NE(given.get(), passed.get());
                EXPECT_NE(nullptr, dynamic_cast<BsIrisCallback*>(passed.get()));
                EXPECT_FALSE(passed->isRemote());
                EXPECT_TRUE(passed->onFeatureChanged(8, {1, 2}).isOk());
                EXPECT_EQ(1, local->calls);
                EXPECT_EQ(8, local->lastType);
                EXPECT_EQ((std::vector<int32_t>{1, 2}), local->lastValues);
                break;
            }
        }
        // Drops the reference from this round, so the next one cannot mistake an old callback for
        // its own.
        impl->lastCallback.clear();
    }
}

TEST_F(BsIrisTest, ACallbackNamingAnotherInterfaceIsWrappedAsTheCallbackItIs) {
    TraceRecording recording;
    sp<IIrisCallback> foreign = new ForeignNamedCallback;
    for (bool withId : {false, true}) {
        SCOPED_TRACE(withId);
        trace::startRecording();
        Return<void> r = withId ? wrapper->registerCallback2(1, foreign) : wrapper->registerCallback(foreign);
        EXPECT_TRUE(r.isOk());
        // The callback's own descriptor names an interface without a registered wrapper, so
        // choosing the wrapper by that name would find nothing to wrap it in. The parameter's type
        // is enough to settle on BsIrisCallback.
        ASSERT_NE(dynamic_cast<BsIrisCallback*>(impl->lastCallback.get()), nullptr);
        const std::string method = withId ? "registerCallback2" : "registerCallback";
        EXPECT_EQ((std::vector<std::string>{label("IIris", method), "END"}), TraceRecording::labels());
    }
    EXPECT_EQ(2, impl->registerCalls);
}

TEST_F(BsIrisTest, ResultCallbacksRunAfterTheSectionIsClosed) {
    TraceRecording recording;
    std::vector<std::string> seenInCallback;
    // Records the trace as it stands while the result callback is running. The parameter is
    // generic because the three methods deliver different result types.
    auto snapshot = [&](int32_t, const auto&) { seenInCallback = TraceRecording::labels(); };
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"irisConfigureGet", [&] { wrapper->irisConfigureGet(1, {}, snapshot).isOk(); }},
        {"panelReadWrite", [&] { wrapper->panelReadWrite(false, 0, 0, false, {}, 0, snapshot).isOk(); }},
        {"irisConfigureBatch", [&] { wrapper->irisConfigureBatch(0, "", snapshot).isOk(); }},
    };
    for (const auto& [method, call] : cases) {
        SCOPED_TRACE(method);
        trace::startRecording();
        // Emptied for each method, so a result callback that never ran leaves an empty list and
        // fails the comparison instead of passing on the previous method's events.
        seenInCallback.clear();
        call();
        const std::vector<std::string> expected{label("IIris", method), "END"};
        // The end is already there when the caller's callback starts, so the time spent in the
        // callback and anything it traces fall outside the section. The second check shows that no
        // further end is added when the method returns.
        EXPECT_EQ(expected, seenInCallback);
        EXPECT_EQ(expected, TraceRecording::labels());
    }

    trace::startRecording();
    wrapper->irisConfigureSet(1, {}).isOk();
    EXPECT_EQ((std::vector<std::string>{label("IIris", "irisConfigureSet"), "END"}), TraceRecording::labels());

    // With the category off nothing is recorded.
    trace::setEnabledTags(0);
    trace::startRecording();
    wrapper->irisConfigureGet(1, {}, snapshot).isOk();
    wrapper->irisConfigureSet(1, {}).isOk();
    EXPECT_TRUE(TraceRecording::labels().empty());
}

// An empty result callback is refused as a proxy refuses it (BAD_VALUE,
// nothing called), for the interface's methods and the root operations.
TEST_F(BsIrisTest, AnEmptyResultCallbackIsRefusedAsByAProxy) {
    TraceRecording recording;
    const Status refused = Status::fromStatusT(::android::BAD_VALUE);
    const std::vector<std::pair<std::string, std::function<Return<void>()>>> cases = {
        {"irisConfigureGet", [&] { return wrapper->irisConfigureGet(1, {}, nullptr); }},
        {"panelReadWrite", [&] { return wrapper->panelReadWrite(false, 0, 0, false, {}, 0, nullptr); }},
        {"irisConfigureBatch", [&] { return wrapper->irisConfigureBatch(0, "", nullptr); }},
        {"interfaceChain", [&] { return wrapper->interfaceChain(nullptr); }},
        {"interfaceDescriptor", [&] { return wrapper->interfaceDescriptor(nullptr); }},
        {"getHashChain", [&] { return wrapper->getHashChain(nullptr); }},
        {"getDebugInfo", [&] { return wrapper->getDebugInfo(nullptr); }},
    };
    for (const auto& [method, call] : cases) {
        SCOPED_TRACE(method);
        // A fresh record for each case: an empty one afterwards means that the refusal came before
        // a section was opened.
        trace::startRecording();
        Return<void> r = call();
        EXPECT_EQ(refused, r.status());
        EXPECT_TRUE(TraceRecording::labels().empty()) << "nothing was called";
    }
    // The calls above pass type 1 to irisConfigureGet, so a 0 here means that it was not reached.
    // irisConfigureBatch passes type 0, which would look the same, and is therefore checked
    // through lastConfig.
    EXPECT_EQ(0, impl->lastType);
    EXPECT_EQ(nullptr, impl->lastPayload);
    EXPECT_EQ(nullptr, impl->lastConfig);
}

TEST(BsIrisCallbackTest, OnFeatureChangedRunsOnTheCallersThreadAndReturnsTheCallbacksStatus) {
    TraceRecording recording;
    auto control = std::make_shared<Control>();
    sp<ScriptedCallback> impl = new ScriptedCallback(control);
    sp<IIrisCallback> wrapper = new BsIrisCallback(impl);
    const hidl_vec<int32_t> values{3};
    EXPECT_TRUE(wrapper->onFeatureChanged(2, values).isOk());
    // Unlike notifySyspropsChanged, this method does not go through the queue. It runs before the
    // call returns, which is how the callback's own status can reach the caller.
    EXPECT_EQ(std::this_thread::get_id(), impl->lastThread);
    EXPECT_EQ(2, impl->lastType);
    impl->fail = true;
    EXPECT_EQ(scriptedFailure(), wrapper->onFeatureChanged(2, values).status());
    const std::string l = label("IIrisCallback", "onFeatureChanged");
    // Two complete sections, one for the successful call and one for the failed one: a failure
    // must not leave its section open.
    EXPECT_EQ((std::vector<std::string>{l, "END", l, "END"}), TraceRecording::labels());
}

}  // namespace
