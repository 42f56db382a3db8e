// The support layer in one process: the root interface's defaults, the
// registries, the stub cache, casts, wrapping and stub settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hwrt/Base.h"
#include "hwrt/BaseBinder.h"
#include "hwrt/Support.h"
#include "hwrt/SysProp.h"
#include "runtime/DescribedObject.h"

namespace android {
namespace hardware {
namespace {

using hidl::base::V1_0::BnHwBase;
using hidl::base::V1_0::DebugInfo;

constexpr const char* kThing = "test.support@1.0::IThing";
constexpr const char* kUnregistered = "test.support@1.0::INobodyRegistered";

// An in-process object of a made-up interface derived from IBase.
class Thing : public hwrt_test::DescribedObject {
public:
    explicit Thing(std::string descriptor = kThing) : DescribedObject(std::move(descriptor)) {}
};

class Recipient : public hidl_death_recipient {
public:
    void serviceDied(uint64_t, const wp<IBase>&) override {}
};

// ---- IBase defaults ---------------------------------------------------------

TEST(IBaseDefaults, AnswerAsAnInProcessRootObject) {
    sp<IBase> base = new IBase();
    EXPECT_FALSE(base->isRemote());

    int calls = 0;
    ASSERT_TRUE(base->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                        ++calls;
                        ASSERT_EQ(chain.size(), 1u);
                        EXPECT_EQ(chain[0], "android.hidl.base@1.0::IBase");
                    }).isOk());
    ASSERT_TRUE(base->interfaceDescriptor([&](const hidl_string& d) {
                        ++calls;
                        EXPECT_EQ(d, IBase::descriptor);
                    }).isOk());
    ASSERT_TRUE(base->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
                        ++calls;
                        ASSERT_EQ(chain.size(), 1u);
                        const uint8_t expected[32] = {0xec, 0x7f, 0xd7, 0x9e, 0xd0, 0x2d, 0xfa, 0x85,
                                                      0xbc, 0x49, 0x94, 0x26, 0xad, 0xae, 0x3e, 0xbe,
                                                      0x23, 0xef, 0x05, 0x24, 0xf3, 0xcd, 0x69, 0x57,
                                                      0x13, 0x93, 0x24, 0xb8, 0x3b, 0x18, 0xca, 0x4c};
                        EXPECT_TRUE((chain[0] == hidl_array<uint8_t, 32>(expected)));
                    }).isOk());
    ASSERT_TRUE(base->getDebugInfo([&](const DebugInfo& info) {
                        ++calls;
                        EXPECT_EQ(info.pid, getpid());
                        EXPECT_EQ(info.ptr, 0u);
                        EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
                    }).isOk());
    EXPECT_EQ(calls, 4) << "every result callback runs exactly once, before the call returns";

    EXPECT_TRUE(base->debug(hidl_handle(), hidl_vec<hidl_string>{"x"}).isOk());
    EXPECT_TRUE(base->ping().isOk());
    EXPECT_TRUE(base->setHALInstrumentation().isOk());
}

TEST(IBaseDefaults, DeathOperationsAnswerWhetherARecipientWasGiven) {
    sp<IBase> base = new IBase();
    sp<hidl_death_recipient> recipient = new Recipient();
    struct Case {
        sp<hidl_death_recipient> recipient;
        uint64_t cookie;
        bool expected;
    } cases[] = {{nullptr, 0, false}, {nullptr, 7, false}, {recipient, 0, true}, {recipient, UINT64_MAX, true}};
    for (const Case& c : cases) {
        Return<bool> linked = base->linkToDeath(c.recipient, c.cookie);
        ASSERT_TRUE(linked.isOk());
        EXPECT_EQ(linked.valueUnchecked(), c.expected);
        Return<bool> unlinked = base->unlinkToDeath(c.recipient);
        ASSERT_TRUE(unlinked.isOk());
        EXPECT_EQ(unlinked.valueUnchecked(), c.expected);
    }
}

