// Text of several lines (a usage) written as the tools write their own lines:
// each with its journal priority when standard error is the journal.
#pragma once

#include <string>

#include <hwrt/Log.h>

namespace qbd {
namespace tools {

inline void writeProgramLines(::android::hardware::LogLevel level, const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ::android::hardware::writeProgramLine(level, text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace tools
}  // namespace qbd
