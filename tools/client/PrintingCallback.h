// The callback object of watch and register, which prints each
// onFeatureChanged, and the death recipient that tells watch its service died.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

#include "ClientCommand.h"

namespace qbd {
namespace cli {

// Prints each onFeatureChanged; used by watch and register. The process's
// binder threads call it, several at once, hence the lock.
class PrintingCallback : public ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback {
public:
    struct State {
        std::mutex mutex;  // guards everything below and standard output
        std::condition_variable changed;
        int64_t printed = 0;
        int64_t limit = 0;  // 0: no limit
        bool died = false;
        int signal = 0;
        uint64_t generation = 0;  // the service watch follows: the cookie of its death link
        bool registration = false;  // a registration under the watched name was told
        uint64_t managerGeneration = 0;  // the manager watch is subscribed with: the cookie of its death link
        bool managerDied = false;
    };

    PrintingCallback(std::shared_ptr<State> state, Output* out, std::string instance)
        : mState(std::move(state)), mOut(out), mInstance(std::move(instance)) {}

    ::android::hardware::Return<void> onFeatureChanged(int32_t type, const ::android::hardware::hidl_vec<int32_t>& values) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (mState->limit != 0 && mState->printed >= mState->limit) return ::android::hardware::Void();
        mOut->print(Record()
                        .add("event", "onFeatureChanged")
                        .add("instance", mInstance)
                        .add("type", int64_t(type))
                        .addNumbers("values", values));
        ++mState->printed;
        mState->changed.notify_all();
        return ::android::hardware::Void();
    }

private:
    const std::shared_ptr<State> mState;
    Output* const mOut;  // lives as long as the process's main()
    const std::string mInstance;
};

class DeathReporter : public ::android::hardware::hidl_death_recipient {
public:
    explicit DeathReporter(std::shared_ptr<PrintingCallback::State> state) : mState(std::move(state)) {}
    // cookie: the generation of the service that died; the death of one that
    // watch no longer follows is not news.
    void serviceDied(uint64_t cookie, const ::android::wp<::android::hidl::base::V1_0::IBase>& /*who*/) override {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (cookie != mState->generation) return;
        mState->died = true;
        mState->changed.notify_all();
    }

private:
    const std::shared_ptr<PrintingCallback::State> mState;
};

}  // namespace cli
}  // namespace qbd
