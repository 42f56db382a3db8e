// A client obtains IIris in its own process from the sample's passthrough
// library (loaded by the runtime from the build's lib/ folder) and calls every
// method through what it gets. Also the sample model's own behaviour: panel
// bounds, the batch text form, callbacks and their death notices.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hwrt/Log.h>
#include <hwrt/Loopback.h>
#include <hwrt/Support.h>

#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include "IrisModel.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::vendor::ovanu::hardware::quenbright_display::sample::IrisModel;
using namespace ::vendor::ovanu::hardware::quenbright_display::V1_0;

// No daemon (a fresh socket folder: the embedded manager, with nothing
// registered), and the implementation library searched in the build's lib/.
struct Setting {
    // Runs while the globals are built, ahead of the test bodies, because the runtime must find
    // both variables set when a test first asks for a service. mkdtemp writes the unique name into
    // its argument, hence a writable array rather than a literal; setenv keeps its own copy, so
    // the array may go out of scope. If no folder can be made, HWRT_SOCKET_DIR stays as inherited.
    Setting() {
        char dir[] = "/tmp/qbd-passthrough-XXXXXX";
        if (::mkdtemp(dir) != nullptr) ::setenv("HWRT_SOCKET_DIR", dir, 1);
        ::setenv("HWRT_PASSTHROUGH_PATH", QBD_LIB_DIR, 1);
    }
} gSetting;

// Keeps each notice as one string, so that a test can compare content, order and number of notices
// in a single check. The lock is needed because a notice may arrive on another thread than the one
// that reads the list.
class RecordingCallback : public IIrisCallback {
public:
    Return<void> onFeatureChanged(int32_t type, const hidl_vec<int32_t>& values) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.push_back(std::to_string(type) + ":" + joined(values));
        return Void();
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }
    // The comma goes in front of each value except the first, so {1, 2, 3} gives "1,2,3" and an
    // empty list gives "". A notice for type 8 without values is therefore recorded as "8:".
    static std::string joined(const hidl_vec<int32_t>& values) {
        std::string out;
        for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
        return out;
    }

private:
    std::mutex mMutex;  // guards mSeen
    std::vector<std::string> mSeen;
};

// The -1 stays in place if the result callback is never run.
struct Got {
    int32_t result = -1;
    std::vector<int32_t> values;
};
// Relies on the result callback running before irisConfigureGet returns, since the lambda writes
// to a local. The values are copied out because the vector is only lent for the length of the
// callback. The check is an EXPECT because gtest's ASSERT macros return without a value and so
// cannot be used in a function that returns one.
Got get(const sp<IIris>& iris, int32_t type) {
    Got got;
    Return<void> r = iris->irisConfigureGet(type, {}, [&](int32_t result, const hidl_vec<int32_t>& v) {
        got.result = result;
        got.values = v;
    });
    EXPECT_TRUE(r.isOk()) << r.description();
    return got;
}

std::pair<int32_t, std::string> batch(const sp<IIris>& iris, int32_t type, const std::string& text) {
    std::pair<int32_t, std::string> out{-1, ""};
    Return<void> r = iris->irisConfigureBatch(type, text, [&](int32_t result, const hidl_string& output) {
        out = {result, output.c_str()};
    });
    EXPECT_TRUE(r.isOk()) << r.description();
    return out;
}

// For a read, count is the number of registers wanted and payload is empty; for a write, payload
// sets the length and the tests pass 0 as count. The data comes back empty when a write does not
// ask for read-back.
std::pair<int32_t, std::vector<uint8_t>> panel(const sp<IIris>& iris, bool write, uint8_t bank, uint8_t first,
                                               bool readBack, const std::vector<uint8_t>& payload, uint8_t count) {
    std::pair<int32_t, std::vector<uint8_t>> out{-1, {}};
    Return<void> r = iris->panelReadWrite(write, bank, first, readBack, payload, count,
                                          [&](int32_t result, const hidl_vec<uint8_t>& data) {
                                              out = {result, data};
                                          });
    EXPECT_TRUE(r.isOk()) << r.description();
    return out;
}

