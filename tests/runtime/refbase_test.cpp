// Reference counting: lifetime hooks, promotion, weak identity across bases,
// and concurrent use (this test is also run under ThreadSanitizer).
#include "hwrt/RefBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using android::RefBase;
using android::sp;
using android::wp;

// Tallies live outside the object under test, so they can still be read once it is gone. They are
// atomic because in the race tests a hook or destructor runs on whichever thread makes the
// deciding change. A Counters must therefore outlive its Probe and every reference to it.
struct Counters {
    std::atomic<int> firstRef{0};
    std::atomic<int> lastStrong{0};
    std::atomic<int> lastWeak{0};
    std::atomic<int> attempts{0};
    std::atomic<int> destroyed{0};
};

// Reports each lifetime hook and its own destruction to a shared Counters. The virtual base
// matches how Left and Right below derive, so one object has one count.
class Probe : public virtual RefBase {
public:
    explicit Probe(Counters* c, bool allowPromotion = true) : mCounters(c), mAllow(allowPromotion) {}
    ~Probe() override {
        mMagic = 0;
        ++mCounters->destroyed;
    }
    // Meaningful only while the caller holds a strong reference. A false result then means the
    // destructor ran although a reference was still out.
    bool alive() const { return mMagic == kMagic; }

protected:
    void onFirstRef() override { ++mCounters->firstRef; }
    void onLastStrongRef(const void*) override { ++mCounters->lastStrong; }
    void onLastWeakRef(const void*) override { ++mCounters->lastWeak; }
    // The return value decides the promotion: false makes promote() yield null. Both outcomes are
    // counted, so attempts shows how often the object was asked, not how often it agreed.
    bool onIncStrongAttempted(uint32_t flags, const void*) override {
        EXPECT_EQ(flags, static_cast<uint32_t>(FIRST_INC_STRONG));
        ++mCounters->attempts;
        return mAllow;
    }

private:
    static constexpr uint32_t kMagic = 0x51bd0001;
    Counters* const mCounters;
    const bool mAllow;
    // Volatile keeps the compiler from dropping the destructor's final store as dead, which would
    // leave alive() reporting true for an ended object.
    volatile uint32_t mMagic = kMagic;
};

TEST(RefBaseLifetime, LastStrongReferenceEndsTheObjectAndLaterPromotionsFail) {
    Counters c;
    wp<Probe> weak;
    {
        sp<Probe> a = new Probe(&c);
        EXPECT_EQ(c.firstRef, 1);
        sp<Probe> b = a;
        sp<Probe> moved = std::move(b);
        // The move hands over b's reference without adding one, so only a and moved count.
        EXPECT_EQ(a->getStrongCount(), 2);
        EXPECT_EQ(c.firstRef, 1);
        weak = a;
        sp<Probe> promoted = weak.promote();
        ASSERT_EQ(promoted, a);
        // The three holders are a, moved and promoted.
        EXPECT_EQ(a->getStrongCount(), 3);
        EXPECT_EQ(c.attempts, 0) << "only a never-strong object is asked";
    }
    EXPECT_EQ(c.lastStrong, 1);
    EXPECT_EQ(c.destroyed, 1);
    // This hook belongs to objects that never had a strong reference; here the last strong release
    // ended the object.
    EXPECT_EQ(c.lastWeak, 0);
    EXPECT_EQ(weak.promote(), nullptr);
    EXPECT_EQ(weak.get_refs()->getWeakCount(), 1);  // the record outlives the object
}

TEST(RefBaseLifetime, NeverStrongObjectEndsWithItsLastWeakReference) {
    Counters c;
    Probe* raw = new Probe(&c);
    {
        wp<Probe> w1(raw);
        wp<Probe> w2 = w1;
        // Weak references alone keep the object: w1 and w2 make two, and leaving the block drops
        // both.
        EXPECT_EQ(w1.get_refs()->getWeakCount(), 2);
    }
    EXPECT_EQ(c.lastWeak, 1);
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(c.firstRef, 0);
    EXPECT_EQ(c.lastStrong, 0);
}

