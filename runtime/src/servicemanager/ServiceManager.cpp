// The process's service manager: the daemon's when one answers, else the
// embedded one; and the defaults of the manager's interfaces.
#include "hwrt/ServiceManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Internal.h"
#include "hwrt/Deadline.h"
#include "hwrt/Log.h"
#include "hwrt/Transport.h"

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using ::android::hardware::Status;
using ::android::hardware::Void;

const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";
const char* IServiceManager::descriptor = "android.hidl.manager@1.0::IServiceManager";

namespace {

Return<void> chainOf(const char* descriptor, IBase::interfaceChain_cb& cb) {
    hidl_vec<hidl_string> chain(2);
    chain[0] = descriptor;
    chain[1] = IBase::descriptor;
    cb(chain);
    return Void();
}

Return<void> hashChainOf(IBase::getHashChain_cb& cb) {
    // The manager's interfaces publish no digest of their own: zeros, then
    // the root interface's.
    hidl_vec<::android::hardware::hidl_array<uint8_t, 32>> chain(2);
    chain[1] = ::android::hardware::hidl_array<uint8_t, 32>(IBase::kHash);
    cb(chain);
    return Void();
}

}  // namespace

Return<void> IServiceNotification::interfaceChain(interfaceChain_cb _hidl_cb) { return chainOf(descriptor, _hidl_cb); }
Return<void> IServiceNotification::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(descriptor));
    return Void();
}
Return<void> IServiceNotification::getHashChain(getHashChain_cb _hidl_cb) { return hashChainOf(_hidl_cb); }

Return<void> IServiceManager::interfaceChain(interfaceChain_cb _hidl_cb) { return chainOf(descriptor, _hidl_cb); }
Return<void> IServiceManager::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(hidl_string(descriptor));
    return Void();
}
Return<void> IServiceManager::getHashChain(getHashChain_cb _hidl_cb) { return hashChainOf(_hidl_cb); }

Return<bool> IServiceManager::unregisterForNotifications(const hidl_string&, const hidl_string&,
                                                         const ::android::sp<IServiceNotification>&) {
    return false;
}

Return<::android::sp<IBase>> IServiceManager::getWithIncarnation(const hidl_string& fqName, const hidl_string& name,
                                                                Incarnation* incarnation) {
    *incarnation = Incarnation();
    return get(fqName, name);
}

namespace {

using ::android::hardware::IBinder;
using ::android::hardware::details::DaemonMode;
using Clock = std::chrono::steady_clock;

// Answers every call with DEAD_OBJECT: the manager of a process that uses
// the daemon while none answers. Lookups that wait retry; registrations fail.
// With TIMED_OUT instead, it is what a caller whose deadline came before the
// daemon's answer gets, for that call only. The failure is this process's
// own (isDeadObject() is true for DEAD_OBJECT): no daemon said anything.
class NoDaemon : public IServiceManager {
public:
    explicit NoDaemon(std::string why, ::android::status_t error = ::android::DEAD_OBJECT)
        : mWhy(std::move(why)), mError(error) {}