TEST(IBaseDefaults, NotifySyspropsChangedRunsEveryRegisteredCallback) {
    // Registrations live as long as the process: each run counts with
    // counters of its own.
    auto first = std::make_shared<std::atomic<int>>(0);
    auto second = std::make_shared<std::atomic<int>>(0);
    add_sysprop_change_callback([first] { ++*first; });
    add_sysprop_change_callback([second] {
        // A callback may register another: the list is not locked while
        // callbacks run.
        if (++*second == 1) add_sysprop_change_callback([] {});
    });
    sp<IBase> base = new IBase();
    ASSERT_TRUE(base->notifySyspropsChanged().isOk());
    ASSERT_TRUE(base->notifySyspropsChanged().isOk());
    EXPECT_EQ(first->load(), 2);
    EXPECT_EQ(second->load(), 2);
}

// ---- ConcurrentMap ----------------------------------------------------------

TEST(ConcurrentMap, EraseIfEqualRemovesOnlyTheMatchingWeakReference) {
    details::ConcurrentMap<const IBase*, wp<BHwBinder>> map;
    sp<IBase> impl = new IBase();
    sp<BHwBinder> stubA = new BnHwBase(impl);
    sp<BHwBinder> stubB = new BnHwBase(impl);

    EXPECT_FALSE(map.eraseIfEqual(impl.get(), stubA)) << "no entry";
    map.set(impl.get(), wp<BHwBinder>(stubB));
    EXPECT_FALSE(map.eraseIfEqual(impl.get(), stubA)) << "the entry names another stub";
    EXPECT_TRUE(map.contains(impl.get()));
    EXPECT_EQ(map.get(impl.get()).promote(), stubB);
    EXPECT_TRUE(map.eraseIfEqual(impl.get(), stubB));
    EXPECT_FALSE(map.contains(impl.get()));
    EXPECT_EQ(map.size(), 0u);
}

TEST(ConcurrentMap, SetReplacesAndGetFallsBackToTheDefault) {
    details::ConcurrentMap<std::string, int> map;
    map.set("a", 1);
    map.set(std::string("a"), 2);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.get("a"), 2);
    EXPECT_EQ(map.get("b", -1), -1);
    EXPECT_EQ(map.erase("a"), 1u);
    EXPECT_EQ(map.erase("a"), 0u);
}

TEST(ConstructorMaps, AreTheOnesTheRuntimeUsesAndKnowTheRootStub) {
    // A plain IBase gets the root stub from the map's entry...
    sp<IBase> plain = new IBase();
    sp<IBinder> stub = getOrCreateCachedBinder(plain.get());
    ASSERT_NE(stub, nullptr);
    EXPECT_NE(dynamic_cast<BnHwBase*>(stub.get()), nullptr);
    stub.clear();
    plain.clear();
    // ...and without that entry (taken out of the map this test sees) none.
    auto& map = details::getBnConstructorMap();
    ASSERT_TRUE(map.contains(IBase::descriptor));
    const auto rootStub = map.get(IBase::descriptor);
    map.erase(IBase::descriptor);
    sp<IBase> orphan = new IBase();
    EXPECT_EQ(getOrCreateCachedBinder(orphan.get()), nullptr);
    map.set(IBase::descriptor, rootStub);
    EXPECT_NE(getOrCreateCachedBinder(orphan.get()), nullptr);
}

// ---- getOrCreateCachedBinder ------------------------------------------------

// Counts the stubs it builds for Thing objects; may hold builders at a
// rendezvous so that several build at once.
struct ThingStubs {
    std::mutex mutex;  // guards built, waiting, rendezvous
    std::condition_variable cv;
    int built = 0;
    int waiting = 0;
    int rendezvous = 0;  // builders to gather before any may finish
    std::atomic<int> alive{0};
};

ThingStubs& thingStubs() {
    static ThingStubs* s = new ThingStubs;
    return *s;
}

class ThingStub : public BnHwBase {
public:
    explicit ThingStub(const sp<IBase>& impl) : BnHwBase(impl, "test.support@1.0", "IThing") { ++thingStubs().alive; }
    ~ThingStub() override { --thingStubs().alive; }
};

