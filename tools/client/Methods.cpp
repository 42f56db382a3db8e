// The short commands of qbd-iris, one per IIris method: set, get, panel,
// batch and register.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ClientCommand.h"
#include "PrintingCallback.h"

namespace qbd {
namespace cli {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback;

const char kSetHelp[] =
    "usage: qbd-iris [--json] <instance> set <type> [<value>...]\n"
    "Calls irisConfigureSet(type, values) and prints its result. The sample\n"
    "service stores the values and tells every registered callback.\n";

const char kGetHelp[] =
    "usage: qbd-iris [--json] <instance> get <type> [<value>...]\n"
    "Calls irisConfigureGet(type, values) and prints the result and the values\n"
    "returned. The sample service ignores the values given and returns what is\n"
    "stored for the type (result 1: nothing stored).\n";

const char kPanelHelp[] =
    "usage: qbd-iris [--json] <instance> panel read <bank> <register> <count>\n"
    "       qbd-iris [--json] <instance> panel write [--readback] <bank> <register> <byte>...\n"
    "       qbd-iris [--json] <instance> panel raw <flag1> <byte1> <byte2> <flag2> <byte3> [<payload byte>...]\n"
    "Calls panelReadWrite(flag1, byte1, byte2, flag2, payload, byte3) and prints\n"
    "the result and the bytes returned. read and write use the\n"
    "sample service's meaning: flag1 write, byte1 bank, byte2 first register,\n"
    "byte3 count to read, flag2 read back after writing. raw passes the six\n"
    "arguments as given (flags 0 or 1, bytes 0 to 255).\n";

const char kBatchHelp[] =
    "usage: qbd-iris [--json] <instance> batch <type> <text>\n"
    "Calls irisConfigureBatch(type, text) and prints the result and the output.\n"
    "The sample service takes \"T=V,V;T=V\" with type 0 (apply) or 1 (validate).\n";

const char kRegisterHelp[] =
    "usage: qbd-iris [--json] <instance> register [--null] [<id>]\n"
    "Hands the service a callback object of this process: registerCallback, or\n"
    "registerCallback2(id, callback) with an id (unsigned 64-bit). With --null\n"
    "the callback is null (the sample service then unregisters the id). The\n"
    "process exits right after, so the service sees the callback die; use\n"
    "watch to receive calls.\n";

int doSet(const Invocation& in) {
    int32_t type;
    if (in.args.empty()) return in.bad("set needs a type");
    if (!parseInt32(in.args[0], &type)) return in.bad("type '" + printable(in.args[0]) + "' is not an int32");
    std::vector<int32_t> values;
    int rc = kExitOk;
    if (!int32Args(in, 1, &values, &rc)) return rc;
    sp<IIris> iris;
    if ((rc = lookup(in, &iris))) return rc;
    Return<int32_t> ret = iris->irisConfigureSet(type, hidl_vec<int32_t>(values));
    if (!ret.isOk()) return callFailed(in, "irisConfigureSet", ret.status());
    const int32_t result = ret.valueUnchecked();
    return reportResult(in,
                        callRecord(in, "irisConfigureSet", result == 0)
                            .add("type", int64_t(type))
                            .addNumbers("values", values)
                            .add("result", int64_t(result)),
                        result);
}

int doGet(const Invocation& in) {
    int32_t type;
    if (in.args.empty()) return in.bad("get needs a type");
    if (!parseInt32(in.args[0], &type)) return in.bad("type '" + printable(in.args[0]) + "' is not an int32");
    std::vector<int32_t> query;
    int rc = kExitOk;
    if (!int32Args(in, 1, &query, &rc)) return rc;
    sp<IIris> iris;
    if ((rc = lookup(in, &iris))) return rc;
    bool answered = false;
    int32_t result = 0;
    std::vector<int32_t> values;
    Return<void> ret = iris->irisConfigureGet(type, hidl_vec<int32_t>(query), [&](int32_t r, const hidl_vec<int32_t>& v) {
        answered = true;
        result = r;
        values.assign(v.begin(), v.end());
    });
    if (!ret.isOk()) return callFailed(in, "irisConfigureGet", ret.status());
    if (!answered) return in.out->fail(kExitServiceError, "no-result", "irisConfigureGet returned no result");
    return reportResult(in,
                        callRecord(in, "irisConfigureGet", result == 0)
                            .add("type", int64_t(type))
                            .addNumbers("query", query)
                            .add("result", int64_t(result))
                            .addNumbers("values", values),
                        result);
}

// The six arguments of panelReadWrite from "read", "write" or "raw".
namespace {

struct PanelCall {
    bool flag1 = false, flag2 = false;
    uint8_t byte1 = 0, byte2 = 0, byte3 = 0;
    std::vector<uint8_t> payload;
};

int parsePanel(const Invocation& in, PanelCall* call) {
    const auto& args = in.args;
    if (args.empty()) return in.bad("panel needs read, write or raw");
    const std::string& mode = args[0];
    int rc = kExitOk;
    auto byteArg = [&](size_t i, const char* what, uint8_t* b) {
        if (parseByte(args[i], b)) return true;
        rc = in.bad(std::string(what) + " '" + printable(args[i]) + "' is not a byte (0 to 255)");
        return false;
    };
    auto bytesFrom = [&](size_t from, const char* what) {
        call->payload.resize(args.size() - from);
        for (size_t i = from; i < args.size(); ++i) {
            if (!byteArg(i, what, &call->payload[i - from])) return false;
        }
        return true;
    };
    if (mode != "write" && in.opts.readback) return in.bad("--readback applies to panel write");
    if (mode == "read") {
        if (args.size() != 4) return in.bad("panel read needs <bank> <register> <count>");
        if (!byteArg(1, "bank", &call->byte1) || !byteArg(2, "register", &call->byte2) ||
            !byteArg(3, "count", &call->byte3)) {
            return rc;
        }
    } else if (mode == "write") {
        if (args.size() < 4) return in.bad("panel write needs <bank> <register> <byte>...");
        call->flag1 = true;
        call->flag2 = in.opts.readback;
        if (!byteArg(1, "bank", &call->byte1) || !byteArg(2, "register", &call->byte2) || !bytesFrom(3, "byte")) {
            return rc;
        }
    } else if (mode == "raw") {
        if (args.size() < 6) return in.bad("panel raw needs <flag1> <byte1> <byte2> <flag2> <byte3> [<payload byte>...]");
        if (!parseFlag(args[1], &call->flag1)) return in.bad("flag1 must be 0 or 1");
        if (!parseFlag(args[4], &call->flag2)) return in.bad("flag2 must be 0 or 1");
        if (!byteArg(2, "byte1", &call->byte1) || !byteArg(3, "byte2", &call->byte2) ||
            !byteArg(5, "byte3", &call->byte3) || !bytesFrom(6, "payload byte")) {
            return rc;
        }
    } else {
        return in.bad("panel needs read, write or raw, not '" + printable(mode) + "'");
    }
    return kExitOk;
}

}  // namespace

int doPanel(const Invocation& in) {
    PanelCall c;
    if (int rc = parsePanel(in, &c)) return rc;
    sp<IIris> iris;
    if (int rc = lookup(in, &iris)) return rc;
    bool answered = false;
    int32_t result = 0;
    std::vector<uint8_t> data;
    Return<void> ret = iris->panelReadWrite(c.flag1, c.byte1, c.byte2, c.flag2, hidl_vec<uint8_t>(c.payload), c.byte3,
                                            [&](int32_t r, const hidl_vec<uint8_t>& d) {
                                                answered = true;
                                                result = r;
                                                data.assign(d.begin(), d.end());
                                            });
    if (!ret.isOk()) return callFailed(in, "panelReadWrite", ret.status());
    if (!answered) return in.out->fail(kExitServiceError, "no-result", "panelReadWrite returned no result");
    return reportResult(in,
                        callRecord(in, "panelReadWrite", result == 0)
                            .addBool("flag1", c.flag1)
                            .add("byte1", int64_t(c.byte1))
                            .add("byte2", int64_t(c.byte2))
                            .addBool("flag2", c.flag2)
                            .addNumbers("payload", c.payload)
                            .add("byte3", int64_t(c.byte3))
                            .add("result", int64_t(result))
                            .addNumbers("data", data),
                        result);
}

int doBatch(const Invocation& in) {
    int32_t type;
    if (in.args.size() != 2) return in.bad("batch needs <type> <text> (quote the text)");
    if (!parseInt32(in.args[0], &type)) return in.bad("type '" + printable(in.args[0]) + "' is not an int32");
    sp<IIris> iris;
    if (int rc = lookup(in, &iris)) return rc;
    bool answered = false;
    int32_t result = 0;
    std::string output;
    Return<void> ret = iris->irisConfigureBatch(type, hidl_string(in.args[1]), [&](int32_t r, const hidl_string& o) {
        answered = true;
        result = r;
        output.assign(o.c_str(), o.size());
    });
    if (!ret.isOk()) return callFailed(in, "irisConfigureBatch", ret.status());
    if (!answered) return in.out->fail(kExitServiceError, "no-result", "irisConfigureBatch returned no result");
    return reportResult(in,
                        callRecord(in, "irisConfigureBatch", result == 0)
                            .add("type", int64_t(type))
                            .add("config", in.args[1])
                            .add("result", int64_t(result))
                            .add("output", output),
                        result);
}

int doRegister(const Invocation& in) {
    uint64_t id = 0;
    if (in.args.size() > 1) return in.bad("register takes at most one id");
    const bool withId = !in.args.empty();
    if (withId && !parseUint64(in.args[0], &id)) {
        return in.bad("id '" + printable(in.args[0]) + "' is not an unsigned 64-bit number");
    }
    sp<IIris> iris;
    if (int rc = lookup(in, &iris)) return rc;
    auto state = std::make_shared<PrintingCallback::State>();
    sp<IIrisCallback> callback;
    if (!in.opts.nullCallback) callback = new PrintingCallback(state, in.out, in.instance);
    const char* method = withId ? "registerCallback2" : "registerCallback";
    Return<void> ret = withId ? iris->registerCallback2(id, callback) : iris->registerCallback(callback);
    if (!ret.isOk()) return callFailed(in, method, ret.status());
    Record r = callRecord(in, method, true);
    if (withId) r.addUnsigned("id", id);
    in.out->print(r.addBool("null", in.opts.nullCallback));
    return kExitOk;
}

}  // namespace cli
}  // namespace qbd
