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

#include "Cli.h"
#include "Record.h"
#include "ServiceDefinitions.h"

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
    "Prints the methods (and structs) of the interfaces of the service registered\n"
    "under <instance> (a name, looked up as IIris, or <descriptor>/<name>, or\n"
    "<IName>/<name>, as for call), with their codes and argument and result types, from the\n"
    "installed interface definitions (share/quenbright-display/interface, or\n"
    "$QBD_INTERFACE_DIR). Each definition is checked against the digest the\n"
    "service reports in its hash chain; a definition that differs is not printed\n"
    "(exit 5). The root interface has no definition text.\n";

using ::android::hardware::observe::DefinedArgument;
using ::android::hardware::observe::DefinedMethod;
using ::android::hardware::observe::DefinedStruct;
using Definition = ::android::hardware::observe::InterfaceDefinition;

// Joins type and name pairs with commas, as in "int32_t a, string b"; an empty list gives an empty
// string.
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
        std::printf("%s\n", m.oneway ? " oneway" : "");
    }
    for (const DefinedStruct& st : d.structs) std::printf("  struct %s {%s}\n", st.name.c_str(), arguments(st.fields).c_str());
}

Record definitionRecord(const Definition& d, const std::string& digest) {
    std::vector<Record> methods;
    for (const DefinedMethod& m : d.methods) {
        methods.push_back(Record()
                              .add("code", int64_t(m.code))
                              .add("name", m.name)
                              .addRecords("in", argumentRecords(m.in))
                              .addRecords("out", argumentRecords(m.out))
                              .addBool("oneway", m.oneway));
    }
    std::vector<Record> structs;
    for (const DefinedStruct& st : d.structs) {
        structs.push_back(Record().add("name", st.name).addRecords("fields", argumentRecords(st.fields)));
    }
    return Record()
        .add("descriptor", d.descriptor)
        .add("definition", d.file)
        .add("sha256", digest)
        .add("extends", d.extends)
        .addRecords("methods", std::move(methods))
        .addRecords("structs", std::move(structs));
}

int describe(bool json, const std::string& instance) {
    std::string descriptor, name, why;
    if (!resolveInstance(instance, &descriptor, &name, &why)) {
        return reportFailure(json, kExitBadArguments, "bad-arguments", why);
    }
    sp<IBase> service;
    if (int rc = findService(json, descriptor, name, &service)) return rc;
    ServiceDefinitions defs;
    if (int rc = readServiceDefinitions(json, service, &defs)) return rc;
    std::vector<Record> interfaces;
    for (const CheckedInterface& i : defs.interfaces) {
        if (json) {
            interfaces.push_back(definitionRecord(*i.definition, i.digest));
        } else {
            printText(*i.definition, i.digest);
        }
    }
    if (json) {
        const Record answer =
            Record().addBool("ok", true).add("instance", name).addRecords("interfaces", std::move(interfaces));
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
        *exitCode = reportFailure(json, kExitBadArguments, "bad-arguments", "describe needs exactly one <instance>");
    } else {
        *exitCode = describe(json, words[1]);
    }
    std::fflush(stdout);
    return true;
}

}  // namespace cli
}  // namespace qbd
