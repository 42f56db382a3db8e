// The in-process loopback: two simulated processes, each with its own node
// namespace and its own binder threads, joined by a pair of connections that
// hand frames to each other instead of writing them to a socket.
//
// A frame still takes the whole wire path: the sender encodes the parcel's
// binders into an object table and gathers the wire image into one new
// block, descriptors are duplicated, and the receiver translates the table,
// validates the image and fixes up pointers on delivery. Binders that belong
// to neither side (a proxy of a socket connection, or of another link) are
// passed as they are: both sides live in this process.
//
// Ownership: the Link holds the LinkCore, which holds both connections; a
// connection holds the core while it has proxies (imports), so a remote
// binder keeps its link working after the Link object is gone, and the whole
// link goes once neither the Link nor any of its binders is held.
#include "hwrt/Loopback.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "connection/BpHwBinderImpl.h"
#include "connection/Connection.h"

namespace android {
namespace hardware {
namespace loopback {

namespace {

using transport::internal::Connection;
using transport::internal::FrameHeader;
using transport::internal::Garbage;
using transport::internal::Incoming;
using transport::internal::NodeRegistry;
using transport::internal::WireObject;

// The binder threads of one simulated side: made on demand (one per waiting
// job, up to kMaxThreads), leaving after a while without work.
class SideExecutor : public virtual RefBase {
public:
    void post(std::function<void()> job) {
        bool spawn = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(std::move(job));
            if (mQueue.size() > mIdle && mThreads < kMaxThreads) {
                ++mThreads;
                spawn = true;
            } else {
                mCv.notify_one();
            }
        }
        if (spawn) {
            sp<SideExecutor> self = this;
            std::thread([self] { self->run(); }).detach();
        }
    }

private:
    static constexpr size_t kMaxThreads = 32;

    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (mQueue.empty()) {
                ++mIdle;
                const bool got = mCv.wait_for(lock, std::chrono::seconds(2), [this] { return !mQueue.empty(); });
                --mIdle;
                if (!got) {
                    --mThreads;
                    return;
                }
            }
            std::function<void()> job = std::move(mQueue.front());
            mQueue.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mMutex;  // guards mQueue, mIdle, mThreads
    std::condition_variable mCv;
    std::deque<std::function<void()>> mQueue;
    size_t mIdle = 0;
    size_t mThreads = 0;
};

class LinkCore;

class LoopbackConnection final : public Connection {
public:
    LoopbackConnection() : Connection(mOwnRegistry, getpid(), getuid()), mExecutor(new SideExecutor) {}

    bool isSocket() const override { return false; }
    void attach(LinkCore* core, LoopbackConnection* peer);

    // What the peer receives when this side sends object.
    sp<IBinder> handOver(const sp<IBinder>& object);

protected:
    status_t sendFrame(const FrameHeader& hdr, const std::vector<uint8_t>& objects, const Parcel::WireImage* payload,
                       const std::vector<int>* fds, std::vector<sp<IBinder>>* passed) override;
    void schedule(Incoming&& txn) override {
        sp<Connection> self = this;
        auto job = std::make_shared<Incoming>(std::move(txn));
        mExecutor->post([self, job] { self->serve(std::move(*job), true); });
    }
    void postNotice(std::function<void()> notice) override { mExecutor->post(std::move(notice)); }
    status_t encodeForeign(const sp<IBinder>& binder, WireObject* entry, std::string* name, Garbage* holds,
                           std::vector<sp<IBinder>>* passed) override {
        entry->kind = transport::internal::kPassed;
        entry->node = passed->size();
        passed->push_back(binder);
        return OK;
    }
    void importsStartedLocked() override;
    sp<RefBase> importsEmptiedLocked() override;

private:
    ~LoopbackConnection() override = default;

