// HWRT_FAULT: parsing at load time, judging each incoming transaction.
#include "FaultSwitches.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "hwrt/Deadline.h"
#include "hwrt/Log.h"
#include "ControlSocket.h"
#include "hwrt/Observe.h"

namespace android {
namespace hardware {
namespace observe {

// Turns the rule text into Rule records and applies them to calls. loadSetting passes the
// environment setting to parse, which cuts it at commas and has parseRule read the parts; install
// then publishes the list and sets gActive. After that, judge combines the matching rules into a
// verdict, which its caller has to carry out, while served counts calls and may end the process.
// Both reach the list through one atomic pointer without a lock, so a published list must not be
// modified.
std::atomic<bool> FaultSwitches::gActive{false};

namespace {

const char kTag[] = "hwrt";

// The rules in force: an immutable list, published whole. A list that is
// replaced is kept (never freed), since a call may still be reading it;
// that happens only when tests install rules.
std::atomic<const std::vector<FaultSwitches::Rule>*> gRules{nullptr};

const std::vector<FaultSwitches::Rule>& rules() {
    static const std::vector<FaultSwitches::Rule> kNone;
    const std::vector<FaultSwitches::Rule>* r = gRules.load(std::memory_order_acquire);
    return r ? *r : kNone;
}
// Transactions counted for exit-after: those about to be answered, and
// those whose answer is out.
std::atomic<uint64_t> gAnswering{0};
std::atomic<uint64_t> gAnswered{0};

// The smallest exit-after count in force; 0 for none.
uint64_t exitAfterCount() {
    uint64_t count = 0;
    for (const FaultSwitches::Rule& r : rules())
        if (r.action == FaultSwitches::Action::kExitAfter && (count == 0 || r.count < count)) count = r.count;
    return count;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty string gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool parseNumber(const std::string& s, uint64_t* out) {
    // Eighteen decimal digits fit in 64 bits, so the loop below can't overflow.
    if (s.empty() || s.size() > 18) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    *out = v;
    return true;
}

bool parseStatus(const std::string& s, status_t* out) {
    static const status_t kKnown[] = {UNKNOWN_ERROR, NO_MEMORY, INVALID_OPERATION, BAD_VALUE, BAD_TYPE,
                                      NAME_NOT_FOUND, PERMISSION_DENIED, NO_INIT, ALREADY_EXISTS, DEAD_OBJECT,
                                      FAILED_TRANSACTION, BAD_INDEX, NOT_ENOUGH_DATA, WOULD_BLOCK, TIMED_OUT,
                                      UNKNOWN_TRANSACTION, FDS_NOT_ALLOWED, UNEXPECTED_NULL, CONNECTION_LIMIT,
                                      QUOTA_EXCEEDED};
    for (status_t st : kKnown) {
        if (statusToString(st) == s) {
            *out = st;
            return true;
        }
    }
    uint64_t n;
    const bool negative = !s.empty() && s[0] == '-';
    if (parseNumber(negative ? s.substr(1) : s, &n) && n != 0 && n <= 0x80000000ull) {
        *out = static_cast<status_t>(negative ? -int64_t(n) : int64_t(n));
        return true;
    }
    return false;
}

// "*", "<interface>", "<interface>.<method>"; a method is a code or a name
// from the interface's installed definition.
bool parseSelector(const std::string& s, FaultSwitches::Rule* rule, std::string* why) {
    if (s.empty() || s == "*") return true;
    const size_t dot = s.rfind('.');
    // A descriptor has dots of its own ("vendor.x@1.0::IFoo"): only a dot
    // after its "::" starts the method.
    const size_t colons = s.rfind("::");
    const bool hasMethod = dot != std::string::npos && (colons == std::string::npos || dot > colons);
    rule->interface = hasMethod ? s.substr(0, dot) : s;
    // An empty interface means any in matches, so "*.3" selects code 3 on all interfaces.
    if (rule->interface == "*") rule->interface.clear();
    if (!hasMethod) return true;
    const std::string method = s.substr(dot + 1);
    if (method == "*") return true;
    rule->anyMethod = false;
    uint64_t code;
    // A method made of digits is taken as a code and needs no installed definition; one that
    // parseNumber refuses is looked up by name.
    if (parseNumber(method, &code)) {
        if (code == 0 || code > 0xffffffffull) {
            *why = "no transaction code " + method;
            return false;
        }
        rule->code = static_cast<uint32_t>(code);
        return true;
    }
    if (rule->interface.empty()) {
        *why = "a method name needs its interface";
        return false;
    }
    // The name is resolved to a code here, once, so judge compares numbers and reads no files. A
    // matching interface that lacks the method does not end the search, since another folder may
    // hold a definition that has it.
    for (const std::string& folder : interfaceDefinitionFolders()) {
        for (const InterfaceDefinition& d : readInterfaceDefinitions(folder)) {
            if (d.descriptor != rule->interface && shortInterfaceName(d.descriptor) != rule->interface) continue;
            if (const DefinedMethod* m = d.method(method)) {
                rule->code = m->code;
                return true;
            }
        }
    }
    *why = "no method " + method + " of " + rule->interface + " in the installed interface definitions";
    return false;
}

// Splits a rule at its ':' separators; a "::" (inside a descriptor) is no separator.
std::vector<std::string> ruleFields(const std::string& text) {
    // Starting with one empty field keeps back() valid and guarantees that parseRule finds f[0].
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':' && i + 1 < text.size() && text[i + 1] == ':') {
            fields.back() += "::";
            ++i;
        } else if (text[i] == ':') {
            fields.emplace_back();
        } else {
            fields.back() += text[i];
        }
    }
    return fields;
}

bool parseRule(const std::string& text, FaultSwitches::Rule* rule, std::string* why) {
    const std::vector<std::string> f = ruleFields(text);
    const std::string& action = f[0];
    if (action == "fail" && (f.size() == 2 || f.size() == 3)) {
        rule->action = FaultSwitches::Action::kFail;
        if (f.size() == 3 && !parseStatus(f[2], &rule->status)) {
            *why = "no status " + f[2];
            return false;
        }
        return parseSelector(f[1], rule, why);
    }
    if (action == "delay" && f.size() == 3) {
        rule->action = FaultSwitches::Action::kDelay;
        std::chrono::microseconds delay;
        if (!parseDuration(f[2], &delay)) {
            *why = "no duration " + f[2] + " (a number with us, ms or s, at most an hour)";
            return false;
        }
        rule->delayUs = static_cast<uint64_t>(delay.count());
        return parseSelector(f[1], rule, why);
    }
    if (action == "drop-oneway" && f.size() <= 2) {
        rule->action = FaultSwitches::Action::kDropOneway;
        return parseSelector(f.size() == 2 ? f[1] : "*", rule, why);
    }
    if (action == "exit-after" && f.size() == 2) {
        rule->action = FaultSwitches::Action::kExitAfter;
        if (!parseNumber(f[1], &rule->count) || rule->count == 0) {
            *why = "exit-after needs a count of at least 1";
            return false;
        }
        return true;
    }
    *why = "not a rule (fail:, delay:, drop-oneway, exit-after:)";
    return false;
}

bool matches(const FaultSwitches::Rule& r, std::string_view descriptor, uint32_t code) {
    if (!r.anyMethod && r.code != code) return false;
    if (r.interface.empty()) return true;
    if (descriptor == r.interface) return true;
    const size_t colons = descriptor.rfind("::");
    return colons != std::string_view::npos && descriptor.substr(colons + 2) == r.interface;
}

}  // namespace

std::vector<FaultSwitches::Rule> FaultSwitches::parse(const std::string& text, std::vector<std::string>* errors) {
    std::vector<Rule> rules;
    for (const std::string& part : split(text, ',')) {
        // Empty parts are no error, so a trailing or doubled comma is harmless.
        if (part.empty()) continue;
        Rule rule{};
        rule.anyMethod = true;
        rule.status = FAILED_TRANSACTION;
        std::string why;
        if (parseRule(part, &rule, &why)) rules.push_back(std::move(rule));
        else errors->push_back("'" + part + "': " + why);
    }
    return rules;
}

void FaultSwitches::loadSetting() {
    static std::atomic<bool> loaded{false};
    // The exchange lets a single caller through, even when several threads arrive together.
    if (loaded.exchange(true)) return;
    const char* setting = std::getenv("HWRT_FAULT");
    if (setting == nullptr || *setting == '\0') return;
    std::vector<std::string> errors;
    std::vector<Rule> rules = parse(setting, &errors);
    for (const std::string& e : errors) logMessage(LogLevel::Error, kTag, "HWRT_FAULT: " + e + "; rule ignored");
    if (!rules.empty())
        logMessage(LogLevel::Warning, kTag,
                   "HWRT_FAULT is set: this process fails calls on purpose (" + std::string(setting) + ")");
    // Also reached when no rule was valid; the empty list then leaves gActive false.
    install(std::move(rules));
}

void FaultSwitches::install(std::vector<Rule> rules) {
    const bool any = !rules.empty();
    gAnswering.store(0, std::memory_order_relaxed);
    gAnswered.store(0, std::memory_order_relaxed);
    gRules.store(new std::vector<Rule>(std::move(rules)), std::memory_order_release);
    gActive.store(any, std::memory_order_release);
}

FaultSwitches::Verdict FaultSwitches::judge(std::string_view descriptor, uint32_t code, bool oneway) {
    Verdict v;
    // Rules apply in the order of the setting. Delays add up, while the first matching fail or
    // drop wins: "delay:*:10ms,fail:IFoo,drop-oneway" gives a oneway call on IFoo a delay of 10000
    // and a failure, but no drop. A call that is not oneway passes drop rules untouched.
    for (const Rule& r : rules()) {
        if (r.action == Action::kExitAfter || !matches(r, descriptor, code)) continue;
        if (r.action == Action::kDelay) {
            v.delayUs += r.delayUs;
        } else if (r.action == Action::kDropOneway) {
            if (oneway && !v.fail) v.drop = true;
        } else if (!v.fail && !v.drop) {
            v.fail = true;
            v.status = r.status;
        }
    }
    return v;
}

void FaultSwitches::answering() {
    const uint64_t count = exitAfterCount();
    if (count == 0) return;
    if (gAnswering.fetch_add(1, std::memory_order_relaxed) + 1 <= count) return;
    // Beyond the count: the answers counted are going out, and the last of
    // them ends the process.
    for (;;) ::pause();
}

void FaultSwitches::answered() {
    const uint64_t count = exitAfterCount();
    if (count == 0 || gAnswered.fetch_add(1, std::memory_order_acq_rel) + 1 != count) return;
    logMessage(LogLevel::Warning, kTag, "HWRT_FAULT: exit-after:" + std::to_string(count) + " reached; exiting");
    exitLeavingNoSocketFiles(kFaultExitStatus);
}

}  // namespace observe
}  // namespace hardware
}  // namespace android
