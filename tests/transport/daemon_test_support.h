// What the tests that run the built daemon and sample service share: the
// tools' paths, a line of text from a forked child, and a service object
// that can be registered through the daemon.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hwrt/BaseBinder.h"
#include "hwrt/Support.h"
#include "runtime/DescribedObject.h"

namespace daemon_test {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

// The interface a test service implements (its chain: this, then IBase).
constexpr const char* kPeer = "testpkg@1.0::IPeer";

inline std::string tool(const char* name) { return std::string(QBD_BUILD_DIR) + "/bin/" + name; }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// One line of text from a child to the test, through a pipe. (Children
// forked later inherit the write end too, so the line's end marks the end,
// not the pipe's.)
class Report {
public:
    Report() { EXPECT_EQ(pipe(mFds), 0); }
    ~Report() {
        close(mFds[0]);
        close(mFds[1]);
    }
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // In the child.
    void send(const std::string& text) {
        const std::string line = text + "\n";
        const ssize_t n = write(mFds[1], line.data(), line.size());
        (void)n;
    }
    // In the test: the line the child sent, or "" after limit.
    std::string receive(std::chrono::milliseconds limit) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{mFds[0], POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) return "";
            char c = 0;
            if (read(mFds[0], &c, 1) != 1) return "";
            if (c == '\n') return text;
            text += c;
        }
    }

private:
    int mFds[2] = {-1, -1};
};

// A service of kPeer (or of the descriptor given: its chain is it, then
// IBase), in a child.
class PeerService : public hwrt_test::DescribedObject {
public:
    explicit PeerService(std::string descriptor = kPeer) : DescribedObject(std::move(descriptor)) {}
};

// Lets the runtime make a stub for a PeerService of descriptor (once per
// child).
inline void registerStubFactory(const std::string& descriptor = kPeer) {
    ::android::hardware::details::getBnConstructorMap().set(
        descriptor, std::function<sp<IBinder>(void*)>([](void* p) -> sp<IBinder> {
            return new ::android::hidl::base::V1_0::BnHwBase(sp<IBase>(static_cast<IBase*>(p)));
        }));
}

}  // namespace daemon_test
