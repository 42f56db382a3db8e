// The namespace of nodes of one process: each object it exports is named by
// a node id and a random key (see Connection.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "hwrt/Binder.h"
#include "hwrt/RefBase.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// The namespace of nodes of one (real or simulated) process.
class NodeRegistry {
public:
    NodeRegistry() = default;
    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

    // The node and key naming object, created on first use, with one holder
    // reserved for the caller (who keeps it or gives it back with
    // dropHolder).
    void reserve(const sp<IBinder>& object, uint64_t* node, uint64_t* key);
    // The object of node when key matches, with one holder reserved; null
    // when there is no such node (or the key is wrong).
    sp<IBinder> reserveExisting(uint64_t node, uint64_t key);
    void dropHolder(uint64_t node);
    size_t size() const;

private:
    struct Node {
        wp<IBinder> object;
        uint64_t key;
        uint32_t holders;
    };
    mutable std::mutex mMutex;  // guards mByObject, mByNode, mNextNode
    // Keyed by the object's weak-reference record, which the entry's wp
    // keeps alive, so an address cannot be reused while it is listed.
    std::unordered_map<const void*, uint64_t> mByObject;
    std::unordered_map<uint64_t, Node> mByNode;
    uint64_t mNextNode = 1;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
