#include "IrisModel.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <hwrt/ProcessState.h>

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace sample {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using V1_0::IIrisCallback;

// Drops its registration when the callback's process dies. Holds the model
// weakly: the model owns the registrations that own the watches.
class IrisModel::DeathWatch : public hidl_death_recipient {
public:
    DeathWatch(const wp<IrisModel>& model, uint64_t key) : mModel(model), mKey(key) {}
    void serviceDied(uint64_t /*cookie*/, const wp<IBase>& /*who*/) override {
        if (sp<IrisModel> model = mModel.promote()) model->dropRegistration(mKey);
    }

private:
    const wp<IrisModel> mModel;
    const uint64_t mKey;
};

// The notices of one registration, delivered in order by a thread that
// runs while any are pending (and ends when none are left).
class IrisModel::Delivery : public std::enable_shared_from_this<Delivery> {
public:
    explicit Delivery(sp<IIrisCallback> callback) : mCallback(std::move(callback)) {}

    // Queues a notice of each setting. False when that would make more than
    // kMaxPendingNotices wait: the callback does not keep up. *ticket is
    // what to wait for, or 0 when notices queued earlier are still
    // undelivered (the callback is busy or stalled; its own thread, calling
    // into the model, included). *start: the caller starts the thread.
    bool queue(const std::vector<Setting>& settings, uint64_t* ticket, bool* start) {
        std::lock_guard<std::mutex> lock(mMutex);
        *ticket = 0;
        *start = false;
        if (mPending.size() + settings.size() > kMaxPendingNotices) return false;
        const bool caughtUp = mQueued == mDelivered;
        for (const Setting& setting : settings) mPending.push_back(setting);
        mQueued += settings.size();
        if (caughtUp) *ticket = mQueued;
        if (!mRunning && !mPending.empty()) *start = mRunning = true;
        return true;
    }

    void start() {
        try {
            std::thread([self = shared_from_this()] { self->drain(); }).detach();
        } catch (const std::system_error&) {
            // No thread: these notices are lost, and the waiters told so.
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mPending.clear();
                mDelivered = mQueued;
                mRunning = false;
            }
            mProgress.notify_all();
        }
    }

    // Waits until the notices up to ticket are delivered, or deadline.
    void waitFor(uint64_t ticket, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mMutex);
        mProgress.wait_until(lock, deadline, [&] { return mDelivered >= ticket || mClosed; });
    }

    // The registration is gone: what is still pending is not delivered.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPending.clear();
            mClosed = true;
        }
        mProgress.notify_all();
    }

    // Whether onFeatureChanged reported the callback's object dead.
    bool dead() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDead;
    }

private:
    void drain() {
        for (;;) {
            Setting next;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mPending.empty()) {
                    mRunning = false;
                    return;
                }
                next = std::move(mPending.front());
                mPending.pop_front();
            }
            bool died = false;
            if (!skipping()) {
                Return<void> result = mCallback->onFeatureChanged(next.first, hidl_vec<int32_t>(next.second));
                died = result.isDeadObject();
                // Any other failure is the callback's own affair.
                if (!died) (void)result.isOk();
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mDelivered;
                mDead = mDead || died;
            }
            mProgress.notify_all();
        }
    }

    bool skipping() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDead || mClosed;
    }

    const sp<IIrisCallback> mCallback;
    mutable std::mutex mMutex;  // guards every member below
    std::condition_variable mProgress;  // signalled when mDelivered grows
    std::deque<Setting> mPending;
    uint64_t mQueued = 0;     // notices ever queued
    uint64_t mDelivered = 0;  // of them, delivered (or given up)
    bool mRunning = false;    // a thread drains mPending
    bool mDead = false;
    bool mClosed = false;     // its registration is gone
};

namespace {

bool parseInt32(const char* first, const char* last, int32_t* out) {
    if (first == last) return false;
    auto [end, error] = std::from_chars(first, last, *out);
    return error == std::errc() && end == last;
}

// Parses "T=V,V;T=V;..." into settings. On failure, *error is the message and
// *tooLarge tells whether the failure is a value list over the limit.
bool parseBatch(const std::string& text, std::vector<std::pair<int32_t, std::vector<int32_t>>>* settings,
                std::string* error, bool* tooLarge) {
    size_t entry = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        ++entry;
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        const char* first = text.data() + pos;
        const char* last = text.data() + end;
        const std::string where = "error at entry " + std::to_string(entry) + ": ";
        const char* equals = std::find(first, last, '=');
        if (equals == last) {
            *error = where + (first == last ? "empty entry" : "missing '='");
            return false;
        }
        int32_t type = 0;
        if (!parseInt32(first, equals, &type)) {
            *error = where + "bad type";
            return false;
        }
        // An empty list is allowed; otherwise every comma-separated item must
        // be a number ("1,,2" and "1," are errors).
        std::vector<int32_t> values;
        for (const char* item = equals + 1; item != last;) {
            const char* comma = std::find(item, last, ',');
            int32_t value = 0;
            if (!parseInt32(item, comma, &value) || (comma != last && comma + 1 == last)) {
                *error = where + "bad value";
                return false;
            }
            if (values.size() == IrisModel::kMaxValues) {
                *error = where + "too many values";
                *tooLarge = true;
                return false;
            }
            values.push_back(value);
            item = comma == last ? last : comma + 1;
        }
        settings->emplace_back(type, std::move(values));
        pos = end + 1;
    }
    return true;
}

}  // namespace

