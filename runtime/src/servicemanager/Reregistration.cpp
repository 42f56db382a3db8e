// The registrations a process made with the daemon, published again by the
// runtime when that daemon dies and another one answers (a restart).
#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Internal.h"
#include "hwrt/Log.h"
#include "hwrt/Transport.h"

namespace android {
namespace hardware {

namespace details {

namespace {

// While no daemon answers, it is looked for this often (doubling from the
// first pause to the last), so that a restarted daemon has its services back
// within about a second.
constexpr std::chrono::milliseconds kFirstPause(50);
constexpr std::chrono::milliseconds kLongestPause(500);

class KeptRegistrations : public IBinder::DeathRecipient {
public:
    void keep(const std::string& name, const sp<IBase>& service, const sp<IBinder>& daemon) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto same = [&](const Kept& k) { return k.name == name && k.service == service; };
        if (std::none_of(mKept.begin(), mKept.end(), same)) mKept.push_back(Kept{name, service});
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

    // Until a daemon answers and takes every kept registration again.
    void restore() {
        std::chrono::milliseconds pause = kFirstPause;
        for (;;) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestPause);
            sp<IServiceManager> sm = defaultServiceManager();
            sp<IBinder> daemon = sm != nullptr ? remoteBinderOf(sm.get()) : nullptr;
            if (daemon == nullptr || !daemon->isBinderAlive()) continue;

            std::vector<Kept> kept;
            ReregistrationListener listener;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                kept = mKept;
                listener = mListener;
            }
            bool lost = false;
            for (const Kept& k : kept) {
                Return<bool> added = sm->add(k.name, k.service);
                if (added.isDeadObject()) {
                    lost = true;  // this one died too: wait for the next
                    break;
                }
                status_t status = added.isOk() ? (added.valueUnchecked() ? OK : PERMISSION_DENIED)
                                               : (added.status().transactionError() != OK
                                                      ? added.status().transactionError()
                                                      : UNKNOWN_ERROR);
                report(listener, k, status);
            }
            if (lost) continue;
            std::lock_guard<std::mutex> lock(mMutex);
            // Registrations kept meanwhile went to this daemon already. One
            // that died meanwhile: look again.
            if (!watchLocked(daemon)) {
                pause = kFirstPause;
                continue;
            }
            mRestoring = false;
            return;
        }
    }

    static void report(const ReregistrationListener& listener, const Kept& k, status_t status) {
        std::string fqName;
        k.service->interfaceDescriptor([&](const hidl_string& d) { fqName = d; });
        if (listener) {
            listener(fqName, k.name, status);
        } else if (status != OK) {
            logWarning("hwrt", "could not register " + fqName + "/" + k.name + " again with the new service manager daemon: " +
                                   statusToString(status));
        }
    }

    std::mutex mMutex;  // guards mKept, mWatched, mRestoring, mListener
    std::vector<Kept> mKept;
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
