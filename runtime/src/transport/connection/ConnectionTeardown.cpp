// The end of a connection: its waiting calls end, the peer's references go,
// the proxies of its objects die and their death recipients are told.
#include "Connection.h"

#include "BpHwBinderImpl.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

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
