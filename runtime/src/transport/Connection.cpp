// The connection core: node tables, object translation, calls, replies and
// the end of a connection. See Connection.h for the model.
#include "Connection.h"
#include "LaneWaiters.h"
#include "SharedChannel.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "../TraceFile.h"
#include "hwrt/Deadline.h"
#include "hwrt/ProcessState.h"
#include "ObserveHooks.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

namespace {

// Each Connection copies this value into mGeneration when it is built, so an advance sets the
// connections made before it apart from those made after.
std::atomic<uint32_t> gGeneration{1};

// Zero means that this thread serves no two-way call; ChainScope sets and restores it.
thread_local uint64_t tServingChain = 0;
// Zero means not drawn yet; currentChain fills it on first use and it then stays for the life of
// the thread.
thread_local uint64_t tOwnChain = 0;

// A peer that queues more transactions than this for our binder threads is
// flooding us and is cut off (its user's connections together have a quota
// of their own, see the socket link).
constexpr size_t kMaxBacklog = 10000;

// Takes the value from the kernel, and falls back to a per-thread generator when getrandom fails
// or returns fewer than eight bytes. Zero is a possible result, so a caller that uses zero as
// "none" has to draw again, as currentChain does.
uint64_t randomU64() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof(v), 0) == static_cast<ssize_t>(sizeof(v))) return v;
    static thread_local std::mt19937_64 fallback{std::random_device{}()};
    return fallback();
}

// Accepts what can stand as a single path component: "a.b" passes, while "a/b", "." and ".." do
// not. The length is given apart because the name on the wire has no terminator, and a NUL inside
// it is refused.
bool validName(const char* name, size_t len) {
    if (len == 0 || len > kMaxNameLength) return false;
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return false;
    for (size_t i = 0; i < len; ++i)
        if (name[i] == '/' || name[i] == '\0') return false;
    return true;
}

}  // namespace

// Judges a header by itself, before its sizes and counts are used for anything. Control frames
// must be empty apart from what their type carries, so code that handles them need not look for
// stray objects or descriptors.
status_t validateHeader(const FrameHeader& h) {
    if (h.magic != kFrameMagic) return BAD_VALUE;
    if (h.payloadSize > kMaxPayload || h.objectCount > Parcel::kMaxObjects || h.fdCount > Parcel::kMaxFds)
        return BAD_VALUE;
    // The table must fit between the smallest and the largest size its object count allows. With
    // no objects both bounds are 0, so objectsSize has to be 0 too.
    if (h.objectsSize < size_t(h.objectCount) * sizeof(WireObject) ||
        h.objectsSize > size_t(h.objectCount) * kMaxObjectEntry)
        return BAD_VALUE;
    switch (h.type) {
        case kTransaction:
        case kReply:
            return OK;
        case kHello:
            return h.objectCount == 0 && h.fdCount == 0 && h.payloadSize <= kMaxNameLength ? OK : BAD_VALUE;
        case kRelease:
        case kAcquire:
        case kAck:
        case kGetContext:
        case kRefused:
            return h.objectCount == 0 && h.fdCount == 0 && h.payloadSize == 0 ? OK : BAD_VALUE;
        case kChannel:
            return h.objectCount == 0 && h.payloadSize == 0 && h.fdCount >= 1 && h.fdCount <= 2 ? OK : BAD_VALUE;
        default:
            return BAD_VALUE;
    }
}

uint32_t currentGeneration() { return gGeneration.load(std::memory_order_acquire); }
void advanceGeneration() {
    gGeneration.fetch_add(1, std::memory_order_acq_rel);
    // The variable is thread_local, so this clears the chain of the calling thread and no other.
    tServingChain = 0;
}

// A call made while serving carries the chain of the call being served. The peer's dispatch
// compares it with its waiters' chains and hands the nested call to the thread that is already
// waiting, rather than to a new one. Zero is drawn again because it stands for "no chain".
uint64_t currentChain() {
    if (tServingChain != 0) return tServingChain;
    while (tOwnChain == 0) tOwnChain = randomU64();
    return tOwnChain;
}

// A call of the thread's own chain was given up: its later calls start a
// new chain, so that what the far side sends back into the given-up call is
// not taken for theirs (it is refused instead: see abandonLocked).
void startNewOwnChain() {
    if (tServingChain == 0) tOwnChain = 0;
}

// Saves the outer value because serves nest: a thread waiting for a reply can serve a call, which
// waits in turn. A one-way call passes 0 here, so calls made while serving it go out on the
// thread's own chain.
ChainScope::ChainScope(uint64_t chain) : mSaved(tServingChain) { tServingChain = chain; }
ChainScope::~ChainScope() { tServingChain = mSaved; }

sp<IBinder> makeDeadBinder(status_t why) {
    auto* impl = new BpHwBinder::Impl(nullptr, 0, 0);
    impl->dead = true;
    impl->deadOnArrivalWith = why;
    return new BpHwBinder(impl);
}