TEST(RefBaseLifetime, NeverStrongObjectMayRefusePromotion) {
    Counters c;
    wp<Probe> weak(new Probe(&c, /*allowPromotion=*/false));
    EXPECT_EQ(weak.promote(), nullptr);
    EXPECT_EQ(weak.promote(), nullptr);
    // A refusal is not remembered: each promote() asks again, so two calls give two attempts.
    EXPECT_EQ(c.attempts, 2);
    EXPECT_EQ(c.destroyed, 0) << "a refusal leaves the object to its weak references";
    EXPECT_EQ(c.firstRef, 0);
    weak.clear();
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(c.lastWeak, 1);
}

TEST(RefBaseLifetime, AcceptedPromotionIsTheFirstStrongReference) {
    Counters c;
    wp<Probe> weak(new Probe(&c));
    {
        sp<Probe> s = weak.promote();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(c.attempts, 1);
        EXPECT_EQ(c.firstRef, 1);
        EXPECT_EQ(s->getStrongCount(), 1);
        sp<Probe> again = weak.promote();
        // While s is held the strong count is above zero, so the second promotion just adds to it
        // and the hook is not consulted again.
        EXPECT_EQ(c.attempts, 1);
    }
    // From now on the strong count rules, even with a weak reference left.
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(c.lastStrong, 1);
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST(RefBaseLifetime, ObjectDestroyedDirectlyLeavesItsWeakReferencesDead) {
    Counters c;
    wp<Probe> weak;
    {
        // An object with automatic storage ends at the closing brace whatever its counts say. No
        // strong reference may be taken to it, since the last release would try to delete it.
        struct Local : Probe {
            using Probe::Probe;
        } local(&c);
        weak = wp<Probe>(&local);
    }
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(weak.promote(), nullptr);
    weak.clear();  // frees the record without touching the object again
    EXPECT_EQ(c.destroyed, 1);
    EXPECT_EQ(c.lastWeak, 0);
}

// RefBase as the virtual base shared by two interfaces of one object.
class Left : public virtual RefBase {
public:
    virtual int left() const { return 1; }
};
class Right : public virtual RefBase {
public:
    virtual int right() const { return 2; }
};
class Both : public Left, public Right {};

TEST(RefBaseIdentity, WeakReferencesThroughDifferentBasesAreEqual) {
    sp<Both> object = new Both();
    sp<Both> other = new Both();
    Left* l = object.get();
    Right* r = object.get();
    // The casts allow a comparison of raw addresses between unrelated types. Without this
    // difference the equality checks below would prove nothing.
    ASSERT_NE(static_cast<void*>(l), static_cast<void*>(r)) << "the bases sit at different addresses";
    const wp<Left> wl(l);
    const wp<Right> wr(r);
    const wp<Right> wOther(other.get());
    EXPECT_TRUE(wl == wr);
    EXPECT_FALSE(wl != wr);
    EXPECT_FALSE(wl == wOther);
    // Which object sorts first is unspecified; the order only has to tell them apart.
    EXPECT_TRUE(wl < wOther || wOther < wl);
    // One shared count: the object lives while either base is held.
    sp<Right> viaRight = wr.promote();
    // From here viaRight is the sole strong holder, so promoting through Left works only if both
    // bases share one count. The two promoted references then give a count of 2.
    object.clear();
    sp<Left> viaLeft = wl.promote();
    ASSERT_NE(viaLeft, nullptr);
    EXPECT_EQ(viaLeft->getStrongCount(), 2);
    EXPECT_EQ(viaRight->right() + viaLeft->left(), 3);
}

// ---- concurrency -----------------------------------------------------------

constexpr int kThreads = 4;

// Threads copy and release their strong references and promote weak ones
// while the references go away one by one: the object ends exactly once,
// and a promotion never yields a dead object.
TEST(RefBaseConcurrency, CopiesReleasesAndPromotionsRace) {
    constexpr int kRounds = 60;
    constexpr int kIterations = 2000;
    for (int round = 0; round < kRounds; ++round) {
        Counters c;
        sp<Probe> origin = new Probe(&c);
        std::vector<sp<Probe>> strong(kThreads, origin);
        // Stays behind after the threads finish, so the final promotion can be tried on an object
        // that has already ended.
        const wp<Probe> weakOrigin = origin;
        std::vector<wp<Probe>> weak(kThreads, weakOrigin);
        std::atomic<int> ready{0};
        std::atomic<int> badPromotions{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Moving empties the vector's slot. A copy would leave a strong reference there
                // past the joins, and the object would still be alive when destroyed is checked.
                // Each thread touches only its own index, so no lock is needed.
                sp<Probe> mine = std::move(strong[t]);
                wp<Probe> myWeak = std::move(weak[t]);
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                for (int i = 0; i < kIterations; ++i) {
                    // Staggers the releases: with 4 threads and 2000 iterations, they fall at i =
                    // 400, 800, 1200 and 1600 for t = 0 to 3. Threads that have let go keep
                    // promoting against those that have not.
                    if (i == (t + 1) * kIterations / (kThreads + 1)) mine.clear();
                    sp<Probe> copy = mine;
                    sp<Probe> promoted = myWeak.promote();
                    if (promoted && !promoted->alive()) ++badPromotions;
                    wp<Probe> weakCopy = myWeak;
                    // Releases the reference copied from mine and takes one from promoted, adding
                    // another count change to each pass. Either side may be null by now.
                    copy = promoted;
                }
            });
        }
        // Does not wait for the threads to start: each one's reference already exists in strong or
        // in its own local, so the object cannot end here early.
        origin.clear();
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(badPromotions, 0);
        EXPECT_EQ(c.destroyed, 1);
        EXPECT_EQ(c.firstRef, 1);
        EXPECT_EQ(c.lastStrong, 1);
        EXPECT_EQ(weakOrigin.promote(), nullptr);
    }
}

