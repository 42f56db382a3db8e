// The transport-private state of a remote binder.
#pragma once

#include <mutex>
#include <vector>

#include "hwrt/Binder.h"
#include "Connection.h"

namespace android {
namespace hardware {

struct BpHwBinder::Impl {
    Impl(sp<transport::internal::Connection> c, uint64_t n, uint64_t k) : conn(std::move(c)), node(n), key(k) {}
    const sp<transport::internal::Connection> conn;  // null: dead on arrival
    const uint64_t node;
    const uint64_t key;  // the owner's key of node, to hand it on
    // What calls on a binder dead on arrival get: DEAD_OBJECT, or
    // CONNECTION_LIMIT when its process refused this one's connection.
    status_t deadOnArrivalWith = DEAD_OBJECT;

    struct DeathLink {
        sp<IBinder::DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };
    std::mutex mutex;  // guards dead, links
    bool dead = false;
    std::vector<DeathLink> links;
};

}  // namespace hardware
}  // namespace android