// ---- NodeRegistry -----------------------------------------------------------

void NodeRegistry::reserve(const sp<IBinder>& object, uint64_t* node, uint64_t* key) {
    // The address of the weak reference block identifies the object. The Node's weak pointer keeps
    // that block allocated while the entry exists, so a later object can't turn up at the same
    // address and be taken for this one.
    const void* id = object->getWeakRefs();
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mByObject.find(id);
    if (it != mByObject.end()) {
        // Both maps are changed together under mMutex, so a node found in mByObject is present in
        // mByNode and at() does not throw.
        Node& n = mByNode.at(it->second);
        ++n.holders;
        *node = it->second;
        *key = n.key;
        return;
    }
    const uint64_t k = randomU64();
    // Numbers count upwards and a removed node's number is not given out again, so a stale number
    // does not reach a newer object.
    const uint64_t id64 = mNextNode++;
    mByNode.emplace(id64, Node{wp<IBinder>(object), k, 1});
    mByObject.emplace(id, id64);
    *node = id64;
    *key = k;
}

// Finds a node by number and key, and adds a holder if the object can still be promoted. A
// non-null result therefore obliges the caller to a later dropHolder; a null one does not.
sp<IBinder> NodeRegistry::reserveExisting(uint64_t node, uint64_t key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mByNode.find(node);
    if (it == mByNode.end() || it->second.key != key) return nullptr;
    sp<IBinder> object = it->second.object.promote();
    if (object) ++it->second.holders;
    return object;
}

void NodeRegistry::dropHolder(uint64_t node) {
    // Locals are destroyed in reverse order, so this has to be declared above the lock guard.
    wp<IBinder> released;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mByNode.find(node);
    if (it == mByNode.end()) return;
    if (--it->second.holders > 0) return;
    // Must come before the move below: the key of mByObject is read from the weak pointer, which
    // is null once it has been moved from.
    mByObject.erase(it->second.object.get_refs());
    released = std::move(it->second.object);
    mByNode.erase(it);
}

size_t NodeRegistry::size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mByNode.size();
}

// ---- FdList -----------------------------------------------------------------

FdList& FdList::operator=(FdList&& o) noexcept {
    // Without this test a self-assignment would close the descriptors it is meant to keep.
    if (this != &o) {
        closeAll();
        mFds = std::move(o.mFds);
    }
    return *this;
}

void FdList::closeAll() {
    for (int fd : mFds)
        if (fd >= 0) ::close(fd);
    mFds.clear();
}

// ---- Connection -------------------------------------------------------------

Connection::Connection(NodeRegistry& registry, pid_t peerPid, uid_t peerUid)
    : mRegistry(registry), mPeerPid(peerPid), mPeerUid(peerUid), mGeneration(currentGeneration()) {}

Connection::~Connection() = default;

// The list runs from mNewest through older, and the caller holds mMutex. Waiters live on the stack
// of the waiting call, so each must be unlinked before its function returns.
void Connection::linkWaiterLocked(Waiter* w) {
    w->older = mNewest;
    w->newer = nullptr;
    if (mNewest) mNewest->newer = w;
    mNewest = w;
}

void Connection::unlinkWaiterLocked(Waiter* w) {
    // A waiter with nothing newer is the head of the list, so mNewest moves on to the next older
    // one.
    if (w->newer) w->newer->older = w->older;
    else mNewest = w->older;
    if (w->older) w->older->newer = w->newer;
    w->older = w->newer = nullptr;
}

// Finds waiters on the socket path only; a call waiting on a lane is not linked here, which is why
// dispatch goes on to deliverToLane when this returns null.
Waiter* Connection::findWaiterLocked(uint64_t id) {
    for (Waiter* w = mNewest; w; w = w->older)
        if (w->id == id) return w;
    return nullptr;
}

// Passes the reading role on. One thread reads the connection for everybody, so when it stops, a
// waiter that is blocked and still has nothing to do is woken, and takes over in waitFor. If there
// is none, or the connection is dead, readerIdleLocked is told instead.
void Connection::releaseReaderLocked() {
    mReaderBusy = false;
    if (!mDead.load(std::memory_order_relaxed)) {
        for (Waiter* w = mNewest; w; w = w->older) {
            // A thread that is busy serving a nested call has waiting false. A notification would
            // be lost on it, and the role with it, so it is passed over.
            if (w->waiting && !w->done && w->nested.empty()) {
                w->cv.notify_one();
                return;
            }
        }
    }
    readerIdleLocked();
}

// Keeps two counts. Export::refs counts the references sent to the peer, while the registry holder
// stands for this connection's entry as a whole. Sending an object twice gives refs 2, but the
// holder taken by the second reserve is given back, leaving one.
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
    // Looks again because fail may have run since the lock was released. It has then cleared
    // mExports and dropped the holder itself, so the caller must not count this node as exported.
    return isDead() ? DEAD_OBJECT : OK;
}

