// Reference counting: the strong and weak counts of RefBase, and when an
// object is destroyed.
#include "hwrt/RefBase.h"

namespace android {

namespace {
// The strong count starts here so that the first incStrong can be told apart
// from later ones without a separate flag.
constexpr int32_t kInitialStrong = 1 << 28;
}  // namespace

class RefBase::weakref_impl : public RefBase::weakref_type {
public:
    explicit weakref_impl(RefBase* base) : mStrong(kInitialStrong), mWeak(0), mBase(base) {}

    std::atomic<int32_t> mStrong;
    std::atomic<int32_t> mWeak;
    RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
    // An object that was held strongly leaves its record to the last weak
    // reference. A never-strong object is destroyed either by its last weak
    // reference (the record is then freed here) or directly (stack or member
    // objects). Destroyed directly while weak references remain, it marks the
    // record dead, so that those references fail to promote and the last of
    // them frees the record instead of destroying the object again.
    if (mRefs->mStrong.load(std::memory_order_relaxed) == kInitialStrong) {
        if (mRefs->mWeak.load(std::memory_order_acquire) == 0) {
            delete mRefs;
        } else {
            mRefs->mStrong.store(0, std::memory_order_release);
        }
    }
}

namespace {
// Removes the initial offset from the strong count if it is still there.
// True for the one caller that removed it: its reference is the first.
bool claimFirstStrong(std::atomic<int32_t>* strong) {
    int32_t cur = strong->load(std::memory_order_relaxed);
    while (cur >= kInitialStrong) {
        if (strong->compare_exchange_weak(cur, cur - kInitialStrong, std::memory_order_acq_rel)) return true;
    }
    return false;
}
}  // namespace

void RefBase::incStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t c = refs->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (c < kInitialStrong) return;
    // The count still carries the initial offset (possibly with provisional
    // references of promotions being decided): this reference is a first one.
    if (claimFirstStrong(&refs->mStrong)) const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::decStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    // acq_rel: the releasing thread sees every other holder's writes before
    // it destroys the object.
    const int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
    if (c == 1) {
        const_cast<RefBase*>(this)->onLastStrongRef(id);
        delete this;
    }
    // The record outlives the object until the last weak reference goes.
    refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
    const int32_t c = mRefs->mStrong.load(std::memory_order_relaxed);
    return c >= kInitialStrong ? c - kInitialStrong : c;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}
bool RefBase::onIncStrongAttempted(uint32_t, const void*) { return true; }
void RefBase::onLastWeakRef(const void*) {}

RefBase* RefBase::weakref_type::refBase() const {
    return static_cast<const weakref_impl*>(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void*) {
    static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void* id) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    const int32_t c = impl->mWeak.fetch_sub(1, std::memory_order_acq_rel);
    if (c != 1) return;
    if (impl->mStrong.load(std::memory_order_relaxed) == kInitialStrong) {
        // Never held strongly: the last weak reference ends the object. The
        // destructor sees strong == initial and weak == 0 and frees the record.
        impl->mBase->onLastWeakRef(id);
        delete impl->mBase;
    } else {
        // The object is already gone (strong count reached zero).
        delete impl;
    }
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
    incWeak(id);
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    int32_t cur = impl->mStrong.load(std::memory_order_relaxed);
    for (;;) {
        if (cur <= 0) {
            // Last strong reference already gone: the object is (being) destroyed.
            decWeak(id);
            return false;
        }
        if (impl->mStrong.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) break;
    }
    if (cur < kInitialStrong) return true;  // an ordinary strong object

    // Never held strongly so far. The reference just taken is provisional:
    // while the offset is in the count, no release can end the object, so it
    // is safe to ask it whether it accepts the promotion.
    if (impl->mBase->onIncStrongAttempted(FIRST_INC_STRONG, id)) {
        if (claimFirstStrong(&impl->mStrong)) impl->mBase->onFirstRef();
        return true;
    }
    // Refused: give the provisional reference back. If another reference has
    // become the first meanwhile, ours is an ordinary one and is released as
    // such (which may end the object).
    cur = impl->mStrong.load(std::memory_order_relaxed);
    while (cur >= kInitialStrong) {
        if (impl->mStrong.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
            decWeak(id);
            return false;
        }
    }
    impl->mBase->decStrong(id);  // also drops the weak reference taken above
    return false;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed);
}

}  // namespace android
