// The process's endpoints and peers: listening sockets (its own and context
// sockets), accepting, connecting, the pid -> connection map and the
// resolution of third-party references.
#include "../Runtime.h"
#include "../connection/BpHwBinderImpl.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cinttypes>
#include <cstdio>

#include "../ObserveHooks.h"
#include "SocketFolders.h"
#include "Sockets.h"
#include "hwrt/Log.h"
#include "hwrt/Transport.h"

namespace android {
namespace hardware {
namespace transport {
namespace internal {

status_t Runtime::createListener(const std::string& path, const sp<IBinder>& context) {
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return BAD_VALUE;
    const mode_t mode = hardware::details::socketFileMode();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errnoToStatus(errno);
    int e = listenAt(fd, path, mode, 128);
    if (e == EEXIST) {
        ::close(fd);
        // Someone's socket file is there: refuse a live one (one that
        // accepts, or whose backlog is full), replace a stale one.
        int probe = -1;
        int probeErr = 0;
        const status_t probed = connectWithin(path, std::chrono::steady_clock::now(), &probe, &probeErr);
        if (probe >= 0) ::close(probe);
        if (probed == OK || probed == TIMED_OUT) return ALREADY_EXISTS;
        ::unlink(path.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return errnoToStatus(errno);
        e = listenAt(fd, path, mode, 128);
    }
    if (e != 0) {
        ::close(fd);
        return errnoToStatus(e == EEXIST ? EADDRINUSE : e);
    }
    addListener(fd, path, context);
    return OK;
}

void Runtime::addListener(int fd, const std::string& path, const sp<IBinder>& context) {
    trackFd(fd);
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mPeersMutex);
        index = mListeners.size();
        mListeners.push_back(std::unique_ptr<Listener>(new Listener{fd, path, context}));
        if (context && !mDefaultContext) mDefaultContext = context;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kSpecialToken | (uint64_t(1) << 32) | index;
    ::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev);
    ensureLoopers(1);
}

void Runtime::refuse(int fd, status_t why) {
    // In place of our hello, so that the other side can tell its caller why;
    // never waits for a peer that does not read.
    FrameHeader h{};
    h.magic = kFrameMagic;
    h.type = kRefused;
    h.code = static_cast<uint32_t>(why);
    (void)!::send(fd, &h, sizeof(h), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}

void Runtime::onListener(size_t index) {
    Listener* l;
    {
        std::lock_guard<std::mutex> lock(mPeersMutex);
        if (index >= mListeners.size()) return;
        l = mListeners[index].get();
    }
    const bool isContext = l->context != nullptr;
    for (;;) {
        const int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits in the backlog, and the listener
                // stays readable: watched again at once, it would wake a
                // looper for nothing in a loop. Try again a moment later.
                warnOutOfDescriptors(errno);
                pauseListener(index);
                return;
            }
            break;  // EAGAIN: all taken
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
            ::close(fd);
            continue;
        }
        sp<SocketConnection> evict;
        bool admitted;
        {
            std::lock_guard<std::mutex> lock(mPeersMutex);
            admitted = admitInboundLocked(cred.uid, &evict);
        }
        if (!admitted) {
            refuse(fd, CONNECTION_LIMIT);
            continue;
        }
        if (evict) {
            hardware::details::logWarning(
                "hwrt", "closed the oldest idle connection of uid " + std::to_string(evict->peerUid()) + " (pid " +
                            std::to_string(evict->peerPid()) + ") to admit uid " + std::to_string(cred.uid) +
                            ": this process accepts " + std::to_string(mConnectionCapacity) +
                            " connections, shared among the users that hold them");
            evict->fail(DEAD_OBJECT);
        }
        setSendTimeout(fd);
        trackFd(fd);
        sp<SocketConnection> conn =
            new SocketConnection(*this, fd, cred.pid, cred.uid, true, isContext ? static_cast<int>(index) : -1);
        conn->setPeerGroups(peerGroupsOf(fd, cred.uid, cred.gid));
        {
            std::lock_guard<std::mutex> lock(mPeersMutex);
            mInbound[cred.uid].held.push_back(conn.get());
        }
        registerPeer(conn, nullptr);  // an earlier live connection of that process stays the one found by pid
        std::string own;
        if (ownName(&own) != OK || conn->start(own) != OK) conn->fail(DEAD_OBJECT, 0, false);
    }
    rearmListener(index);
}

void Runtime::rearmListener(size_t index) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(mPeersMutex);
        if (index >= mListeners.size()) return;
        fd = mListeners[index]->fd;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kSpecialToken | (uint64_t(1) << 32) | index;
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &ev);
}