// Returns the one proxy this connection has for a peer's node. A refs above 0 is the number of
// references that came with a message and is added to the entry; 0 is a mere lookup, which creates
// no entry and returns null for an unknown node.
sp<IBinder> Connection::importNode(uint64_t node, uint64_t key, uint64_t refs) {
    std::lock_guard<std::mutex> lock(mMutex);
    // An object that came in a message still needs something in its slot, hence the dead binder; a
    // lookup can simply find nothing.
    if (mDead.load(std::memory_order_relaxed)) return refs ? makeDeadBinder() : nullptr;
    auto it = mImports.find(node);
    // A lookup for a third party's entry (refs == 0) proves its right with
    // the key alone: a node number someone names is no reason to hand out
    // the proxy this process holds.
    if (it != mImports.end() && refs == 0 && it->second.key != key) return nullptr;
    if (it != mImports.end()) {
        it->second.refs += refs;
        // Promotion fails while the last strong reference to the proxy has gone but its dropProxy
        // has not yet removed the entry.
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
    // Pairs with importsEmptiedLocked, which is called when the last entry goes, in dropProxy or
    // in fail.
    if (mImports.empty()) importsStartedLocked();
    mImports.emplace(node, Import{proxy, refs, key});
    return proxy;
}

// Gives back every reference gathered for the node in one frame. If the peer sent the object three
// times, refs is 3 and a single kRelease carries 3 in aux, which the peer's dispatch subtracts
// from its export.
void Connection::dropProxy(uint64_t node, BpHwBinder* proxy) {
    if (!isCurrent()) return;
    uint64_t refs = 0;
    sp<RefBase> released;  // dropped after the lock
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mImports.find(node);
        // If importNode has put a newer proxy in the entry, the references belong to that one now,
        // and this proxy leaves without touching them.
        if (it == mImports.end() || it->second.proxy.get_refs() != proxy->getWeakRefs()) return;
        refs = it->second.refs;
        mImports.erase(it);
        if (mImports.empty()) released = importsEmptiedLocked();
        if (mDead.load(std::memory_order_relaxed)) return;
    }
    // Runs after mMutex is released, because fail takes it.
    if (refs > 0 && sendControl(kRelease, 0, 0, node, refs) != OK) fail(DEAD_OBJECT);
}

// Keeps the objects alive until the peer's kAck names this id, or until the connection fails. On a
// dead connection nothing is moved, so the references stay with the caller and go when it returns.
uint64_t Connection::registerHolds(Garbage&& holds) {
    const uint64_t id = nextId();
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDead.load(std::memory_order_relaxed)) mHolds.emplace(id, std::move(holds));
    return id;
}

// Writes one entry per binder, in order: a WireObject and then the name, if there is one. Local
// objects are exported with one reference each, the peer's own objects go back as their node
// number, and proxies of other connections are left to encodeForeign. After an error the
// references counted so far are undone.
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
            // The object lives with the peer we are sending to. It needs no reference, since the
            // peer finds the node in its own exports.
            if (impl.conn.get() == this) {
                e.kind = kReceiverNode;
                e.node = impl.node;
            } else {
                err = encodeForeign(b, &e, &name, holds, passed);
            }
        } else {
            uint64_t node = 0, key = 0;
            err = exportObject(b, &node, &key);
            if (err == OK) {
                // Recorded once per entry, duplicates included, so the undo below takes back
                // exactly as many references as were added.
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
            // The entry may be gone by now, as fail clears the exports and drops their holders.
            // Dropping again would take away somebody else's holder.
            if (it == mExports.end()) continue;
            if (--it->second.refs == 0) {
                released.push_back(std::move(it->second.object));
                mExports.erase(it);
                dropped.push_back(node);
            }
        }
    }
    // Done without mMutex, as the registry has a lock of its own; released likewise lets go of its
    // objects after the lock.
    for (uint64_t node : dropped) mRegistry.dropHolder(node);
    holds->clear();
    return err;
}

// Puts a strong reference in the message, so the target stays alive even if the peer releases the
// node while the call is still queued.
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

