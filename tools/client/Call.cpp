#include "Call.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <hwrt/Binder.h>
#include <hwrt/Errors.h>
#include <hwrt/Parcel.h>
#include <hwrt/Status.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

#include "CallDecoder.h"
#include "Cli.h"
#include "../common/ProgramLines.h"
#include "Json.h"
#include "Record.h"
#include "ServiceDefinitions.h"
#include "WireValues.h"

namespace qbd {
namespace cli {

namespace observe = ::android::hardware::observe;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;

const char kCallHelp[] =
    "usage: qbd-iris [--json] call <instance> <method> [<argument>...]\n"
    "       qbd-iris [--json] call <instance> <method> --json '<object>'\n"
    "Calls any method of the service's interfaces by its installed definition\n"
    "(share/quenbright-display/interface, or $QBD_INTERFACE_DIR), checked against\n"
    "the digests the service reports as describe checks them, and prints the\n"
    "arguments sent and the results (fields args and results).\n"
    "<instance> is a name (looked up as IIris), <descriptor>/<name>\n"
    "(vendor.x@1.0::IFoo/default), or <IName>/<name> for an installed interface\n"
    "of that short name. The root interface's operations (ping, interfaceChain,\n"
    "interfaceDescriptor, getDebugInfo, ...) can be called on every service.\n"
    "Arguments, one word each, in the method's order: numbers (decimal or 0x\n"
    "hexadecimal; float and double as decimals) checked against their type's\n"
    "range; bool as true, false, 1 or 0; a string as it is; a vector as a JSON\n"
    "list ([1,2]) or a comma list (1,2; an empty word is empty), and the last\n"
    "argument, when a vector, may be given as its items, one word each; a struct\n"
    "as a JSON object ({\"x\":1,\"y\":2}); an interface only as null.\n"
    "--json '<object>' gives every argument by name instead ({\"type\":1,\"values\":[2]});\n"
    "a --json with no object after it asks for JSON output.\n"
    "A oneway method is sent without waiting; nothing is answered.\n";

namespace {

int bad(bool json, const std::string& message) {
    const int rc = reportFailure(json, kExitBadArguments, "bad-arguments", message);
    ::android::hardware::writeProgramLine(::android::hardware::LogLevel::Info, "Try 'qbd-iris help call'.");
    return rc;
}

// A typed word as the JSON value it stands for, by the argument's type.
bool wordValue(const WireType& t, const std::string& word, const std::string& path, JsonValue* out,
               std::string* why) {
    switch (t.kind) {
        case WireType::Kind::kScalar:
            if (word == "true" || word == "false") {
                out->kind = JsonValue::Kind::kBool;
                out->flag = word == "true";
            } else {
                out->kind = JsonValue::Kind::kNumber;
                out->text = word;
            }
            return true;
        case WireType::Kind::kString:
        case WireType::Kind::kText:
            out->kind = JsonValue::Kind::kString;
            out->text = word;
            return true;
        case WireType::Kind::kInterface:
            if (word == "null") return true;  // kNull
            return *why = printable(path) + ": an object cannot be given on the command line, only null", false;
        case WireType::Kind::kList:
        case WireType::Kind::kHandle:
        case WireType::Kind::kBytes:
            return *why = printable(path) + ": a " + t.name + " cannot be given on the command line", false;
        case WireType::Kind::kVec:
            if (!word.empty() && word[0] == '[') break;
            out->kind = JsonValue::Kind::kArray;
            if (word.empty()) return true;
            for (size_t from = 0;;) {
                const size_t comma = word.find(',', from);
                JsonValue item;
                const std::string part = word.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                if (t.element->kind == WireType::Kind::kStruct) break;
                if (!wordValue(*t.element, part, path + "[" + std::to_string(out->items.size()) + "]", &item, why)) {
                    return false;
                }
                out->items.push_back(std::move(item));
                if (comma == std::string::npos) return true;
                from = comma + 1;
            }
            break;
        case WireType::Kind::kStruct: break;
    }
    // A list or a struct in JSON.
    std::string jsonWhy;
    if (!parseJson(word, out, &jsonWhy)) {
        *why = printable(path) + ": '" + printable(word) + "' is not JSON (" + jsonWhy + ")";
        return false;
    }
    return true;
}

struct Argument {
    const observe::DefinedArgument* defined;
    std::shared_ptr<const WireType> type;
};

bool resolveAll(const std::vector<observe::DefinedArgument>& defined, const std::string& descriptor,
                const ServiceDefinitions& defs, std::vector<Argument>* out, std::string* why) {
    const auto structs = defs.structs();
    for (const observe::DefinedArgument& a : defined) {
        Argument arg{&a, nullptr};
        if (!resolveWireType(a.type, descriptor, structs, &arg.type, why)) return false;
        out->push_back(std::move(arg));
    }
    return true;
}

// The arguments as one JSON object, from the words or the --json object.
bool argumentObject(const CallRequest& request, const std::vector<Argument>& args, JsonValue* out, std::string* why) {
    if (request.haveObject) {
        if (!request.words.empty()) return *why = "give the arguments as words or as --json '<object>', not both", false;
        std::string jsonWhy;
        if (!parseJson(request.object, out, &jsonWhy)) return *why = "--json: " + jsonWhy, false;
        if (out->kind != JsonValue::Kind::kObject) return *why = "--json needs an object ({\"name\":value,...})", false;
        for (const auto& m : out->members) {
            bool known = false;
            for (const Argument& a : args) known = known || a.defined->name == m.first;
            if (!known) return *why = request.method + " has no argument " + printable(m.first), false;
        }
        for (const Argument& a : args) {
            if (out->member(a.defined->name) == nullptr) return *why = "the argument " + a.defined->name + " is missing", false;
        }
        return true;
    }
    out->kind = JsonValue::Kind::kObject;
    const auto& w = request.words;
    const bool lastIsList = !args.empty() && args.back().type->kind == WireType::Kind::kVec &&
                            args.back().type->element->kind != WireType::Kind::kStruct;
    const bool itemsAsWords = lastIsList && w.size() != args.size() && w.size() + 1 >= args.size();
    if (!itemsAsWords && w.size() != args.size()) {
        std::string names;
        for (const Argument& a : args) names += " <" + a.defined->name + ">";
        *why = request.method + " takes " + std::to_string(args.size()) + " argument" + (args.size() == 1 ? "" : "s") +
               (names.empty() ? "" : ":" + names) + ", not " + std::to_string(w.size());
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        JsonValue v;
        const std::string& name = args[i].defined->name;
        if (itemsAsWords && i + 1 == args.size()) {
            v.kind = JsonValue::Kind::kArray;
            for (size_t k = i; k < w.size(); ++k) {
                JsonValue item;
                if (!wordValue(*args[i].type->element, w[k], name + "[" + std::to_string(k - i) + "]", &item, why)) {
                    return false;
                }
                v.items.push_back(std::move(item));
            }
        } else if (!wordValue(*args[i].type, w[i], name, &v, why)) {
            return false;
        }
        out->members.emplace_back(name, std::move(v));
    }
    return true;
}

// The values of a parcel (after its token or call status) under their names.
bool readValues(const Parcel& p, const std::vector<Argument>& args, Record* out, std::string* why) {
    for (const Argument& a : args) {
        if (!readWireValue(p, *a.type, a.defined->name.c_str(), out, why)) return false;
    }
    return true;
}

int callFailed(bool json, const std::string& what, status_t err) {
    const Status status = Status::fromStatusT(err);
    if (isDeath(status)) return reportFailure(json, kExitDead, "dead", "the service died (" + what + ")");
    if (isTimeout(status)) {
        return reportFailure(json, kExitTimedOut, "timed-out", "the service did not answer " + what + " in time (--timeout)");
    }
    return reportFailure(json, kExitServiceError, "call-failed", what + " failed: " + ::android::statusToString(err));
}

}  // namespace

int runCall(const CallRequest& request) {
    const bool json = request.json;
    std::string descriptor, name, why;
    if (!resolveInstance(request.instance, &descriptor, &name, &why)) return bad(json, why);
    sp<IBase> service;
    if (int rc = findService(json, descriptor, name, &service)) return rc;
    ServiceDefinitions defs;
    if (int rc = readServiceDefinitions(json, service, &defs)) return rc;

    const observe::InterfaceDefinition* owner = nullptr;
    const observe::DefinedMethod* method = nullptr;
    std::string known;
    for (const CheckedInterface& i : defs.interfaces) {
        for (const observe::DefinedMethod& m : i.definition->methods) known += (known.empty() ? "" : ", ") + m.name;
        if (method == nullptr && (method = i.definition->method(request.method)) != nullptr) owner = i.definition;
    }
    // The root interface's operations, which every service answers.
    const observe::InterfaceDefinition& root = rootDefinition();
    if (method == nullptr && (method = root.method(request.method)) != nullptr) owner = &root;
    if (method == nullptr) {
        for (const observe::DefinedMethod& m : root.methods) known += ", " + m.name;
        return bad(json, "the service's interfaces have no method '" + printable(request.method) + "' (" + known + ")");
    }
    std::vector<Argument> in, out;
    if (!resolveAll(method->in, owner->descriptor, defs, &in, &why) ||
        !resolveAll(method->out, owner->descriptor, defs, &out, &why)) {
        return reportFailure(json, kExitFailure, "no-definition", printable(request.method) + ": " + why);
    }
    JsonValue values;
    if (!argumentObject(request, in, &values, &why)) return bad(json, why);

    // The token is the descriptor of the interface that defines the method,
    // as the generated proxies write it.
    Parcel data;
    RequestWriter writer(&data);
    if (data.writeInterfaceToken(owner->descriptor.c_str()) != OK) return bad(json, "the request cannot be made");
    for (const Argument& a : in) {
        if (!writer.write(*a.type, *values.member(a.defined->name), a.defined->name, &why)) return bad(json, why);
    }
    // What is sent, read back as the service will read it.
    Record sent;
    Parcel copy;
    if (data.deliverTo(&copy) != OK || !copy.enforceInterface(owner->descriptor.c_str()) ||
        !readValues(copy, in, &sent, &why)) {
        return reportFailure(json, kExitFailure, "bad-request", "the request does not read back: " + why);
    }

    const sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());
    if (binder == nullptr) return reportFailure(json, kExitFailure, "no-binder", "the service has no binder");
    Parcel reply;
    const status_t err =
        binder->transact(method->code, data, &reply, method->oneway ? uint32_t(IBinder::FLAG_ONEWAY) : 0u);
    if (err != OK) return callFailed(json, method->name, err);

