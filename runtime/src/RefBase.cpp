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
    // reference (the record is then freed there) or directly (stack or
    // member objects); in the direct case with no weak reference left the
    // record is freed here.
    if (mRefs->mStrong.load(std::memory_order_relaxed) == kInitialStrong &&
        mRefs->mWeak.load(std::memory_order_relaxed) == 0) {
        delete mRefs;
    }
}

void RefBase::incStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t c = refs->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (c != kInitialStrong) return;
    refs->mStrong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
    const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::decStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    const int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_release);
    if (c == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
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
    const int32_t c = impl->mWeak.fetch_sub(1, std::memory_order_release);
    if (c != 1) return;
    std::atomic_thread_fence(std::memory_order_acquire);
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
    while (cur > 0 && cur != kInitialStrong) {
        if (impl->mStrong.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    if (cur <= 0) {
        // Last strong reference already gone: the object is (being) destroyed.
        decWeak(id);
        return false;
    }
    // Never held strongly so far: the object may refuse the first strong
    // reference through a weak one.
    if (!impl->mBase->onIncStrongAttempted(FIRST_INC_STRONG, id)) {
        decWeak(id);
        return false;
    }
    cur = impl->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (cur == kInitialStrong) {
        impl->mStrong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
        impl->mBase->onFirstRef();
    } else if (cur <= 0) {
        // Raced with the last strong release of another promoter.
        impl->mStrong.fetch_sub(1, std::memory_order_relaxed);
        decWeak(id);
        return false;
    }
    return true;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed);
}

}  // namespace android