// Turns the object table of a frame into binders, one per entry and in the same order. Third-party
// entries leave a null slot for resolveThird to fill later, outside this parsing. The table must
// be used up exactly; a short entry, an unknown kind or a byte left over rejects the frame.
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
        // Copied out because an entry can start at any address in the byte buffer, not just one
        // aligned for WireObject.
        std::memcpy(&e, p, sizeof(e));
        if (e.nameLength > kMaxNameLength) return BAD_VALUE;
        const size_t size = objectEntrySize(e.nameLength);
        // Checked before the name is read, so name and its length stay inside the table.
        if (size > left) return BAD_VALUE;
        const char* name = reinterpret_cast<const char*>(p + sizeof(e));
        switch (e.kind) {
            case kSenderNode:
                if (e.nameLength != 0) return BAD_VALUE;
                // Each entry of this kind is worth one reference, the counterpart of the one
                // exportObject counted on the sending side.
                in->binders.push_back(importNode(e.node, e.key, 1));
                break;
            case kReceiverNode: {
                if (e.nameLength != 0) return BAD_VALUE;
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mExports.find(e.node);
                // The peer may name one of our nodes only while it holds a reference to it.
                if (it == mExports.end()) return BAD_VALUE;
                in->binders.push_back(it->second.object);
                break;
            }
            case kThirdParty:
                if (!isSocket() || !validName(name, e.nameLength) || e.pid == 0 || e.pid > 0x7fffffffu)
                    return BAD_VALUE;
                // The slot is the index of the null pushed just below: with two binders decoded so
                // far it is 2.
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

// Offers fn the waiters on the lanes in mask until it returns true, then kicks that lane so its
// thread wakes and looks. Some callers hold mMutex, so fn must not take it. An fn that moves a
// message out may do so only when it returns true, or the next waiter would get an empty one.
template <typename Fn>
bool Connection::deliverToLane(uint64_t mask, Fn&& fn) {
    LaneWaiters* waiters = laneWaiters();
    size_t lane = 0;
    if (waiters == nullptr || !waiters->withFirst(mask, fn, &lane)) return false;
    kickLane(static_cast<int>(lane));  // its thread looks at its waiter
    return true;
}

uint64_t Connection::lanesWaitedOn() const {
    const SharedChannel* ch = channel();
    return ch ? ch->lanesInUse() : 0;
}

void Connection::dispatch(Incoming&& in, Garbage* garbage, Incoming* serveHere) {
    bool violation = false;
    bool refused = false;  // a call back into a given-up call
    switch (in.hdr.type) {
        case kReply: {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                Waiter* w = findWaiterLocked(in.hdr.id);
                if (w != nullptr) {
                    if (w->done) {
                        violation = true;  // answered already
                        break;
                    }
                    w->reply = std::move(in);
                    w->done = true;
                    w->cv.notify_one();
                    return;
                }
            }
            // The answer to a call on a lane that had to take the socket.
            if (deliverToLane(kAllLanes, [&](Waiter& w) {
                    if (w.id != in.hdr.id || w.done) return false;
                    w.reply = std::move(in);
                    w.done = true;
                    return true;
                })) {
                return;
            }
            bool late;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                late = mAbandoned.erase(in.hdr.id) != 0;
            }
            if (late) {  // the caller gave up on it at its deadline
                dropLateReply(std::move(in), garbage);
                return;
            }
            violation = true;  // an answer to nothing we asked
            break;
        }
        case kTransaction: {
            // One taking of the lock per call: its target, the thread of its
            // call chain it may be for, and its place in the backlog.
            std::lock_guard<std::mutex> lock(mMutex);
            if (!pinTargetLocked(&in)) {
                violation = true;
                break;
            }
            if (!(in.hdr.txnFlags & IBinder::FLAG_ONEWAY)) {
                const uint64_t chain = in.hdr.aux;
                for (Waiter* w = mNewest; w; w = w->older) {
                    if (w->acceptsNested && !w->done && w->chain == chain) {
                        w->nested.push_back(std::move(in));
                        w->cv.notify_one();
                        return;
                    }
                }
                // A thread waiting on a lane takes its nested calls that
                // came by the socket (or on a lane of their own).
                if (deliverToLane(lanesWaitedOn(), [&](Waiter& w) {
                        if (!w.acceptsNested || w.done || w.chain != chain) return false;
                        w.nested.push_back(std::move(in));
                        return true;
                    })) {
                    return;
                }
                // A call back into a call given up on: nobody waits to serve
                // it, so it is answered at once (after the lock).
                for (const auto& a : mAbandoned) refused = refused || a.second.chain == chain;
                if (refused) break;
            }
            if (mBacklog.load(std::memory_order_relaxed) + 1 > kMaxBacklog || !admitQueued()) {
                violation = true;
                break;
            }
            ++mBacklog;
            if (serveHere) {
                *serveHere = std::move(in);
                return;
            }
            break;
        }
        case kRelease: {
            uint64_t dropped = 0;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mExports.find(in.hdr.node);
                if (it == mExports.end() || in.hdr.aux == 0 || in.hdr.aux > it->second.refs) {
                    violation = true;
                    break;
                }
                it->second.refs -= in.hdr.aux;
                if (it->second.refs == 0) {
                    garbage->push_back(std::move(it->second.object));
                    mExports.erase(it);
                    dropped = in.hdr.node;
                }
            }
            if (dropped) mRegistry.dropHolder(dropped);
            return;
        }
        case kAck: {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mHolds.find(in.hdr.id);
            if (it != mHolds.end()) {
                for (auto& b : it->second) garbage->push_back(std::move(b));
                mHolds.erase(it);
            }
            return;
        }
        default:
            violation = handleControl(in, garbage) != OK;
            break;
    }
    if (violation) {
        fail(BAD_VALUE);
        return;
    }
    if (refused) {
        refuseCall(std::move(in), garbage);
        return;
    }
    if (in.hdr.type == kTransaction) schedule(std::move(in));
}

