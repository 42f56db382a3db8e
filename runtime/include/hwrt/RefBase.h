// Reference counting: RefBase with strong and weak counts, sp<T> and wp<T>.
//
// Lifetime rule: an object that has ever been held strongly is destroyed when
// its last strong reference goes; its weak-reference record lives on until the
// last weak reference goes. An object that was never held strongly is
// destroyed when its last weak reference goes. Every count is atomic; sp and
// wp may be copied and released from any thread.
//
// RefBase is meant to be a virtual base: several bases of one object (an
// interface, IInterface, a binder base) share one count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "hwrt/Export.h"

namespace android {

class HWRT_EXPORT RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // Strong count now; meant for tests and diagnostics only.
    int32_t getStrongCount() const;

    // The weak-reference record. Two weak references designate the same
    // object exactly when they share this record.
    class HWRT_EXPORT weakref_type {
    public:
        RefBase* refBase() const;
        void incWeak(const void* id);
        void decWeak(const void* id);
        // Takes a strong reference if the object is still alive.
        bool attemptIncStrong(const void* id);
        int32_t getWeakCount() const;

    protected:
        weakref_type() = default;
        ~weakref_type() = default;
    };

    weakref_type* createWeak(const void* id) const;
    weakref_type* getWeakRefs() const;

    // Flag passed to onIncStrongAttempted.
    enum { FIRST_INC_STRONG = 0x0001 };

protected:
    RefBase();
    virtual ~RefBase();

    // Called when the first strong reference is taken.
    virtual void onFirstRef();
    // Called when the last strong reference goes, just before destruction.
    virtual void onLastStrongRef(const void* id);
    // Asked when a weak reference is promoted on an object that has never
    // been held strongly; answering false refuses the promotion.
    virtual bool onIncStrongAttempted(uint32_t flags, const void* id);
    // Called when the last weak reference of a never-strong object goes,
    // just before destruction.
    virtual void onLastWeakRef(const void* id);

private:
    friend class weakref_type;
    class weakref_impl;

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    weakref_impl* const mRefs;
};

template <typename T>
class wp;

template <typename T>
class sp {
public:
    sp() noexcept : m_ptr(nullptr) {}
    sp(std::nullptr_t) noexcept : m_ptr(nullptr) {}
    // Takes a new strong reference to other (which may be null).
    sp(T* other) : m_ptr(other) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(const sp<T>& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    sp(U* other) : m_ptr(other) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    sp(const sp<U>& other) : m_ptr(other.get()) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    sp(sp<U>&& other) noexcept : m_ptr(other.get()) {
        other.m_ptr = nullptr;
    }
    ~sp() {
        if (m_ptr) m_ptr->decStrong(this);
    }

    sp& operator=(const sp<T>& other) {
        T* p = other.m_ptr;
        if (p) p->incStrong(this);
        if (m_ptr) m_ptr->decStrong(this);
        m_ptr = p;
        return *this;
    }
    sp& operator=(sp<T>&& other) noexcept {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) old->decStrong(this);
        }
        return *this;
    }
    sp& operator=(T* other) {
        if (other) other->incStrong(this);
        if (m_ptr) m_ptr->decStrong(this);
        m_ptr = other;
        return *this;
    }
    template <typename U>
    sp& operator=(const sp<U>& other) {
        return *this = static_cast<T*>(other.get());
    }
    sp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }

    void clear() {
        T* old = m_ptr;
        m_ptr = nullptr;
        if (old) old->decStrong(this);
    }

    T* get() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    // Static cast of the pointee; the result holds its own reference.
    template <typename U>
    static sp<T> cast(const sp<U>& other) {
        return sp<T>(static_cast<T*>(other.get()));
    }

private:
    template <typename Y>
    friend class sp;
    template <typename Y>
    friend class wp;
    // Adopts a strong reference already taken (used by wp::promote).
    struct Adopt {};
    sp(T* p, Adopt) : m_ptr(p) {}

    T* m_ptr;
};

template <typename T, typename U>
inline bool operator==(const sp<T>& a, const sp<U>& b) { return a.get() == b.get(); }
template <typename T, typename U>
inline bool operator!=(const sp<T>& a, const sp<U>& b) { return a.get() != b.get(); }
template <typename T, typename U>
inline bool operator<(const sp<T>& a, const sp<U>& b) { return a.get() < b.get(); }
template <typename T>
inline bool operator==(const sp<T>& a, std::nullptr_t) { return a.get() == nullptr; }
template <typename T>
inline bool operator!=(const sp<T>& a, std::nullptr_t) { return a.get() != nullptr; }
template <typename T>
inline bool operator==(std::nullptr_t, const sp<T>& a) { return a.get() == nullptr; }
template <typename T>
inline bool operator!=(std::nullptr_t, const sp<T>& a) { return a.get() != nullptr; }
template <typename T, typename U>
inline bool operator==(const sp<T>& a, const U* b) { return a.get() == b; }
template <typename T, typename U>
inline bool operator!=(const sp<T>& a, const U* b) { return a.get() != b; }

template <typename T>
class wp {
public:
    using weakref_type = RefBase::weakref_type;

    wp() noexcept : m_ptr(nullptr), m_refs(nullptr) {}
    wp(std::nullptr_t) noexcept : wp() {}
    wp(T* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}
    wp(const sp<T>& other) : wp(other.get()) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    wp(const sp<U>& other) : wp(static_cast<T*>(other.get())) {}
    wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_ptr) m_refs->incWeak(this);
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    wp(const wp<U>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_ptr) m_refs->incWeak(this);
    }
    wp(wp<T>&& other) noexcept : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        other.m_ptr = nullptr;
        other.m_refs = nullptr;
    }
    ~wp() {
        if (m_ptr) m_refs->decWeak(this);
    }

    wp& operator=(const wp<T>& other) {
        if (other.m_ptr) other.m_refs->incWeak(this);
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = other.m_ptr;
        m_refs = other.m_refs;
        return *this;
    }
    wp& operator=(wp<T>&& other) noexcept {
        if (this != &other) {
            if (m_ptr) m_refs->decWeak(this);
            m_ptr = other.m_ptr;
            m_refs = other.m_refs;
            other.m_ptr = nullptr;
            other.m_refs = nullptr;
        }
        return *this;
    }
    wp& operator=(const sp<T>& other) { return *this = wp<T>(other); }
    wp& operator=(T* other) { return *this = wp<T>(other); }
    wp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }

    void clear() {
        if (m_ptr) {
            m_refs->decWeak(this);
            m_ptr = nullptr;
            m_refs = nullptr;
        }
    }

    // A strong reference if the object is still alive, else null.
    sp<T> promote() const {
        if (m_ptr && m_refs->attemptIncStrong(this)) return sp<T>(m_ptr, typename sp<T>::Adopt{});
        return sp<T>();
    }

    weakref_type* get_refs() const { return m_refs; }
    // The raw pointer, which may dangle; only for identity comparisons.
    T* unsafe_get() const { return m_ptr; }

    // Equality is by weak-reference record: the same object, whatever base
    // pointer it was taken through.
    template <typename U>
    bool operator==(const wp<U>& o) const { return m_refs == o.get_refs(); }
    template <typename U>
    bool operator!=(const wp<U>& o) const { return m_refs != o.get_refs(); }
    template <typename U>
    bool operator<(const wp<U>& o) const { return std::less<const void*>()(m_refs, o.get_refs()); }

private:
    template <typename Y>
    friend class wp;
    T* m_ptr;
    weakref_type* m_refs;
};

}  // namespace android
