#include "ServiceDefinitions.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <hwrt/ServiceManager.h>
#include <hwrt/Transport.h>

#include "../common/Sha256.h"
#include "Cli.h"
#include "ClientCommand.h"
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

namespace qbd {
namespace cli {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
namespace observe = ::android::hardware::observe;

std::string definitionsFolder() {
    if (const char* dir = std::getenv("QBD_INTERFACE_DIR"); dir != nullptr && *dir != '\0') return dir;
    // <prefix>/bin/qbd-iris -> <prefix>/share/quenbright-display/interface
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return std::string();
    std::string bin(self, size_t(n));
    bin = bin.substr(0, bin.rfind('/'));
    return bin.substr(0, bin.rfind('/')) + "/share/quenbright-display/interface";
}

bool resolveInstance(const std::string& instance, std::string* descriptor, std::string* name, std::string* why) {
    const size_t colons = instance.find("::");
    const size_t slash = instance.find('/', colons == std::string::npos ? 0 : colons);
    if (slash == std::string::npos) {
        *descriptor = ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris::descriptor;
        *name = instance;
        return true;
    }
    *name = instance.substr(slash + 1);
    *descriptor = instance.substr(0, slash);
    if (name->empty()) return *why = "no instance name after '/' in '" + printable(instance) + "'", false;
    if (colons != std::string::npos) return true;
    // A short name: the one installed interface of that name. The texts
    // are read here only for the name; they are checked against the
    // service's digests once it is found.
    std::string found;
    for (const observe::InterfaceDefinition& d : observe::readInterfaceDefinitions(definitionsFolder())) {
        if (d.descriptor.empty() || observe::shortInterfaceName(d.descriptor) != *descriptor) continue;
        if (!found.empty() && found != d.descriptor) {
            *why = "more than one installed interface is named " + printable(*descriptor) + " (" + found + ", " +
                   d.descriptor + "): give the descriptor";
            return false;
        }
        found = d.descriptor;
    }
    if (found.empty()) return *why = "no installed interface is named " + printable(*descriptor), false;
    *descriptor = found;
    return true;
}

int findService(bool json, const std::string& descriptor, const std::string& instance, sp<IBase>* service) {
    Output out(json);
    return getRegistered(&out, Record(), descriptor, instance, nullptr, service);
}

std::vector<const observe::DefinedStruct*> ServiceDefinitions::structs() const {
    std::vector<const observe::DefinedStruct*> all;
    for (const observe::InterfaceDefinition& d : texts)
        for (const observe::DefinedStruct& s : d.structs) all.push_back(&s);
    return all;
}

int readServiceDefinitions(bool json, const sp<IBase>& service, ServiceDefinitions* out) {
    std::vector<std::string> hashes;
    Return<void> r1 = service->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& s : c) out->chain.push_back(s);
    });
    Return<void> r2 = service->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
        for (const auto& a : h) hashes.push_back(hexBytes(a.data(), a.size(), 0));
    });
    if (isTimeout(r1.status()) || isTimeout(r2.status())) {
        return reportFailure(json, kExitTimedOut, "timed-out", "the service did not answer in time (--timeout)");
    }
    if (!r1.isOk() || !r2.isOk()) {
        return reportFailure(json, kExitServiceError, "call-failed",
                             "interfaceChain/getHashChain failed: " + printable((r1.isOk() ? r2 : r1).description()));
    }
    if (hashes.size() != out->chain.size()) {
        return reportFailure(json, kExitServiceError, "bad-answer",
                             "the service's hash chain and interface chain differ in length");
    }
    out->folder = definitionsFolder();
    out->texts = observe::readInterfaceDefinitions(out->folder);
    // The root interface (last in the chain) has no definition text.
    for (size_t i = 0; i + 1 < out->chain.size(); ++i) {
        const observe::InterfaceDefinition* d = observe::findInterfaceDefinition(out->texts, out->chain[i]);
        if (d == nullptr) {
            return reportFailure(json, kExitFailure, "no-definition",
                                 "no definition of " + printable(out->chain[i]) + " in " + out->folder);
        }
        const auto digest = qbd::tools::sha256(d->text);
        const std::string hex = hexBytes(digest.data(), digest.size(), 0);
        if (hex != hashes[i]) {
            return reportFailure(json, kExitServiceError, "other-definition",
                                 "the service's " + printable(out->chain[i]) + " is not the one defined in " +
                                     out->folder + "/" + d->file + " (its digest " + printable(hashes[i]) +
                                     ", the file's " + hex + ")");
        }
        out->interfaces.push_back({d, hex});
    }
    return kExitOk;
}

}  // namespace cli
}  // namespace qbd