// Fills the slots accept left null and then acknowledges the handoff. The order matters: the
// sender keeps its held objects alive until the kAck, so they must be resolved before it goes out.
void Connection::resolveThird(Incoming& in) {
    for (const ThirdPartyRef& r : in.third) {
        sp<IBinder> b = resolveThirdParty(r);
        in.binders[r.slot] = b ? b : makeDeadBinder();
    }
    in.third.clear();
    if (in.hdr.handoff != 0) {
        const uint64_t handoff = in.hdr.handoff;
        // Cleared first, so the same message is not acknowledged twice.
        in.hdr.handoff = 0;
        if (sendControl(kAck, handoff, 0, 0, 0) != OK) fail(DEAD_OBJECT);
    }
}

status_t Connection::sendControl(uint16_t type, uint64_t id, uint32_t code, uint64_t node, uint64_t aux,
                                 const std::vector<uint8_t>* objects) {
    if (!isCurrent()) return DEAD_OBJECT;
    static const std::vector<uint8_t> kNone;
    FrameHeader h{};
    h.type = type;
    h.id = id;
    h.code = code;
    h.node = node;
    h.aux = aux;
    const std::vector<uint8_t>& table = objects ? *objects : kNone;
    // A table passed here holds exactly one entry, as objectCount is fixed at 1.
    if (objects) {
        h.objectCount = 1;
        h.objectsSize = static_cast<uint32_t>(objects->size());
    }
    return sendFrame(h, table, nullptr, nullptr, nullptr);
}

// Answers a call with a status and no payload. It goes back on the lane if this thread is serving
// that call from one, and by the socket otherwise; the caller's transact returns the code as its
// own result.
status_t Connection::sendError(uint64_t id, status_t err) {
    FrameHeader h{};
    h.type = kReply;
    h.id = id;
    h.code = static_cast<uint32_t>(err);
    status_t st;
    if (replyOnChannel(h, nullptr, nullptr, &st)) {
        if (st != OK) fail(DEAD_OBJECT);
        return st;
    }
    st = sendControl(kReply, id, static_cast<uint32_t>(err), 0, 0);
    if (st != OK) fail(DEAD_OBJECT);
    return st;
}

// Collects the pieces of a parcel in a fixed array, so that an ordinary message needs no
// allocation for them, and turns to the growing form only when they don't fit.
status_t GatheredImage::gather(const Parcel& parcel) {
    status_t err = parcel.wireImage(mInline, kInlinePieces, &mCount, &mTotal);
    if (err == BAD_INDEX) {  // more pieces than the array holds
        err = parcel.wireImage(&mWire);
        mWireMade = err == OK;
        mPieces = mWire.iov.data();
        mCount = mWire.iov.size();
        mTotal = mWire.total;
        return err;
    }
    mPieces = mInline;
    return err;
}

// The socket path wants a WireImage, while the lane works from pieces(). It is therefore built on
// the first request and kept for later ones.
const Parcel::WireImage* GatheredImage::wire() {
    if (!mWireMade) {
        mWire.iov.assign(mPieces, mPieces + mCount);
        mWire.total = mTotal;
        mWireMade = true;
    }
    return &mWire;
}

// Sends the results of a served call. Whatever goes wrong before the frame is sent is answered
// with sendError, so that the caller is not left waiting; a failure to send ends the connection.
status_t Connection::sendReply(uint64_t id, Parcel& reply) {
    GatheredImage image;
    status_t err = image.gather(reply);
    if (err != OK) return sendError(id, err);
    if (image.total() > kMaxPayload || reply.fileDescriptors().size() > Parcel::kMaxFds)
        return sendError(id, FAILED_TRANSACTION);
    FrameHeader h{};
    h.type = kReply;
    h.id = id;
    h.code = OK;
    h.payloadSize = static_cast<uint32_t>(image.total());
    h.fdCount = static_cast<uint16_t>(reply.fileDescriptors().size());
    std::vector<uint8_t> table;
    Garbage holds;
    std::vector<sp<IBinder>> passed;
    if (!reply.binders().empty()) {
        err = encodeObjects(reply.binders(), &table, &holds, &passed);
        if (err != OK) return sendError(id, err == DEAD_OBJECT ? DEAD_OBJECT : FAILED_TRANSACTION);
        h.objectCount = static_cast<uint16_t>(reply.binders().size());
        h.objectsSize = static_cast<uint32_t>(table.size());
    }
    if (!holds.empty()) h.handoff = registerHolds(std::move(holds));
    // Descriptors and passed objects can't go on a lane. A false result from replyOnChannel means
    // nothing was posted there, and the same header and table then go by the socket.
    if (reply.fileDescriptors().empty() && passed.empty() && replyOnChannel(h, &table, &image, &err)) {
        if (err != OK) fail(DEAD_OBJECT);
        return err;
    }
    err = sendFrame(h, table, image.wire(), &reply.fileDescriptors(), &passed);
    if (err != OK) fail(DEAD_OBJECT);
    return err;
}

