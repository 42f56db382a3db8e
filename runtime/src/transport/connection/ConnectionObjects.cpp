// A connection's object tables: exporting this side's objects, importing
// the peer's, translating the objects of frames both ways (see
// Connection.h).
#include "Connection.h"

#include <cstring>

#include "BpHwBinderImpl.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

bool validName(const char* name, size_t len) {
    if (len == 0 || len > kMaxNameLength) return false;
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return false;
    for (size_t i = 0; i < len; ++i)
        if (name[i] == '/' || name[i] == '\0') return false;
    return true;
}

}  // namespace

sp<IBinder> makeDeadBinder(status_t why) {
    auto* impl = new BpHwBinder::Impl(nullptr, 0, 0);
    impl->dead = true;
    impl->deadOnArrivalWith = why;
    return new BpHwBinder(impl);
}

status_t Connection::exportObject(const sp<IBinder>& object, uint64_t* node, uint64_t* key) {
    mRegistry.reserve(object, node, key);
    bool extraHolder = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDead.load(std::memory_order_relaxed)) {
            extraHolder = true;
        } else {
            auto r = mExports.try_emplace(*node, Export{object, 0});
            ++r.first->second.refs;
            extraHolder = !r.second;
        }
    }
    if (extraHolder) mRegistry.dropHolder(*node);
    return isDead() ? DEAD_OBJECT : OK;
}

sp<IBinder> Connection::importNode(uint64_t node, uint64_t key, uint64_t refs) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mDead.load(std::memory_order_relaxed)) return refs ? makeDeadBinder() : nullptr;
    auto it = mImports.find(node);
    // A lookup for a third party's entry (refs == 0) proves its right with
    // the key alone: a node number someone names is no reason to hand out
    // the proxy this process holds.
    if (it != mImports.end() && refs == 0 && it->second.key != key) return nullptr;
    if (it != mImports.end()) {
        it->second.refs += refs;
        sp<BpHwBinder> proxy = it->second.proxy.promote();
        if (proxy || it->second.refs == 0) return proxy;
        // The previous proxy is on its way out; the references stay with the
        // entry and go back when this new proxy goes.
        proxy = new BpHwBinder(new BpHwBinder::Impl(this, node, it->second.key));
        it->second.proxy = proxy;
        return proxy;
    }
    if (refs == 0) return nullptr;
    sp<BpHwBinder> proxy = new BpHwBinder(new BpHwBinder::Impl(this, node, key));
    if (mImports.empty()) importsStartedLocked();
    mImports.emplace(node, Import{proxy, refs, key});
    return proxy;
}

void Connection::dropProxy(uint64_t node, BpHwBinder* proxy) {
    if (!isCurrent()) return;
    uint64_t refs = 0;
    sp<RefBase> released;  // dropped after the lock
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mImports.find(node);
        if (it == mImports.end() || it->second.proxy.get_refs() != proxy->getWeakRefs()) return;
        refs = it->second.refs;
        mImports.erase(it);
        if (mImports.empty()) released = importsEmptiedLocked();
        if (mDead.load(std::memory_order_relaxed)) return;
    }
    if (refs > 0 && sendControl(kRelease, 0, 0, node, refs) != OK) fail(DEAD_OBJECT);
}

uint64_t Connection::registerHolds(Garbage&& holds) {
    const uint64_t id = nextId();
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDead.load(std::memory_order_relaxed)) mHolds.emplace(id, std::move(holds));
    return id;
}

status_t Connection::encodeObjects(const std::vector<sp<IBinder>>& binders, std::vector<uint8_t>* table,
                                   Garbage* holds, std::vector<sp<IBinder>>* passed) {
    std::vector<uint64_t> exported;
    status_t err = OK;
    for (const sp<IBinder>& b : binders) {
        WireObject e{};
        std::string name;
        if (b == nullptr) {
            err = BAD_VALUE;
        } else if (BpHwBinder* remote = b->remoteBinder()) {
            const BpHwBinder::Impl& impl = remote->impl();
            if (impl.conn.get() == this) {
                e.kind = kReceiverNode;
                e.node = impl.node;
                // The peer finds its object by the node only while it counts
                // our reference to it. Our release when the proxy goes may
                // overtake this frame (the frame on the channel, the release
                // on the socket): the proxy is held until the peer says it
                // took the frame's objects (handoff).
                holds->push_back(b);
            } else {
                err = encodeForeign(b, &e, &name, holds, passed);
            }
        } else {
            uint64_t node = 0, key = 0;
            err = exportObject(b, &node, &key);
            if (err == OK) {
                exported.push_back(node);
                e.kind = kSenderNode;
                e.node = node;
                e.key = key;
            }
        }
        if (err != OK) break;
        e.nameLength = static_cast<uint8_t>(name.size());
        const size_t at = table->size();
        table->resize(at + objectEntrySize(name.size()), 0);
        std::memcpy(table->data() + at, &e, sizeof(e));
        if (!name.empty()) std::memcpy(table->data() + at + sizeof(e), name.data(), name.size());
    }
    if (err == OK) return OK;

    // Nothing is sent: give back the references just counted.
    Garbage released;
    std::vector<uint64_t> dropped;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (uint64_t node : exported) {
            auto it = mExports.find(node);
            if (it == mExports.end()) continue;
            if (--it->second.refs == 0) {
                released.push_back(std::move(it->second.object));
                mExports.erase(it);
                dropped.push_back(node);
            }
        }
    }
    for (uint64_t node : dropped) mRegistry.dropHolder(node);
    holds->clear();
    return err;
}

