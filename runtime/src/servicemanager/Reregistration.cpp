// The registrations a process made with the daemon, published again by the
// runtime when that daemon dies and another one answers (a restart), and
// asked again while that one refuses them.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Internal.h"
#include "ObserveHooks.h"
#include "hwrt/Log.h"
#include "hwrt/Systemd.h"

namespace android {
namespace hardware {

namespace details {

namespace {

// While no daemon answers, it is looked for this often (doubling from the
// first pause to the last), so that a restarted daemon has its services back
// within about a second.
constexpr std::chrono::milliseconds kFirstPause(50);
constexpr std::chrono::milliseconds kLongestPause(500);
// A registration the daemon refuses (another user got the name first, the
// policy does not allow it yet) is asked again this often, doubling.
constexpr std::chrono::milliseconds kFirstRetry(250);
constexpr std::chrono::milliseconds kLongestRetry(8000);
// How long a process may stay unregistered with a daemon that answers
// before it exits (HWRT_REREGISTER_TIMEOUT, seconds; 0: never).
constexpr long kDefaultGiveUpSeconds = 60;
constexpr long kMostGiveUpSeconds = 86400;

std::chrono::seconds giveUpAfter() {
    const char* setting = std::getenv("HWRT_REREGISTER_TIMEOUT");
    if (setting == nullptr || *setting == '\0') return std::chrono::seconds(kDefaultGiveUpSeconds);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(setting, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > kMostGiveUpSeconds) {
        logWarning("hwrt", std::string("HWRT_REREGISTER_TIMEOUT=") + setting + " is not a number of seconds from 0 to " +
                               std::to_string(kMostGiveUpSeconds) + "; using " + std::to_string(kDefaultGiveUpSeconds));
        return std::chrono::seconds(kDefaultGiveUpSeconds);
    }
    return std::chrono::seconds(v);
}

// Why the daemon did not take a registration, for the log.
std::string refusalReason(const Return<bool>& added) {
    if (added.isOk()) return "another user holds the name";
    const std::string message = added.status().exceptionMessage();
    return message.empty() ? added.description() : message;
}

class KeptRegistrations : public IBinder::DeathRecipient {
public:
    void keep(const std::string& name, const sp<IBase>& service, const sp<IBinder>& daemon) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Looked up, not searched for: a process may register very many names.
        if (mKeptKeys.emplace(name, service.get()).second) mKept.push_back(Kept{name, service});
        if (daemon == mWatched || mRestoring) return;
        // A daemon that died already (between the add and now) is noticed
        // here instead of by its death notice.
        if (!watchLocked(daemon)) startRestoreLocked();
    }

    void setListener(ReregistrationListener listener) {
        std::lock_guard<std::mutex> lock(mMutex);
        mListener = std::move(listener);
    }

    void binderDied(const wp<IBinder>& who) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRestoring || who.promote() != mWatched) return;
        mWatched = nullptr;
        startRestoreLocked();
    }

private:
    struct Kept {
        std::string name;
        sp<IBase> service;
    };

    void startRestoreLocked() {
        mRestoring = true;
        try {
            // Not on the binder thread that brings the notice: the restore
            // waits for a daemon for as long as it takes.
            std::thread([self = sp<KeptRegistrations>(this)] { self->restore(); }).detach();
        } catch (const std::system_error&) {
            mRestoring = false;
            logWarning("hwrt", "cannot start a thread to register this process's services again");
        }
    }

    // Watches daemon's death instead of the one watched; false when daemon
    // is dead already.
    bool watchLocked(const sp<IBinder>& daemon) {
        if (mWatched != nullptr) mWatched->unlinkToDeath(this);
        mWatched = daemon;
        if (daemon != nullptr && daemon->linkToDeath(this) != OK) mWatched = nullptr;
        return mWatched != nullptr;
    }

