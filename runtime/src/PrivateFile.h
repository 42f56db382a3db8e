// Files that hold what a process saw (trace files, call captures): they may
// carry call arguments, so they are their user's alone.
#pragma once

#include <string>

namespace android {
namespace hardware {
namespace details {

// Opens path for writing, emptied, private to this user: a new file is made
// 0600; an existing one must be a regular file of this user and is made
// 0600 before anything is written. A symbolic link is never followed (a
// link planted where the file goes cannot redirect it), and the descriptor
// is closed on exec. Returns the descriptor (the caller owns it), or -1 with
// *why saying what was refused ("it is a symbolic link", the error).
int openPrivateFile(const std::string& path, std::string* why);

}  // namespace details
}  // namespace hardware
}  // namespace android
