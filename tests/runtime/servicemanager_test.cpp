// The embedded service manager, lookup and registration through it, and the
// names and search folders of passthrough libraries (their loading:
// passthrough_loading_test).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/BaseBinder.h"
#include "hwrt/Log.h"
#include "hwrt/Loopback.h"
#include "hwrt/ServiceManager.h"
#include "hwrt/Support.h"
#include "runtime/TestSupport.h"
#include "servicemanager/Internal.h"

namespace {

namespace fs = std::filesystem;
using ::android::OK;
using ::android::sp;
using ::android::wp;
using ::android::status_t;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hardware::details::Caller;
using ::android::hardware::details::getRawServiceInternal;
using ::android::hardware::details::LocalServiceManager;
using ::android::hardware::details::registerAsServiceInternal;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::defaultServiceManager;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr const char* kTestDescriptor = "testpkg@1.0::ITest";

// This process must not find a developer's running daemon: every test here
// is about the embedded manager. Set before anything asks for the manager.
[[maybe_unused]] const std::string& gNoDaemon = hwrt_test::socketDirForTests();

// An in-process service with a given chain; optional hooks run from its
// interfaceChain and its destructor.
class TestService : public IBase {
public:
    explicit TestService(std::vector<std::string> chain) : mChain(std::move(chain)) {}
    ~TestService() override {
        if (onDestroy) onDestroy();
    }

    Return<void> interfaceChain(interfaceChain_cb cb) override {
        if (onChain) onChain();
        if (failChain) return Status::fromStatusT(::android::DEAD_OBJECT);
        hidl_vec<hidl_string> chain(mChain.size());
        for (size_t i = 0; i < mChain.size(); ++i) chain[i] = mChain[i];
        if (!silent) cb(chain);
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(hidl_string(mChain.empty() ? "" : mChain[0]));
        return Void();
    }

    std::function<void()> onChain;
    std::function<void()> onDestroy;
    bool failChain = false;
    bool silent = false;  // returns without giving a chain

private:
    std::vector<std::string> mChain;
};

sp<TestService> makeService(const std::string& descriptor = kTestDescriptor) {
    return new TestService({descriptor, IBase::descriptor});
}

struct Notice {
    std::string fqName;
    std::string name;
    bool preexisting;
    bool operator==(const Notice& o) const {
        return fqName == o.fqName && name == o.name && preexisting == o.preexisting;
    }
};

class RecordingNotification : public IServiceNotification {
public:
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
        if (hook) hook(fqName, name);
        std::lock_guard<std::mutex> lock(mMutex);
        mNotices.push_back({fqName, name, preexisting});
        mCond.notify_all();
        return Void();
    }
    std::vector<Notice> notices() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNotices;
    }
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, kTimeout, [&] { return mNotices.size() >= n; });
    }

    std::function<void(const std::string&, const std::string&)> hook;

private:
    std::mutex mMutex;  // guards mNotices
    std::condition_variable mCond;
    std::vector<Notice> mNotices;
};

std::vector<std::string> listOf(const sp<IServiceManager>& sm) {
    std::vector<std::string> out;
    EXPECT_TRUE(sm->list([&](const hidl_vec<hidl_string>& names) {
                      for (const auto& n : names) out.emplace_back(n);
                  }).isOk());
    return out;
}

template <typename Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Caller callerWithUid(uid_t uid) {
    Caller c;
    c.pid = getpid();
    c.uid = uid;
    return c;
}

// ---- the embedded manager ---------------------------------------------------

