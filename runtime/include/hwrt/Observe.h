// Looking into a running process from outside: its control socket, the call
// records it streams to a monitor, and the interface definitions that give
// transaction codes their method names and argument types.
//
// Control socket. Every process that has a socket of its own in the socket
// folder (p<pid>-<nonce>) also listens on c<pid>-<nonce> there. A client
// connects, sends one request line and reads the answer:
//
//   "waits\n"    -> "ok 1\n", then the process's threads that wait in an
//                   outgoing call or serve an incoming one, then the socket
//                   is closed. One item per line, words separated by spaces:
//                     process <pid> <max binder threads> <name>
//                     thread <tid> <depth>           (for each busy thread)
//                     frame <waiting|serving> <peer pid> <code> <chain, hex>
//                           <for how long, ms> <interface descriptor or ->
//                                                    (outermost first)
//                     end
//   "monitor\n"  -> "ok 1\n", then a stream of call records (below) until the
//                   client closes the socket;
//   anything else -> "unknown\n".
// Only a peer of the process's own user (or root) is answered; others get
// "denied\n" (the kernel's SO_PEERCRED of the connection decides).
//
// Call record (monitor stream; native byte order, the peer is on this
// machine): a u32 byte count of what follows, then a CallRecordHeader, then
// the interface descriptor, the request image and the reply image
// (parcel wire images, see docs/parcel-encoding.md, each cut at
// kMaxRecordImage bytes; the address fields of embedded buffers are zeroed,
// so no address of the process goes out).
//
// A monitor that does not read is cut off (its socket closed) once
// kMonitorQueueBytes of records wait for it: the process never waits for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hwrt/Export.h"

namespace android {
namespace hardware {
namespace observe {

constexpr uint32_t kControlVersion = 1;
constexpr size_t kMaxRecordImage = 64 * 1024;
constexpr size_t kMonitorQueueBytes = 4 * 1024 * 1024;
// Monitors one process serves at once; one more is answered "busy\n".
constexpr int kMaxMonitors = 8;

enum Direction : uint8_t {
    kReceived = 1,  // a transaction this process served
    kSent = 2,      // a transaction this process sent
};

enum RecordFlags : uint8_t {
    kRequestCut = 1,  // the request image is incomplete
    kReplyCut = 2,    // the reply image is incomplete
    kOneway = 4,
    kFaulted = 8,  // a fault switch acted on the call
};

struct HWRT_EXPORT CallRecordHeader {
    uint16_t version;  // kControlVersion
    uint8_t direction;
    uint8_t flags;
    uint32_t code;
    int64_t startNs;    // CLOCK_REALTIME when the call began
    uint64_t latencyNs;  // until the reply was handed over (sent or received)
    int32_t callerPid;
    uint32_t callerUid;
    int32_t calleePid;
    int32_t status;  // the transport's status: OK, or the error the call ended with
    uint32_t descriptorSize;
    uint32_t requestSize;  // bytes of the request image that follow
    uint32_t replySize;
    uint32_t requestTotal;  // the request image's full size
    uint32_t replyTotal;
    uint32_t reserved;
};
static_assert(sizeof(CallRecordHeader) == 64, "the record header is 64 bytes on the wire");

// The control socket's file name of the process whose own socket is
// ownName ("p<pid>-<nonce>" -> "c<pid>-<nonce>"); empty for other names.
HWRT_EXPORT std::string controlSocketName(const std::string& ownName);

// ---- interface definitions ---------------------------------------------------
//
// The text form (one per interface, display/definitions/*.txt; the
// generator's language, docs/definition-language.md). It is read by the
// generator's own parser, without the generator's checks: what it reads
// serves to name and decode calls of installed interfaces, and a line that
// does not read is left out.
//   interface <descriptor>
//   extends <descriptor>
//   method <code> <name> [oneway]
//     in <type> <name>
//     out <type> <name>
//   struct <package>@<version>::<Name>
//     field <type> <name>
// Blank lines and lines starting with '#' are skipped.

struct HWRT_EXPORT DefinedArgument {
    std::string type;
    std::string name;
};
struct HWRT_EXPORT DefinedMethod {
    uint32_t code = 0;
    std::string name;
    bool oneway = false;
    std::vector<DefinedArgument> in;
    std::vector<DefinedArgument> out;
};
// A struct of a package; fields are DefinedArguments (type and name).
struct HWRT_EXPORT DefinedStruct {
    std::string name;  // <package>@<version>::<Name>
    std::vector<DefinedArgument> fields;
};
struct HWRT_EXPORT InterfaceDefinition {
    std::string file;  // the file name it was read from, if any
    std::string text;
    std::string descriptor;  // empty for a text of structs only
    std::string extends;
    std::vector<DefinedMethod> methods;
    std::vector<DefinedStruct> structs;

    const DefinedMethod* method(uint32_t code) const;
    const DefinedMethod* method(const std::string& name) const;
};

HWRT_EXPORT InterfaceDefinition parseInterfaceDefinition(const std::string& text);
// Every *.txt of folder (none when it cannot be read).
HWRT_EXPORT std::vector<InterfaceDefinition> readInterfaceDefinitions(const std::string& folder);
// The folders definitions are installed in: $HWRT_INTERFACE_DIR when set,
// else every <prefix>/share/*/interface, where <prefix> holds the runtime
// library's lib folder.
HWRT_EXPORT std::vector<std::string> interfaceDefinitionFolders();
// The definition of descriptor from those folders, or null.
HWRT_EXPORT const InterfaceDefinition* findInterfaceDefinition(const std::vector<InterfaceDefinition>& all,
                                                               const std::string& descriptor);

// "vendor.x@1.0::IFoo" -> "IFoo".
HWRT_EXPORT std::string shortInterfaceName(const std::string& descriptor);

}  // namespace observe
}  // namespace hardware
}  // namespace android