// The second argument asks for the stub itself, so the object must not be a BsIris. Looking up a
// type nobody has set shows that the object answers as the sample model does, with kNotFound.
TEST(PassthroughLibrary, GetStubGivesTheImplementationItself) {
    sp<IIris> iris = IIris::getService("default", true);
    ASSERT_NE(nullptr, iris.get());
    EXPECT_FALSE(iris->isRemote());
    EXPECT_EQ(nullptr, dynamic_cast<BsIris*>(iris.get()));
    EXPECT_EQ(IrisModel::kNotFound, get(iris, 1).result);
    // The library makes IIris only.
    EXPECT_EQ(nullptr, IIrisCallback::tryGetService("default", true).get());
}

// The library answers the instance names it is configured for and no
// other: a mistyped name finds nothing instead of a private model.
TEST(PassthroughLibrary, AnswersOnlyTheConfiguredInstanceNames) {
    struct Case {
        const char* setting;  // QBD_SAMPLE_INSTANCES; null: unset
        const char* instance;
        bool answered;
    };
    const Case cases[] = {
        {nullptr, "default", true}, {nullptr, "defaul", false}, {nullptr, "nosuch", false}, {nullptr, "", false},
        {"a,bb", "a", true},        {"a,bb", "bb", true},       {"a,bb", "b", false},       {"a,bb", "default", false},
        {"a,bb", "a,bb", false},    {"", "default", false},     {"x,,y", "", false},        {"x,,y", "y", true},
    };
    for (const Case& c : cases) {
        if (c.setting != nullptr) ::setenv("QBD_SAMPLE_INSTANCES", c.setting, 1);
        else ::unsetenv("QBD_SAMPLE_INSTANCES");
        const std::string what = std::string(c.setting ? c.setting : "(unset)") + " / '" + c.instance + "'";
        EXPECT_EQ(c.answered, IIris::tryGetService(c.instance).get() != nullptr) << what;
        EXPECT_EQ(c.answered, IIris::tryGetService(c.instance, true).get() != nullptr) << what << " (getStub)";
    }
    ::unsetenv("QBD_SAMPLE_INSTANCES");
}

// Falling back to an in-process object is said at info level, naming the
// library; asking for it (getStub) is not a fallback and says nothing.
TEST(PassthroughLibrary, FallingBackToTheLibraryIsLoggedWithItsPath) {
    struct Lines {
        std::mutex mutex;  // guards seen
        std::vector<std::pair<android::hardware::LogLevel, std::string>> seen;
    } lines;
    android::hardware::setLogSink(
        [](const android::hardware::LogRecord& r, void* cookie) {
            auto* l = static_cast<Lines*>(cookie);
            std::lock_guard<std::mutex> lock(l->mutex);
            l->seen.emplace_back(r.level, r.message);
        },
        &lines);
    ASSERT_NE(nullptr, IIris::tryGetService("default", true).get());
    ASSERT_NE(nullptr, IIris::tryGetService("default").get());
    EXPECT_EQ(nullptr, IIris::tryGetService("nosuch").get());
    android::hardware::setLogSink(nullptr, nullptr);

    std::lock_guard<std::mutex> lock(lines.mutex);
    std::vector<std::pair<android::hardware::LogLevel, std::string>> fallbacks;
    for (const auto& line : lines.seen)
        if (line.second.find("in-process implementation") != std::string::npos) fallbacks.push_back(line);
    ASSERT_EQ(1u, fallbacks.size());
    EXPECT_EQ(android::hardware::LogLevel::Info, fallbacks[0].first);
    const std::string library = std::string(QBD_LIB_DIR) + "/vendor.ovanu.hardware.quenbright_display@1.0-impl.so";
    EXPECT_NE(std::string::npos, fallbacks[0].second.find("IIris/default")) << fallbacks[0].second;
    EXPECT_NE(std::string::npos, fallbacks[0].second.find(library)) << fallbacks[0].second;
}