    Return<::android::sp<IBase>> get(const hidl_string&, const hidl_string&) override { return failure(); }
    Return<bool> add(const hidl_string&, const ::android::sp<IBase>&) override { return failure(); }
    Return<void> list(std::function<void(const hidl_vec<hidl_string>&)>) override { return failure(); }
    Return<bool> registerForNotifications(const hidl_string&, const hidl_string&,
                                          const ::android::sp<IServiceNotification>&) override {
        return failure();
    }
    Return<bool> unregisterForNotifications(const hidl_string&, const hidl_string&,
                                            const ::android::sp<IServiceNotification>&) override {
        return failure();
    }
    Return<void> debugDump(std::function<void(const std::vector<Entry>&)>) override { return failure(); }

private:
    Status failure() const { return Status::fromStatusT(mError, mWhy); }
    const std::string mWhy;
    const ::android::status_t mError;
};

// One try to reach the daemon, made on a thread of its own so that the
// callers waiting for it can give up at the deadline.
struct Attempt {
    Clock::time_point deadline;
    bool done = false;  // guarded by ManagerChoice::mutex, as are the results
    sp<IBinder> binder;
    ::android::status_t err = ::android::OK;
};

// Which manager this process uses. Allocated once and never destroyed:
// services may look up or register from static destructors and threads that
// outlive main.
struct ManagerChoice {
    std::mutex mutex;  // guards every field below (never held while the daemon is asked anything)
    std::condition_variable attemptEnded;
    bool chosen = false;
    bool daemon = false;
    std::string path;              // the daemon's socket, when daemon
    sp<IBinder> binder;            // the daemon's context object; null while none answers
    sp<IServiceManager> manager;
    std::shared_ptr<Attempt> attempt;  // the latest try to reach the daemon
    Clock::time_point quietUntil;      // after a failed try: no new one before this
    std::string lastFailure;           // why that try failed
};

// After a failed try, callers within this time get its failure at once (a
// caller that retries right away does not wait for the daemon twice).
constexpr std::chrono::milliseconds kRetryPause(100);

ManagerChoice& choice() {
    static ManagerChoice* c = new ManagerChoice;
    return *c;
}

bool socketFileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The daemon's context object, or null with *why; waits at most
// kDaemonAnswerTimeout, and no longer than the calling thread's call
// deadline (*callerGaveUp is then set: the try goes on for later callers).
// Callers that come while a try is under way wait for that one instead of
// queueing behind it. lock holds c.mutex.
sp<IBinder> reachDaemon(ManagerChoice& c, std::unique_lock<std::mutex>& lock, std::string* why, bool* callerGaveUp) {
    using namespace ::android::hardware;
    if (!socketFileExists(c.path)) {
        *why = "no service manager daemon at " + c.path;
        return nullptr;
    }
    const auto now = Clock::now();
    if (now < c.quietUntil) {
        *why = c.lastFailure;
        return nullptr;
    }
    if (c.attempt == nullptr || c.attempt->done || now >= c.attempt->deadline) {
        auto attempt = std::make_shared<Attempt>();
        attempt->deadline = now + details::kDaemonAnswerTimeout;
        c.attempt = attempt;
        ManagerChoice* cp = &c;
        const std::string path = c.path;
        try {
            std::thread([cp, attempt, path] {
                ::android::status_t err = ::android::OK;
                sp<IBinder> binder = transport::getContextObject(path, &err);
                std::lock_guard<std::mutex> guard(cp->mutex);
                attempt->binder = binder;
                attempt->err = binder != nullptr ? ::android::OK : err;
                attempt->done = true;
                cp->attemptEnded.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            *why = "cannot start a thread to reach the service manager daemon at " + c.path;
            return nullptr;
        }
    }
    std::shared_ptr<Attempt> attempt = c.attempt;
    const Clock::time_point callerDeadline = ::android::hardware::callDeadline();
    c.attemptEnded.wait_until(lock, std::min(attempt->deadline, callerDeadline), [&] { return attempt->done; });
    if (attempt->done && attempt->binder != nullptr) return attempt->binder;
    if (!attempt->done && callerDeadline < attempt->deadline) {
        *why = "the service manager daemon at " + c.path + " did not answer by the call's deadline";
        *callerGaveUp = true;
        return nullptr;
    }
    if (!attempt->done) {
        *why = "the service manager daemon at " + c.path + " did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(details::kDaemonAnswerTimeout)
                                  .count()) +
               " ms";
    } else {
        *why = "no service manager daemon answers at " + c.path + " (" + ::android::statusToString(attempt->err) + ")";
    }
    c.quietUntil = Clock::now() + kRetryPause;
    c.lastFailure = *why;
    return nullptr;
}

}  // namespace

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl

namespace hardware {
namespace details {

DaemonMode daemonMode() {
    const char* setting = std::getenv("HWRT_SERVICE_MANAGER");
    const std::string value = setting != nullptr ? setting : "";
    if (value == "daemon") return DaemonMode::kDaemon;
    if (value == "embedded") return DaemonMode::kEmbedded;
    if (!value.empty() && value != "auto") {
        logWarning("hwrt", "HWRT_SERVICE_MANAGER=" + value + " is not one of auto, daemon, embedded; using auto");
    }
    return DaemonMode::kAuto;
}

}  // namespace details
}  // namespace hardware

namespace hidl {
namespace manager {
namespace V1_0 {

::android::sp<IServiceManager> defaultServiceManager() {
    using namespace ::android::hardware;
    ManagerChoice& c = choice();
    sp<IServiceManager> replaced;  // released after the lock
    std::unique_lock<std::mutex> lock(c.mutex);
    if (!c.chosen) {
        c.chosen = true;
        c.path = transport::serviceManagerSocketPath();
        const DaemonMode mode = details::daemonMode();
        c.daemon = mode == DaemonMode::kDaemon || (mode == DaemonMode::kAuto && socketFileExists(c.path));
        if (!c.daemon) {
            c.manager = new details::LocalServiceManager();
            if (mode == DaemonMode::kAuto) {
                details::logWarning("hwrt", "no service manager daemon at " + c.path +
                                                "; using the in-process manager (services of this process only)");
            }
            return c.manager;
        }
        c.manager = new NoDaemon("no service manager daemon answers at " + c.path);
    }
    if (!c.daemon || (c.binder != nullptr && c.binder->isBinderAlive())) return c.manager;

    // No daemon yet, or it died or was restarted: a new one may answer now.
    // While none does, calls on the manager fail with DEAD_OBJECT.
    std::string why;
    bool callerGaveUp = false;
    sp<IBinder> binder = reachDaemon(c, lock, &why, &callerGaveUp);
    if (callerGaveUp) return new NoDaemon(why, ::android::TIMED_OUT);
    if (binder != nullptr && binder != c.binder) {
        replaced = c.manager;
        c.binder = binder;
        c.manager = details::makeServiceManagerProxy(binder);
    } else if (binder == nullptr && c.binder == nullptr) {
        replaced = c.manager;
        c.manager = new NoDaemon(why);
    }
    return c.manager;
}

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