status_t Connection::transact(const BpHwBinder::Impl& target, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags, IBinder::TransactCallback callback) {
    if (!isCurrent()) return DEAD_OBJECT;
    // CONNECTION_LIMIT when the peer refused this connection: the call's
    // status says so, not that the peer died.
    if (isDead()) return closedStatus();
    GatheredImage image;
    status_t err = image.gather(data);
    if (err != OK) return err;
    const std::vector<int>& fds = data.fileDescriptors();
    const std::vector<sp<IBinder>>& binders = data.binders();
    if (image.total() > kMaxPayload || fds.size() > Parcel::kMaxFds || binders.size() > Parcel::kMaxObjects)
        return FAILED_TRANSACTION;

    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    FrameHeader h{};
    h.type = kTransaction;
    h.code = code;
    h.txnFlags = flags;
    h.node = target.node;
    h.aux = oneway ? 0 : currentChain();
    h.flowTag = trace::internal::takeOutgoingFlowTag();
    h.payloadSize = static_cast<uint32_t>(image.total());
    h.fdCount = static_cast<uint16_t>(fds.size());
    std::vector<uint8_t> table;
    Garbage holds;
    std::vector<sp<IBinder>> passed;
    if (!binders.empty()) {
        err = encodeObjects(binders, &table, &holds, &passed);
        if (err != OK) return err;
        h.objectCount = static_cast<uint16_t>(binders.size());
        h.objectsSize = static_cast<uint32_t>(table.size());
    }
    if (!holds.empty()) h.handoff = registerHolds(std::move(holds));

    observe::SentCall observed(mPeerPid, h, image);
    if (oneway) {
        if (sendFrame(h, table, image.wire(), &fds, &passed) != OK) {
            fail(DEAD_OBJECT);
            return DEAD_OBJECT;
        }
        return OK;
    }

    Waiter w;
    w.id = h.id = nextId();
    w.chain = h.aux;
    w.acceptsNested = true;
    w.deadline = callDeadline();
    // Past already (a deadline that ran out in an earlier call): not sent.
    if (w.deadline != Deadline::max() && w.deadline <= std::chrono::steady_clock::now()) return TIMED_OUT;
    // Frames with descriptors take the socket; so do calls when the channel
    // is off, not (yet) set up, or has no free lane, and frames too large
    // for it now. A call with a deadline made inside a call served on a
    // lane takes the socket too: given up, it would leave that lane with an
    // answer out of turn.
    bool reusedLane = false;
    int lane = fds.empty() && passed.empty() ? laneForCall(&reusedLane) : -1;
    if (reusedLane && w.deadline != Deadline::max()) lane = -1;
    status_t st = OK;
    if (lane < 0 || !callOnChannel(w, lane, reusedLane, h, table, image, &st)) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mDead.load(std::memory_order_relaxed)) return DEAD_OBJECT;
        linkWaiterLocked(&w);
        lock.unlock();
        err = sendFrame(h, table, image.wire(), &fds, &passed);
        lock.lock();
        if (err != OK) {
            unlinkWaiterLocked(&w);
            lock.unlock();
            fail(DEAD_OBJECT);
            return DEAD_OBJECT;
        }
        st = waitFor(w, lock);
        const bool kept = st != TIMED_OUT || abandonLocked(w, -1);
        unlinkWaiterLocked(&w);
        lock.unlock();
        if (!kept) fail(TIMED_OUT);
    }
    observed.answered(st, w.reply);
    if (st == TIMED_OUT) startNewOwnChain();
    if (st != OK) return st;

    Incoming& in = w.reply;
    const status_t remote = static_cast<status_t>(in.hdr.code);
    if (remote != OK) return remote;
    resolveThird(in);
    Parcel scratch;
    Parcel* out = reply ? reply : &scratch;
    err = out->setFromWire(std::move(in.payload), in.hdr.payloadSize, std::move(in.binders), in.fds.release());
    if (err != OK) {
        fail(BAD_VALUE);  // a malformed reply: the peer is cut off
        return BAD_VALUE;
    }
    if (callback) callback(*out);
    return OK;
}

// Sends a control question and waits for its answer, up to the deadline. The reply is filled in
// even when the code it carries, which is the result, is an error.
status_t Connection::request(uint16_t type, uint64_t node, uint64_t aux, Incoming* reply, Deadline deadline) {
    if (!isCurrent() || isDead()) return closedStatus();
    Waiter w;
    w.id = nextId();
    w.deadline = deadline;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mDead.load(std::memory_order_relaxed)) return closedStatus();
    linkWaiterLocked(&w);
    lock.unlock();
    status_t err = sendControl(type, w.id, 0, node, aux);
    lock.lock();
    if (err != OK) {
        unlinkWaiterLocked(&w);
        lock.unlock();
        // Read before fail, which otherwise would settle the reason for closing first.
        const status_t why = pendingRefusal();  // a peer that refused us closes at once
        fail(why);
        return why;
    }
    status_t st = waitFor(w, lock);
    unlinkWaiterLocked(&w);
    lock.unlock();
    if (st == TIMED_OUT) fail(TIMED_OUT);  // a peer that does not answer is of no use
    if (st != OK) return st;
    *reply = std::move(w.reply);
    return static_cast<status_t>(reply->hdr.code);
}

