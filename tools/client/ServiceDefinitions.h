// What qbd-iris knows of a service's interfaces: the installed definition
// texts (share/quenbright-display/interface, or $QBD_INTERFACE_DIR) of each
// interface of its chain, found by the descriptor on their first line (the
// service's strings never make a path) and taken only when the text's SHA-256
// is the digest the service reports in its hash chain. describe prints
// them; call makes calls by them.
#pragma once

#include <string>
#include <vector>

#include <hwrt/Base.h>
#include <hwrt/Observe.h>

namespace qbd {
namespace cli {

// The folder definition texts are read from.
std::string definitionsFolder();

// The descriptor and name <instance> stands for: <name> (as IIris),
// <descriptor>/<name>, or <IName>/<name> for the one installed interface of
// that short name. False, with *why, otherwise.
bool resolveInstance(const std::string& instance, std::string* descriptor, std::string* name, std::string* why);

// The service registered as descriptor/instance. kExitOk with *service set,
// or the exit code of the failure (already reported, in JSON too with json).
int findService(bool json, const std::string& descriptor, const std::string& instance,
                ::android::sp<::android::hidl::base::V1_0::IBase>* service);

struct CheckedInterface {
    const ::android::hardware::observe::InterfaceDefinition* definition;
    std::string digest;  // hexadecimal, the service's and the text's
};

struct ServiceDefinitions {
    std::string folder;
    std::vector<::android::hardware::observe::InterfaceDefinition> texts;  // every text of the folder
    std::vector<std::string> chain;           // the service's, most derived first
    std::vector<CheckedInterface> interfaces;  // one per chain entry but the root (which has no text)

    // Every struct of every text (for the types of the methods).
    std::vector<const ::android::hardware::observe::DefinedStruct*> structs() const;
};

// Reads the service's chains and the definitions of its interfaces, each
// checked against its digest. kExitOk, or the exit code of the failure
// (already reported): no definition, a text that is not the service's, a
// chain that cannot be had.
int readServiceDefinitions(bool json, const ::android::sp<::android::hidl::base::V1_0::IBase>& service,
                           ServiceDefinitions* out);

}  // namespace cli
}  // namespace qbd
