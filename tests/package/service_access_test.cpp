// Service lookup, registration and registration notices of both interfaces,
// against the runtime's embedded service manager (this process's own). The
// remote service is a real proxy on the near side of an in-process loopback
// link: its calls take the path of calls between processes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hwrt/Deadline.h>
#include <hwrt/Interface.h>
#include <hwrt/Log.h>
#include <hwrt/Loopback.h>
#include <hwrt/ServiceManager.h>
#include <hwrt/Support.h>

#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include "IrisModel.h"
#include "package/BoundedThread.h"
#include "runtime/TestSupport.h"

namespace {

using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceNotification;
using ::vendor::ovanu::hardware::quenbright_display::sample::IrisModel;
using namespace ::vendor::ovanu::hardware::quenbright_display::V1_0;

// This process uses its own embedded manager (no daemon can be found in a
// fresh socket folder) and no passthrough library (the search path is an
// empty folder), so that a missing name really yields nothing.
struct Isolation {
    Isolation() {
        char dir[] = "/tmp/qbd-service-access-XXXXXX";
        if (::mkdtemp(dir) != nullptr) {
            ::setenv("HWRT_SOCKET_DIR", dir, 1);
            ::setenv("HWRT_PASSTHROUGH_PATH", dir, 1);
        }
    }
} gIsolation;

std::string uniqueName(const char* base) {
    static int counter = 0;
    return std::string(base) + "-" + std::to_string(++counter);
}

class SilentCallback : public IIrisCallback {
public:
    Return<void> onFeatureChanged(int32_t, const hidl_vec<int32_t>&) override { return Void(); }
};

// Claims IIris when the manager asks at registration, then answers only the
// root interface's chain: the manager holds it under IIris, but it is not one.
class TurncoatBase : public IBase {
public:
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        if (mAsked++ == 0) {
            cb({hidl_string(IIris::descriptor), hidl_string(IBase::descriptor)});
        } else {
            cb({hidl_string(IBase::descriptor)});
        }
        return Void();
    }

private:
    int mAsked = 0;
};

// Says it is remote without being a proxy: it has no binder to build a proxy
// on.
class FakeRemoteIris : public IrisModel {
public:
    bool isRemote() const override { return true; }
};

TEST(ServiceLookup, InProcessServiceComesBackAsTheSameObject) {
    sp<IrisModel> model = new IrisModel;
    const std::string name = uniqueName("local");
    ASSERT_EQ(::android::OK, model->registerAsService(name));
    for (bool retry : {false, true}) {
        SCOPED_TRACE(retry);
        sp<IIris> found = retry ? IIris::getService(name) : IIris::tryGetService(name);
        EXPECT_EQ(static_cast<IIris*>(model.get()), found.get());
    }
    // getStub asks for the implementation library only, and there is none.
    EXPECT_EQ(nullptr, IIris::tryGetService(name, true).get());
    // Published under IIris's chain only.
    EXPECT_EQ(nullptr, IIrisCallback::tryGetService(name).get());
}

