// In-process implementations of the package's interfaces that record every
// call (arguments copied) and answer as scripted. Used on the far side of
// stubs and of the loopback, and as the client's callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisDefault.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallbackDefault.h>

namespace qbd_test {

namespace V1_0 = ::vendor::ovanu::hardware::quenbright_display::V1_0;

// How a method with results answers.
enum class Outcome {
    kResults,             // results (through _hidl_cb where there is one), OK Return
    kFailure,             // the failure status, no _hidl_cb
    kNoCallback,          // OK Return without _hidl_cb (breaks the contract)
    kTwice,               // _hidl_cb twice (breaks the contract)
    kResultsThenFailure,  // _hidl_cb once, then the failure status
    kEcho,                // results mirror the arguments: type, values, payload, config
};

// One recorded call, copied out of the request.
struct IrisCall {
    std::string method;
    int32_t type = 0;
    uint64_t id = 0;
    bool flag1 = false;
    bool flag2 = false;
    uint8_t byte1 = 0, byte2 = 0, byte3 = 0;
    std::vector<int32_t> values;
    std::vector<uint8_t> payload;
    std::string config;
    android::sp<V1_0::IIrisCallback> callback;
};

class RecordingIris : public V1_0::IIrisDefault {
public:
    // The script; set before the calls it concerns.
    Outcome outcome = Outcome::kResults;
    android::hardware::Status failure =
        android::hardware::Status::fromExceptionCode(android::hardware::Status::EX_ILLEGAL_STATE, "scripted");
    int32_t result = 7;
    std::vector<int32_t> outValues{1, 2, 3};
    std::vector<uint8_t> outData{0xde, 0xad};
    std::string outString = "reply";

    std::vector<IrisCall> calls() const;
    size_t callCount() const;

    android::hardware::Return<int32_t> irisConfigureSet(int32_t type,
                                                        const android::hardware::hidl_vec<int32_t>& values) override;
    android::hardware::Return<void> irisConfigureGet(int32_t type, const android::hardware::hidl_vec<int32_t>& values,
                                                     irisConfigureGet_cb _hidl_cb) override;
    android::hardware::Return<void> registerCallback(const android::sp<V1_0::IIrisCallback>& callback) override;
    android::hardware::Return<void> registerCallback2(uint64_t id,
                                                      const android::sp<V1_0::IIrisCallback>& callback) override;
    android::hardware::Return<void> panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                                   const android::hardware::hidl_vec<uint8_t>& payload, uint8_t byte3,
                                                   panelReadWrite_cb _hidl_cb) override;
    android::hardware::Return<void> irisConfigureBatch(int32_t type, const android::hardware::hidl_string& config,
                                                       irisConfigureBatch_cb _hidl_cb) override;

private:
    void record(IrisCall call);
    template <typename Callback, typename Value>
    android::hardware::Return<void> answer(const Callback& cb, const Value& value);
    android::hardware::Return<void> answerVoid();

    mutable std::mutex mMutex;  // guards mCalls
    std::vector<IrisCall> mCalls;
};

class RecordingIrisCallback : public V1_0::IIrisCallbackDefault {
public:
    struct Call {
        int32_t type = 0;
        std::vector<int32_t> values;
    };

    // Failure status to answer with; OK by default.
    android::hardware::Status answer;

    android::hardware::Return<void> onFeatureChanged(int32_t type,
                                                     const android::hardware::hidl_vec<int32_t>& values) override;

    std::vector<Call> calls() const;
    // Waits (up to 10 s) until n calls were made; false on timeout.
    bool waitForCalls(size_t n) const;

private:
    mutable std::mutex mMutex;  // guards mCalls
    mutable std::condition_variable mChanged;
    std::vector<Call> mCalls;
};

}  // namespace qbd_test
