// A connection's making, and the generation of the process's connections
// (see Connection.h for the model; the member functions are in the files
// named for their job: ConnectionObjects.cpp, ConnectionRouting.cpp,
// ConnectionCalls.cpp, ConnectionTeardown.cpp).
#include "Connection.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

void advanceGeneration() {
    gGeneration.fetch_add(1, std::memory_order_acq_rel);
    forgetServingChain();
}

Connection::Connection(NodeRegistry& registry, pid_t peerPid, uid_t peerUid)
    : mRegistry(registry), mPeerPid(peerPid), mPeerUid(peerUid), mGeneration(currentGeneration()) {}

Connection::~Connection() = default;

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
