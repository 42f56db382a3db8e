// The calls every command that talks to an IIris makes: the lookup, and the
// reports of a failed call and of a result.
#include "ClientCommand.h"

#include <ctime>
#include <string>

#include <hwrt/Support.h>
#include <hwrt/Transport.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>

namespace qbd {
namespace cli {

using ::android::sp;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;

// What went wrong with a failed call, as an exit code with its report.
int callFailed(const Invocation& in, const char* method, const Status& status) {
    Record context;
    context.add("instance", in.instance).add("method", method).add("status", status.description());
    if (isDeath(status)) {
        return in.out->fail(kExitDead, "dead", "the service '" + printable(in.instance) + "' died (" + method + ")",
                            context);
    }
    if (isTimeout(status)) {
        return in.out->fail(kExitTimedOut, "timed-out",
                            "the service '" + printable(in.instance) + "' did not answer " + method + " in time (--timeout)",
                            context);
    }
    if (status.exceptionCode() == Status::EX_TRANSACTION_FAILED &&
        status.transactionError() == ::android::CONNECTION_LIMIT && !status.fromPeer()) {
        return in.out->fail(kExitConnectionLimit, "connection-limit",
                            "the service '" + printable(in.instance) + "' refused the connection (" + method +
                                "): this user holds its share of the connections it accepts (fewer while many users "
                                "connect to it); end some of this user's clients of it and try again",
                            context);
    }
    return in.out->fail(kExitServiceError, "call-failed",
                        std::string(method) + " failed: " + printable(status.description()), context);
}

std::string noManagerHint() {
    return "no qbd-servicemanager answers at " + ::android::hardware::transport::serviceManagerSocketPath() +
           " (start it, or set HWRT_SOCKET_DIR to its folder)";
}

int getRegistered(Output* out, const Record& context, const std::string& descriptor, const std::string& instance,
                  IServiceManager::Incarnation* incarnation, sp<IBase>* service) {
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return out->fail(kExitFailure, "no-manager", "no service manager can be had", context);
    Return<sp<IBase>> found = incarnation != nullptr ? sm->getWithIncarnation(descriptor, instance, incarnation)
                                                     : sm->get(descriptor, instance);
    if (isRefusal(found.status())) {
        return out->fail(kExitRefused, "refused", printable(found.status().exceptionMessage()), context);
    }
    if (isTimeout(found.status())) {
        return out->fail(kExitTimedOut, "timed-out",
                         "the service manager, or the service it names, did not answer the lookup in time (--timeout)",
                         context);
    }
    if (!found.isOk()) {
        return out->fail(kExitFailure, "no-manager", "the service manager failed: " + printable(found.description()),
                         context);
    }
    if (found.valueUnchecked() == nullptr) {
        std::string message = "no service " + printable(descriptor) + "/" + printable(instance) + " is registered";
        if (!sm->isRemote()) message += "; " + noManagerHint();
        return out->fail(kExitNoService, "no-service", message, context);
    }
    *service = found.valueUnchecked();
    return kExitOk;
}

// Finds the IIris registered under the invocation's instance. Returns
// kExitOk with *iris set (and, when asked, its registration's *incarnation),
// or the exit code of the failure (already reported).
int lookup(const Invocation& in, sp<IIris>* iris, IServiceManager::Incarnation* incarnation) {
    Record context;
    context.add("instance", in.instance);
    if (in.opts.passthrough) {
        // The implementation itself, loaded into this process, then fronted
        // by the passthrough wrapper as an in-process client would get it.
        sp<IIris> impl = IIris::getService(in.instance, true /* getStub */);
        if (impl == nullptr) {
            return in.out->fail(kExitNoService, "no-service",
                                "no passthrough implementation of IIris/" + printable(in.instance) +
                                    " could be loaded (see HWRT_PASSTHROUGH_PATH; the sample library makes only the names in "
                                    "QBD_SAMPLE_INSTANCES, by default 'default')",
                                context);
        }
        *iris = new ::vendor::ovanu::hardware::quenbright_display::V1_0::BsIris(impl);
        return kExitOk;
    }
    sp<IBase> base;
    if (int rc = getRegistered(in.out, context, IIris::descriptor, in.instance, incarnation, &base)) return rc;
    Return<sp<IIris>> cast = IIris::castFrom(base, true /* emptyOk: report failures */);
    if (!cast.isOk()) return callFailed(in, "interfaceChain", cast.status());
    if (cast.valueUnchecked() == nullptr) {
        return in.out->fail(kExitServiceError, "wrong-interface",
                            "the object registered as " + printable(in.instance) + " does not implement IIris",
                            context);
    }
    *iris = cast.valueUnchecked();
    return kExitOk;
}

// The record every method call starts with.
Record callRecord(const Invocation& in, const char* method, bool ok) {
    Record r;
    r.addBool("ok", ok).add("instance", in.instance).add("method", method);
    return r;
}

// The end of a method call: its record, and the exit code of its result (0
// is the service's success).
int reportResult(const Invocation& in, const Record& record, int32_t result) {
    in.out->print(record);
    return result == 0 ? kExitOk : kExitServiceError;
}

// The registration's incarnation and since ("2026-12-23T12:06:11.123Z"),
// when the manager tells them.
Record& addIncarnation(Record& r, const IServiceManager::Incarnation& incarnation) {
    if (incarnation.number == 0) return r;
    const time_t seconds = static_cast<time_t>(incarnation.sinceMs / 1000);
    std::tm utc{};
    char since[40] = "?";
    if (incarnation.sinceMs >= 0 && gmtime_r(&seconds, &utc) != nullptr) {
        char day[32];
        std::strftime(day, sizeof(day), "%Y-%m-%dT%H:%M:%S", &utc);
        std::snprintf(since, sizeof(since), "%s.%03dZ", day, static_cast<int>(incarnation.sinceMs % 1000));
    }
    return r.addUnsigned("incarnation", incarnation.number).add("since", since);
}

}  // namespace cli
}  // namespace qbd
