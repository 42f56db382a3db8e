// Decoding call records with the interface definitions.
#include "CallDecoder.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <hwrt/Base.h>
#include <hwrt/Binder.h>
#include <hwrt/Errors.h>
#include <hwrt/HidlTypes.h>
#include <hwrt/Parcel.h>
#include <hwrt/Status.h>

#include "Cli.h"
#include "Record.h"
#include "RuntimeDefinitions.h"
#include "WireValues.h"

namespace qbd {
namespace cli {

namespace observe = ::android::hardware::observe;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Status;

namespace {

// Stands for every object a recorded call carried: only null or not shows.
class Placeholder : public BHwBinder {};

// Copies the bytes out instead of casting the pointer, because p points into a byte buffer at an
// offset where a uint32_t need not be aligned. The value is taken in the machine's own byte order.
uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

// Rebuilds a readable parcel from recorded bytes. The size check comes first so that the two
// counts, at bytes 16 to 19 and 20 to 23, lie inside the image.
bool deliverRecorded(const std::vector<uint8_t>& image, Parcel* parcel) {
    if (image.size() < 32) return false;
    const uint32_t binders = loadU32(image.data() + 16);
    const uint32_t fds = loadU32(image.data() + 20);
    // Both counts come from the recorded bytes and size the two vectors built below, so they are
    // held to the parcel's own limits before anything is allocated from them.
    if (binders > Parcel::kMaxObjects || fds > Parcel::kMaxFds) return false;
    // One placeholder serves every recorded object: an image that counts 2 objects and 1
    // descriptor gets two references to it and the list {-1}.
    static const sp<IBinder> placeholder = new Placeholder;
    // setFromWire takes over the block it is given, so it gets a copy and the caller's image stays
    // intact.
    std::unique_ptr<uint8_t[]> block(new uint8_t[image.size()]);
    std::memcpy(block.get(), image.data(), image.size());
    return parcel->setFromWire(std::move(block), image.size(), std::vector<sp<IBinder>>(binders, placeholder),
                               std::vector<int>(fds, -1)) == OK;
}

namespace {

std::string hexCode(uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%" PRIx32, code);
    return buf;
}

// Shows the time of day without the date, with the rest cut to microseconds: 43200123456789 ns is
// 43200 s and 123456789 ns, giving "12:00:00.123456".
std::string utcTime(int64_t ns) {
    const time_t secs = time_t(ns / 1000000000);
    tm t{};
    gmtime_r(&secs, &t);
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%06d", t.tm_hour, t.tm_min, t.tm_sec,
                  int((ns % 1000000000) / 1000));
    return buf;
}

}  // namespace

const observe::InterfaceDefinition& rootDefinition() {
    static const observe::InterfaceDefinition root = [] {
        for (const char* text : kRuntimeDefinitionTexts) {
            observe::InterfaceDefinition d = observe::parseInterfaceDefinition(text);
            if (d.descriptor == ::android::hidl::base::V1_0::IBase::descriptor) return d;
        }
        return observe::InterfaceDefinition();
    }();
    return root;
}

namespace {

// An `item` line's kind (debugDump's DumpEntries) reads as a struct without
// fields, which no package may define: its wire form is written by hand and
// unknown here. The calls that carry one show the values before it and
// nothing of it, as they did before the runtime's texts were read.
bool isHandWrittenItem(const std::string& type, const std::string& descriptor,
                       const std::vector<const observe::DefinedStruct*>& structs) {
    const size_t at = descriptor.rfind("::");
    const std::string full = type.find("::") != std::string::npos || at == std::string::npos
                                 ? type
                                 : descriptor.substr(0, at) + "::" + type;
    for (const observe::DefinedStruct* st : structs)
        if (st->name == full) return st->fields.empty();
    return false;
}

}  // namespace

CallDecoder::CallDecoder() {
    std::vector<std::string> folders;
    if (const char* dir = std::getenv("QBD_INTERFACE_DIR"); dir != nullptr && *dir != '\0') folders.push_back(dir);
    else folders = observe::interfaceDefinitionFolders();
    for (const std::string& f : folders)
        for (auto& d : observe::readInterfaceDefinitions(f)) mDefinitions.push_back(std::move(d));
    for (const char* text : kRuntimeDefinitionTexts) mDefinitions.push_back(observe::parseInterfaceDefinition(text));
    for (const observe::InterfaceDefinition& d : mDefinitions)
        for (const observe::DefinedStruct& st : d.structs) mStructs.push_back(&st);
}

bool CallDecoder::readValues(const Parcel& p, const std::string& descriptor,
                             const std::vector<observe::DefinedArgument>& args, Record* out) const {
    for (const observe::DefinedArgument& a : args) {
        if (isHandWrittenItem(a.type, descriptor, mStructs)) return true;
        std::shared_ptr<const WireType> type;
        std::string why;
        if (!resolveWireType(a.type, descriptor, mStructs, &type, &why) ||
            !readWireValue(p, *type, a.name.c_str(), out, &why)) {
            return false;
        }
    }
    return true;
}

std::string CallDecoder::methodName(const std::string& descriptor, uint32_t code) const {
    // Root operations have codes of their own, whatever the interface.
    if (const observe::DefinedMethod* root = rootDefinition().method(code)) return root->name;
    const observe::InterfaceDefinition* d = observe::findInterfaceDefinition(mDefinitions, descriptor);
    const observe::DefinedMethod* m = d ? d->method(code) : nullptr;
    return m ? m->name : hexCode(code);
}

std::string CallDecoder::replyText(const std::string& descriptor, uint32_t code, const Parcel& reply) const {
    const observe::InterfaceDefinition* d = observe::findInterfaceDefinition(mDefinitions, descriptor);
    const observe::DefinedMethod* m = d ? d->method(code) : nullptr;
    reply.setDataPosition(0);
    Status st;
    if (m != nullptr && ::android::hardware::readFromParcel(&st, reply) == OK) {
        if (!st.isOk()) return st.description();
        Record results;
        if (readValues(reply, descriptor, m->out, &results)) {
            const std::string shown = results.textList();
            return "OK" + (shown.empty() ? "" : " (" + shown + ")");
        }
    }
    return "reply of " + std::to_string(reply.dataSize()) + " data bytes";
}

bool CallDecoder::decode(const uint8_t* record, size_t size, DecodedCall* out) const {
    observe::CallRecordHeader& h = out->header;
    if (size < sizeof(h)) return false;
    std::memcpy(&h, record, sizeof(h));
    if (h.version != observe::kControlVersion ||
        size_t(h.descriptorSize) + h.requestSize + h.replySize != size - sizeof(h))
        return false;
    const uint8_t* at = record + sizeof(h);
    out->descriptor.assign(reinterpret_cast<const char*>(at), h.descriptorSize);
    at += h.descriptorSize;
    out->request.assign(at, at + h.requestSize);
    at += h.requestSize;
    out->reply.assign(at, at + h.replySize);

    out->interface = out->descriptor.empty() ? "?" : observe::shortInterfaceName(out->descriptor);
    out->method = methodName(out->descriptor, h.code);
    const observe::InterfaceDefinition* d = observe::findInterfaceDefinition(mDefinitions, out->descriptor);
    const observe::DefinedMethod* m = d ? d->method(h.code) : nullptr;
    if (m == nullptr) return true;

    Parcel request;
    if (!(h.flags & observe::kRequestCut) && deliverRecorded(out->request, &request) &&
        request.enforceInterface(out->descriptor.c_str())) {
        out->argsDecoded = readValues(request, out->descriptor, m->in, &out->args);
        if (!out->argsDecoded) out->args = Record();
    }
    Parcel reply;
    if (h.status == OK && !(h.flags & observe::kReplyCut) && deliverRecorded(out->reply, &reply)) {
        Status st;
        if (::android::hardware::readFromParcel(&st, reply) == OK) {
            out->callStatus = st.isOk() ? "OK" : st.description();
            out->resultsDecoded = !st.isOk() || readValues(reply, out->descriptor, m->out, &out->results);
            if (!out->resultsDecoded) out->results = Record();
        }
    }
    return true;
}

std::string CallDecoder::text(const DecodedCall& c) {
    const observe::CallRecordHeader& h = c.header;
    std::string s = utcTime(h.startNs);
    if (h.direction == observe::kReceived) {
        s += " received from " + std::to_string(h.callerPid) + " (uid " + std::to_string(h.callerUid) + ")";
    } else {
        s += " sent by " + std::to_string(h.callerPid) + " to " + std::to_string(h.calleePid);
    }
    s += " " + printable(c.interface) + "." + c.method;
    if (c.argsDecoded) s += "(" + c.args.textList() + ")";
    else s += " (request " + std::to_string(h.requestTotal) + " bytes)";
    if (h.flags & observe::kOneway) s += " oneway";
    if (h.status != OK) {
        s += " -> " + ::android::statusToString(h.status);
    } else if (!(h.flags & observe::kOneway)) {
        s += " -> ";
        if (c.resultsDecoded) {
            s += printable(c.callStatus);
            const std::string results = c.results.textList();
            if (!results.empty()) s += " (" + results + ")";
        } else {
            s += "reply " + std::to_string(h.replyTotal) + " bytes";
        }
    }
    char latency[32];
    std::snprintf(latency, sizeof(latency), " %.0f us", double(h.latencyNs) / 1000.0);
    s += latency;
    if (h.flags & observe::kFaulted) s += " [fault switch]";
    return s;
}

std::string CallDecoder::json(const DecodedCall& c) {
    const observe::CallRecordHeader& h = c.header;
    Record o;
    o.add("event", "call")
        .add("direction", h.direction == observe::kReceived ? "received" : "sent")
        .add("timeNs", h.startNs)
        .add("callerPid", int64_t(h.callerPid))
        .add("callerUid", int64_t(h.callerUid))
        .add("calleePid", int64_t(h.calleePid))
        .add("interface", c.descriptor)
        .add("method", c.method)
        .add("code", int64_t(h.code))
        .addBool("oneway", (h.flags & observe::kOneway) != 0)
        .add("status", ::android::statusToString(h.status));
    if (c.argsDecoded) o.addRecord("args", c.args);
    if (c.resultsDecoded) o.add("callStatus", c.callStatus).addRecord("results", c.results);
    o.add("requestBytes", int64_t(h.requestTotal)).add("replyBytes", int64_t(h.replyTotal));
    char latency[32];
    std::snprintf(latency, sizeof(latency), "%.1f", double(h.latencyNs) / 1000.0);
    o.addDecimal("latencyMicros", latency).addBool("faulted", (h.flags & observe::kFaulted) != 0);
    return o.format(true);
}

}  // namespace cli
}  // namespace qbd