TEST(LocalServiceManager, PublishesUnderEveryDescriptorOfTheChainAndTheName) {
    sp<LocalServiceManager> sm = new LocalServiceManager();
    sp<TestService> svc = new TestService({"child@1.0::IChild", "parent@1.0::IParent", IBase::descriptor});
    Return<bool> added = sm->add("default", svc);
    ASSERT_TRUE(added.isOk());
    EXPECT_TRUE(added.valueUnchecked());

    for (const char* d : {"child@1.0::IChild", "parent@1.0::IParent", IBase::descriptor}) {
        Return<sp<IBase>> got = sm->get(d, "default");
        ASSERT_TRUE(got.isOk());
        EXPECT_EQ(got.valueUnchecked().get(), static_cast<IBase*>(svc.get())) << d;
    }
    Return<sp<IBase>> other = sm->get("child@1.0::IChild", "other");
    ASSERT_TRUE(other.isOk());
    EXPECT_EQ(other.valueUnchecked(), nullptr);

    std::vector<std::string> names = listOf(sm);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"android.hidl.base@1.0::IBase/default", "child@1.0::IChild/default",
                                               "parent@1.0::IParent/default"}));

    std::vector<IServiceManager::Entry> entries;
    ASSERT_TRUE(sm->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; }).isOk());
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.name, "default");
        EXPECT_EQ(e.pid, getpid());
        EXPECT_EQ(e.chain,
                  (std::vector<std::string>{"child@1.0::IChild", "parent@1.0::IParent", IBase::descriptor}));
    }
}

// The same object registered again goes on in its incarnation; another
// object under the name, or the same one under another name, begins a new
// one, numbered higher. get, getWithIncarnation and debugDump agree.
TEST(LocalServiceManager, NumbersEachRegistrationAndKeepsTheNumberForTheSameObject) {
    sp<LocalServiceManager> sm = new LocalServiceManager();
    auto incarnationOf = [&](const std::string& name) {
        IServiceManager::Incarnation incarnation;
        EXPECT_TRUE(sm->getWithIncarnation(kTestDescriptor, name, &incarnation).isOk());
        return incarnation;
    };
    const int64_t before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    sp<TestService> first = makeService();
    ASSERT_TRUE(sm->add("a", first).withDefault(false));
    const IServiceManager::Incarnation one = incarnationOf("a");
    EXPECT_GT(one.number, 0u);
    EXPECT_GE(one.sinceMs, before);

    ASSERT_TRUE(sm->add("a", first).withDefault(false));
    EXPECT_EQ(incarnationOf("a").number, one.number) << "the same object again";
    EXPECT_EQ(incarnationOf("a").sinceMs, one.sinceMs);

    ASSERT_TRUE(sm->add("b", first).withDefault(false));
    const IServiceManager::Incarnation other = incarnationOf("b");
    EXPECT_GT(other.number, one.number) << "the same object under another name";

    sp<TestService> second = makeService();
    ASSERT_TRUE(sm->add("a", second).withDefault(false));
    const IServiceManager::Incarnation restarted = incarnationOf("a");
    EXPECT_GT(restarted.number, other.number) << "another object under the name";
    EXPECT_GE(restarted.sinceMs, one.sinceMs);

    std::vector<IServiceManager::Entry> entries;
    ASSERT_TRUE(sm->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; }).isOk());
    ASSERT_EQ(entries.size(), 4u);  // two names, two descriptors each
    for (const auto& e : entries) {
        EXPECT_EQ(e.incarnation.number, e.name == "a" ? restarted.number : other.number) << e.descriptor << "/" << e.name;
    }
    EXPECT_EQ(incarnationOf("nosuch").number, 0u);
}

TEST(LocalServiceManager, OnlyTheHoldersUidOrRootReplacesAName) {
    struct Case {
        uid_t holder;
        uid_t caller;
        bool replaced;
    };
    for (const Case& c : {Case{1000, 1000, true}, Case{1000, 1001, false}, Case{1000, 0, true},
                          Case{0, 1000, false}}) {
        SCOPED_TRACE("holder " + std::to_string(c.holder) + " caller " + std::to_string(c.caller));
        sp<LocalServiceManager> sm = new LocalServiceManager();
        sp<TestService> first = makeService();
        sp<TestService> second = makeService();
        ASSERT_TRUE(sm->addAs("default", first, nullptr, callerWithUid(c.holder)).withDefault(false));
        Return<bool> again = sm->addAs("default", second, nullptr, callerWithUid(c.caller));
        ASSERT_TRUE(again.isOk());
        EXPECT_EQ(again.valueUnchecked(), c.replaced);
        sp<IBase> now = sm->get(kTestDescriptor, "default").withDefault(nullptr);
        EXPECT_EQ(now.get(), static_cast<IBase*>(c.replaced ? second.get() : first.get()));
        // A refused request changes nothing, under any descriptor.
        sp<IBase> base = sm->get(IBase::descriptor, "default").withDefault(nullptr);
        EXPECT_EQ(base, now);
    }
}

