// The node namespace of one process (see NodeRegistry.h).
#include "NodeRegistry.h"

#include "Random.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

void NodeRegistry::reserve(const sp<IBinder>& object, uint64_t* node, uint64_t* key) {
    const void* id = object->getWeakRefs();
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mByObject.find(id);
    if (it != mByObject.end()) {
        Node& n = mByNode.at(it->second);
        ++n.holders;
        *node = it->second;
        *key = n.key;
        return;
    }
    const uint64_t k = randomU64();
    const uint64_t id64 = mNextNode++;
    mByNode.emplace(id64, Node{wp<IBinder>(object), k, 1});
    mByObject.emplace(id, id64);
    *node = id64;
    *key = k;
}

sp<IBinder> NodeRegistry::reserveExisting(uint64_t node, uint64_t key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mByNode.find(node);
    if (it == mByNode.end() || it->second.key != key) return nullptr;
    sp<IBinder> object = it->second.object.promote();
    if (object) ++it->second.holders;
    return object;
}

void NodeRegistry::dropHolder(uint64_t node) {
    wp<IBinder> released;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mByNode.find(node);
    if (it == mByNode.end()) return;
    if (--it->second.holders > 0) return;
    mByObject.erase(it->second.object.get_refs());
    released = std::move(it->second.object);
    mByNode.erase(it);
}

size_t NodeRegistry::size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mByNode.size();
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