    NodeRegistry mOwnRegistry;  // this side's namespace (constructed before use: the base only stores it)
    const sp<SideExecutor> mExecutor;
    // Set once by attach, before any frame.
    wp<LinkCore> mCore;
    LoopbackConnection* mPeer = nullptr;  // valid while the core lives
    sp<LinkCore> mCoreHold;               // guarded by mMutex: held while this side has imports
};

class LinkCore : public virtual RefBase {
public:
    LinkCore() : near(new LoopbackConnection), far(new LoopbackConnection) {
        near->attach(this, far.get());
        far->attach(this, near.get());
    }
    const sp<LoopbackConnection> near;
    const sp<LoopbackConnection> far;
};

void LoopbackConnection::attach(LinkCore* core, LoopbackConnection* peer) {
    mCore = core;
    mPeer = peer;
}

void LoopbackConnection::importsStartedLocked() { mCoreHold = mCore.promote(); }

sp<RefBase> LoopbackConnection::importsEmptiedLocked() {
    sp<RefBase> held = mCoreHold.get();
    mCoreHold.clear();
    return held;
}

sp<IBinder> LoopbackConnection::handOver(const sp<IBinder>& object) {
    std::vector<sp<IBinder>> one{object};
    std::vector<uint8_t> table;
    Garbage holds;
    std::vector<sp<IBinder>> passed;
    if (encodeObjects(one, &table, &holds, &passed) != OK) return transport::internal::makeDeadBinder();
    Incoming in;
    in.hdr.magic = transport::internal::kFrameMagic;
    in.hdr.type = transport::internal::kReply;
    in.hdr.objectCount = 1;
    in.hdr.objectsSize = static_cast<uint32_t>(table.size());
    in.objects = std::move(table);
    in.passed = std::move(passed);
    if (mPeer->accept(&in) != OK || in.binders.size() != 1) return transport::internal::makeDeadBinder();
    return in.binders[0];
}

status_t LoopbackConnection::sendFrame(const FrameHeader& hdr, const std::vector<uint8_t>& objects,
                                       const Parcel::WireImage* payload, const std::vector<int>* fds,
                                       std::vector<sp<IBinder>>* passed) {
    if (!isCurrent()) return DEAD_OBJECT;
    sp<LinkCore> core = mCore.promote();
    if (!core || isDead()) return DEAD_OBJECT;
    sp<LoopbackConnection> peer = mPeer;
    if (peer->isDead()) return DEAD_OBJECT;

    Incoming in;
    in.hdr = hdr;
    in.hdr.magic = transport::internal::kFrameMagic;
    in.hdr.objectsSize = static_cast<uint32_t>(objects.size());
    in.hdr.payloadSize = static_cast<uint32_t>(payload ? payload->total : 0);
    in.hdr.fdCount = static_cast<uint16_t>(fds ? fds->size() : 0);
    if (transport::internal::validateHeader(in.hdr) != OK) return FAILED_TRANSACTION;
    in.objects = objects;
    if (payload && payload->total) {
        in.payload.reset(new (std::nothrow) uint8_t[payload->total]);
        if (!in.payload) return NO_MEMORY;
        size_t at = 0;
        for (const iovec& v : payload->iov) {
            std::memcpy(in.payload.get() + at, v.iov_base, v.iov_len);
            at += v.iov_len;
        }
    }
    if (fds) {
        for (int fd : *fds) {
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return -errno;
            in.fds.push(copy);
        }
    }
    if (passed) in.passed = std::move(*passed);

    Garbage garbage;
    if (peer->accept(&in) != OK) {
        peer->fail(BAD_VALUE);
        return OK;
    }
    peer->dispatch(std::move(in), &garbage, nullptr);
    return OK;
}

class LinkImpl : public Link {
public:
    LinkImpl() : mCore(new LinkCore) {}

    sp<IBinder> remoteFor(const sp<IBinder>& farObject) override {
        if (farObject == nullptr) return nullptr;
        return mCore->far->handOver(farObject);
    }
    void killFar() override {
        mCore->near->fail(DEAD_OBJECT, 0, true);
        mCore->far->fail(DEAD_OBJECT, 0, false);
    }
    void killNear() override {
        mCore->far->fail(DEAD_OBJECT, 0, true);
        mCore->near->fail(DEAD_OBJECT, 0, false);
    }

private:
    ~LinkImpl() override = default;
    const sp<LinkCore> mCore;
};

}  // namespace

sp<Link> Link::create() { return new LinkImpl; }

}  // namespace loopback
}  // namespace hardware
}  // namespace android
