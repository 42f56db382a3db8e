// Turns a call record (hwrt/Observe.h) into what qbd-iris prints: the
// interface and method by name, the arguments and results decoded by the
// types of the installed interface definitions, read as qbd-iris call reads
// a reply (WireValues.h). What the definitions do not
// cover (an unknown interface or code, a record cut short, bytes that do not
// read as the types say) is shown as the code and the sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <hwrt/Observe.h>
#include <hwrt/Parcel.h>

#include "Record.h"

namespace qbd {
namespace cli {

struct DecodedCall {
    ::android::hardware::observe::CallRecordHeader header{};
    std::string descriptor;
    std::string interface;  // short name, or "?" when the request named none
    std::string method;     // name, or the code in hex
    // The values under their names, which are the decoder's definitions':
    // the decoder outlives the call.
    bool argsDecoded = false;
    Record args;
    bool resultsDecoded = false;
    std::string callStatus;  // the Status item of the reply, "" when there is none
    Record results;
    std::vector<uint8_t> request;  // the request image as recorded
    std::vector<uint8_t> reply;
};

// A delivered parcel of a recorded image (objects stand in as placeholders,
// descriptors as -1); false when the image does not validate.
bool deliverRecorded(const std::vector<uint8_t>& image, ::android::hardware::Parcel* parcel);

// The root interface's operations, which every object answers: read from
// the runtime's own text (runtime/definitions/IBase.txt, built into the
// tool), as are the service manager's and its notifications'.
const ::android::hardware::observe::InterfaceDefinition& rootDefinition();

class CallDecoder {
public:
    // With the definitions from $QBD_INTERFACE_DIR, else the installed ones,
    // and the runtime's own (root operations, service manager, notifications).
    CallDecoder();
    // Decodes one record (the bytes after its u32 size); false when it is
    // malformed.
    bool decode(const uint8_t* record, size_t size, DecodedCall* out) const;

    // "12:00:00.123456 received 4242/1000 -> 4243 IIris.get(...) -> ... 40 us"
    static std::string text(const DecodedCall& call);
    // A reply as text: its call status and results decoded for method code of
    // descriptor ("OK (result=0)"); without a definition, its status and
    // data size.
    std::string replyText(const std::string& descriptor, uint32_t code, const ::android::hardware::Parcel& reply) const;
    // The method's name (root operations included), else its code in hex.
    std::string methodName(const std::string& descriptor, uint32_t code) const;
    static std::string json(const DecodedCall& call);

private:
    // The values of args, in order, read from p as the types of descriptor's
    // definition say (structs and floats included); false when a type is
    // unknown or the bytes do not read as it says.
    bool readValues(const ::android::hardware::Parcel& p, const std::string& descriptor,
                    const std::vector<::android::hardware::observe::DefinedArgument>& args, Record* out) const;

    std::vector<::android::hardware::observe::InterfaceDefinition> mDefinitions;  // filled once, then read only
    std::vector<const ::android::hardware::observe::DefinedStruct*> mStructs;     // every struct of mDefinitions
};

}  // namespace cli
}  // namespace qbd