IrisModel::IrisModel() : mPanel(kPanelBanks * kPanelBankSize, 0) {}

IrisModel::~IrisModel() {
    // Links still held by callback proxies refer to our watches, which hold
    // us only weakly; unlink them so no proxy keeps a stale entry.
    for (auto& [key, registration] : mRegistrations) {
        registration.delivery->close();
        registration.callback->unlinkToDeath(registration.watch).isOk();
    }
}

int32_t IrisModel::applySettings(const std::vector<Setting>& settings) {
    struct Wait {
        uint64_t key;
        std::shared_ptr<Delivery> delivery;
        uint64_t ticket;
    };
    std::vector<Wait> waits;
    std::vector<std::shared_ptr<Delivery>> starts;
    std::vector<uint64_t> dropped;  // callbacks that do not keep up, then those found dead
    {
        std::lock_guard<std::mutex> lock(mLock);
        size_t newTypes = 0;
        for (size_t i = 0; i < settings.size(); ++i) {
            if (settings[i].second.size() > kMaxValues) return kTooLarge;
            bool seen = mSettings.count(settings[i].first) != 0;
            for (size_t j = 0; j < i && !seen; ++j) seen = settings[j].first == settings[i].first;
            if (!seen) ++newTypes;
        }
        if (mSettings.size() + newTypes > kMaxTypes) return kTooLarge;
        for (const auto& [type, values] : settings) mSettings[type] = values;
        // Queued under the lock, so that every callback sees the settings
        // in the order they were stored.
        for (const auto& [key, registration] : mRegistrations) {
            uint64_t ticket = 0;
            bool start = false;
            if (!registration.delivery->queue(settings, &ticket, &start)) {
                dropped.push_back(key);
                continue;
            }
            if (start) starts.push_back(registration.delivery);
            if (ticket != 0) waits.push_back({key, registration.delivery, ticket});
        }
    }
    // Outside the lock: a callback may call back into the model, and a
    // remote one may take long or never answer.
    for (const auto& delivery : starts) delivery->start();
    const auto deadline = std::chrono::steady_clock::now() + kNoticeWait;
    for (const Wait& wait : waits) {
        wait.delivery->waitFor(wait.ticket, deadline);
        if (wait.delivery->dead()) dropped.push_back(wait.key);
    }
    for (uint64_t key : dropped) dropRegistration(key);
    return kOk;
}

Return<int32_t> IrisModel::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) {
    if (values.size() > kMaxValues) return kTooLarge;
    return applySettings({{type, std::vector<int32_t>(values.begin(), values.end())}});
}

Return<void> IrisModel::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& /*values*/,
                                         irisConfigureGet_cb _hidl_cb) {
    hidl_vec<int32_t> found;
    int32_t result = kNotFound;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mSettings.find(type);
        if (it != mSettings.end()) {
            found = it->second;
            result = kOk;
        }
    }
    _hidl_cb(result, found);
    return Void();
}

namespace {

// The callback quota's failure: the registration was not made.
Return<void> quotaReached(size_t limit, const char* per) {
    return ::android::hardware::Status::fromExceptionCode(
        ::android::hardware::Status::EX_ILLEGAL_STATE,
        "callback quota reached: " + std::to_string(limit) + " " + per + "; callback not registered");
}

}  // namespace