TEST(PassthroughLibrary, WithoutARegisteredServiceTheClientGetsAWrapperAndEveryMethodWorksThroughIt) {
    sp<IIris> iris = IIris::tryGetService("default");
    ASSERT_NE(nullptr, iris.get());
    ASSERT_NE(nullptr, dynamic_cast<BsIris*>(iris.get()));
    EXPECT_FALSE(iris->isRemote());

    std::string descriptor;
    ASSERT_TRUE(iris->interfaceDescriptor([&](const hidl_string& d) { descriptor = d.c_str(); }).isOk());
    EXPECT_EQ(IIris::descriptor, descriptor);
    EXPECT_TRUE(iris->ping().isOk());
    EXPECT_TRUE(iris->notifySyspropsChanged().isOk());

    sp<RecordingCallback> plain = new RecordingCallback;
    sp<RecordingCallback> withId = new RecordingCallback;
    ASSERT_TRUE(iris->registerCallback(plain).isOk());
    ASSERT_TRUE(iris->registerCallback(nullptr).isOk());
    ASSERT_TRUE(iris->registerCallback2(UINT64_MAX, plain).isOk());
    ASSERT_TRUE(iris->registerCallback2(UINT64_MAX, withId).isOk());  // replaces the one under that id

    Return<int32_t> set = iris->irisConfigureSet(5, {1, 2, 3});
    ASSERT_TRUE(set.isOk());
    EXPECT_EQ(IrisModel::kOk, set.valueUnchecked());
    EXPECT_EQ(IrisModel::kOk, get(iris, 5).result);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), get(iris, 5).values);
    EXPECT_EQ(IrisModel::kNotFound, get(iris, 6).result);

    ASSERT_TRUE(iris->registerCallback2(UINT64_MAX, nullptr).isOk());  // unregisters that id
    EXPECT_EQ(IrisModel::kOk, batch(iris, IrisModel::kBatchApply, "7=9;8=").first);
    EXPECT_EQ((std::vector<std::string>{"5:1,2,3", "7:9", "8:"}), plain->seen());
    EXPECT_EQ((std::vector<std::string>{"5:1,2,3"}), withId->seen());

    EXPECT_EQ(IrisModel::kOk, panel(iris, true, 1, 4, false, {0xaa, 0xbb}, 0).first);
    EXPECT_EQ((std::vector<uint8_t>{0, 0xaa, 0xbb, 0}), panel(iris, false, 1, 3, false, {}, 4).second);
}

TEST(SampleModel, PanelAccessStaysInsideItsBank) {
    sp<IIris> model = new IrisModel;
    struct Case {
        const char* what;
        bool write;
        uint8_t bank, first;
        bool readBack;
        std::vector<uint8_t> payload;
        uint8_t count;
        int32_t result;
        std::vector<uint8_t> data;
    };
    // The rows share one model and depend on their order: the first two fill registers 10 to 13 of
    // bank 2, which the third reads as part of 9 to 14. An access fits if first plus length is at
    // most 256: 255 + 1 passes, while 250 + 7 and 255 + 2 give 257 and fail. A length of 300 cut
    // to eight bits would be 44 and seem to fit, so the full length must be checked.
    const std::vector<Case> cases = {
        {"write with read-back", true, 2, 10, true, {1, 2, 3}, 0, IrisModel::kOk, {1, 2, 3}},
        {"write without read-back", true, 2, 13, false, {4}, 0, IrisModel::kOk, {}},
        {"read", false, 2, 9, false, {}, 6, IrisModel::kOk, {0, 1, 2, 3, 4, 0}},
        {"other banks untouched", false, 3, 10, false, {}, 3, IrisModel::kOk, {0, 0, 0}},
        {"last register", false, 15, 255, false, {}, 1, IrisModel::kOk, {0}},
        {"read of nothing", false, 0, 0, false, {}, 0, IrisModel::kOk, {}},
        {"no such bank", false, 16, 0, false, {}, 1, IrisModel::kOutOfRange, {}},
        {"read past the bank's end", false, 0, 250, false, {}, 7, IrisModel::kOutOfRange, {}},
        {"write past the bank's end", true, 2, 255, true, {9, 9}, 0, IrisModel::kOutOfRange, {}},
        {"nothing of it written", false, 2, 255, false, {}, 1, IrisModel::kOk, {0}},
        {"write longer than a bank", true, 0, 0, false, std::vector<uint8_t>(300, 1), 0, IrisModel::kOutOfRange, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [result, data] = panel(model, c.write, c.bank, c.first, c.readBack, c.payload, c.count);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.data, data);
    }
}

