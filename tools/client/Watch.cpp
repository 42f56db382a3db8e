// qbd-iris watch: a callback registered with the service prints each
// onFeatureChanged; the service's restarts are followed.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <hwrt/Support.h>

#include "ClientCommand.h"
#include "PrintingCallback.h"

namespace qbd {
namespace cli {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::LogLevel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::writeProgramLine;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;

const char kWatchHelp[] =
    "usage: qbd-iris [--json] watch [--count N] [--id ID] [--no-follow] <instance>\n"
    "Registers a callback (registerCallback, or registerCallback2 with --id),\n"
    "links to the service's death and prints each onFeatureChanged as it\n"
    "arrives, until interrupted (exit 0) or N calls were printed (exit 0). The\n"
    "first line says the callback is registered, with the service's incarnation.\n"
    "When the service dies, watch says so (event serviceDied) and waits for it to\n"
    "come back; a new incarnation under the name (a restarted service) is told\n"
    "(event restarted) and gets the callback registered again. With --no-follow\n"
    "watch exits 4 when the service dies.\n";

namespace {

// Runs sigwait for SIGINT and SIGTERM (blocked in every thread by then) and
// records the signal in state. Detached: it ends with the process.
void startSignalWaiter(std::shared_ptr<PrintingCallback::State> state) {
    std::thread([state] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->signal = sig;
        state->changed.notify_all();
    }).detach();
}

// Tells watch of every registration under the watched name, on a binder
// thread; watch then asks whether it is a new incarnation.
class RegistrationListener : public IServiceNotification {
public:
    explicit RegistrationListener(std::shared_ptr<PrintingCallback::State> state) : mState(std::move(state)) {}
    Return<void> onRegistration(const hidl_string& /*fqName*/, const hidl_string& /*name*/,
                                bool /*preexisting*/) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->registration = true;
        mState->changed.notify_all();
        return Void();
    }

private:
    const std::shared_ptr<PrintingCallback::State> mState;
};

// Tells watch that the manager it is subscribed with died (cookie: that
// manager's generation), and the subscription with it.
class ManagerDeathReporter : public hidl_death_recipient {
public:
    explicit ManagerDeathReporter(std::shared_ptr<PrintingCallback::State> state) : mState(std::move(state)) {}
    void serviceDied(uint64_t cookie, const wp<IBase>& /*who*/) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (cookie != mState->managerGeneration) return;
        mState->managerDied = true;
        mState->changed.notify_all();
    }

private:
    const std::shared_ptr<PrintingCallback::State> mState;
};

// watch's subscription to the registrations of its instance, made again
// with the daemon that replaces one that died.
struct Subscription {
    enum class Result { kSubscribed, kRefused, kNoManager };

    const Invocation& in;
    std::shared_ptr<PrintingCallback::State> state;
    sp<IServiceNotification> listener;
    sp<ManagerDeathReporter> death;
    sp<IServiceManager> manager;  // the manager subscribed with; used by watch's thread only

    // Subscribes with the process's manager now and links to its death.
    // kRefused (said on standard error): the manager answers, but will not
    // tell; kNoManager: none answers now.
    Result subscribe() {
        manager = ::android::hardware::defaultServiceManager();
        Return<bool> subscribed = manager->registerForNotifications(IIris::descriptor, in.instance, listener);
        if (!subscribed.isOk() && isDeath(subscribed.status())) return Result::kNoManager;
        if (!subscribed.isOk() || !subscribed.valueUnchecked()) {
            writeProgramLine(LogLevel::Warning,
                             std::string(kProgram) + ": restarts of '" + printable(in.instance) +
                                 "' cannot be followed (" +
                                 (subscribed.isOk() ? "the manager refused" : printable(subscribed.description())) +
                                 "); watch ends when it dies");
            return Result::kRefused;
        }
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            generation = ++state->managerGeneration;
        }
        Return<bool> linked = manager->linkToDeath(death, generation);
        return linked.isOk() && linked.valueUnchecked() ? Result::kSubscribed : Result::kNoManager;
    }
};

// What watch registers with each incarnation it follows.
struct Watcher {
    const Invocation& in;
    std::shared_ptr<PrintingCallback::State> state;
    sp<DeathReporter> death;
    sp<IIrisCallback> callback;

    const char* method() const { return in.opts.haveId ? "registerCallback2" : "registerCallback"; }

    // Links to iris's death (cookie: generation) and registers the callback
    // with it. OK, or the failed call's status with *failed its name.
    Status attach(const sp<IIris>& iris, uint64_t generation, bool* deathNotices, const char** failed) const {
        Return<bool> linked = iris->linkToDeath(death, generation);
        *failed = "linkToDeath";
        if (!linked.isOk()) return linked.status();
        *deathNotices = linked.valueUnchecked();
        Return<void> ret = in.opts.haveId ? iris->registerCallback2(in.opts.id, callback)
                                          : iris->registerCallback(callback);
        *failed = method();
        return ret.isOk() ? Status::ok() : ret.status();
    }
};

}  // namespace

