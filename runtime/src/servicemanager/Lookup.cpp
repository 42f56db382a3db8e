// Service lookup and registration through the process's service manager, and
// the loading of passthrough implementation libraries (docs/passthrough.md).
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "hwrt/Deadline.h"
#include "hwrt/Log.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Support.h"
#include "../InstallPaths.h"
#include "Internal.h"

namespace android {
namespace hardware {
namespace details {

// ---- passthrough libraries ------------------------------------------------

namespace {

// What a passthrough library exports.
using PassthroughCreate = IBase* (*)(const char* descriptor, const char* instance);
constexpr const char* kPassthroughCreateSymbol = "hwrt_passthrough_create";

bool isPackageChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '@' || c == '-';
}

bool isInterfaceChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string passthroughLibraryName(const std::string& descriptor) {
    const size_t sep = descriptor.find("::");
    if (sep == std::string::npos || sep == 0) return std::string();
    const std::string package = descriptor.substr(0, sep);
    const std::string iface = descriptor.substr(sep + 2);
    if (iface.empty() || package.size() > 255) return std::string();
    if (!std::all_of(package.begin(), package.end(), isPackageChar)) return std::string();
    if (package.find("..") != std::string::npos) return std::string();
    if (!std::all_of(iface.begin(), iface.end(), isInterfaceChar)) return std::string();
    return package + "-impl.so";
}

std::vector<std::string> passthroughSearchPath() {
    const char* setting = std::getenv("HWRT_PASSTHROUGH_PATH");
    const std::string path = setting != nullptr ? setting : defaultPassthroughFolder();
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // Only absolute folders: a relative one would depend on the working
        // directory of whoever calls.
        if (!folder.empty() && folder[0] == '/') folders.push_back(std::move(folder));
        start = end + 1;
    }
    return folders;
}

sp<IBase> loadPassthroughImplementation(const std::string& descriptor, const std::string& instance,
                                        std::string* loadedFrom) {
    const std::string file = passthroughLibraryName(descriptor);
    if (file.empty()) return nullptr;
    for (const std::string& folder : passthroughSearchPath()) {
        const std::string path = (folder == "/" ? folder : folder + "/") + file;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Libraries stay loaded for the process's life: objects they made may
        // live anywhere. Loading runs the library's initialisers, so no lock
        // of the runtime is held here.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            logWarning("hwrt", "cannot load " + path + ": " + (why != nullptr ? why : "unknown error"));
            continue;
        }
        auto create = reinterpret_cast<PassthroughCreate>(::dlsym(handle, kPassthroughCreateSymbol));
        if (create == nullptr) {
            logWarning("hwrt", path + " has no " + kPassthroughCreateSymbol);
            continue;
        }
        sp<IBase> object(create(descriptor.c_str(), instance.c_str()));
        if (object != nullptr) {
            if (loadedFrom != nullptr) *loadedFrom = path;
            return object;
        }
    }
    return nullptr;
}

// ---- lookup ---------------------------------------------------------------

namespace {

// *managerDead (when given) tells a failure because the manager's process
// is gone.
sp<IBase> lookupOnce(const sp<IServiceManager>& sm, const std::string& descriptor, const std::string& instance,
                     bool* managerDead = nullptr) {
    Return<sp<IBase>> found = sm->get(descriptor, instance);
    if (managerDead != nullptr) *managerDead = found.isDeadObject();
    if (!found.isOk()) return nullptr;
    return found.valueUnchecked();
}

// Wakes a waiting lookup: on each registration of the watched name, and
// when the daemon it subscribed with dies.
class ServiceWaiter : public IServiceNotification, public IBinder::DeathRecipient {
public:
    Return<void> onRegistration(const hidl_string& /*fqName*/, const hidl_string& /*name*/,
                                bool /*preexisting*/) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mEvents;
        mCond.notify_all();
        return Void();
    }

    void binderDied(const wp<IBinder>& /*who*/) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mManagerDied = true;
        mCond.notify_all();
    }

    void resetManagerDied() {
        std::lock_guard<std::mutex> lock(mMutex);
        mManagerDied = false;
    }

    uint64_t events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

    enum class Woken { kEvent, kManagerDied, kTime };
    // Waits until an event after the seen ones, the manager's death or
    // until, whichever is first. *seen is updated to the events seen at
    // wake-up.
    Woken waitBeyond(uint64_t* seen, CallClock::time_point until) {
        std::unique_lock<std::mutex> lock(mMutex);
        const bool woken = mCond.wait_until(lock, until, [&] { return mEvents > *seen || mManagerDied; });
        *seen = mEvents;
        if (mManagerDied) return Woken::kManagerDied;
        return woken ? Woken::kEvent : Woken::kTime;
    }

private:
    mutable std::mutex mMutex;  // guards mEvents, mManagerDied
    std::condition_variable mCond;
    uint64_t mEvents = 0;
    bool mManagerDied = false;
};

