// Records trace sections for the lifetime of the object, with the HAL
// category on (or the given mask), and restores the mask afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <hwrt/Trace.h>

namespace qbd_test {

class TraceCapture {
public:
    explicit TraceCapture(uint64_t tags = ATRACE_TAG_HAL) : mSaved(atrace_get_enabled_tags()) {
        android::hardware::trace::setEnabledTags(tags);
        android::hardware::trace::startRecording();
    }
    ~TraceCapture() {
        android::hardware::trace::stopRecording();
        android::hardware::trace::setEnabledTags(mSaved);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // "B:<label>" and "E", in order, all threads.
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : android::hardware::trace::recordedEvents())
            out.push_back(e.kind == android::hardware::trace::Event::BEGIN ? "B:" + e.label : "E");
        return out;
    }
    static size_t count(const std::string& event) {
        size_t n = 0;
        for (const std::string& e : events()) n += e == event;
        return n;
    }

private:
    uint64_t mSaved;
};

}  // namespace qbd_test