class CachedBinder : public ::testing::Test {
protected:
    void SetUp() override {
        details::getBnConstructorMap().set(std::string(kThing), [](void* p) -> sp<IBinder> {
            ThingStubs& s = thingStubs();
            {
                std::unique_lock<std::mutex> lock(s.mutex);
                ++s.built;
                ++s.waiting;
                s.cv.notify_all();
                s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.waiting >= s.rendezvous; });
            }
            return new ThingStub(sp<IBase>(static_cast<IBase*>(p)));
        });
        std::lock_guard<std::mutex> lock(thingStubs().mutex);
        thingStubs().built = 0;
        thingStubs().waiting = 0;
        thingStubs().rendezvous = 0;
    }
    void TearDown() override { details::getBnConstructorMap().erase(kThing); }
};

TEST_F(CachedBinder, OneStubPerObjectWhileItLivesAndANewOneAfter) {
    EXPECT_EQ(getOrCreateCachedBinder(nullptr), nullptr);

    sp<IBase> thing = new Thing();
    sp<IBinder> first = getOrCreateCachedBinder(thing.get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->localBinder(), nullptr);
    EXPECT_TRUE(first->checkSubclass(IBase::descriptor));
    EXPECT_EQ(static_cast<BnHwBase*>(first.get())->getImpl(), thing);
    EXPECT_EQ(getOrCreateCachedBinder(thing.get()), first);
    EXPECT_EQ(thingStubs().built, 1);

    const wp<IBinder> gone = first;
    first.clear();
    EXPECT_EQ(gone.promote(), nullptr) << "the cache holds stubs weakly";
    sp<IBinder> second = getOrCreateCachedBinder(thing.get());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(thingStubs().built, 2);
    EXPECT_EQ(getOrCreateCachedBinder(thing.get()), second);
}

TEST_F(CachedBinder, ObjectsOfAnInterfaceWithoutFactoryHaveNoBinder) {
    sp<IBase> stranger = new Thing(kUnregistered);
    EXPECT_EQ(getOrCreateCachedBinder(stranger.get()), nullptr);
    EXPECT_FALSE(details::gBnMap.contains(stranger.get()));
}

TEST_F(CachedBinder, ConcurrentFirstCallsYieldOneStub) {
    constexpr int kThreads = 4;
    thingStubs().rendezvous = kThreads;
    sp<IBase> thing = new Thing();
    std::vector<sp<IBinder>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { got[i] = getOrCreateCachedBinder(thing.get()); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(thingStubs().built, kThreads) << "every thread built a stub at the same time";
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(got[i], nullptr);
        EXPECT_EQ(got[i], got[0]);
    }
    EXPECT_EQ(thingStubs().alive.load(), 1) << "the losers' stubs are dropped";
    EXPECT_EQ(details::gBnMap.get(thing.get()).promote(), got[0]);
}

TEST_F(CachedBinder, ADroppedStubLeavesTheCacheEntryOfItsSuccessor) {
    sp<IBase> thing = new Thing();
    sp<IBinder> first = getOrCreateCachedBinder(thing.get());
    // Another stub is registered for the same object (as a newer stub would
    // be after the first one died); destroying the first must keep it.
    sp<BHwBinder> successor = new ThingStub(thing);
    details::gBnMap.set(thing.get(), wp<BHwBinder>(successor));
    first.clear();
    EXPECT_EQ(details::gBnMap.get(thing.get()).promote(), successor);
    successor.clear();
    EXPECT_FALSE(details::gBnMap.contains(thing.get()));
}

// ---- objects handed over as an interface -----------------------------------

// An in-process object whose chain is whatever the test says.
class ChainedThing : public IBase {
public:
    explicit ChainedThing(std::vector<std::string> chain) : mChain(std::move(chain)) {}
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        hidl_vec<hidl_string> chain;
        chain.resize(mChain.size());
        for (size_t i = 0; i < mChain.size(); ++i) chain[i] = mChain[i];
        cb(chain);
        return Void();
    }

private:
    const std::vector<std::string> mChain;
};

