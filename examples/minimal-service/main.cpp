// minimal-iris-service <instance>: the smallest useful IIris service. It keeps
// one list of values per type, answers irisConfigureGet with it, tells every
// registered callback about each change, and declines the panel and batch
// operations. It serves until it is killed.
//
// The callbacks are called on a thread of the service's own, never on the
// thread serving a client's call: a client that is slow or hung in its
// callback would otherwise hold that binder thread (and with as many such
// clients as threads, the whole service). Each call on a callback waits at
// most 2 s; at most 64 notices wait, the oldest is dropped beyond that.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <hwrt/Deadline.h>
#include <hwrt/ProcessState.h>
#include <hwrt/Systemd.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kUnsupported = -1;
constexpr size_t kMaxWaitingNotices = 64;
constexpr auto kCallbackTimeout = std::chrono::seconds(2);

class MinimalIris : public IIris {
public:
    MinimalIris() : mNotifier([this] { notifyLoop(); }) {}
    ~MinimalIris() override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mWake.notify_one();
        mNotifier.join();
    }

    Return<int32_t> irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mValues[type] = values;
            if (mNotices.size() == kMaxWaitingNotices) mNotices.pop_front();
            mNotices.emplace_back(type, values);
        }
        mWake.notify_one();
        return kOk;
    }

    Return<void> irisConfigureGet(int32_t type, const hidl_vec<int32_t>& /*values*/,
                                  irisConfigureGet_cb _hidl_cb) override {
        hidl_vec<int32_t> stored;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mValues.find(type);
            if (it != mValues.end()) stored = it->second;
        }
        _hidl_cb(kOk, stored);
        return Void();
    }

    Return<void> registerCallback(const sp<IIrisCallback>& callback) override {
        if (callback != nullptr) {
            std::lock_guard<std::mutex> lock(mMutex);
            mCallbacks.push_back(callback);
        }
        return Void();
    }

    Return<void> registerCallback2(uint64_t /*id*/, const sp<IIrisCallback>& callback) override {
        return registerCallback(callback);
    }

    Return<void> panelReadWrite(bool, uint8_t, uint8_t, bool, const hidl_vec<uint8_t>&, uint8_t,
                                panelReadWrite_cb _hidl_cb) override {
        _hidl_cb(kUnsupported, hidl_vec<uint8_t>());
        return Void();
    }

    Return<void> irisConfigureBatch(int32_t, const hidl_string&, irisConfigureBatch_cb _hidl_cb) override {
        _hidl_cb(kUnsupported, hidl_string("batch configuration is not supported"));
        return Void();
    }

private:
    // The notifier thread: each notice to every callback, in order.
    void notifyLoop() {
        for (;;) {
            std::pair<int32_t, hidl_vec<int32_t>> notice;
            std::vector<sp<IIrisCallback>> callbacks;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mWake.wait(lock, [this] { return mStopping || !mNotices.empty(); });
                if (mStopping) return;
                notice = std::move(mNotices.front());
                mNotices.pop_front();
                callbacks = mCallbacks;
            }
            // Called without the lock: a callback may call back into this
            // service. A client that went away answers DEAD_OBJECT; its
            // callback is dropped.
            std::vector<sp<IIrisCallback>> dead;
            for (const auto& cb : callbacks) {
                ::android::hardware::ScopedCallDeadline deadline(kCallbackTimeout);
                if (cb->onFeatureChanged(notice.first, notice.second).isDeadObject()) dead.push_back(cb);
            }
            if (!dead.empty()) forget(dead);
        }
    }

    void forget(const std::vector<sp<IIrisCallback>>& dead) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& cb : dead) {
            for (auto it = mCallbacks.begin(); it != mCallbacks.end(); ++it) {
                if (*it == cb) {
                    mCallbacks.erase(it);
                    break;
                }
            }
        }
    }

    std::mutex mMutex;  // guards mValues, mCallbacks, mNotices and mStopping
    std::condition_variable mWake;  // a notice was queued, or mStopping set
    std::map<int32_t, hidl_vec<int32_t>> mValues;
    std::vector<sp<IIrisCallback>> mCallbacks;
    std::deque<std::pair<int32_t, hidl_vec<int32_t>>> mNotices;  // oldest first
    bool mStopping = false;
    std::thread mNotifier;  // last: it starts once the members above exist
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <instance>\n", argv[0]);
        return 2;
    }
    ::android::hardware::configureRpcThreadpool(2, true /* this thread joins */);
    sp<IIris> service = new MinimalIris();
    if (service->registerAsService(argv[1]) != OK) {
        std::fprintf(stderr, "%s: could not register as '%s'\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("serving IIris/%s\n", argv[1]);
    std::fflush(stdout);
    // Under systemd (Type=notify) this tells it the service is ready; elsewhere it does nothing.
    ::android::hardware::systemd::notify("READY=1");
    ::android::hardware::joinRpcThreadpool();
    return 0;
}