    Record r;
    r.addBool("ok", true).add("instance", name).add("interface", owner->descriptor).add("method", method->name);
    r.addRecord("args", std::move(sent));
    if (method->oneway) {
        r.addBool("oneway", true);
        std::printf("%s\n", r.format(json).c_str());
        return kExitOk;
    }
    Status status;
    if (::android::hardware::readFromParcel(&status, reply) != OK) {
        return reportFailure(json, kExitServiceError, "bad-reply", method->name + " answered no call status");
    }
    if (!status.isOk()) {
        return reportFailure(json, kExitServiceError, "call-failed",
                             method->name + " failed: " + printable(status.description()));
    }
    Record results;
    if (!readValues(reply, out, &results, &why)) {
        return reportFailure(json, kExitServiceError, "bad-reply", "the reply of " + method->name + " does not read: " + why);
    }
    r.addRecord("results", std::move(results));
    std::printf("%s\n", r.format(json).c_str());
    return kExitOk;
}

bool runCallIfAsked(int argc, char** argv, int* exitCode) {
    CallRequest request;
    bool help = false, escaped = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool option = !escaped && a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9') &&
                            !(a.size() > 2 && a[1] == '-' && a[2] >= '0' && a[2] <= '9');
        if (!escaped && a == "--") {
            escaped = true;
        } else if (!option) {
            words.push_back(a);
        } else if (a == "--json" && words.size() >= 3 && i + 1 < argc && argv[i + 1][0] == '{') {
            request.haveObject = true;
            request.object = argv[++i];
        } else if (a.compare(0, 7, "--json=") == 0 && words.size() >= 3) {
            request.haveObject = true;
            request.object = a.substr(7);
        } else if (a == "--json") {
            request.json = true;
        } else if (a == "-h" || a == "--help") {
            help = true;
        } else if (words.empty() || words[0] != "call") {
            return false;  // an option call does not take: the usual parser reports it
        } else {
            *exitCode = bad(request.json, "unknown option '" + printable(a) + "' for call");
            return true;
        }
    }
    const bool asked = (!words.empty() && words[0] == "call") ||
                       (words.size() == 2 && words[0] == "help" && words[1] == "call");
    if (!asked) return false;
    if (help || words[0] == "help") {
        std::fputs(kCallHelp, stdout);
        *exitCode = kExitOk;
    } else if (words.size() < 3) {
        *exitCode = bad(request.json, "call needs <instance> <method> [<argument>...]");
    } else {
        request.instance = words[1];
        request.method = words[2];
        request.words.assign(words.begin() + 3, words.end());
        *exitCode = runCall(request);
    }
    std::fflush(stdout);
    return true;
}

}  // namespace cli
}  // namespace qbd