bool Runtime::admitInboundLocked(uid_t uid, sp<SocketConnection>* evict) {
    auto mine = mInbound.find(uid);
    const size_t holds = mine == mInbound.end() ? 0 : mine->second.count;
    // The users holding connections, this one included, share the
    // capacity evenly.
    const size_t users = mInbound.size() + (holds == 0 ? 1 : 0);
    const size_t share = std::min(kMaxConnectionsPerUid, std::max<size_t>(1, mConnectionCapacity / users));
    if (holds >= share) return false;
    if (mInboundCount >= mConnectionCapacity) {
        // Full, but this user holds less than its share: someone holds more
        // than theirs. The user who holds the most gives up its oldest
        // connection that has no call queued or being served (else its
        // oldest).
        UserConnections* most = nullptr;
        for (auto& e : mInbound)
            if (e.first != uid && (most == nullptr || e.second.held.size() > most->held.size())) most = &e.second;
        if (most == nullptr || most->held.size() <= share) return false;
        SocketConnection* victim = most->held.front();
        for (SocketConnection* c : most->held) {
            if (c->idle()) {
                victim = c;
                break;
            }
        }
        *evict = victim;  // alive: it leaves the list (forget) before it goes
    }
    ++mInbound[uid].count;
    ++mInboundCount;
    return true;
}

void Runtime::warnOutOfDescriptors(int err) {
    // Once a minute at most: a flood would repeat it ten times a second.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mHousekeepingMutex);
    if (mLastDescriptorWarning != std::chrono::steady_clock::time_point() &&
        now - mLastDescriptorWarning < std::chrono::minutes(1))
        return;
    mLastDescriptorWarning = now;
    hardware::details::logWarning("hwrt", std::string("cannot accept connections: ") + std::strerror(err) +
                                              "; trying again every " +
                                              std::to_string(kHousekeepingPeriod.count()) + " ms");
}

status_t Runtime::ownName(std::string* name) {
    std::lock_guard<std::mutex> lock(mOwnMutex);
    if (!mOwnName.empty()) {
        *name = mOwnName;
        return OK;
    }
    const std::string dir = socketDir();
    status_t err = ensureSocketDir(dir);
    if (err != OK) return err;
    uint32_t nonce = 0;
    if (getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce))) nonce = 0;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "p%d-%08" PRIx32, static_cast<int>(getpid()), nonce);
    const std::string path = dir + "/" + buf;
    err = createListener(path, nullptr);
    if (err != OK) return err;
    mOwnName = buf;
    setOwnSocketPath(path);
    observe::processSocketReady(dir, mOwnName);
    *name = mOwnName;
    return OK;
}

void Runtime::registerPeer(const sp<SocketConnection>& conn, sp<SocketConnection>* existing) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    auto r = mPeers.emplace(conn->peerPid(), conn);
    if (r.second) return;
    if (r.first->second->isDead()) r.first->second = conn;
    else if (existing) *existing = r.first->second;
}

status_t Runtime::serveContext(const std::string& path, const sp<IBinder>& object) {
    if (object == nullptr) return BAD_VALUE;
    std::string own;
    status_t err = ownName(&own);
    if (err != OK) return err;
    const std::string dir = socketDir();
    if (path.compare(0, dir.size() + 1, dir + "/") == 0) {
        err = ensureSocketDir(dir);
        if (err != OK) return err;
    }
    // The service manager's start is when leftovers of processes that died
    // without cleaning up are cleared away.
    if (path == serviceManagerSocketPath()) sweepStaleSockets(dir);
    err = createListener(path, object);
    if (err != OK) return err;
    startThreadPool();
    return OK;
}

status_t Runtime::serveContextOn(int fd, const sp<IBinder>& object) {
    if (object == nullptr || fd < 0) return BAD_VALUE;
    // Only a listening Unix stream socket will do.
    int domain = 0, type = 0, listening = 0;
    socklen_t len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return BAD_VALUE;
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return BAD_VALUE;
    len = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return BAD_VALUE;
    sockaddr_un addr{};
    socklen_t addrLen = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) return errnoToStatus(errno);
    const size_t pathLen = addrLen > offsetof(sockaddr_un, sun_path) ? addrLen - offsetof(sockaddr_un, sun_path) : 0;
    const std::string path(addr.sun_path, strnlen(addr.sun_path, pathLen));
    std::string own;
    status_t err = ownName(&own);
    if (err != OK) return err;
    // Accepting relies on EAGAIN, and the daemon's children must not inherit it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errnoToStatus(errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    addListener(fd, path, object);
    startThreadPool();
    return OK;
}

sp<IBinder> Runtime::contextObject(int listener) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    if (listener >= 0 && static_cast<size_t>(listener) < mListeners.size() && mListeners[listener]->context)
        return mListeners[listener]->context;
    return mDefaultContext;
}

bool Runtime::servesServiceManager(int listener) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    return listener >= 0 && static_cast<size_t>(listener) < mListeners.size() && mListeners[listener]->context &&
           mListeners[listener]->path == serviceManagerSocketPath();
}

sp<IBinder> Runtime::contextObjectAt(const std::string& path) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    for (auto& l : mListeners)
        if (l->context && l->path == path) return l->context;
    return mDefaultContext;
}

sp<SocketConnection> Runtime::peer(pid_t pid) {
    std::lock_guard<std::mutex> lock(mPeersMutex);
    auto it = mPeers.find(pid);
    if (it == mPeers.end() || it->second->isDead()) return nullptr;
    return it->second;
}