int doWatch(const Invocation& in) {
    // SIGINT and SIGTERM are waited for with sigwait: they are blocked here,
    // before this process has any thread besides this one (parsing the
    // command line starts none), so that every thread inherits the mask and
    // the signal reaches the waiting thread. Other commands keep the default
    // action, so Ctrl-C ends a call that hangs.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    sp<IIris> iris;
    IServiceManager::Incarnation incarnation;
    if (int rc = lookup(in, &iris, &incarnation)) return rc;
    auto state = std::make_shared<PrintingCallback::State>();
    state->limit = in.opts.haveCount ? in.opts.count : 0;
    startSignalWaiter(state);

    // Subscribed before the callback is registered, so that a restart from
    // then on is heard of. Without a subscription watch cannot follow, and
    // ends when the service dies.
    Subscription subscription{in, state, new RegistrationListener(state), new ManagerDeathReporter(state), nullptr};
    const Subscription::Result subscribed =
        in.opts.noFollow ? Subscription::Result::kRefused : subscription.subscribe();
    bool follows = subscribed != Subscription::Result::kRefused;
    // The daemon died just now: subscribed again as after any later death.
    if (subscribed == Subscription::Result::kNoManager) state->managerDied = true;

    const Watcher watcher{in, state, new DeathReporter(state), new PrintingCallback(state, in.out, in.instance)};
    bool deathNotices = false;
    const char* failed = nullptr;
    Status attached = watcher.attach(iris, 0, &deathNotices, &failed);
    if (!attached.isOk()) return callFailed(in, failed, attached);
    {
        // Under the lock, so that no event line can come before this one.
        std::lock_guard<std::mutex> lock(state->mutex);
        Record r;
        r.add("event", "registered").add("instance", in.instance).add("method", watcher.method());
        if (in.opts.haveId) r.addUnsigned("id", in.opts.id);
        addIncarnation(r, incarnation);
        in.out->print(r.addBool("deathNotices", deathNotices));
    }

    // While the manager is gone, watch subscribes again with backoff (the
    // runtime finds a daemon that starts again on a later ask).
    constexpr auto kFirstRetry = std::chrono::milliseconds(50);
    constexpr auto kLastRetry = std::chrono::milliseconds(1000);
    auto retryIn = kFirstRetry;
    bool resubscribe = false;
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        auto ready = [&] {
            return state->died || state->registration || state->managerDied || state->signal != 0 ||
                   (state->limit != 0 && state->printed >= state->limit);
        };
        if (!resubscribe) {
            state->changed.wait(lock, ready);
        } else if (!state->changed.wait_for(lock, retryIn, ready)) {
            lock.unlock();
            const Subscription::Result result = subscription.subscribe();
            lock.lock();
            retryIn = std::min(retryIn * 2, kLastRetry);
            if (result == Subscription::Result::kNoManager) continue;
            resubscribe = false;
            follows = result == Subscription::Result::kSubscribed;
            if (!follows && iris == nullptr) return kExitDead;
            continue;
        }
        if (state->limit != 0 && state->printed >= state->limit) return kExitOk;
        if (state->signal != 0) break;
        if (state->managerDied) {
            state->managerDied = false;
            resubscribe = follows;
            retryIn = kFirstRetry;
            continue;
        }
        if (state->died) {
            state->died = false;
            iris = nullptr;
            in.out->print(Record().add("event", "serviceDied").add("instance", in.instance));
            if (!follows) return kExitDead;
            continue;
        }
        // A registration under the name: a new incarnation, or the one
        // followed (told again, told when watch subscribed, or registered
        // with a daemon that restarted: same object, a new daemon's number).
        state->registration = false;
        lock.unlock();
        IServiceManager::Incarnation now;
        Return<sp<IBase>> base = subscription.manager->getWithIncarnation(IIris::descriptor, in.instance, &now);
        sp<IIris> next;
        if (base.isOk() && base.valueUnchecked() != nullptr) next = IIris::castFrom(base.valueUnchecked());
        const bool same = iris != nullptr && next != nullptr &&
                          ::android::hardware::getOrCreateCachedBinder(next.get()) ==
                              ::android::hardware::getOrCreateCachedBinder(iris.get());
        lock.lock();
        if (same) incarnation = now;
        if (next == nullptr || same) continue;
        // Told before the callback is registered with it, so that no
        // callback of the new incarnation comes before this line.
        const uint64_t generation = ++state->generation;
        state->died = false;
        iris = next;
        incarnation = now;
        Record r;
        r.add("event", "restarted").add("instance", in.instance);
        in.out->print(addIncarnation(r, incarnation));
        lock.unlock();
        attached = watcher.attach(iris, generation, &deathNotices, &failed);
        lock.lock();
        if (attached.isOk()) continue;
        if (!isDeath(attached)) return callFailed(in, failed, attached);
        // It died at once: told as any death is.
        if (state->generation == generation) state->died = true;
    }
    lock.unlock();
    if (!in.out->json()) writeProgramLine(LogLevel::Info, std::string(kProgram) + ": stopped (" + strsignal(state->signal) + ")");
    return kExitOk;
}

}  // namespace cli
}  // namespace qbd