TEST(LocalServiceManager, ARegistrationWhoseEntriesOthersTookCountsNoMore) {
    sp<LocalServiceManager> sm = new LocalServiceManager();
    LocalServiceManager::Quotas quotas;
    quotas.registrations = 2;
    sm->setQuotas(quotas);
    constexpr uid_t kUser = 1000;
    auto add = [&](const char* name, const char* descriptor, uid_t uid) {
        Return<bool> added =
            sm->addAs(name, new TestService({descriptor, IBase::descriptor}), nullptr, callerWithUid(uid));
        return added.isOk() ? (added.valueUnchecked() ? "true" : "false") : "refused";
    };
    struct Step {
        const char* what;
        const char* name;
        const char* descriptor;
        uid_t uid;
        std::string outcome;
    };
    const std::vector<Step> steps = {
        {"the user's first registration", "n", "p@1.0::IA", kUser, "true"},
        {"its second", "k", "p@1.0::IK", kUser, "true"},
        {"a third is over the quota", "m", "p@1.0::IB", kUser, "refused"},
        {"root takes the root entry of n", "n", "p@1.0::IC", 0, "true"},
        {"the user still holds p@1.0::IA/n", "m", "p@1.0::IB", kUser, "refused"},
        {"root takes p@1.0::IA/n too", "n", "p@1.0::IA", 0, "true"},
        {"the user's first holds nothing", "m", "p@1.0::IB", kUser, "true"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(add(step.name, step.descriptor, step.uid), step.outcome);
    }
    EXPECT_EQ(listOf(sm), (std::vector<std::string>{"android.hidl.base@1.0::IBase/k", "android.hidl.base@1.0::IBase/m",
                                                    "android.hidl.base@1.0::IBase/n", "p@1.0::IA/n", "p@1.0::IB/m",
                                                    "p@1.0::IC/n", "p@1.0::IK/k"}));
}

TEST(LocalServiceManager, RefusesMalformedRegistrationsWithAStatus) {
    struct Case {
        const char* what;
        std::string name;
        std::function<sp<TestService>()> make;
        int32_t exception;
        status_t error;  // for EX_TRANSACTION_FAILED
    };
    auto chainOf = [](std::vector<std::string> chain) { return [chain] { return sp<TestService>(new TestService(chain)); }; };
    std::vector<Case> cases = {
        {"empty name", "", chainOf({kTestDescriptor}), Status::EX_ILLEGAL_ARGUMENT, OK},
        {"name too long", std::string(2000, 'n'), chainOf({kTestDescriptor}), Status::EX_ILLEGAL_ARGUMENT, OK},
        {"null service", "x", [] { return sp<TestService>(); }, Status::EX_NULL_POINTER, OK},
        {"empty chain", "x", chainOf({}), Status::EX_ILLEGAL_ARGUMENT, OK},
        {"empty descriptor", "x", chainOf({"", IBase::descriptor}), Status::EX_ILLEGAL_ARGUMENT, OK},
        {"descriptor with a slash", "x", chainOf({"a/b@1.0::I"}), Status::EX_ILLEGAL_ARGUMENT, OK},
        {"name with a newline", "x\nregistered y", chainOf({kTestDescriptor}), Status::EX_ILLEGAL_ARGUMENT, OK},
        {"descriptor with a newline", "x", chainOf({"p@1.0::I\ndropped", IBase::descriptor}),
         Status::EX_ILLEGAL_ARGUMENT, OK},
        {"chain too long", "x", chainOf(std::vector<std::string>(65, "p@1.0::I")), Status::EX_ILLEGAL_ARGUMENT, OK},
        {"chain never given", "x",
         [] {
             sp<TestService> s = makeService();
             s->silent = true;
             return s;
         },
         Status::EX_ILLEGAL_ARGUMENT, OK},
        {"chain call fails", "x",
         [] {
             sp<TestService> s = makeService();
             s->failChain = true;
             return s;
         },
         Status::EX_TRANSACTION_FAILED, ::android::DEAD_OBJECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sp<LocalServiceManager> sm = new LocalServiceManager();
        Return<bool> added = sm->add(c.name, c.make());
        ASSERT_FALSE(added.isOk());
        EXPECT_EQ(added.status().exceptionCode(), c.exception);
        if (c.exception == Status::EX_TRANSACTION_FAILED) {
            EXPECT_EQ(added.status().transactionError(), c.error);
        }
        EXPECT_EQ(sm->registrationCount(), 0u);
    }
}

TEST(LocalServiceManager, NotifiesExistingRegistrationsThenNewOnes) {
    sp<LocalServiceManager> sm = new LocalServiceManager();
    ASSERT_TRUE(sm->add("a", makeService()).withDefault(false));
    ASSERT_TRUE(sm->add("b", makeService()).withDefault(false));
    ASSERT_TRUE(sm->add("a", makeService("other@1.0::IOther")).withDefault(false));

    sp<RecordingNotification> onlyA = new RecordingNotification();
    sp<RecordingNotification> every = new RecordingNotification();
    ASSERT_TRUE(sm->registerForNotifications(kTestDescriptor, "a", onlyA).withDefault(false));
    ASSERT_TRUE(sm->registerForNotifications(kTestDescriptor, "", every).withDefault(false));
    // Delivered before registerForNotifications returned.
    EXPECT_EQ(onlyA->notices(), (std::vector<Notice>{{kTestDescriptor, "a", true}}));
    EXPECT_EQ(every->notices(), (std::vector<Notice>{{kTestDescriptor, "a", true}, {kTestDescriptor, "b", true}}));

    ASSERT_TRUE(sm->add("a", makeService()).withDefault(false));
    ASSERT_TRUE(sm->add("c", makeService()).withDefault(false));
    ASSERT_TRUE(sm->add("c", makeService("other@1.0::IOther")).withDefault(false));
    EXPECT_EQ(onlyA->notices(), (std::vector<Notice>{{kTestDescriptor, "a", true}, {kTestDescriptor, "a", false}}));
    EXPECT_EQ(every->notices(), (std::vector<Notice>{{kTestDescriptor, "a", true},
                                                     {kTestDescriptor, "b", true},
                                                     {kTestDescriptor, "a", false},
                                                     {kTestDescriptor, "c", false}}));

    // Unsubscribing needs the same arguments; afterwards nothing arrives.
    EXPECT_FALSE(sm->unregisterForNotifications(kTestDescriptor, "b", onlyA).withDefault(true));
    EXPECT_TRUE(sm->unregisterForNotifications(kTestDescriptor, "a", onlyA).withDefault(false));
    EXPECT_TRUE(sm->unregisterForNotifications(kTestDescriptor, "", every).withDefault(false));
    EXPECT_EQ(sm->subscriptionCount(), 0u);
    ASSERT_TRUE(sm->add("a", makeService()).withDefault(false));
    EXPECT_EQ(onlyA->notices().size(), 2u);
    EXPECT_EQ(every->notices().size(), 4u);

    EXPECT_FALSE(sm->registerForNotifications(kTestDescriptor, "a", nullptr).withDefault(true));
    EXPECT_FALSE(sm->registerForNotifications("", "a", onlyA).withDefault(true));
}

// Every piece of user code the manager runs (a service's chain, a
// subscriber, the destructor of a replaced service) may call the manager
// again: none runs under the manager's lock.
TEST(LocalServiceManager, UserCodeRunsOutsideTheLock) {
    sp<LocalServiceManager> sm = new LocalServiceManager();
    std::atomic<int> reentered{0};

    sp<TestService> first = makeService();
    first->onChain = [&] {
        if (sm->get(kTestDescriptor, "x").isOk()) ++reentered;
    };
    wp<LocalServiceManager> weak(sm);
    first->onDestroy = [weak, &reentered] {
        sp<LocalServiceManager> m = weak.promote();
        if (m != nullptr && m->list([](const hidl_vec<hidl_string>&) {}).isOk()) ++reentered;
    };

    sp<RecordingNotification> subscriber = new RecordingNotification();
    subscriber->hook = [&](const std::string& fqName, const std::string& name) {
        if (name == "default") {
            // Registers another name from inside the notice.
            if (sm->add("nested", makeService()).withDefault(false)) ++reentered;
        }
    };
    ASSERT_TRUE(sm->registerForNotifications(kTestDescriptor, "", subscriber).withDefault(false));

    auto done = std::async(std::launch::async, [&] {
        EXPECT_TRUE(sm->add("default", first).withDefault(false));
        first.clear();
        // Replacing releases the first service: its destructor runs now.
        EXPECT_TRUE(sm->add("default", makeService()).withDefault(false));
    });
    ASSERT_EQ(done.wait_for(kTimeout), std::future_status::ready) << "the manager deadlocked";
    done.get();
    // chain + nested add (twice: once per add of "default") + destructor
    EXPECT_EQ(reentered.load(), 4);
    EXPECT_TRUE(sm->get(kTestDescriptor, "nested").withDefault(nullptr) != nullptr);
}

TEST(LocalServiceManager, DeathOfARemoteServiceDropsItsRegistration) {
    using ::android::hardware::loopback::Link;
    sp<LocalServiceManager> sm = new LocalServiceManager();
    sp<Link> link = Link::create();
    ASSERT_NE(link, nullptr);
    sp<::android::hardware::IBinder> stub = new ::android::hidl::base::V1_0::BnHwBase(makeService());
    sp<IBase> remote = new ::android::hidl::base::V1_0::BpHwBase(link->remoteFor(stub));
    Return<bool> added = sm->add("remote", remote);
    ASSERT_TRUE(added.isOk()) << added.description();
    ASSERT_TRUE(added.valueUnchecked());
    ASSERT_TRUE(sm->add("local", makeService()).withDefault(false));
    EXPECT_EQ(sm->get(kTestDescriptor, "remote").withDefault(nullptr), remote);

    link->killFar();
    EXPECT_TRUE(eventually([&] { return sm->get(kTestDescriptor, "remote").withDefault(nullptr) == nullptr; }));
    EXPECT_NE(sm->get(kTestDescriptor, "local").withDefault(nullptr), nullptr);
    EXPECT_EQ(sm->registrationCount(), 2u);  // "local" under both descriptors
}

// ---- registrations kept for a restarted daemon -----------------------------

// Each registration with a daemon is kept, once, to be made again should the
// daemon restart: keeping one costs the same whether the process has made few
// or very many (one searching the list costs in proportion to its length, and
// a process with 65536 names would spend seconds on its last ones).
TEST(KeptRegistrations, KeepingOneMoreCostsTheSameWithManyKept) {
    using ::android::hardware::details::keepRegistration;
    using Clock = std::chrono::steady_clock;
    constexpr int kNames = 65536;
    constexpr int kChunk = kNames / 8;
    // In a child: the registrations kept stay with the process.
    hwrt_test::Child child = hwrt_test::Child::start([&]() -> int {
        sp<TestService> service = makeService();
        std::vector<std::string> names;
        for (int i = 0; i < kNames; ++i) names.push_back("instance-" + std::to_string(i));
        auto keepRange = [&](int from, int to) {
            const Clock::time_point start = Clock::now();
            for (int i = from; i < to; ++i) keepRegistration(names[i], service, nullptr);
            return Clock::now() - start;
        };
        const Clock::duration first = keepRange(0, kChunk);
        keepRange(kChunk, kNames - kChunk);
        const Clock::duration last = keepRange(kNames - kChunk, kNames);
        // Each of them once more: already kept, nothing changes.
        const Clock::duration again = keepRange(0, kNames);
        const auto bound = 4 * first + std::chrono::milliseconds(200);
        if (last > bound) return 1;
        if (again > 8 * bound) return 2;
        return 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0)
        << "1: the last names took far longer to keep than the first, 2: names kept already took far longer";
}

// A process's registrations dropped with it are logged by name, the first
// five; the rest in one line once the last is dropped (a process with 65536
// names would otherwise leave 65536 lines).
TEST(LocalServiceManager, AProcessesDroppedRegistrationsAreLoggedByNameFirstThenCounted) {
    using ::android::hardware::loopback::Link;
    const std::string pid = std::to_string(getpid());
    const struct {
        int names;
        int byName;
        std::string summary;
    } cases[] = {
        {1, 1, ""},
        {5, 5, ""},
        {6, 5, "dropped 1 more registration: its process " + pid + " is gone"},
        {300, 5, "dropped 295 more registrations: their process " + pid + " is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.names) + " names");
        sp<LocalServiceManager> sm = new LocalServiceManager();
        std::mutex mutex;  // guards lines
        std::vector<std::string> lines;
        sm->setEventLog([&](::android::hardware::LogLevel, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            if (line.compare(0, 8, "dropped ") == 0) lines.push_back(line);
        });
        sp<Link> link = Link::create();
        ASSERT_NE(link, nullptr);
        sp<::android::hardware::IBinder> stub = new ::android::hidl::base::V1_0::BnHwBase(makeService());
        sp<IBase> remote = new ::android::hidl::base::V1_0::BpHwBase(link->remoteFor(stub));
        for (int i = 0; i < c.names; ++i) ASSERT_TRUE(sm->add("n" + std::to_string(i), remote).withDefault(false));
        link->killFar();
        ASSERT_TRUE(eventually([&] { return sm->registrationCount() == 0; }));
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(lines.size(), size_t(c.byName) + (c.summary.empty() ? 0 : 1));
        for (int i = 0; i < c.byName; ++i) {
            EXPECT_EQ(lines[i].find("dropped " + std::string(kTestDescriptor) + "/n"), 0u) << lines[i];
            EXPECT_NE(lines[i].find(": its process " + pid + " is gone"), std::string::npos) << lines[i];
        }
        if (!c.summary.empty()) {
            EXPECT_EQ(lines.back(), c.summary);
        }
    }
}

// ---- lookup and registration through the process's manager ----------------

TEST(ServiceLookup, WithoutDaemonTheProcessUsesOneEmbeddedManager) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_FALSE(sm->isRemote());
    EXPECT_NE(dynamic_cast<LocalServiceManager*>(sm.get()), nullptr);
    EXPECT_EQ(defaultServiceManager(), sm);
}

TEST(ServiceLookup, RegisteredInProcessObjectComesBackAsItself) {
    sp<TestService> svc = makeService();
    ASSERT_EQ(registerAsServiceInternal(svc, "itself"), OK);
    sp<IBase> got = getRawServiceInternal(kTestDescriptor, "itself", false, false);
    EXPECT_EQ(got.get(), static_cast<IBase*>(svc.get()));
    EXPECT_FALSE(got->isRemote());
    EXPECT_EQ(getRawServiceInternal(kTestDescriptor, "nobody", false, false), nullptr);
}

TEST(ServiceLookup, RegistrationReportsWhyItFailed) {
    EXPECT_EQ(registerAsServiceInternal(nullptr, "null"), ::android::UNEXPECTED_NULL);
    EXPECT_EQ(registerAsServiceInternal(makeService(), ""), ::android::BAD_VALUE);

    // A name held by another user: refused to anyone but that user and root.
    sp<LocalServiceManager> sm = dynamic_cast<LocalServiceManager*>(defaultServiceManager().get());
    ASSERT_NE(sm, nullptr);
    const uid_t other = getuid() == 4242 ? 4243 : 4242;
    ASSERT_TRUE(sm->addAs("held", makeService(), nullptr, callerWithUid(other)).withDefault(false));
    // Asked by a process of a third user: a child that is not root (as root,
    // it becomes nobody).
    hwrt_test::Child child = hwrt_test::Child::start([] {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        if (getuid() == 0) return 11;
        const status_t err = registerAsServiceInternal(makeService(), "held");
        return err == ::android::PERMISSION_DENIED ? 0 : 1;
    });
    EXPECT_EQ(child.wait("the registration of another user"), 0);
    EXPECT_TRUE(sm->addAs("held", makeService(), nullptr, callerWithUid(other)).withDefault(false))
        << "the holder may replace it";
    if (getuid() == 0) {
        EXPECT_EQ(registerAsServiceInternal(makeService(), "held"), OK) << "root may replace it";
    }
}

// Each cause of a refused registration has its own status, and the
// registering process logs the manager's own words for it: the user's
// quota is not a parcel's size limit.
TEST(ServiceLookup, ARefusedRegistrationLogsTheManagersReasonWithAStatusPerCause) {
    sp<LocalServiceManager> sm = dynamic_cast<LocalServiceManager*>(defaultServiceManager().get());
    ASSERT_NE(sm, nullptr);
    LocalServiceManager::Quotas quotas;
    quotas.registrations = 1;
    sm->setQuotas(quotas);
    ASSERT_EQ(registerAsServiceInternal(makeService(), "first"), OK);

    struct Lines {
        std::mutex mutex;  // guards seen
        std::vector<std::string> seen;
    } lines;
    ::android::hardware::setLogSink(
        [](const ::android::hardware::LogRecord& r, void* cookie) {
            auto* l = static_cast<Lines*>(cookie);
            std::lock_guard<std::mutex> lock(l->mutex);
            if (r.level == ::android::hardware::LogLevel::Error) l->seen.push_back(r.message);
        },
        &lines);
    struct Case {
        const char* name;
        status_t expected;
        const char* reason;  // in the logged line
    };
    const Case cases[] = {
        {"second", ::android::QUOTA_EXCEEDED, "has 1 registrations, the most one user may have"},
        {"", ::android::BAD_VALUE, "service name must be 1 to 1024 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registerAsServiceInternal(makeService(), c.name), c.expected) << c.name;
    }
    ::android::hardware::setLogSink(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(lines.mutex);
    ASSERT_EQ(lines.seen.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string& line = lines.seen[i];
        EXPECT_NE(line.find("cannot register '" + std::string(cases[i].name) + "'"), std::string::npos) << line;
        EXPECT_NE(line.find(cases[i].reason), std::string::npos) << line;
        EXPECT_NE(line.find(::android::statusToString(cases[i].expected)), std::string::npos) << line;
    }
}

TEST(ServiceLookup, RetryingLookupIsWokenByARegistration) {
    sp<LocalServiceManager> sm = dynamic_cast<LocalServiceManager*>(defaultServiceManager().get());
    ASSERT_NE(sm, nullptr);
    const size_t before = sm->subscriptionCount();
    auto lookup = std::async(std::launch::async, [] { return getRawServiceInternal(kTestDescriptor, "later", true, false); });
    // Register only once the lookup is waiting, so that the wake-up path is
    // the one taken.
    ASSERT_TRUE(eventually([&] { return sm->subscriptionCount() > before; }));
    sp<TestService> svc = makeService();
    ASSERT_EQ(registerAsServiceInternal(svc, "later"), OK);
    ASSERT_EQ(lookup.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(lookup.get().get(), static_cast<IBase*>(svc.get()));
    // The waiter unsubscribed.
    EXPECT_EQ(sm->subscriptionCount(), before);
}

// ---- passthrough libraries --------------------------------------------------

TEST(Passthrough, LibraryNameIsBuiltFromAValidPackageOnly) {
    using ::android::hardware::details::passthroughLibraryName;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"testpkg@1.0::ITest", "testpkg@1.0-impl.so"},
        {"vendor.a-b_c@2.1::IName", "vendor.a-b_c@2.1-impl.so"},
        {"../x@1.0::I", ""},
        {"x..y@1.0::I", ""},
        {"a/b@1.0::I", ""},
        {"/abs@1.0::I", ""},
        {"x@1.0", ""},
        {"::I", ""},
        {"x@1.0::", ""},
        {"x@1.0::I/../J", ""},
        {"x@1.0::I::J", ""},
        {std::string("x\0y@1.0::I", 10), ""},
        {"sp ace@1.0::I", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(passthroughLibraryName(c.first), c.second) << c.first;
}

TEST(Passthrough, SearchPathKeepsAbsoluteFoldersInOrder) {
    using ::android::hardware::details::passthroughSearchPath;
    const char* saved = getenv("HWRT_PASSTHROUGH_PATH");
    const std::string keep = saved ? saved : "";
    setenv("HWRT_PASSTHROUGH_PATH", "/a:relative::./b:/c/d/:/", 1);
    EXPECT_EQ(passthroughSearchPath(), (std::vector<std::string>{"/a", "/c/d", "/"}));
    setenv("HWRT_PASSTHROUGH_PATH", "", 1);
    EXPECT_TRUE(passthroughSearchPath().empty());
    if (saved) {
        setenv("HWRT_PASSTHROUGH_PATH", keep.c_str(), 1);
    } else {
        unsetenv("HWRT_PASSTHROUGH_PATH");
    }
}

// The subscriber queues on their own: a callback whose send fails with
// anything but the subscriber's death cuts that subscriber off at once (its
// queue emptied, the owner told once), while a dead one only drops its one
// subscription and the queue goes on; other subscribers get every notice.
class ScriptedNotification : public IServiceNotification {
public:
    explicit ScriptedNotification(Status answer) : mAnswer(std::move(answer)) {}
    // Answers only once release() is called, so that the rest of the
    // subscriber's notices are queued behind the first one by then.
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
        calls.fetch_add(1);
        std::unique_lock<std::mutex> lock(mMutex);
        mReleased.wait(lock, [&] { return mGo; });
        return mAnswer;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mGo = true;
        mReleased.notify_all();
    }
    std::atomic<int> calls{0};

private:
    const Status mAnswer;
    std::mutex mMutex;  // guards mGo
    std::condition_variable mReleased;
    bool mGo = false;
};

TEST(SubscriberQueues, AFailingSendCutsOnlyThatSubscriberOff) {
    using android::hardware::details::NotificationQueues;
    struct Case {
        const char* what;
        Status answer;
        bool cutOff;
    };
    const Case cases[] = {
        {"timed out", Status::fromStatusT(android::TIMED_OUT), true},
        {"transaction failed", Status::fromStatusT(android::FAILED_TRANSACTION), true},
        {"unknown error", Status::fromStatusT(android::UNKNOWN_ERROR), true},
        {"dead", Status::fromStatusT(android::DEAD_OBJECT), false},
    };
    constexpr pid_t kFailing = 1001, kHealthy = 1002;
    for (const Case& c : cases) {
        std::mutex mutex;  // guards cut and gone
        std::condition_variable changed;
        std::vector<pid_t> cut;
        std::vector<uint64_t> gone;
        auto queues = std::make_unique<NotificationQueues>(
            [&](uint64_t subscription) {
                std::lock_guard<std::mutex> lock(mutex);
                gone.push_back(subscription);
                changed.notify_all();
            },
            [&](pid_t pid) {
                std::lock_guard<std::mutex> lock(mutex);
                cut.push_back(pid);
                changed.notify_all();
            });
        sp<ScriptedNotification> failing = new ScriptedNotification(c.answer);
        sp<RecordingNotification> healthy = new RecordingNotification();
        for (int i = 0; i < 3; ++i) {
            const std::string name = "n" + std::to_string(i);
            queues->push({kFailing, 7, failing, "a.b@1.0::IFoo", name, false});
            queues->push({kHealthy, 8, healthy, "a.b@1.0::IFoo", name, false});
        }
        failing->release();
        ASSERT_TRUE(healthy->waitForCount(3)) << c.what;
        {
            std::unique_lock<std::mutex> lock(mutex);
            const bool settled = changed.wait_for(lock, kTimeout, [&] {
                return c.cutOff ? !cut.empty() : gone.size() == 3;
            });
            ASSERT_TRUE(settled) << c.what;
        }
        queues.reset();  // the sender threads finish with what they hold
        std::lock_guard<std::mutex> lock(mutex);
        if (c.cutOff) {
            EXPECT_EQ(std::vector<pid_t>{kFailing}, cut) << c.what;
            EXPECT_TRUE(gone.empty()) << c.what;
            EXPECT_EQ(1, failing->calls.load()) << c.what << ": the rest of its queue was dropped";
        } else {
            EXPECT_TRUE(cut.empty()) << c.what;
            EXPECT_EQ((std::vector<uint64_t>{7, 7, 7}), gone) << c.what;
            EXPECT_EQ(3, failing->calls.load()) << c.what;
        }
        EXPECT_EQ(3u, healthy->notices().size()) << c.what;
    }
}

}  // namespace
