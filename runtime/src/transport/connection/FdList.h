// Descriptors owned until released: closed with the list.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

// Descriptors owned until released.
class FdList {
public:
    FdList() = default;
    FdList(FdList&& o) noexcept : mFds(std::move(o.mFds)) {}
    FdList& operator=(FdList&& o) noexcept;
    FdList(const FdList&) = delete;
    FdList& operator=(const FdList&) = delete;
    ~FdList() { closeAll(); }
    void push(int fd) { mFds.push_back(fd); }
    size_t size() const { return mFds.size(); }
    std::vector<int> release() { return std::move(mFds); }
    void closeAll();

private:
    std::vector<int> mFds;
};

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
