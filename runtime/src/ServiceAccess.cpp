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

#include "hwrt/Log.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Support.h"
#include "InstallPaths.h"
#include "servicemanager/Internal.h"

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

    // Waits for an event after the seen ones; false when the manager died.
    // *seen is updated to the events seen at wake-up.
    bool waitBeyond(uint64_t* seen) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [&] { return mEvents > *seen || mManagerDied; });
        *seen = mEvents;
        return !mManagerDied;
    }

private:
    mutable std::mutex mMutex;  // guards mEvents, mManagerDied
    std::condition_variable mCond;
    uint64_t mEvents = 0;
    bool mManagerDied = false;
};

// Blocks until (descriptor, instance) is registered. Woken by the
// registration itself; polls only for a daemon that is gone, until it is
// back.
sp<IBase> waitForService(const std::string& descriptor, const std::string& instance) {
    using std::chrono::milliseconds;
    const milliseconds kMaxBackoff(1000);
    milliseconds backoff(50);
    auto pause = [&] {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, kMaxBackoff);
    };

    sp<ServiceWaiter> waiter = new ServiceWaiter();
    for (;;) {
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
        for (;;) {
            found = lookupOnce(sm, descriptor, instance);
            if (found != nullptr) break;
            if (!waiter->waitBeyond(&seen)) break;  // the daemon died
        }
        Return<bool> unsubscribed = sm->unregisterForNotifications(descriptor, instance, waiter);
        (void)unsubscribed.isOk();  // a dead daemon dropped the subscription already
        if (managerBinder != nullptr) managerBinder->unlinkToDeath(waiter);
        if (found != nullptr) return found;
    }
}

}  // namespace

sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance, bool retry,
                                bool getStub) {
    if (getStub) return loadPassthroughImplementation(descriptor, instance);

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
    return waitForService(descriptor, instance);
}

// ---- registration -----------------------------------------------------------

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
    if (added.isOk() && added.valueUnchecked()) {
        // Published with a daemon: published again with the next one.
        if (sp<IBinder> daemon = remoteBinderOf(sm.get())) keepRegistration(name, service, daemon);
        return OK;
    }
    if (added.isOk()) return PERMISSION_DENIED;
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
            return NO_MEMORY;  // over the user's quota at the daemon
        default:
            return UNKNOWN_ERROR;
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