void Runtime::forget(SocketConnection* conn) {
    sp<SocketConnection> released;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mPeersMutex);
    auto it = mPeers.find(conn->peerPid());
    if (it != mPeers.end() && it->second.get() == conn) {
        released = std::move(it->second);
        mPeers.erase(it);
    }
    if (conn->inbound()) {
        auto u = mInbound.find(conn->peerUid());
        if (u == mInbound.end()) return;
        std::deque<SocketConnection*>& held = u->second.held;
        auto at = std::find(held.begin(), held.end(), conn);
        if (at == held.end()) return;  // counted once, when it was listed
        held.erase(at);
        if (mInboundCount > 0) --mInboundCount;
        if (u->second.count > 0) --u->second.count;
        if (u->second.count == 0) mInbound.erase(u);
    }
}

sp<SocketConnection> Runtime::connect(const std::string& path, status_t* err, Deadline deadline) {
    std::string own;
    status_t st = ownName(&own);
    if (st != OK) {
        *err = st;
        return nullptr;
    }
    int fd = -1;
    int connectErr = 0;
    st = connectWithin(path, deadline, &fd, &connectErr);
    if (st != OK) {
        if (connectErr == ECONNREFUSED) {
            // Nobody answers there: a leftover of a process that is gone.
            const std::string dir = socketDir();
            if (path.compare(0, dir.size() + 1, dir + "/") == 0) removeIfStale(dir, path.substr(dir.size() + 1), true);
        }
        *err = st;
        return nullptr;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        *err = UNKNOWN_ERROR;
        ::close(fd);
        return nullptr;
    }
    if (path == serviceManagerSocketPath() && !hardware::details::trustsDaemon(cred.uid)) {
        // Whoever answers there is told every service this process looks up
        // or registers: only this user's own daemon or root's (the system
        // bus: root or the system folder's owner).
        hardware::details::logWarning("hwrt", "the service manager socket " + path + " is served by uid " +
                                                  std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) +
                                                  "), neither this user nor root: not used");
        ::close(fd);
        *err = PERMISSION_DENIED;
        return nullptr;
    }
    if (cred.pid == getpid()) {
        ::close(fd);
        *err = ALREADY_EXISTS;
        return nullptr;
    }
    if (sp<SocketConnection> existing = peer(cred.pid)) {
        ::close(fd);
        *err = OK;
        return existing;
    }
    setSendTimeout(fd);
    trackFd(fd);
    sp<SocketConnection> conn = new SocketConnection(*this, fd, cred.pid, cred.uid, false, -1);
    conn->setPeerGroups(peerGroupsOf(fd, cred.uid, cred.gid));
    if (path == serviceManagerSocketPath()) conn->stayOnSocket();
    sp<SocketConnection> other;
    registerPeer(conn, &other);
    if (other) {
        // Another thread connected to the same process meanwhile.
        conn->fail(DEAD_OBJECT, 0, false);
        *err = OK;
        return other;
    }
    st = conn->start(own);
    if (st != OK) {
        *err = conn->pendingRefusal();  // the peer may have refused us and closed before our hello
        conn->fail(*err, 0, false);
        return nullptr;
    }
    *err = OK;
    return conn;
}

sp<IBinder> Runtime::resolveThirdParty(const ThirdPartyRef& ref, Deadline callerDeadline) {
    std::string own;
    if (ownName(&own) == OK && ref.pid == getpid() && ref.name == own) {
        sp<IBinder> local = mRegistry.reserveExisting(ref.node, ref.key);
        if (local) mRegistry.dropHolder(ref.node);
        return local;
    }
    const Deadline limit = std::chrono::steady_clock::now() + kAnswerTimeout;
    const bool callerFirst = callerDeadline < limit;
    const Deadline deadline = callerFirst ? callerDeadline : limit;
    sp<SocketConnection> conn = peer(ref.pid);
    const bool made = !conn;  // for this object alone: nothing else is lost when it is cut
    if (!conn) {
        status_t err = OK;
        conn = connect(socketDir() + "/" + ref.name, &err, deadline);
        if (!conn) {
            if (err == ALREADY_EXISTS) {  // the name is one of ours after all
                sp<IBinder> local = mRegistry.reserveExisting(ref.node, ref.key);
                if (local) mRegistry.dropHolder(ref.node);
                return local;
            }
            // Refused, not dead: calls on it say so.
            if (err == CONNECTION_LIMIT) return makeDeadBinder(CONNECTION_LIMIT);
            return nullptr;
        }
    }
    // Whoever listens at the name must be the process the entry names: a
    // socket file can outlive its process and the name be taken again.
    if (conn->peerPid() != ref.pid) return nullptr;
    if (sp<IBinder> existing = conn->importNode(ref.node, ref.key, 0)) return existing;
    Incoming answer;
    // A connection that was there already is not cut off at the caller's
    // deadline (the request is given up): the owner may be slow only, and
    // this process's other proxies of it stay usable.
    const status_t acquired = conn->request(kAcquire, ref.node, ref.key, &answer, deadline, callerFirst && !made);
    if (acquired == CONNECTION_LIMIT) return makeDeadBinder(CONNECTION_LIMIT);
    if (acquired != OK) return nullptr;
    return conn->importNode(ref.node, ref.key, 1);
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
