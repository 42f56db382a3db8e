// The files one run writes, collected first and written at the end (so that
// a run with errors writes nothing). Each is written to a temporary file
// first and renamed over the old one: a reader never sees half a file.
#pragma once

#include <map>
#include <string>

namespace qbd::gen {

class Output {
public:
    // path relative to the output folder.
    std::string& file(const std::string& path) { return mFiles[path]; }
    // Writes every file under folder; false, with *problem set, when one
    // cannot be written.
    bool writeTo(const std::string& folder, std::string* problem) const;
    const std::map<std::string, std::string>& files() const { return mFiles; }

private:
    std::map<std::string, std::string> mFiles;
};

}  // namespace qbd::gen
