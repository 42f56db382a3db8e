// An owned descriptor list's closing (see FdList.h).
#include "FdList.h"

#include <unistd.h>

namespace android {
namespace hardware {
namespace transport {
namespace internal {

FdList& FdList::operator=(FdList&& o) noexcept {
    if (this != &o) {
        closeAll();
        mFds = std::move(o.mFds);
    }
    return *this;
}

void FdList::closeAll() {
    for (int fd : mFds)
        if (fd >= 0) ::close(fd);
    mFds.clear();
}

}  // namespace internal
}  // namespace transport
}  // namespace hardware
}  // namespace android