// Says that a lookup still waits: after 1 s, then each time the wait has
// doubled, so that a client waiting for a service that never comes is
// visible without flooding its log.
class WaitReporter {
public:
    WaitReporter(const std::string& descriptor, const std::string& instance)
        : mName(descriptor + "/" + instance), mStart(CallClock::now()), mNext(mStart + std::chrono::seconds(1)) {}

    CallClock::time_point next() const { return mNext; }

    // Logs when its time has come.
    void tick() {
        const CallClock::time_point now = CallClock::now();
        if (now < mNext) return;
        logMessage(LogLevel::Info, "hwrt",
                   "still waiting for " + mName + " to be registered (" + std::to_string(seconds(now)) + " s)");
        mNext = mStart + 2 * (now - mStart);
    }

    void gaveUp() const {
        logMessage(LogLevel::Warning, "hwrt",
                   "gave up waiting for " + mName + " at the call's deadline (" +
                       std::to_string(seconds(CallClock::now())) + " s); it is not registered");
    }

private:
    long long seconds(CallClock::time_point now) const {
        return std::chrono::duration_cast<std::chrono::seconds>(now - mStart).count();
    }

    const std::string mName;
    const CallClock::time_point mStart;
    CallClock::time_point mNext;
};

// Blocks until (descriptor, instance) is registered, or until deadline
// (null then). Woken by the registration itself; polls only for a daemon
// that is gone, until it is back.
sp<IBase> waitForService(const std::string& descriptor, const std::string& instance, CallClock::time_point deadline) {
    using std::chrono::milliseconds;
    const milliseconds kMaxBackoff(1000);
    milliseconds backoff(50);
    WaitReporter reporter(descriptor, instance);
    auto pastDeadline = [&] {
        if (CallClock::now() < deadline) return false;
        reporter.gaveUp();
        return true;
    };
    auto pause = [&] {
        const CallClock::time_point until = std::min(deadline, CallClock::now() + backoff);
        std::this_thread::sleep_until(until);
        backoff = std::min(backoff * 2, kMaxBackoff);
        reporter.tick();
    };

    sp<ServiceWaiter> waiter = new ServiceWaiter();
    for (;;) {
        if (pastDeadline()) return nullptr;
        sp<IServiceManager> sm = defaultServiceManager();
        if (sm == nullptr) return nullptr;
        waiter->resetManagerDied();
        sp<IBinder> managerBinder = remoteBinderOf(sm.get());
        if (managerBinder != nullptr && managerBinder->linkToDeath(waiter) != OK) {
            pause();
            continue;
        }
        // The daemon holds our subscriber through its binder; holding the
        // stub here keeps that binder alive and the same one until we
        // unsubscribe.
        sp<IBinder> subscriberBinder = managerBinder != nullptr ? getOrCreateCachedBinder(waiter.get()) : nullptr;
        uint64_t seen = waiter->events();
        Return<bool> subscribed = sm->registerForNotifications(descriptor, instance, waiter);
        if (!subscribed.isOk() || !subscribed.valueUnchecked()) {
            if (managerBinder != nullptr) managerBinder->unlinkToDeath(waiter);
            // A manager that answers and refuses will refuse again (a
            // malformed name, or its policy): give up. One that cannot be
            // reached may come back.
            if (subscribed.isOk() || subscribed.status().exceptionCode() == Status::EX_SECURITY) return nullptr;
            pause();
            continue;
        }
        backoff = milliseconds(50);

        sp<IBase> found;
        bool timedOut = false;
        for (;;) {
            found = lookupOnce(sm, descriptor, instance);
            if (found != nullptr) break;
            // Woken by a registration, the daemon's death (then subscribed
            // anew), the next report or the deadline.
            ServiceWaiter::Woken woken = ServiceWaiter::Woken::kTime;
            while (woken == ServiceWaiter::Woken::kTime) {
                woken = waiter->waitBeyond(&seen, std::min(deadline, reporter.next()));
                if (woken != ServiceWaiter::Woken::kTime) break;
                if (CallClock::now() >= deadline) break;
                reporter.tick();
            }
            if (woken == ServiceWaiter::Woken::kEvent) continue;
            timedOut = woken == ServiceWaiter::Woken::kTime;
            break;
        }
        {
            // Unsubscribing is not bounded by the deadline just passed, or
            // the subscription would stay at the daemon.
            details::ScopedDeadlineOverride cleanup(std::chrono::seconds(3));
            Return<bool> unsubscribed = sm->unregisterForNotifications(descriptor, instance, waiter);
            (void)unsubscribed.isOk();  // a dead daemon dropped the subscription already
        }
        if (managerBinder != nullptr) managerBinder->unlinkToDeath(waiter);
        if (found != nullptr) return found;
        if (timedOut) {
            reporter.gaveUp();
            return nullptr;
        }
    }
}

}  // namespace

sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance, bool retry,
                                bool getStub) {
    if (getStub) return loadPassthroughImplementation(descriptor, instance);
    // One deadline for the whole lookup, every call to the manager in it
    // included.
    const CallClock::time_point deadline = callDeadline();
    ScopedCallDeadline bounded(deadline);

    sp<IServiceManager> sm = defaultServiceManager();
    if (sm != nullptr) {
        bool managerDead = false;
        sp<IBase> found = lookupOnce(sm, descriptor, instance, &managerDead);
        if (managerDead) {
            // The daemon went away since this process last used it: a new
            // one may be answering.
            sm = defaultServiceManager();
            found = lookupOnce(sm, descriptor, instance, nullptr);
        }
        if (found != nullptr) return found;
    }

    std::string library;
    sp<IBase> impl = loadPassthroughImplementation(descriptor, instance, &library);
    if (impl != nullptr) {
        sp<IBase> wrapped = wrapPassthroughInternal(impl);
        if (wrapped == nullptr) {
            logWarning("hwrt", "no passthrough wrapper for " + descriptor + "/" + instance);
        } else {
            // The caller asked for a service and gets an object of its own:
            // say so, and from where, so that a surprise can be traced.
            logMessage(LogLevel::Info, "hwrt",
                       descriptor + "/" + instance + " is not registered; using the in-process implementation from " +
                           library);
        }
        return wrapped;
    }

    if (!retry || sm == nullptr) return nullptr;
    return waitForService(descriptor, instance, deadline);
}

// ---- registration -----------------------------------------------------------

namespace {

// A refused registration, in the manager's own words, which its status
// alone cannot carry. A manager that could not be reached (DEAD_OBJECT,
// TIMED_OUT) gave no reason: the status says all there is.
void logRegistrationFailure(const std::string& name, const Return<bool>& added, status_t status) {
    std::string why;
    if (added.isOk()) {
        why = "the name is held by another user's service";
    } else if (added.status().exceptionCode() != Status::EX_TRANSACTION_FAILED) {
        const Status& refusal = added.status();
        why = refusal.exceptionMessage().empty() ? refusal.description() : std::string(refusal.exceptionMessage());
    } else {
        return;
    }
    logMessage(LogLevel::Error, "hwrt",
               "cannot register '" + name + "' with the service manager: " + why + " (" + statusToString(status) + ")");
}

}  // namespace

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
    if (service == nullptr) return UNEXPECTED_NULL;
    sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) return NO_INIT;
    Return<bool> added = sm->add(name, service);
    if (added.isDeadObject()) {
        // Once more with the daemon that may have replaced the dead one.
        sm = defaultServiceManager();
        added = sm->add(name, service);
    }
    const status_t status = addStatus(added);
    // Published with a daemon: published again with the next one.
    if (status == OK) {
        if (sp<IBinder> daemon = remoteBinderOf(sm.get())) keepRegistration(name, service, daemon);
    } else {
        logRegistrationFailure(name, added, status);
    }
    return status;
}

status_t addStatus(const Return<bool>& added) {
    if (added.isOk()) return added.valueUnchecked() ? OK : PERMISSION_DENIED;
    const Status& status = added.status();
    switch (status.exceptionCode()) {
        case Status::EX_TRANSACTION_FAILED:
            return status.transactionError() != OK ? status.transactionError() : UNKNOWN_ERROR;
        case Status::EX_ILLEGAL_ARGUMENT:
            return BAD_VALUE;
        case Status::EX_NULL_POINTER:
            return UNEXPECTED_NULL;
        case Status::EX_SECURITY:
            return PERMISSION_DENIED;
        case Status::EX_ILLEGAL_STATE:
            return QUOTA_EXCEEDED;  // the user holds as many registrations as the daemon allows
        default:
            return UNKNOWN_ERROR;
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