    // Until a daemon answers and takes every kept registration again. One
    // it refuses is asked again, with growing pauses; a process that stays
    // unregistered past the give-up time exits, so that its supervisor
    // starts it afresh.
    void restore() {
        using Clock = std::chrono::steady_clock;
        std::chrono::milliseconds pause = kFirstPause;
        std::chrono::milliseconds retry = kFirstRetry;
        const std::chrono::seconds giveUp = giveUpAfter();
        sp<IBinder> registeredWith;         // the daemon the pending list is for
        std::vector<Kept> pending;          // not yet taken by it
        Clock::time_point firstRefusal{};   // by that daemon; epoch: none yet
        for (;;) {
            std::this_thread::sleep_for(pause);
            sp<IServiceManager> sm = defaultServiceManager();
            sp<IBinder> daemon = sm != nullptr ? remoteBinderOf(sm.get()) : nullptr;
            if (daemon == nullptr || !daemon->isBinderAlive()) {
                pause = std::min(pause * 2, kLongestPause);
                continue;
            }

            ReregistrationListener listener;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (daemon != registeredWith) {
                    // A new daemon has none of them.
                    registeredWith = daemon;
                    pending = mKept;
                    firstRefusal = Clock::time_point{};
                    retry = kFirstRetry;
                }
                listener = mListener;
            }
            bool lost = false;
            std::vector<Kept> refused;
            std::string lastReason;
            for (const Kept& k : pending) {
                Return<bool> added = sm->add(k.name, k.service);
                if (added.isDeadObject()) {
                    lost = true;  // this one died too: wait for the next
                    break;
                }
                const status_t status = addStatus(added);
                report(listener, k, status);
                if (status == OK) continue;
                refused.push_back(k);
                lastReason = descriptorOf(k) + "/" + k.name + ": " + refusalReason(added);
                logWarning("hwrt", "the restarted service manager daemon refused " + lastReason + "; asking again in " +
                                       std::to_string(retry.count()) + " ms");
            }
            if (lost) {
                pause = kFirstPause;
                continue;
            }
            pending = std::move(refused);
            std::unique_lock<std::mutex> lock(mMutex);
            // Registrations kept meanwhile went to this daemon already. One
            // that died meanwhile: look again.
            if (!watchLocked(daemon)) {
                pause = kFirstPause;
                continue;
            }
            if (pending.empty()) {
                mRestoring = false;
                lock.unlock();
                systemd::notify("STATUS=registered again with the restarted service manager daemon");
                return;
            }
            lock.unlock();
            const Clock::time_point now = Clock::now();
            if (firstRefusal == Clock::time_point{}) firstRefusal = now;
            const std::string unregistered = std::to_string(pending.size()) + " of this process's services" +
                                             " not registered with the restarted service manager daemon";
            if (giveUp.count() > 0 && now - firstRefusal >= giveUp) {
                giveUpAndExit(unregistered + " for " + std::to_string(giveUp.count()) + " s (" + lastReason + ")");
            }
            systemd::notify("STATUS=" + unregistered + ", asking again (" + lastReason + ")");
            pause = retry;
            retry = std::min(retry * 2, kLongestRetry);
        }
    }

    [[noreturn]] static void giveUpAndExit(const std::string& why) {
        logMessage(LogLevel::Error, "hwrt",
                   why + "; exiting with status " + std::to_string(kUnregisteredExitStatus) +
                       " so that its supervisor starts it again (HWRT_REREGISTER_TIMEOUT)");
        systemd::notify("STATUS=" + why + "; exiting");
        observe::exitLeavingNoSocketFiles(kUnregisteredExitStatus);
    }

    static std::string descriptorOf(const Kept& k) {
        std::string fqName;
        k.service->interfaceDescriptor([&](const hidl_string& d) { fqName = d; });
        return fqName;
    }

    static void report(const ReregistrationListener& listener, const Kept& k, status_t status) {
        if (listener) listener(descriptorOf(k), k.name, status);
    }

    std::mutex mMutex;  // guards mKept, mKeptKeys, mWatched, mRestoring, mListener
    std::vector<Kept> mKept;  // in the order they were made, which a restore keeps
    // (name, service) of each of mKept, whose references keep the pointers valid.
    std::set<std::pair<std::string, const IBase*>> mKeptKeys;
    sp<IBinder> mWatched;  // the daemon linked to
    bool mRestoring = false;
    ReregistrationListener mListener;
};

KeptRegistrations& kept() {
    // Never destroyed: registrations may be made until the process ends.
    static sp<KeptRegistrations>* k = new sp<KeptRegistrations>(new KeptRegistrations);
    return **k;
}

}  // namespace

void keepRegistration(const std::string& name, const sp<IBase>& service, const sp<IBinder>& daemon) {
    kept().keep(name, service, daemon);
}

}  // namespace details

void setReregistrationListener(ReregistrationListener listener) { details::kept().setListener(std::move(listener)); }

}  // namespace hardware
}  // namespace android