bool Connection::pinTargetLocked(Incoming* in) {
    auto it = mExports.find(in->hdr.node);
    if (it == mExports.end()) return false;  // a node the peer holds no reference to
    in->target = it->second.object;
    return true;
}

bool Connection::pinTarget(Incoming* in) {
    std::lock_guard<std::mutex> lock(mMutex);
    return pinTargetLocked(in);
}

status_t Connection::accept(Incoming* in) {
    const FrameHeader& h = in->hdr;
    if (h.objectCount > Parcel::kMaxObjects || in->objects.size() != h.objectsSize) return BAD_VALUE;
    if (h.objectCount == 0) return h.objectsSize == 0 ? OK : BAD_VALUE;
    in->binders.reserve(h.objectCount);
    const uint8_t* p = in->objects.data();
    size_t left = in->objects.size();
    for (size_t i = 0; i < h.objectCount; ++i) {
        if (left < sizeof(WireObject)) return BAD_VALUE;
        WireObject e;
        std::memcpy(&e, p, sizeof(e));
        if (e.nameLength > kMaxNameLength) return BAD_VALUE;
        const size_t size = objectEntrySize(e.nameLength);
        if (size > left) return BAD_VALUE;
        const char* name = reinterpret_cast<const char*>(p + sizeof(e));
        switch (e.kind) {
            case kSenderNode:
                if (e.nameLength != 0) return BAD_VALUE;
                in->binders.push_back(importNode(e.node, e.key, 1));
                break;
            case kReceiverNode: {
                if (e.nameLength != 0) return BAD_VALUE;
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mExports.find(e.node);
                if (it == mExports.end()) return BAD_VALUE;
                in->binders.push_back(it->second.object);
                break;
            }
            case kThirdParty:
                if (!isSocket() || !validName(name, e.nameLength) || e.pid == 0 || e.pid > 0x7fffffffu)
                    return BAD_VALUE;
                in->third.push_back(ThirdPartyRef{in->binders.size(), static_cast<pid_t>(e.pid),
                                                  std::string(name, e.nameLength), e.node, e.key});
                in->binders.push_back(nullptr);
                break;
            case kDeadObject:
                if (e.nameLength != 0) return BAD_VALUE;
                in->binders.push_back(makeDeadBinder());
                break;
            case kPassed:
                if (isSocket() || e.node >= in->passed.size()) return BAD_VALUE;
                in->binders.push_back(in->passed[e.node]);
                break;
            default:
                return BAD_VALUE;
        }
        p += size;
        left -= size;
    }
    if (left != 0) return BAD_VALUE;
    in->objects.clear();
    in->passed.clear();
    return OK;
}

status_t Connection::resolveThird(Incoming& in, Deadline callerDeadline) {
    for (const ThirdPartyRef& r : in.third) {
        sp<IBinder> b = resolveThirdParty(r, callerDeadline);
        // Not resolved because the caller's time ran out: no binder stands
        // for it (a dead one would tell that the owner died, and a binder
        // kept would stay useless once the owner answers again).
        if (!b && callerDeadline != Deadline::max() && std::chrono::steady_clock::now() >= callerDeadline)
            return TIMED_OUT;
        in.binders[r.slot] = b ? b : makeDeadBinder();
    }
    in.third.clear();
    if (in.hdr.handoff != 0) {
        const uint64_t handoff = in.hdr.handoff;
        in.hdr.handoff = 0;
        if (sendControl(kAck, handoff, 0, 0, 0) != OK) fail(DEAD_OBJECT);
    }
    return OK;
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
