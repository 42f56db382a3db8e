// Trace files as tests read them: a strict JSON reader (enough for the trace
// writer's output), the events of a file, and a private temp folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hwrt_test {

struct Json {
    enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
    double number = 0;
    std::string string;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json* member(const std::string& key) const;
    // The member's string, or "" when absent or not a string.
    std::string text(const std::string& key) const;
    // The member's number, or -1 when absent or not a number.
    double num(const std::string& key) const;
};

// The whole text as one value; false on any syntax error.
bool parseJson(const std::string& text, Json* out);

std::string slurp(const std::string& path);

// The events of a trace file's text, checked against the writer's format:
// an array (a missing closing bracket allowed, as viewers allow it: what a
// killed process leaves), each event an object with "ph", "pid" and "tid";
// "ts" on every event but metadata ("M"), a name on beginnings, metadata and
// flows. Adds a test failure for each fault.
std::vector<Json> traceEvents(const std::string& text);

// Events of one phase ("B", "E", "M", "s", "f").
std::vector<Json> withPhase(const std::vector<Json>& events, const char* phase);
// The beginnings and ends of sections, in file order.
std::vector<Json> sectionSteps(const std::vector<Json>& events);

// A fresh folder under the test temp dir, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

}  // namespace hwrt_test
