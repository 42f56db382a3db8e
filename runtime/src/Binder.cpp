// Binder objects: the defaults of IBinder, the local delivery of BHwBinder
// and the remote BpHwBinder, whose work is done by its connection.
#include "hwrt/Binder.h"

#include "hwrt/Parcel.h"
#include "TraceFile.h"
#include "transport/connection/BpHwBinderImpl.h"

namespace android {
namespace hardware {

// A plain IBinder matches no subclass and is neither local nor remote, so callers of the two
// getters below must test for null.
bool IBinder::checkSubclass(const void* /*subclassID*/) const { return false; }
BHwBinder* IBinder::localBinder() { return nullptr; }
BpHwBinder* IBinder::remoteBinder() { return nullptr; }

// ---- BHwBinder --------------------------------------------------------------

BHwBinder::BHwBinder() = default;
BHwBinder::~BHwBinder() = default;

// Runs the call in the caller's thread: onTransact works on request, and its answer is copied into
// reply, or into scratch if the caller gave none. The handler may answer through onReply or just
// fill written; the first answer counts. The callback runs last, after onTransact has returned,
// and only for a two-way call whose reply was delivered.
status_t BHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             TransactCallback callback) {
    // The handler reads a delivered copy, as it would from another process,
    // and its reply reaches the caller the same way.
    Parcel request;
    status_t err = data.deliverTo(&request);
    if (err != OK) return err;
    const bool oneway = (flags & FLAG_ONEWAY) != 0;
    Parcel scratch;
    Parcel* delivered = reply ? reply : &scratch;
    Parcel written;
    bool replied = false;
    status_t replyStatus = OK;
    // Captures locals by reference, so a handler must not keep it for use after onTransact
    // returns.
    auto onReply = [&](Parcel& r) {
        if (replied) return;
        replied = true;
        if (!oneway) replyStatus = r.deliverTo(delivered);
    };
    err = onTransact(code, request, &written, flags, onReply);
    // With no answer through onReply the handler's status decides: an error returns here, even for
    // a one-way call, and reply stays untouched. Once onReply has run, err is no longer looked at.
    if (!replied) {
        if (err != OK) return err;
        replied = true;
        if (!oneway) replyStatus = written.deliverTo(delivered);
    }
    if (oneway) return OK;
    if (replyStatus != OK) return replyStatus;
    if (callback) callback(*delivered);
    return OK;
}

// Local binders keep no death links, so ProxyDeathRecipients::link returns false when given one.
status_t BHwBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) { return INVALID_OPERATION; }

status_t BHwBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t, wp<DeathRecipient>*) {
    return INVALID_OPERATION;
}

// Refuses every code; transact hands this status to its caller because no reply was sent.
status_t BHwBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) {
    return UNKNOWN_TRANSACTION;
}

// ---- BpHwBinder -------------------------------------------------------------

BpHwBinder::BpHwBinder(Impl* impl) : mImpl(impl) {}

BpHwBinder::~BpHwBinder() {
    // Must come before the delete, since the node is read from mImpl.
    if (mImpl->conn) mImpl->conn->dropProxy(mImpl->node, this);
    delete mImpl;
}

status_t BpHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback) {
    if (!mImpl->conn) return mImpl->deadOnArrivalWith;
    trace::internal::OutgoingCall traced(code, data);
    const status_t err = mImpl->conn->transact(*mImpl, code, data, reply, flags, callback);
    traced.finished(err, reply);
    return err;
}

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    if (!mImpl->conn || !mImpl->conn->isCurrent()) return DEAD_OBJECT;
    // The dead flag is read under the lock that guards links, so the check and the push are one
    // step for other holders of the mutex.
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (mImpl->dead || mImpl->conn->isDead()) return DEAD_OBJECT;
    mImpl->links.push_back(Impl::DeathLink{recipient, cookie, flags});
    return OK;
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t /*flags*/,
                                   wp<DeathRecipient>* outRecipient) {
    if (!mImpl->conn || !mImpl->conn->isCurrent()) return DEAD_OBJECT;
    sp<DeathRecipient> removed;  // released after the lock
    {
        std::lock_guard<std::mutex> lock(mImpl->mutex);
        if (mImpl->dead || mImpl->conn->isDead()) return DEAD_OBJECT;
        auto& links = mImpl->links;
        // Newest first: if the same recipient and cookie sit at 0 and 2, entry 2 goes and entry 0
        // stays.
        for (size_t i = links.size(); i-- > 0;) {
            // A null recipient finds nothing, because linkToDeath never stores one.
            if (links[i].cookie == cookie && links[i].recipient->getWeakRefs() == recipient.get_refs()) {
                // Moved out so that erase destroys only an empty pointer. If this was the last
                // strong reference, the recipient's destructor runs unlocked and can call back
                // into this proxy without deadlock.
                removed = std::move(links[i].recipient);
                links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    if (!removed) return NAME_NOT_FOUND;
    if (outRecipient) *outRecipient = removed;
    return OK;
}

bool BpHwBinder::isBinderAlive() const {
    if (!mImpl->conn || !mImpl->conn->isCurrent() || mImpl->conn->isDead()) return false;
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return !mImpl->dead;
}

}  // namespace hardware
}  // namespace android