// getService for a name nobody registers: it says it waits after 1 s and
// again as the wait doubles, and gives up at the caller's deadline (a scope,
// or the process default) with null.
TEST(ServiceLookup, AWaitingLookupSaysSoAndEndsAtItsDeadline) {
    struct Lines {
        std::mutex mutex;  // guards seen
        std::vector<std::pair<::android::hardware::LogLevel, std::string>> seen;
    } lines;
    ::android::hardware::setLogSink(
        [](const ::android::hardware::LogRecord& r, void* cookie) {
            auto* l = static_cast<Lines*>(cookie);
            std::lock_guard<std::mutex> lock(l->mutex);
            l->seen.emplace_back(r.level, r.message);
        },
        &lines);
    const std::string name = uniqueName("never");
    const auto start = std::chrono::steady_clock::now();
    {
        ::android::hardware::ScopedCallDeadline deadline(std::chrono::milliseconds(2500));
        EXPECT_EQ(nullptr, IIris::getService(name).get());
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_LT(waited, std::chrono::seconds(10));

    ::android::hardware::setDefaultCallTimeout(std::chrono::milliseconds(200));
    EXPECT_EQ(nullptr, IIris::getService(name).get());
    ::android::hardware::setDefaultCallTimeout(std::chrono::milliseconds(0));
    ::android::hardware::setLogSink(nullptr, nullptr);

    std::vector<std::string> about;
    {
        std::lock_guard<std::mutex> lock(lines.mutex);
        for (const auto& l : lines.seen) {
            if (l.second.find(std::string(IIris::descriptor) + "/" + name + " ") == std::string::npos) continue;
            const bool info = l.first == ::android::hardware::LogLevel::Info;
            about.push_back(std::string(info ? "I " : "W ") + l.second);
        }
    }
    const std::string who = std::string(IIris::descriptor) + "/" + name;
    EXPECT_EQ((std::vector<std::string>{
                  "I still waiting for " + who + " to be registered (1 s)",
                  "I still waiting for " + who + " to be registered (2 s)",
                  "W gave up waiting for " + who + " at the call's deadline (2 s); it is not registered",
                  "W gave up waiting for " + who + " at the call's deadline (0 s); it is not registered",
              }),
              about);
}

TEST(ServiceLookup, RemoteServiceComesBackAsANewProxyOnTheSameBinder) {
    sp<IrisModel> model = new IrisModel;
    sp<::android::hardware::loopback::Link> link = ::android::hardware::loopback::Link::create();
    sp<IBinder> stub = link->remoteFor(new BnHwIris(model));
    sp<IIris> registered = new BpHwIris(stub);
    const std::string name = uniqueName("remote");
    ASSERT_EQ(::android::OK, registered->registerAsService(name));

    sp<IIris> found = IIris::tryGetService(name);
    ASSERT_NE(nullptr, found.get());
    EXPECT_NE(registered.get(), found.get());
    EXPECT_TRUE(found->isRemote());
    EXPECT_NE(nullptr, dynamic_cast<BpHwIris*>(found.get()));
    EXPECT_EQ(stub.get(), IInterface::asBinder(dynamic_cast<IInterface*>(found.get())).get());
    // And it works: the call travels to the model.
    Return<int32_t> set = found->irisConfigureSet(3, {1, 2});
    ASSERT_TRUE(set.isOk()) << set.description();
    EXPECT_EQ(IrisModel::kOk, set.valueUnchecked());
    std::vector<int32_t> got;
    ASSERT_TRUE(model->irisConfigureGet(3, {}, [&](int32_t, const hidl_vec<int32_t>& v) { got = v; }).isOk());
    EXPECT_EQ((std::vector<int32_t>{1, 2}), got);
}

TEST(ServiceLookup, NothingUsableYieldsNull) {
    EXPECT_EQ(nullptr, IIris::tryGetService(uniqueName("missing")).get());
    EXPECT_EQ(nullptr, IIrisCallback::tryGetService(uniqueName("missing")).get());

    // An in-process object held under IIris that does not implement it.
    sp<IBase> turncoat = new TurncoatBase;
    const std::string name = uniqueName("turncoat");
    ASSERT_EQ(::android::OK, ::android::hardware::details::registerAsServiceInternal(turncoat, name));
    EXPECT_EQ(nullptr, IIris::tryGetService(name).get());

    // A remote-looking object with no binder: no proxy can be built on it,
    // and a proxy on no binder would fail on first use.
    sp<IIris> fake = new FakeRemoteIris;
    const std::string fakeName = uniqueName("fake-remote");
    ASSERT_EQ(::android::OK, fake->registerAsService(fakeName));
    EXPECT_EQ(nullptr, IIris::tryGetService(fakeName).get());
}

// IIris::getService takes the runtime's retrying lookup: a name registered
// while it runs is found. That the lookup waits for the registration (it
// subscribes and is woken) is shown where the manager can be looked into:
// ServiceLookup.RetryingLookupIsWokenByARegistration in servicemanager_test.
// Here, through the package's public API only, the registration follows
// the start of the lookup, and whichever way the lookup finds it, the model
// must come back.
TEST(ServiceLookup, GetServiceFindsAServiceRegisteredWhileItRuns) {
    const std::string name = uniqueName("late");
    std::promise<void> started;
    sp<IIris> found;
    qbd_test::BoundedThread waiter([&found, &started, name] {
        started.set_value();
        found = IIris::getService(name);
    });
    ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(std::chrono::seconds(10)))
        << "the lookup thread started";
    sp<IrisModel> model = new IrisModel;
    ASSERT_EQ(::android::OK, model->registerAsService(name));
    ASSERT_TRUE(waiter.join(std::chrono::seconds(10))) << "getService returned once the name was registered";
    EXPECT_EQ(static_cast<IIris*>(model.get()), found.get());
}

TEST(ServiceLookup, CallbackInterfaceUsesItsOwnDescriptor) {
    sp<IIrisCallback> callback = new SilentCallback;
    const std::string name = uniqueName("callback");
    ASSERT_EQ(::android::OK, callback->registerAsService(name));
    EXPECT_EQ(callback.get(), IIrisCallback::tryGetService(name).get());
    EXPECT_EQ(callback.get(), IIrisCallback::getService(name).get());
    EXPECT_EQ(nullptr, IIris::tryGetService(name).get());
}

TEST(ServiceRegistration, ReturnsTheRuntimesStatusUnchanged) {
    struct Case {
        std::string name;
        status_t expected;
    };
    const Case cases[] = {
        {uniqueName("ok"), ::android::OK},
        {"", ::android::BAD_VALUE},                    // names have 1 to 1024 characters
        {std::string(2000, 'x'), ::android::BAD_VALUE},
    };
    sp<IrisModel> model = new IrisModel;
    sp<IIrisCallback> callback = new SilentCallback;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        EXPECT_EQ(c.expected, model->registerAsService(c.name));
        EXPECT_EQ(c.expected, callback->registerAsService(c.name));
    }
}

