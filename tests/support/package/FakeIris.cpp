/*
 * Plays both ends of the display interface for tests, as a service and as a callback. Each service
 * method copies its arguments into an IrisCall and records it before looking at outcome, so calls
 * answered with a failure are recorded too. The methods with a result callback then either mirror
 * the arguments or pass the scripted value to answer(). The mutexes cover the recorded calls only;
 * the script fields are read without a lock.
 */
#include "package/FakeIris.h"

#include <chrono>

namespace qbd_test {

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;

void RecordingIris::record(IrisCall call) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(std::move(call));
}

// Returns a snapshot, so the caller can walk it while further calls come in.
std::vector<IrisCall> RecordingIris::calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

size_t RecordingIris::callCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls.size();
}

// Applies outcome for the methods that deliver results through _hidl_cb; Value is whichever hidl
// type the method hands out.
template <typename Callback, typename Value>
Return<void> RecordingIris::answer(const Callback& cb, const Value& value) {
    switch (outcome) {
        case Outcome::kResults:
            cb(result, value);
            return Void();
        case Outcome::kFailure:
            return failure;
        case Outcome::kNoCallback:
            return Void();
        case Outcome::kTwice:
            cb(result, value);
            cb(result, value);
            return Void();
        case Outcome::kResultsThenFailure:
            cb(result, value);
            return failure;
        // Callers handle kEcho themselves, because only they hold the arguments to mirror.
        case Outcome::kEcho:
            break;
    }
    return Void();
}

// Without results to deliver, the other outcomes all come down to OK, kResultsThenFailure
// included.
Return<void> RecordingIris::answerVoid() {
    if (outcome == Outcome::kFailure) return failure;
    return Void();
}

Return<int32_t> RecordingIris::irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) {
    IrisCall c;
    c.method = "irisConfigureSet";
    c.type = type;
    c.values = values;
    record(std::move(c));
    if (outcome == Outcome::kFailure) return failure;
    if (outcome == Outcome::kEcho) return type;
    // There is no _hidl_cb here, so kNoCallback, kTwice and kResultsThenFailure return result just
    // as kResults does.
    return result;
}

Return<void> RecordingIris::irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values,
                                             irisConfigureGet_cb _hidl_cb) {
    IrisCall c;
    c.method = "irisConfigureGet";
    c.type = type;
    c.values = values;
    record(std::move(c));
    if (outcome == Outcome::kEcho) {
        _hidl_cb(type, values);
        return Void();
    }
    const hidl_vec<int32_t> out(outValues);
    return answer(_hidl_cb, out);
}

Return<void> RecordingIris::registerCallback(const sp<V1_0::IIrisCallback>& callback) {
    IrisCall c;
    c.method = "registerCallback";
    c.callback = callback;
    record(std::move(c));
    return answerVoid();
}

Return<void> RecordingIris::registerCallback2(uint64_t id, const sp<V1_0::IIrisCallback>& callback) {
    IrisCall c;
    c.method = "registerCallback2";
    c.id = id;
    c.callback = callback;
    record(std::move(c));
    return answerVoid();
}

Return<void> RecordingIris::panelReadWrite(bool flag1, uint8_t byte1, uint8_t byte2, bool flag2,
                                           const hidl_vec<uint8_t>& payload, uint8_t byte3,
                                           panelReadWrite_cb _hidl_cb) {
    IrisCall c;
    c.method = "panelReadWrite";
    c.flag1 = flag1;
    c.byte1 = byte1;
    c.byte2 = byte2;
    c.flag2 = flag2;
    c.payload = payload;
    c.byte3 = byte3;
    record(std::move(c));
    if (outcome == Outcome::kEcho) {
        // With no type argument to mirror, byte1 stands in as the result: 0x12 comes back as 18.
        _hidl_cb(byte1, payload);
        return Void();
    }
    const hidl_vec<uint8_t> out(outData);
    return answer(_hidl_cb, out);
}

Return<void> RecordingIris::irisConfigureBatch(int32_t type, const hidl_string& config,
                                               irisConfigureBatch_cb _hidl_cb) {
    IrisCall c;
    c.method = "irisConfigureBatch";
    c.type = type;
    c.config = config;
    record(std::move(c));
    if (outcome == Outcome::kEcho) {
        _hidl_cb(type, config);
        return Void();
    }
    const hidl_string out(outString);
    return answer(_hidl_cb, out);
}

Return<void> RecordingIrisCallback::onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(Call{type, values});
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mMutex.
    mChanged.notify_all();
    return answer;
}

std::vector<RecordingIrisCallback::Call> RecordingIrisCallback::calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

bool RecordingIrisCallback::waitForCalls(size_t n) const {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is checked before the first wait, so calls made earlier count and an n of 0
    // returns true at once.
    return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mCalls.size() >= n; });
}

}  // namespace qbd_test
