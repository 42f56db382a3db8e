// qbd-iris describe: reads the definition texts installed under
// <prefix>/share/quenbright-display/interface (or $QBD_INTERFACE_DIR), finds
// the one of each interface of the service's chain by the descriptor on its
// first line (the service's strings never make a path), and prints it only
// when its SHA-256 is the digest the service reports for that interface.
#include "Describe.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hwrt/Observe.h>
#include <hwrt/ServiceManager.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

#include "../common/Sha256.h"
#include "Cli.h"
#include "Record.h"

namespace qbd {
namespace cli {

namespace {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;

const char kUsage[] =
    "usage: qbd-iris [--json] describe <instance>\n"
    "Prints the methods of the interfaces of the IIris service registered under\n"
    "<instance>, with their codes and argument and result types, from the\n"
    "installed interface definitions (share/quenbright-display/interface, or\n"
    "$QBD_INTERFACE_DIR). Each definition is checked against the digest the\n"
    "service reports in its hash chain; a definition that differs is not printed\n"
    "(exit 5). The root interface has no definition text.\n";

using ::android::hardware::observe::DefinedArgument;
using ::android::hardware::observe::DefinedMethod;
using Definition = ::android::hardware::observe::InterfaceDefinition;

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

std::string arguments(const std::vector<DefinedArgument>& args) {
    std::string s;
    for (const DefinedArgument& a : args) s += (s.empty() ? "" : ", ") + a.type + " " + a.name;
    return s;
}

std::vector<Record> argumentRecords(const std::vector<DefinedArgument>& args) {
    std::vector<Record> out;
    for (const DefinedArgument& a : args) out.push_back(Record().add("type", a.type).add("name", a.name));
    return out;
}

void printText(const Definition& d, const std::string& digest) {
    std::printf("%s  (%s, sha256 %s: as the service reports)\n", d.descriptor.c_str(), d.file.c_str(),
                digest.c_str());
    if (!d.extends.empty()) std::printf("  extends %s\n", d.extends.c_str());
    for (const DefinedMethod& m : d.methods) {
        std::printf("  %u %s(%s)", m.code, m.name.c_str(), arguments(m.in).c_str());
        if (!m.out.empty()) std::printf(" generates (%s)", arguments(m.out).c_str());
        std::printf("\n");
    }
}

Record definitionRecord(const Definition& d, const std::string& digest) {
    std::vector<Record> methods;
    for (const DefinedMethod& m : d.methods) {
        methods.push_back(Record()
                              .add("code", int64_t(m.code))
                              .add("name", m.name)
                              .addRecords("in", argumentRecords(m.in))
                              .addRecords("out", argumentRecords(m.out)));
    }
    return Record()
        .add("descriptor", d.descriptor)
        .add("definition", d.file)
        .add("sha256", digest)
        .add("extends", d.extends)
        .addRecords("methods", std::move(methods));
}

int fail(bool json, int code, const char* kind, const std::string& message) {
    return reportFailure(json, code, kind, message);
}

int describe(bool json, const std::string& instance) {
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return fail(json, kExitFailure, "no-manager", "no service manager can be had");
    Return<sp<IBase>> found = sm->get(IIris::descriptor, instance);
    if (isRefusal(found.status())) {
        return fail(json, kExitRefused, "refused", printable(found.status().exceptionMessage()));
    }
    if (isTimeout(found.status())) {
        return fail(json, kExitTimedOut, "timed-out", "the service manager did not answer in time (--timeout)");
    }
    if (!found.isOk()) {
        return fail(json, kExitFailure, "no-manager", "the service manager failed: " + printable(found.description()));
    }
    sp<IBase> service = found.valueUnchecked();
    if (service == nullptr) {
        return fail(json, kExitNoService, "no-service",
                    "no service " + std::string(IIris::descriptor) + "/" + printable(instance) + " is registered");
    }
    std::vector<std::string> chain;
    Return<void> r1 = service->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& s : c) chain.push_back(s);
    });
    std::vector<std::string> hashes;
    Return<void> r2 = service->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
        for (const auto& a : h) hashes.push_back(hexBytes(a.data(), a.size(), 0));
    });
    if (isTimeout(r1.status()) || isTimeout(r2.status())) {
        return fail(json, kExitTimedOut, "timed-out", "the service did not answer in time (--timeout)");
    }
    if (!r1.isOk() || !r2.isOk()) {
        return fail(json, kExitServiceError, "call-failed",
                    "interfaceChain/getHashChain failed: " + printable((r1.isOk() ? r2 : r1).description()));
    }
    if (hashes.size() != chain.size()) {
        return fail(json, kExitServiceError, "bad-answer", "the service's hash chain and interface chain differ in length");
    }

    const std::string folder = definitionsFolder();
    const std::vector<Definition> definitions = ::android::hardware::observe::readInterfaceDefinitions(folder);
    std::vector<Record> interfaces;
    // The root interface (last in the chain) has no definition text.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const Definition* d = nullptr;
        for (const Definition& candidate : definitions) {
            if (candidate.descriptor == chain[i]) d = &candidate;
        }
        if (d == nullptr) {
            return fail(json, kExitFailure, "no-definition",
                        "no definition of " + printable(chain[i]) + " in " + folder);
        }
        const auto digest = qbd::tools::sha256(d->text);
        const std::string hex = hexBytes(digest.data(), digest.size(), 0);
        if (hex != hashes[i]) {
            return fail(json, kExitServiceError, "other-definition",
                        "the service's " + printable(chain[i]) + " is not the one defined in " + folder + "/" +
                            d->file + " (its digest " + printable(hashes[i]) + ", the file's " + hex + ")");
        }
        if (json) {
            interfaces.push_back(definitionRecord(*d, hex));
        } else {
            printText(*d, hex);
        }
    }
    if (json) {
        const Record answer =
            Record().addBool("ok", true).add("instance", instance).addRecords("interfaces", std::move(interfaces));
        std::printf("%s\n", answer.format(true).c_str());
    }
    return kExitOk;
}

}  // namespace

bool runDescribeIfAsked(int argc, char** argv, int* exitCode) {
    bool json = false, help = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "-h" || a == "--help") {
            help = true;
        } else if (!a.empty() && a[0] == '-' && words.empty()) {
            return false;  // an option describe does not take: the usual parser reports it
        } else {
            words.push_back(a);
        }
    }
    const bool asked = (!words.empty() && words[0] == "describe") || (words.size() == 2 && words[0] == "help" &&
                                                                        words[1] == "describe");
    if (!asked) return false;
    if (help || words[0] == "help") {
        std::fputs(kUsage, stdout);
        *exitCode = kExitOk;
    } else if (words.size() != 2) {
        *exitCode = fail(json, kExitBadArguments, "bad-arguments", "describe needs exactly one <instance>");
    } else {
        *exitCode = describe(json, words[1]);
    }
    std::fflush(stdout);
    return true;
}

}  // namespace cli
}  // namespace qbd
