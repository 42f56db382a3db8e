// A benchmark's server child: serves an EchoObject at a path in a private
// socket folder (made on first use, exported as HWRT_SOCKET_DIR) and joins
// its thread pool; plus the small helpers every cross-process benchmark uses.
#pragma once

#include <sys/mman.h>
#include <sys/wait.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"
#include "hwrt/ProcessState.h"
#include "hwrt/Transport.h"

namespace qbd_bench {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;

constexpr size_t kSmall = 64;
constexpr size_t kLarge = 1 << 20;

// The server child's allocation count as of its last call, in a page shared
// with the parent (made before the first fork). A program that counts
// allocations (AllocationCounter.h) sets gAllocationCount; else it stays 0.
inline uint64_t (*gAllocationCount)() = nullptr;
inline std::atomic<uint64_t>* servedAllocations() {
    static std::atomic<uint64_t>* const word = [] () -> std::atomic<uint64_t>* {
        void* page =
            ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return page == MAP_FAILED ? nullptr : new (page) std::atomic<uint64_t>(0);
    }();
    return word;
}

// Echoes an int (code 1), takes a 1 MiB buffer and answers its last byte
// (code 2), or takes a size and a buffer of that size and answers its last
// byte (code 3).
class EchoObject : public BHwBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback) override {
        if (gAllocationCount && mServed) mServed->store(gAllocationCount(), std::memory_order_relaxed);
        if (code == 1) {
            int32_t v = 0;
            status_t err = data.readInt32(&v);
            return err != OK ? err : reply->writeInt32(v + 1);
        }
        uint64_t size = kLarge;
        if (code == 3) {
            status_t err = data.readUint64(&size);
            if (err != OK) return err;
            if (size == 0) return android::BAD_VALUE;
        }
        size_t handle;
        const void* buffer = nullptr;
        status_t err = data.readBuffer(size, &handle, &buffer);
        if (err != OK) return err;
        return reply->writeInt32(static_cast<const uint8_t*>(buffer)[size - 1]);
    }

private:
    std::atomic<uint64_t>* const mServed = servedAllocations();
};

struct SocketDir {
    SocketDir() {
        char tmpl[] = "/tmp/hwrt-bench-XXXXXX";
        if (const char* d = ::mkdtemp(tmpl)) {
            dir = d;
            ::setenv("HWRT_SOCKET_DIR", d, 1);
        }
    }
    std::string dir;
};
inline const SocketDir& socketDir() {
    static SocketDir d;
    return d;
}

inline pid_t forkChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

inline void stopChild(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

inline bool readFull(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A child serving an EchoObject (with at most threads binder threads when
// given, else the pool's default); the remote binder for it, and the path it
// serves at into *served when given.
inline sp<IBinder> startServer(pid_t* pid, size_t threads = 0, std::string* served = nullptr) {
    (void)servedAllocations();  // the page is shared only if made before the fork
    static int counter = 0;
    const std::string path = socketDir().dir + "/bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (served) *served = path;
    int ready[2];
    if (::pipe(ready) != 0) return nullptr;
    *pid = forkChild([&] {
        ::close(ready[0]);
        if (threads > 0) android::hardware::configureRpcThreadpool(threads, true);
        if (android::hardware::transport::serveContextObject(path, new EchoObject) != OK) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        android::hardware::joinRpcThreadpool();
    });
    ::close(ready[1]);
    char c = 0;
    const bool up = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return up ? android::hardware::transport::getContextObject(path) : nullptr;
}


}  // namespace qbd_bench
