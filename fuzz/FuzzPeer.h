// The peer's end of a fuzzed connection's socketpair, shared by the fuzz
// targets that drive a real connection: sending bytes with descriptors
// (SCM_RIGHTS) and draining whatever the connection sends back.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_peer {

// One sendmsg of iov with fds attached (none when empty); what sendmsg
// returned. A caller sends at most 16 descriptors at once.
inline ssize_t sendWithFds(int fd, iovec* iov, size_t iovCount, const std::vector<int>& fds, int flags) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = iovCount;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    if (!fds.empty() && fds.size() <= 16) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Reads and drops whatever the connection sends (replies, releases, acks),
// closing any descriptors that come with it, until its end is shut.
inline void drainPeer(int fd) {
    uint8_t buf[16384];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
    for (;;) {
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int rfd;
                std::memcpy(&rfd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                ::close(rfd);
            }
        }
    }
}

}  // namespace fuzz_peer