// Entered and left with the lock held. Each turn checks, in this order, for the end, a nested
// call, a dead connection and a timeout. Failing those, the thread reads frames for everyone if
// nobody else does, or sleeps until a reader hands it something or passes it the role.
status_t Connection::waitFor(Waiter& w, std::unique_lock<std::mutex>& lock) {
    Garbage garbage;
    bool timedOut = false;
    for (;;) {
        if (w.done) break;
        if (!w.nested.empty()) {
            Incoming txn = std::move(w.nested.front());
            w.nested.erase(w.nested.begin());
            lock.unlock();
            serve(std::move(txn), false);
            lock.lock();
            continue;
        }
        if (mDead.load(std::memory_order_relaxed)) {
            w.done = true;
            w.status = DEAD_OBJECT;
            break;
        }
        // Comes after the tests for a reply and for nested calls, so what arrived at the last
        // moment still counts.
        if (timedOut) {
            w.done = true;
            w.status = TIMED_OUT;
            break;
        }
        if (canRead() && !mReaderBusy) {
            mReaderBusy = true;
            readerTakenLocked();
            // Stops as soon as there is something for this thread, even if the reader role is
            // still useful to others; releaseReaderLocked then finds a successor.
            while (!w.done && w.nested.empty() && !mDead.load(std::memory_order_relaxed)) {
                lock.unlock();
                {
                    // A rejected frame may hold the only references to
                    // proxies it imported; they go (locking mMutex) here,
                    // before the lock is taken again.
                    Incoming in;
                    status_t st = readFrame(&in, w.deadline);
                    if (st == OK) dispatch(std::move(in), &garbage, nullptr);
                    else if (st != TIMED_OUT) fail(st);
                    if (st == TIMED_OUT) timedOut = true;
                }
                lock.lock();
                if (timedOut) break;
            }
            releaseReaderLocked();
            if (!garbage.empty()) {
                lock.unlock();
                // Emptied without the lock, because dropping the last reference to a proxy leads
                // to dropProxy, which takes mMutex.
                garbage.clear();
                lock.lock();
            }
            continue;
        }
        // Set only around the sleep, as releaseReaderLocked uses it to choose a thread that a
        // notification will reach.
        w.waiting = true;
        if (w.deadline == Deadline::max()) w.cv.wait(lock);
        else if (w.cv.wait_until(lock, w.deadline) == std::cv_status::timeout && !w.done) timedOut = true;
        w.waiting = false;
    }
    return w.status;
}

bool Connection::abandonLocked(const Waiter& w, int lane) {
    if (mDead.load(std::memory_order_relaxed)) return true;
    mAbandoned.emplace(w.id, AbandonedCall{lane, w.chain});
    return mAbandoned.size() <= kMaxUnansweredCalls;
}

void Connection::refuseCall(Incoming&& in, Garbage* garbage) {
    garbage->push_back(std::move(in.target));
    if (sendControl(kReply, in.hdr.id, static_cast<uint32_t>(TIMED_OUT), 0, 0) != OK) fail(DEAD_OBJECT);
    dropLateReply(std::move(in), garbage);
}

void Connection::dropLateReply(Incoming&& in, Garbage* garbage) {
    // Our references to the objects it brought go back to the peer once
    // released; third-party ones were never taken. Its descriptors close and
    // its charge is refunded as it goes.
    for (sp<IBinder>& b : in.binders)
        if (b != nullptr) garbage->push_back(std::move(b));
    if (in.hdr.handoff != 0 && sendControl(kAck, in.hdr.handoff, 0, 0, 0) != OK) fail(DEAD_OBJECT);
}

