// Opening a file private to this user.
#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace android {
namespace hardware {
namespace details {

int openPrivateFile(const std::string& path, std::string* why) {
    // Not truncated yet: what is there is checked first. O_NONBLOCK keeps
    // the open of a FIFO from waiting for a reader (it is refused below).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        *why = errno == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(errno);
        return -1;
    }
    struct stat st;
    std::string refusal;
    if (::fstat(fd, &st) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "it is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        // Whoever owns it could read what is written.
        refusal = "it belongs to uid " + std::to_string(st.st_uid);
    } else if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
               ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        refusal = std::strerror(errno);
    }
    if (!refusal.empty()) {
        ::close(fd);
        *why = refusal;
        return -1;
    }
    return fd;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