// An object handed over as IParent: each case names what its stub (by the
// stub's interface name) and its wrapper (by its tag) are, "" for none.
TEST(MostDerived, TheFirstFactoryFromTheMostDerivedEndDownToTheStaticTypeDecides) {
    constexpr const char* kChild = "test.support@1.0::IChild";
    constexpr const char* kParent = "test.support@1.0::IParent";
    constexpr const char* kRefusing = "test.support@1.0::IRefusing";
    struct Tagged : IBase {
        explicit Tagged(std::string t) : tag(std::move(t)) {}
        const std::string tag;
    };
    auto& stubs = details::getBnConstructorMap();
    auto& wrappers = details::getBsConstructorMap();
    stubs.set(std::string(kChild),
              [](void* p) -> sp<IBinder> { return new BnHwBase(sp<IBase>(static_cast<IBase*>(p)), "t", "child"); });
    stubs.set(std::string(kRefusing), [](void*) -> sp<IBinder> { return nullptr; });
    wrappers.set(std::string(kChild), [](void*) -> sp<IBase> { return new Tagged("child"); });
    wrappers.set(std::string(kRefusing), [](void*) -> sp<IBase> { return nullptr; });

    const std::string none;
    struct Case {
        std::vector<std::string> chain;
        std::string expected;
    } cases[] = {
        {{kChild, kParent, IBase::descriptor}, "child"},
        {{kUnregistered, kParent, IBase::descriptor}, "typed"},        // no factory: the static type's own
        {{kParent, kChild, IBase::descriptor}, "typed"},               // only what is at or below the static type
        {{kRefusing, kChild, kParent, IBase::descriptor}, none},       // the first factory refuses: nothing
        {{kChild, IBase::descriptor}, none},                           // not what it is handed over as
        {{kUnregistered, IBase::descriptor}, none},                    // the root's factory does not count
        {{}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.chain));
        sp<IBase> object = new ChainedThing(c.chain);
        sp<IBinder> stub = getOrCreateCachedBinder(object.get(), kParent, [&]() -> sp<IBinder> {
            return new BnHwBase(object, "t", "typed");
        });
        auto* base = dynamic_cast<BnHwBase*>(stub.get());
        EXPECT_EQ(base == nullptr ? none : base->interfaceName(), c.expected);
        if (base != nullptr) {
            EXPECT_EQ(base->getImpl(), object);
            EXPECT_EQ(getOrCreateCachedBinder(object.get(), kParent, nullptr), stub) << "cached";
        }
        sp<IBase> wrapper = details::wrapPassthroughInternal(object, kParent, [] { return sp<IBase>(new Tagged("typed")); });
        auto* tagged = dynamic_cast<Tagged*>(wrapper.get());
        EXPECT_EQ(tagged == nullptr ? none : tagged->tag, c.expected);
    }
    for (const char* d : {kChild, kRefusing}) {
        stubs.erase(d);
        wrappers.erase(d);
    }
}

// ---- casts and wrapping -----------------------------------------------------

TEST(CanCastInterface, AnswersFromTheObjectsChain) {
    sp<IBase> thing = new Thing();
    struct Case {
        IBase* object;
        const char* descriptor;
        bool emptyOk;
        bool expected;
    } cases[] = {
        {nullptr, kThing, true, true},       {nullptr, kThing, false, false},
        {thing.get(), kThing, false, true},  {thing.get(), IBase::descriptor, false, true},
        {thing.get(), kUnregistered, true, false}, {thing.get(), "test.support@1.0::IThin", false, false},
    };
    for (const Case& c : cases) {
        Return<bool> r = details::canCastInterface(c.object, c.descriptor, c.emptyOk);
        ASSERT_TRUE(r.isOk());
        EXPECT_EQ(r.valueUnchecked(), c.expected) << (c.object ? "object" : "null") << " as " << c.descriptor;
    }
}

TEST(CastInterface, GivesTheSameInProcessObjectOrNull) {
    sp<IBase> thing = new Thing();
    using hidl::base::V1_0::BpHwBase;
    Return<sp<IBase>> same = details::castInterface<IBase, IBase, BpHwBase>(thing, kThing, false);
    ASSERT_TRUE(same.isOk());
    EXPECT_EQ(same.valueUnchecked(), thing);
    Return<sp<IBase>> none = details::castInterface<IBase, IBase, BpHwBase>(thing, kUnregistered, true);
    ASSERT_TRUE(none.isOk());
    EXPECT_EQ(none.valueUnchecked(), nullptr);
    Return<sp<IBase>> empty = details::castInterface<IBase, IBase, BpHwBase>(nullptr, kThing, true);
    ASSERT_TRUE(empty.isOk());
    EXPECT_EQ(empty.valueUnchecked(), nullptr);
}