// Runs one call to its end: leaves the backlog, resolves third parties, sets the caller's identity
// and chain for this thread, runs the target and answers. The scope objects undo their settings on
// each way out, and an unused lane claim is given back by LaneScope.
void Connection::serve(Incoming&& in, bool fromBacklog) {
    // The answer of a call that came on a lane goes back on it.
    LaneScope laneScope(this, in.lane, in.hdr.id, in.laneClaim);
    if (fromBacklog) {
        size_t queued = mBacklog.load(std::memory_order_relaxed);
        bool counted = false;
        // Lowers the count without letting it pass below zero. If it is already 0, nothing is
        // taken off and releaseQueued is not called.
        while (queued != 0 &&
               !(counted = mBacklog.compare_exchange_weak(queued, queued - 1, std::memory_order_relaxed))) {
        }
        if (counted) releaseQueued();
    }
    if (!isCurrent() || isDead()) return;
    resolveThird(in);
    const FrameHeader h = in.hdr;
    const bool oneway = (h.txnFlags & IBinder::FLAG_ONEWAY) != 0;
    sp<IBinder> target = std::move(in.target);
    observe::ServedCall observed(h, in.payload.get(), mPeerPid, mPeerUid);
    Parcel data;
    status_t err = data.setFromWire(std::move(in.payload), h.payloadSize, std::move(in.binders), in.fds.release());
    if (err != OK) {
        fail(BAD_VALUE);  // a malformed request: the peer is cut off
        return;
    }
    IPCThreadState::CallerScope caller(mPeerPid, mPeerUid, mPeerGroups ? mPeerGroups->gid : getgid(),
                                       mPeerGroups ? &mPeerGroups->groups : nullptr);
    ChainScope chain(oneway ? 0 : h.aux);
    trace::internal::IncomingCall traced(h.code, h.payloadSize, mPeerPid, h.flowTag);
    Parcel reply;
    bool replied = false;
    auto sendIt = [&](Parcel& r) {
        // The target may answer through sendIt before it returns; a second answer is ignored, and
        // so is the status returned afterwards.
        if (replied) return;
        replied = true;
        traced.replied(OK, &r);
        if (!oneway) sendReply(h.id, r);
    };
    // Stands as the answer if the target is not a local binder.
    status_t st = INVALID_OPERATION;
    if (BHwBinder* local = target->localBinder())
        st = observed.run(local, data, &reply, sendIt);
    if (!replied && !oneway) {
        traced.replied(st, &reply);
        if (st == OK) sendReply(h.id, reply);
        else sendError(h.id, st);
    }
}

void Connection::fail(status_t why, uint64_t culpritId, bool notify) {
    Garbage garbage;
    std::vector<Incoming> dropped;
    std::vector<uint64_t> droppedNodes;
    std::vector<sp<BpHwBinder>> proxies;
    sp<RefBase> released;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDead.load(std::memory_order_relaxed)) return;
        // Sequentially consistent: a thread that starts waiting on a lane
        // now either is seen below or sees this.
        mDead.store(true, std::memory_order_seq_cst);
        // What the calls waiting on the connection are told.
        const status_t closed = why == CONNECTION_LIMIT ? CONNECTION_LIMIT : DEAD_OBJECT;
        mClosedWith.store(closed, std::memory_order_relaxed);
        for (Waiter* w = mNewest; w; w = w->older) {
            for (Incoming& n : w->nested) dropped.push_back(std::move(n));
            w->nested.clear();
            if (!w->done) {
                w->done = true;
                w->status = (culpritId != 0 && w->id == culpritId) ? BAD_VALUE : closed;
            }
            w->cv.notify_one();
        }
        // The threads waiting on lanes: their waits end when the channel
        // closes (onClosed).
        deliverToLane(kAllLanes, [&](Waiter& w) {
            for (Incoming& n : w.nested) dropped.push_back(std::move(n));
            w.nested.clear();
            if (!w.done) {
                w.done = true;
                w.status = (culpritId != 0 && w.id == culpritId) ? BAD_VALUE : closed;
            }
            return false;  // every one of them
        });
        for (auto& e : mExports) {
            garbage.push_back(std::move(e.second.object));
            droppedNodes.push_back(e.first);
        }
        mExports.clear();
        for (auto& i : mImports) {
            sp<BpHwBinder> p = i.second.proxy.promote();
            if (p) proxies.push_back(std::move(p));
        }
        if (!mImports.empty()) released = importsEmptiedLocked();
        mImports.clear();
        for (auto& hold : mHolds)
            for (auto& b : hold.second) garbage.push_back(std::move(b));
        mHolds.clear();
        mAbandoned.clear();  // no answer can come any more
    }
    for (uint64_t node : droppedNodes) mRegistry.dropHolder(node);

    struct Notice {
        sp<BpHwBinder> proxy;
        std::vector<BpHwBinder::Impl::DeathLink> links;
    };
    auto notices = std::make_shared<std::vector<Notice>>();
    for (sp<BpHwBinder>& p : proxies) {
        BpHwBinder::Impl& impl = p->impl();
        std::vector<BpHwBinder::Impl::DeathLink> links;
        {
            std::lock_guard<std::mutex> lock(impl.mutex);
            impl.dead = true;
            links.swap(impl.links);
        }
        if (notify && !links.empty()) notices->push_back(Notice{std::move(p), std::move(links)});
    }
    proxies.clear();
    onClosed();
    if (!notices->empty()) {
        postNotice([notices] {
            for (Notice& n : *notices) {
                wp<IBinder> who(static_cast<IBinder*>(n.proxy.get()));
                for (auto& link : n.links) link.recipient->binderDied(who);
            }
            notices->clear();
        });
    }
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