Return<void> IrisModel::addRegistration(Registration registration) {
    sp<IIrisCallback> replacedCallback;
    sp<DeathWatch> replacedWatch;
    uint64_t key = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto replaced = mRegistrations.end();
        for (auto it = mRegistrations.begin(); registration.hasId && it != mRegistrations.end(); ++it) {
            const Registration& old = it->second;
            if (old.hasId && old.id == registration.id && old.owner == registration.owner) {
                replaced = it;
                break;
            }
        }
        const bool adds = registration.callback != nullptr;
        if (adds && replaced == mRegistrations.end()) {
            // Only a registration that replaces none needs room.
            auto held = mPerUser.find(registration.owner.uid);
            if (held != mPerUser.end() && held->second >= kMaxCallbacksPerUser) {
                return quotaReached(kMaxCallbacksPerUser, "per user");
            }
            if (mRegistrations.size() >= kMaxCallbacks) return quotaReached(kMaxCallbacks, "in all");
        }
        if (replaced != mRegistrations.end()) {
            replacedCallback = replaced->second.callback;
            replacedWatch = replaced->second.watch;
            eraseLocked(replaced);
        }
        if (adds) {
            key = mNextKey++;
            registration.delivery = std::make_shared<Delivery>(registration.callback);
            registration.watch = new DeathWatch(wp<IrisModel>(this), key);
            ++mPerUser[registration.owner.uid];
            mRegistrations.emplace(key, registration);
        }
    }
    // Linking and unlinking may be remote calls: never under the lock. A
    // callback that is already dead fails to link and is dropped at once.
    if (replacedCallback != nullptr) replacedCallback->unlinkToDeath(replacedWatch).isOk();
    if (key != 0) {
        Return<bool> linked = registration.callback->linkToDeath(registration.watch, key);
        if (!linked.isOk() || !linked.valueUnchecked()) dropRegistration(key);
    }
    return Void();
}

void IrisModel::eraseLocked(std::map<uint64_t, Registration>::iterator it) {
    it->second.delivery->close();
    auto held = mPerUser.find(it->second.owner.uid);
    if (held != mPerUser.end() && --held->second == 0) mPerUser.erase(held);
    mRegistrations.erase(it);
}

void IrisModel::dropRegistration(uint64_t key) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mRegistrations.find(key);
    if (it == mRegistrations.end()) return;
    eraseLocked(it);
}

IrisModel::Caller IrisModel::caller() {
    const ::android::hardware::IPCThreadState* thread = ::android::hardware::IPCThreadState::self();
    return Caller{thread->getCallingUid(), thread->getCallingPid()};
}

Return<void> IrisModel::registerCallback(const sp<IIrisCallback>& callback) {
    if (callback == nullptr) return Void();
    Registration registration;
    registration.owner = caller();
    registration.callback = callback;
    return addRegistration(std::move(registration));
}

Return<void> IrisModel::registerCallback2(uint64_t id, const sp<IIrisCallback>& callback) {
    Registration registration;
    registration.owner = caller();
    registration.callback = callback;
    registration.hasId = true;
    registration.id = id;
    return addRegistration(std::move(registration));
}

Return<void> IrisModel::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                       const hidl_vec<uint8_t>& payload, uint8_t byte3, panelReadWrite_cb _hidl_cb) {
    const bool write = flag1;
    const size_t bank = byte1;
    const size_t first = byte2;
    const size_t count = write ? payload.size() : byte3;
    if (bank >= kPanelBanks || count > kPanelBankSize - first) {
        _hidl_cb(kOutOfRange, hidl_vec<uint8_t>());
        return Void();
    }
    hidl_vec<uint8_t> data;
    {
        std::lock_guard<std::mutex> lock(mLock);
        uint8_t* registers = mPanel.data() + bank * kPanelBankSize + first;
        if (write) {
            std::copy(payload.begin(), payload.end(), registers);
            if (flag2) data = hidl_vec<uint8_t>(registers, registers + count);
        } else {
            data = hidl_vec<uint8_t>(registers, registers + count);
        }
    }
    _hidl_cb(kOk, data);
    return Void();
}

Return<void> IrisModel::irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb _hidl_cb) {
    if (type != kBatchApply && type != kBatchValidate) {
        _hidl_cb(kBadArgument, hidl_string("unknown batch type"));
        return Void();
    }
    std::vector<Setting> settings;
    std::string error;
    bool tooLarge = false;
    if (!parseBatch(std::string(config.c_str(), config.size()), &settings, &error, &tooLarge)) {
        _hidl_cb(tooLarge ? kTooLarge : kParseError, hidl_string(error));
        return Void();
    }
    if (type == kBatchValidate) {
        _hidl_cb(kOk, hidl_string("valid " + std::to_string(settings.size())));
        return Void();
    }
    int32_t result = applySettings(settings);
    if (result != kOk) {
        _hidl_cb(result, hidl_string("too many settings"));
        return Void();
    }
    _hidl_cb(kOk, hidl_string("applied " + std::to_string(settings.size())));
    return Void();
}

size_t IrisModel::callbackCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRegistrations.size();
}

}  // namespace sample
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