class Wrapper : public IBase {
public:
    explicit Wrapper(sp<IBase> impl) : mImpl(std::move(impl)) {}
    sp<IBase> mImpl;
};

TEST(WrapPassthrough, UsesTheFactoryOfTheObjectsOwnDescriptor) {
    details::getBsConstructorMap().set(std::string(kThing), [](void* p) -> sp<IBase> {
        return new Wrapper(sp<IBase>(static_cast<IBase*>(p)));
    });
    sp<IBase> thing = new Thing();
    sp<IBase> wrapped = details::wrapPassthroughInternal(thing);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_NE(wrapped, thing);
    EXPECT_EQ(static_cast<Wrapper*>(wrapped.get())->mImpl, thing);
    EXPECT_EQ(details::wrapPassthrough<IBase>(thing)->isRemote(), false);

    EXPECT_EQ(details::wrapPassthroughInternal(new Thing(kUnregistered)), nullptr);
    EXPECT_EQ(details::wrapPassthroughInternal(nullptr), nullptr);
    details::getBsConstructorMap().erase(kThing);
    EXPECT_EQ(details::wrapPassthroughInternal(thing), nullptr);
}

// ---- stub settings and debug information ------------------------------------

TEST(StubSettings, AreKeptPerImplementation) {
    sp<IBase> a = new Thing();
    sp<IBase> b = new Thing();
    EXPECT_FALSE(getRequestingSid(a));
    EXPECT_EQ(getMinSchedulerPolicy(a), std::make_pair(0, 0));

    setRequestingSid(a, true);
    setMinSchedulerPolicy(a, 1 /* SCHED_FIFO */, 10);
    EXPECT_TRUE(getRequestingSid(a));
    EXPECT_EQ(getMinSchedulerPolicy(a), std::make_pair(1, 10));
    EXPECT_FALSE(getRequestingSid(b));
    EXPECT_EQ(getMinSchedulerPolicy(b), std::make_pair(0, 0));

    setRequestingSid(a, false);
    EXPECT_FALSE(getRequestingSid(a));
    EXPECT_EQ(getMinSchedulerPolicy(a), std::make_pair(1, 10)) << "one setting leaves the other";
    EXPECT_FALSE(getRequestingSid(nullptr));

    // The settings go with the object: a later object at the same address
    // starts with the defaults.
    setRequestingSid(a, true);
    const IBase* address = a.get();
    a.clear();
    std::vector<sp<IBase>> later;
    for (int i = 0; i < 1000 && (later.empty() || later.back().get() != address); ++i) later.push_back(new Thing());
    if (later.back().get() != address) GTEST_SKIP() << "no later object came to the same address";
    EXPECT_FALSE(getRequestingSid(later.back()));
    EXPECT_EQ(getMinSchedulerPolicy(later.back()), std::make_pair(0, 0));
}

TEST(StubDebugInfo, ReportsTheAddressOnlyWhenDebuggable) {
    int dummy = 0;
    ASSERT_EQ(unsetenv("HWRT_DEBUGGABLE"), 0);
    EXPECT_TRUE(details::debuggable());
    DebugInfo info = BnHwBase::makeStubDebugInfo(&dummy);
    EXPECT_EQ(info.pid, getpid());
    EXPECT_EQ(details::getPidIfSharable(), getpid());
    EXPECT_EQ(info.ptr, reinterpret_cast<uint64_t>(&dummy));
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);

    ASSERT_EQ(setenv("HWRT_DEBUGGABLE", "0", 1), 0);
    EXPECT_FALSE(details::debuggable());
    EXPECT_EQ(BnHwBase::makeStubDebugInfo(&dummy).ptr, 0u);
    ASSERT_EQ(unsetenv("HWRT_DEBUGGABLE"), 0);
}

}  // namespace
}  // namespace hardware
}  // namespace android
