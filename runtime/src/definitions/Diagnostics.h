// Errors found in definition texts, each naming the file, the line and what
// is wrong: "IIris.txt:12: method 7 irisReset: ...".
#pragma once

#include <string>
#include <vector>

#include "Definition.h"

namespace android::hardware::definitions {

class Diagnostics {
public:
    void error(const Where& where, const std::string& message) {
        mErrors.push_back(where.file + ":" + std::to_string(where.line) + ": " + message);
    }
    bool empty() const { return mErrors.empty(); }
    const std::vector<std::string>& errors() const { return mErrors; }

private:
    std::vector<std::string> mErrors;
};

}  // namespace android::hardware::definitions