// Threads race to be first to promote a never-strong object: exactly one
// first reference, and the object ends once, when the strong count drops.
TEST(RefBaseConcurrency, FirstPromotionsRace) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        for (bool allow : {true, false}) {
            Counters c;
            // No sp is made here, so the first strong reference can come only from a promotion in
            // one of the threads.
            wp<Probe> weakOrigin(new Probe(&c, allow));
            std::vector<wp<Probe>> weak(kThreads, weakOrigin);
            std::atomic<int> go{0};
            std::atomic<int> got{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    const wp<Probe> mine = std::move(weak[t]);
                    ++go;
                    while (go.load() < kThreads) std::this_thread::yield();
                    for (int i = 0; i < 50; ++i) {
                        // Released at the end of each pass. If the count reaches zero between
                        // passes, the object ends and every later promotion gives null, even with
                        // allow set. So got may fall well short of 4 * 50 = 200, and only a value
                        // above zero can be required.
                        sp<Probe> s = mine.promote();
                        if (s) {
                            ++got;
                            EXPECT_TRUE(s->alive());
                        }
                    }
                });
            }
            for (std::thread& th : threads) th.join();
            if (allow) {
                EXPECT_GT(got, 0);
                EXPECT_EQ(c.firstRef, 1);
            } else {
                EXPECT_EQ(got, 0);
                EXPECT_EQ(c.firstRef, 0);
                // weakOrigin still holds the refused object after the threads' weak references are
                // gone.
                EXPECT_EQ(c.destroyed, 0);
            }
            // Accepted: ended by the last strong release; refused: by the
            // last weak reference.
            weakOrigin.clear();
            // For an accepted object the count was already 1 before the clear, so this also checks
            // that dropping the last weak reference does not destroy it again.
            EXPECT_EQ(c.destroyed, 1) << (allow ? "accepted" : "refused");
        }
    }
}

}  // namespace
