// A peer that speaks the framing by hand, for the peer tests: it connects,
// says hello, sends whole or partial frames, drips bytes and reads frames
// with a time limit. Also a few /proc readings of another process.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/frames/Wire.h"

namespace peer_test {

namespace wire = android::hardware::transport::internal;

class RawPeer {
public:
    explicit RawPeer(const std::string& path) {
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    // Speaks on a socket the caller made (one end of a socketpair, an
    // accepted connection) and closes it at the end.
    struct Adopt {
        int fd;
    };
    explicit RawPeer(Adopt socket) : mFd(socket.fd) {}
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool ok() const { return mFd >= 0; }
    int fd() const { return mFd; }
    void close() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

    // Sends data in full, the descriptors fds with its first byte, within
    // 10 s: a side that stops reading fails the test instead of hanging it.
    bool bytes(const void* data, size_t size, const std::vector<int>& fds = {}) {
        iovec iov{const_cast<void*>(data), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        if (fds.size() > kMaxFds) return false;
        if (!fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::sendmsg(mFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                iov.iov_base = static_cast<uint8_t*>(const_cast<void*>(data)) + sent;
                iov.iov_len = size - sent;
                msg.msg_control = nullptr;  // the descriptors went with the first byte
                msg.msg_controllen = 0;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd p{mFd, POLLOUT, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) return false;
        }
        return true;
    }
    bool bytes(const std::vector<uint8_t>& data, const std::vector<int>& fds = {}) {
        return bytes(data.data(), data.size(), fds);
    }
    static wire::FrameHeader header(uint16_t type) {
        wire::FrameHeader h{};
        h.magic = wire::kFrameMagic;
        h.type = type;
        return h;
    }
    // Header (its sizes filled in unless keepSizes), objects, payload; fds
    // go with it, whatever the header's descriptor count says.
    bool frame(wire::FrameHeader h, const std::vector<uint8_t>& objects = {}, const std::vector<uint8_t>& payload = {},
               const std::vector<int>& fds = {}, bool keepSizes = false) {
        if (!keepSizes) {
            h.objectsSize = static_cast<uint32_t>(objects.size());
            h.payloadSize = static_cast<uint32_t>(payload.size());
        }
        std::vector<uint8_t> data(sizeof(h));
        std::memcpy(data.data(), &h, sizeof(h));
        data.insert(data.end(), objects.begin(), objects.end());
        data.insert(data.end(), payload.begin(), payload.end());
        return bytes(data, fds);
    }
    bool hello(const std::string& name = "") {
        wire::FrameHeader h = header(wire::kHello);
        h.code = wire::kProtocolVersion;
        return frame(h, {}, std::vector<uint8_t>(name.begin(), name.end()));
    }
    bool readExactly(void* dst, size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        uint8_t* p = static_cast<uint8_t*>(dst);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (size > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{mFd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = ::recv(mFd, p, size, 0);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    // The next whole frame from the other side; false at the end of the
    // stream or after the timeout.
    bool nextFrame(wire::FrameHeader* h, std::vector<uint8_t>* rest,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!readExactly(h, sizeof(*h), timeout)) return false;
        rest->resize(size_t(h->objectsSize) + h->payloadSize);
        return rest->empty() || readExactly(rest->data(), rest->size(), timeout);
    }
    // The node of the other side's context object (kGetContext); 0 when
    // there is no answer.
    uint64_t contextNode(uint64_t id = 1) {
        wire::FrameHeader h = header(wire::kGetContext);
        h.id = id;
        if (!frame(h)) return 0;
        wire::FrameHeader r;
        std::vector<uint8_t> rest;
        while (nextFrame(&r, &rest)) {
            if (r.type != wire::kReply || r.id != id || rest.size() < sizeof(wire::WireObject)) continue;
            wire::WireObject o;
            std::memcpy(&o, rest.data(), sizeof(o));
            return o.node;
        }
        return 0;
    }
    // True when the other side closed the stream within the timeout
    // (whatever frames came before).
    bool closedWithin(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{mFd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::recv(mFd, buf, sizeof(buf), 0);
            if (n <= 0) return true;
        }
    }

private:
    static constexpr size_t kMaxFds = 4;
    int mFd = -1;
};

// Open descriptors of process pid (the test runs as the same user).
inline int openFdsOf(pid_t pid) {
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// A memory figure of process pid in KiB (field: VmRSS, VmHWM, ...); -1
// when unknown.
inline long statusKiB(pid_t pid, const char* field) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    const std::string format = std::string(field) + ": %ld kB";
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof(line), f))
        if (std::sscanf(line, format.c_str(), &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Resident memory of process pid in KiB; -1 when unknown.
inline long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

// A count for a stress loop: the default, or the value of env when set.
inline int countFromEnv(const char* env, int fallback) {
    const char* v = std::getenv(env);
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace peer_test