class RecordingNotification : public IServiceNotification {
public:
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.push_back(std::string(fqName.c_str()) + "/" + name.c_str() + (preexisting ? " (existing)" : ""));
        mChanged.notify_all();
        return Void();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mSeen.size() >= count; });
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }

private:
    std::mutex mMutex;  // guards mSeen
    std::condition_variable mChanged;
    std::vector<std::string> mSeen;
};

// This runtime always has a manager (its embedded one when no daemon
// answers), so the "no manager" case cannot arise; refused calls can.
TEST(ServiceNotifications, AcceptedSubscriptionsAreTrueAndSeeRegistrations) {
    sp<RecordingNotification> note = new RecordingNotification;
    const std::string name = uniqueName("watched");
    ASSERT_TRUE(IIris::registerForNotifications(name, note));
    sp<IrisModel> model = new IrisModel;
    ASSERT_EQ(::android::OK, model->registerAsService(name));
    ASSERT_TRUE(note->waitFor(1));
    EXPECT_EQ(std::vector<std::string>{std::string(IIris::descriptor) + "/" + name}, note->seen());

    sp<RecordingNotification> callbackNote = new RecordingNotification;
    sp<IIrisCallback> callback = new SilentCallback;
    ASSERT_EQ(::android::OK, callback->registerAsService(name));
    ASSERT_TRUE(IIrisCallback::registerForNotifications(name, callbackNote));
    ASSERT_TRUE(callbackNote->waitFor(1));
    EXPECT_EQ(std::vector<std::string>{std::string(IIrisCallback::descriptor) + "/" + name + " (existing)"},
              callbackNote->seen());
}

TEST(ServiceNotifications, RefusedSubscriptionsAreFalse) {
    sp<RecordingNotification> note = new RecordingNotification;
    EXPECT_FALSE(IIris::registerForNotifications("name", nullptr));
    EXPECT_FALSE(IIrisCallback::registerForNotifications("name", nullptr));
    EXPECT_FALSE(IIris::registerForNotifications(std::string(2000, 'x'), note));
    EXPECT_FALSE(IIrisCallback::registerForNotifications(std::string(2000, 'x'), note));
}

// The factories the package library registered when it was loaded into this
// test, for both interfaces.
TEST(LoadTimeFactories, BuildStubsAndWrappersAroundTheGivenObject) {
    using ::android::hardware::details::getBnConstructorMap;
    using ::android::hardware::details::getBsConstructorMap;
    sp<IIris> model = new IrisModel;
    sp<IIrisCallback> callback = new SilentCallback;

    sp<IBinder> irisStub = getBnConstructorMap().get(IIris::descriptor)(model.get());
    ASSERT_NE(nullptr, dynamic_cast<BnHwIris*>(irisStub.get()));
    EXPECT_EQ(static_cast<IBase*>(model.get()), static_cast<BnHwBase*>(irisStub.get())->getImpl().get());
    sp<IBinder> callbackStub = getBnConstructorMap().get(IIrisCallback::descriptor)(callback.get());
    ASSERT_NE(nullptr, dynamic_cast<BnHwIrisCallback*>(callbackStub.get()));
    EXPECT_EQ(static_cast<IBase*>(callback.get()), static_cast<BnHwBase*>(callbackStub.get())->getImpl().get());

    sp<IBase> irisWrapper = getBsConstructorMap().get(IIris::descriptor)(model.get());
    EXPECT_NE(nullptr, dynamic_cast<BsIris*>(irisWrapper.get()));
    sp<IBase> callbackWrapper = getBsConstructorMap().get(IIrisCallback::descriptor)(callback.get());
    EXPECT_NE(nullptr, dynamic_cast<BsIrisCallback*>(callbackWrapper.get()));

    // The runtime picks a factory by the descriptor an object reports; an
    // object of another interface handed to it gets nothing rather than a
    // stub or wrapper of the wrong type.
    EXPECT_EQ(nullptr, getBnConstructorMap().get(IIris::descriptor)(callback.get()));
    EXPECT_EQ(nullptr, getBnConstructorMap().get(IIrisCallback::descriptor)(model.get()));
    EXPECT_EQ(nullptr, getBsConstructorMap().get(IIris::descriptor)(callback.get()));
    EXPECT_EQ(nullptr, getBsConstructorMap().get(IIrisCallback::descriptor)(model.get()));

    irisStub.clear();
    callbackStub.clear();
    irisWrapper.clear();
    callbackWrapper.clear();
    EXPECT_EQ(1, model->getStrongCount());
    EXPECT_EQ(1, callback->getStrongCount());
}

}  // namespace
