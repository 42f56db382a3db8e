// qbd-iris info and list: what the service manager and a service tell of
// a registration.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <hwrt/Support.h>
#include <hwrt/Transport.h>

#include "ClientCommand.h"

namespace qbd {
namespace cli {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;

const char kInfoHelp[] =
    "usage: qbd-iris [--json] info <instance>\n"
    "Prints the service's interface descriptor, interface chain, hash chain\n"
    "(hexadecimal), debug info (pid, address, architecture), the round-trip\n"
    "time of one ping, and its registration's incarnation and since.\n";

const char kListHelp[] =
    "usage: qbd-iris [--json] list\n"
    "Prints every service registered with the service manager: instance name,\n"
    "descriptor chain, the pid of the process that registered it, and the\n"
    "registration's incarnation (a number the manager gives each registration)\n"
    "and since (when it began, UTC).\n";

namespace {

const char* architectureName(DebugInfo::Architecture a) {
    switch (a) {
        case DebugInfo::Architecture::IS_64BIT:
            return "64-bit";
        case DebugInfo::Architecture::IS_32BIT:
            return "32-bit";
        default:
            return "unknown";
    }
}

}  // namespace

int doInfo(const Invocation& in) {
    sp<IIris> iris;
    IServiceManager::Incarnation incarnation;
    if (int rc = lookup(in, &iris, in.opts.passthrough ? nullptr : &incarnation)) return rc;

    std::string descriptor;
    Return<void> r1 = iris->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; });
    if (!r1.isOk()) return callFailed(in, "interfaceDescriptor", r1.status());

    std::vector<std::string> chain;
    Return<void> r2 = iris->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& s : c) chain.push_back(s);
    });
    if (!r2.isOk()) return callFailed(in, "interfaceChain", r2.status());

    std::vector<std::string> hashes;
    Return<void> r3 = iris->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
        for (const auto& a : h) hashes.push_back(hexBytes(a.data(), a.size(), 0));
    });
    if (!r3.isOk()) return callFailed(in, "getHashChain", r3.status());

    DebugInfo info;
    Return<void> r4 = iris->getDebugInfo([&](const DebugInfo& d) { info = d; });
    if (!r4.isOk()) return callFailed(in, "getDebugInfo", r4.status());

    const auto start = std::chrono::steady_clock::now();
    Return<void> r5 = iris->ping();
    const auto end = std::chrono::steady_clock::now();
    if (!r5.isOk()) return callFailed(in, "ping", r5.status());
    const double pingUs = std::chrono::duration<double, std::micro>(end - start).count();

    // The process that serves the object, from the transport's own record of
    // the connection (a service's getDebugInfo may leave its pid unreported).
    pid_t hostPid = getpid();
    if (iris->isRemote()) {
        hostPid = ::android::hardware::transport::hostPid(::android::hardware::getOrCreateCachedBinder(iris.get()));
    }

    char ptr[32];
    std::snprintf(ptr, sizeof(ptr), "0x%llx", static_cast<unsigned long long>(info.ptr));
    char pingText[32];
    std::snprintf(pingText, sizeof(pingText), "%.1f", pingUs);
    Record r;
    r.addBool("ok", true)
        .add("instance", in.instance)
        .add("descriptor", descriptor)
        .addStrings("interfaceChain", chain)
        .addStrings("hashChain", hashes)
        .addRecord("debugInfo",
                   Record().add("pid", int64_t(info.pid)).add("ptr", ptr).add("arch", architectureName(info.arch)))
        .addBool("remote", iris->isRemote())
        .add("hostPid", int64_t(hostPid))
        .addDecimal("pingMicros", pingText);
    in.out->print(addIncarnation(r, incarnation));
    return kExitOk;
}

int doList(const Invocation& in) {
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return in.out->fail(kExitFailure, "no-manager", "no service manager can be had");
    if (!sm->isRemote()) return in.out->fail(kExitFailure, "no-manager", noManagerHint());
    std::vector<IServiceManager::Entry> entries;
    Return<void> ret = sm->debugDump([&](const std::vector<IServiceManager::Entry>& e) { entries = e; });
    if (isRefusal(ret.status())) return in.out->fail(kExitRefused, "refused", printable(ret.status().exceptionMessage()));
    if (!ret.isOk()) {
        return in.out->fail(ret.isDeadObject() ? kExitDead : kExitServiceError, "call-failed",
                            "debugDump failed: " + printable(ret.description()));
    }
    // The manager holds one entry per descriptor of a service's chain; a
    // service is shown once, under its most derived descriptor, with the
    // descriptors it can be found by ("registeredAs"), in the manager's order.
    struct Service {
        const IServiceManager::Entry* first;
        std::vector<std::string> registeredAs;
    };
    std::vector<Service> grouped;
    // Found by what makes entries one registration, so that a manager with
    // many names is grouped at once.
    using Same = std::tuple<const std::string&, int32_t, const std::vector<std::string>&, uint64_t>;
    std::map<Same, size_t> serviceOf;
    for (const auto& e : entries) {
        auto found = serviceOf.emplace(Same(e.name, e.pid, e.chain, e.incarnation.number), grouped.size());
        if (found.second) grouped.push_back(Service{&e, {}});
        grouped[found.first->second].registeredAs.push_back(e.descriptor);
    }
    std::vector<Record> services;
    for (const Service& s : grouped) {
        const auto& e = *s.first;
        const std::string& descriptor = e.chain.empty() ? e.descriptor : e.chain.front();
        Record r;
        r.add("name", e.name)
            .add("descriptor", descriptor)
            .addStrings("chain", e.chain)
            .addStrings("registeredAs", s.registeredAs)
            .add("pid", int64_t(e.pid));
        services.push_back(addIncarnation(r, e.incarnation));
    }
    in.out->print(Record().addBool("ok", true).addRecords("services", std::move(services)));
    return kExitOk;
}

}  // namespace cli
}  // namespace qbd
