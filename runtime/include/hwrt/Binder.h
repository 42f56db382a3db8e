// Binder objects: IBinder, the local BHwBinder and the remote BpHwBinder.
//
// A local binder (BHwBinder) lives in this process; transact() on it runs
// onTransact() on the calling thread, through the same delivery step (copy of
// the request into a delivered parcel, copy of the reply back) that the
// transport uses between processes. A remote binder (BpHwBinder) stands for an
// object in another process (or on the far side of an in-process loopback
// link); transact() on it sends the request and waits for the reply.
//
// Reply contract of onTransact(code, data, reply, flags, callback):
//   - when the handler invokes callback(replyParcel), that parcel is the reply
//     (it is sent at once; the handler may go on working afterwards);
//   - when it returns OK without invoking callback, *reply is the reply;
//   - when it returns an error without having invoked callback, the
//     transaction fails with that code.
// callback is valid only during onTransact.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "hwrt/Errors.h"
#include "hwrt/Export.h"
#include "hwrt/FunctionRef.h"
#include "hwrt/RefBase.h"

namespace android {
namespace hardware {

class BHwBinder;
class BpHwBinder;
class Parcel;

class HWRT_EXPORT IBinder : public virtual RefBase {
public:
    enum : uint32_t {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x0fffffff,
        FLAG_ONEWAY = 0x00000001,
    };

    // Called with the finished reply, on the thread that runs onTransact.
    using TransactCallback = FunctionRef<void(Parcel&)>;

    class HWRT_EXPORT DeathRecipient : public virtual RefBase {
    public:
        // Called once, on a binder thread, when the object's process dies.
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    // Sends the transaction and waits for the reply (FLAG_ONEWAY: does not
    // wait). On OK, *reply holds the delivered reply and callback, when given,
    // has been called once with it on the calling thread before transact
    // returns. On failure callback is not called. DEAD_OBJECT: the object's
    // process is gone.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                              TransactCallback callback = nullptr) = 0;

    // Remote binders only (local ones answer INVALID_OPERATION): recipient is
    // held strongly and called once when the object dies. DEAD_OBJECT if it
    // is already dead.
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) = 0;
    // Removes the link with that recipient and cookie; NAME_NOT_FOUND if
    // there is none, DEAD_OBJECT if the object already died.
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                                   wp<DeathRecipient>* outRecipient = nullptr) = 0;

    // True when this binder is of the class family identified by subclassID
    // (a descriptor's address, compared by pointer or by string).
    virtual bool checkSubclass(const void* subclassID) const;

    virtual BHwBinder* localBinder();
    virtual BpHwBinder* remoteBinder();
    // False once a remote object is known dead.
    virtual bool isBinderAlive() const = 0;

protected:
    IBinder() = default;
    ~IBinder() override = default;
};

class HWRT_EXPORT BHwBinder : public IBinder {
public:
    BHwBinder();

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                      TransactCallback callback = nullptr) final;
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;
    BHwBinder* localBinder() override { return this; }
    bool isBinderAlive() const override { return true; }

    // Scheduling hints a transport may apply to the threads serving this
    // object (policy as in sched_setscheduler, priority as a nice value or a
    // real-time priority).
    int getMinSchedulerPolicy() const { return mSchedPolicy; }
    int getMinSchedulerPriority() const { return mSchedPriority; }
    void setMinSchedulerPolicy(int policy, int priority) {
        mSchedPolicy = policy;
        mSchedPriority = priority;
    }
    // Whether callers' security ids are requested for this object.
    bool isRequestingSid() const { return mRequestingSid; }
    void setRequestingSid(bool requestingSid) { mRequestingSid = requestingSid; }

protected:
    ~BHwBinder() override;
    // Default: UNKNOWN_TRANSACTION.
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                TransactCallback callback);

private:
    // The transport calls onTransact directly for a transaction it received.
    friend struct BinderAccess;
    int mSchedPolicy = 0;
    int mSchedPriority = 0;
    bool mRequestingSid = false;
};

// A remote object. Made only by the transport; the same remote object
// received again in this process yields the same BpHwBinder while one lives.
class HWRT_EXPORT BpHwBinder : public IBinder {
public:
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                      TransactCallback callback = nullptr) override;
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;
    BpHwBinder* remoteBinder() override { return this; }
    bool isBinderAlive() const override;

    // Transport-private state (connection, remote node, death links).
    struct Impl;
    Impl& impl() { return *mImpl; }

    explicit BpHwBinder(Impl* impl);

protected:
    ~BpHwBinder() override;

private:
    Impl* const mImpl;
};

}  // namespace hardware
}  // namespace android