TEST(SampleModel, BatchesAreAppliedWholeOrNotAtAll) {
    sp<IIris> model = new IrisModel;
    struct Case {
        int32_t type;
        std::string text;
        int32_t result;
        std::string output;
    };
    // Entries are separated by ';' and counted from 1 in error texts. One trailing ';' is allowed,
    // but a second one makes an empty entry. 2147483648 is one more than an int32_t can hold. In
    // "20=1=2" the type ends at the first '=', which leaves "1=2" as a bad value.
    const std::vector<Case> cases = {
        {IrisModel::kBatchApply, "1=2,3;4=", IrisModel::kOk, "applied 2"},
        {IrisModel::kBatchApply, "5=-7;", IrisModel::kOk, "applied 1"},
        {IrisModel::kBatchApply, "", IrisModel::kOk, "applied 0"},
        {IrisModel::kBatchValidate, "9=1;10=2", IrisModel::kOk, "valid 2"},
        {IrisModel::kBatchApply, "20=1;x", IrisModel::kParseError, "error at entry 2: missing '='"},
        {IrisModel::kBatchApply, "20=1;;", IrisModel::kParseError, "error at entry 2: empty entry"},
        {IrisModel::kBatchApply, "=1", IrisModel::kParseError, "error at entry 1: bad type"},
        {IrisModel::kBatchApply, "2147483648=1", IrisModel::kParseError, "error at entry 1: bad type"},
        {IrisModel::kBatchApply, "20=1,", IrisModel::kParseError, "error at entry 1: bad value"},
        {IrisModel::kBatchApply, "20=1,,2", IrisModel::kParseError, "error at entry 1: bad value"},
        {IrisModel::kBatchApply, "20= 1", IrisModel::kParseError, "error at entry 1: bad value"},
        {IrisModel::kBatchApply, "20=1=2", IrisModel::kParseError, "error at entry 1: bad value"},
        {7, "20=1", IrisModel::kBadArgument, "unknown batch type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(std::make_pair(c.result, c.output), batch(model, c.type, c.text));
    }
    // These lookups prove what the answers above only claim. Type 20 matters most: "20=1;x" starts
    // with a good entry, so a model that stored entries while still parsing would have left 20
    // behind.
    EXPECT_EQ((std::vector<int32_t>{2, 3}), get(model, 1).values);
    EXPECT_EQ(IrisModel::kOk, get(model, 4).result);
    EXPECT_TRUE(get(model, 4).values.empty());
    EXPECT_EQ((std::vector<int32_t>{-7}), get(model, 5).values);
    EXPECT_EQ(IrisModel::kNotFound, get(model, 9).result);   // validated only
    EXPECT_EQ(IrisModel::kNotFound, get(model, 20).result);  // every failed batch left it alone

    // The loop includes kMaxValues itself, so the text holds one value more than the limit; with a
    // limit of 2 it would be "30=1,1,1". The batch and the direct call must both refuse it, and
    // neither may store type 30.
    std::string tooMany = "30=";
    for (size_t i = 0; i <= IrisModel::kMaxValues; ++i) tooMany += (i ? ",1" : "1");
    EXPECT_EQ(IrisModel::kTooLarge, batch(model, IrisModel::kBatchApply, tooMany).first);
    EXPECT_EQ(IrisModel::kTooLarge,
              model->irisConfigureSet(30, std::vector<int32_t>(IrisModel::kMaxValues + 1)).withDefault(-1));
    EXPECT_EQ(IrisModel::kNotFound, get(model, 30).result);
}

TEST(SampleModel, StoresNoMoreThanItsLimitOfTypes) {
    sp<IrisModel> model = new IrisModel;
    // Fills the model exactly to its limit with types 0 to kMaxTypes - 1. The default of -1 stands
    // in for a call that failed as a call, so that it shows up as a wrong result.
    for (int32_t t = 0; t < static_cast<int32_t>(IrisModel::kMaxTypes); ++t) {
        ASSERT_EQ(IrisModel::kOk, model->irisConfigureSet(t, {}).withDefault(-1)) << t;
    }
    // Type -1 lies outside the filled range, so it would need a new slot and is refused. Type 0
    // already has one, which is why the next line succeeds in a full model.
    EXPECT_EQ(IrisModel::kTooLarge, model->irisConfigureSet(-1, {1}).withDefault(-1));
    EXPECT_EQ(IrisModel::kOk, model->irisConfigureSet(0, {1}).withDefault(-1));  // replacing is fine
}

// A callback whose process dies is dropped through its death notice. The
// callback lives on the far side of a loopback link, so the model holds a
// real proxy on a remote binder.
TEST(SampleModel, DropsCallbacksWhoseProcessDied) {
    sp<IrisModel> model = new IrisModel;
    sp<RecordingCallback> farCallback = new RecordingCallback;
    sp<IBinder> farStub = ::android::hardware::getOrCreateCachedBinder(farCallback.get());
    ASSERT_NE(nullptr, farStub.get());
    sp<::android::hardware::loopback::Link> link = ::android::hardware::loopback::Link::create();
    ASSERT_NE(nullptr, link.get());
    sp<IIrisCallback> proxy = new BpHwIrisCallback(link->remoteFor(farStub));

    // One proxy registered with and without an id counts as two registrations, so the far callback
    // hears each notice twice, and the one death must remove both.
    ASSERT_TRUE(model->registerCallback(proxy).isOk());
    ASSERT_TRUE(model->registerCallback2(4, proxy).isOk());
    ASSERT_EQ(2u, model->callbackCount());
    ASSERT_EQ(IrisModel::kOk, model->irisConfigureSet(1, {2}).withDefault(-1));
    EXPECT_EQ((std::vector<std::string>{"1:2", "1:2"}), farCallback->seen());

    link->killFar();
    // The death notice need not have been handled when killFar returns, so the count is polled.
    // The deadline turns a lost notice into a failed check instead of a test that hangs.
    bool dropped = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !dropped && std::chrono::steady_clock::now() < end;) {
        dropped = model->callbackCount() == 0;
        if (!dropped) std::this_thread::yield();
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(IrisModel::kOk, model->irisConfigureSet(1, {3}).withDefault(-1));
}

// A callback that does not return from onFeatureChanged until released, as
// one in a stopped or hung client would not.
class StuckCallback : public IIrisCallback {
public:
    // The flag is never reset, so after release() the call in progress and any later ones return
    // at once.
    Return<void> onFeatureChanged(int32_t, const hidl_vec<int32_t>&) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mReleased.wait(lock, [&] { return mRelease; });
        return Void();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mRelease = true;
        mReleased.notify_all();
    }

private:
    std::mutex mMutex;  // guards mRelease
    std::condition_variable mReleased;
    bool mRelease = false;
};

