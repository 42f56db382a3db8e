// Fault switches (HWRT_FAULT): make this process fail or delay chosen
// incoming transactions, drop oneway calls, or exit after a number of calls,
// so that clients' error paths can be tried against a real service. The
// setting is read once, when the process first uses the transport (before it
// can receive a call); the grammar is in docs/observing.md. Off (the setting
// unset) it costs one relaxed load per served call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hwrt/Errors.h"

namespace android {
namespace hardware {
namespace observe {

class FaultSwitches {
public:
    enum class Action { kFail, kDelay, kDropOneway, kExitAfter };
    struct Rule {
        Action action;
        std::string interface;  // "" any; a short name ("IIris") or a descriptor
        bool anyMethod = true;
        uint32_t code = 0;
        status_t status = FAILED_TRANSACTION;  // kFail
        uint64_t delayUs = 0;                  // kDelay
        uint64_t count = 0;                    // kExitAfter
    };
    // What to do with one incoming transaction.
    struct Verdict {
        uint64_t delayUs = 0;
        bool fail = false;
        status_t status = OK;
        bool drop = false;
    };

    // Rules parsed from text; each malformed rule is described in *errors
    // and left out.
    static std::vector<Rule> parse(const std::string& text, std::vector<std::string>* errors);

    // Reads HWRT_FAULT; later calls do nothing.
    static void loadSetting();

    static bool active() { return gActive.load(std::memory_order_relaxed); }
    // The verdict for a transaction on descriptor with code and flags.
    static Verdict judge(std::string_view descriptor, uint32_t code, bool oneway);
    // A transaction is about to be answered (its reply sent, or a oneway
    // one done with): counted. Past an exit-after rule's count the process
    // is about to end, and this one must not be answered: the call then
    // does not return.
    static void answering();
    // A counted transaction's answer is out: the process ends once as many
    // are out as an exit-after rule allows, so that exactly that many were
    // answered.
    static void answered();

    // Replaces the rules (empty turns them off); calls already being judged
    // finish with the old ones.
    static void install(std::vector<Rule> rules);

private:
    static std::atomic<bool> gActive;
};

// The exit status of a process ended by exit-after.
constexpr int kFaultExitStatus = 86;

}  // namespace observe
}  // namespace hardware
}  // namespace android