// A callback that never returns holds no caller of the model: the settings
// are stored and the other callbacks get every notice, in order; once too
// many of its own notices wait, it is dropped.
TEST(SampleModel, ACallbackThatNeverReturnsHoldsNoCallerAndIsDroppedWhenFarBehind) {
    sp<IrisModel> model = new IrisModel;
    sp<StuckCallback> stuck = new StuckCallback;
    sp<RecordingCallback> prompt = new RecordingCallback;
    ASSERT_TRUE(model->registerCallback(stuck).isOk());
    ASSERT_TRUE(model->registerCallback(prompt).isOk());
    // Two more than the limit: the first notice is held inside the stuck callback, the next
    // kMaxPendingNotices may wait behind it, and the last is one too many. With a limit of 100
    // that is 1 + 100 + 1 = 102 sets.
    const int32_t sets = static_cast<int32_t>(IrisModel::kMaxPendingNotices) + 2;
    // The sets run on a second thread so that this one can give up after a time limit. The result
    // is the index of the first set that failed, or the full number if none did.
    auto setting = std::async(std::launch::async, [&] {
        for (int32_t i = 0; i < sets; ++i) {
            if (model->irisConfigureSet(1, {i}).withDefault(-1) != IrisModel::kOk) return i;
        }
        return sets;
    });
    const bool returned = setting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Must come before the ASSERT. A future from std::async waits for its task when it is
    // destroyed, so leaving the test early with the callback still stuck would hang instead of
    // reporting the failure.
    stuck->release();
    ASSERT_TRUE(returned) << "irisConfigureSet is held by the stuck callback";
    EXPECT_EQ(sets, setting.get()) << "the first set that failed";
    std::vector<std::string> expected;
    for (int32_t i = 0; i < sets; ++i) expected.push_back("1:" + std::to_string(i));
    EXPECT_EQ(expected, prompt->seen());
    EXPECT_EQ(1u, model->callbackCount()) << "the stuck callback is dropped";
    EXPECT_EQ((std::vector<int32_t>{sets - 1}), get(model, 1).values);
}

}  // namespace
