// Decoding call records with the interface definitions.
#include "CallDecoder.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include <hwrt/Base.h>
#include <hwrt/Binder.h>
#include <hwrt/Errors.h>
#include <hwrt/HidlTypes.h>
#include <hwrt/Parcel.h>
#include <hwrt/Status.h>

#include "Cli.h"
#include "Record.h"

namespace qbd {
namespace cli {

namespace observe = ::android::hardware::observe;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Status;

namespace {

// Stands for every object a recorded call carried: only null or not shows.
class Placeholder : public BHwBinder {};

struct RootName {
    uint32_t code;
    const char* name;
};
const RootName kRootNames[] = {
    {::android::hidl::base::V1_0::kRootCodeInterfaceChain, "interfaceChain"},
    {::android::hidl::base::V1_0::kRootCodeDebug, "debug"},
    {::android::hidl::base::V1_0::kRootCodeInterfaceDescriptor, "interfaceDescriptor"},
    {::android::hidl::base::V1_0::kRootCodeGetHashChain, "getHashChain"},
    {::android::hidl::base::V1_0::kRootCodeSetHALInstrumentation, "setHALInstrumentation"},
    {::android::hidl::base::V1_0::kRootCodePing, "ping"},
    {::android::hidl::base::V1_0::kRootCodeGetDebugInfo, "getDebugInfo"},
    {::android::hidl::base::V1_0::kRootCodeNotifySyspropsChanged, "notifySyspropsChanged"},
};

uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

bool deliverRecorded(const std::vector<uint8_t>& image, Parcel* parcel) {
    if (image.size() < 32) return false;
    const uint32_t binders = loadU32(image.data() + 16);
    const uint32_t fds = loadU32(image.data() + 20);
    if (binders > Parcel::kMaxObjects || fds > Parcel::kMaxFds) return false;
    static const sp<IBinder> placeholder = new Placeholder;
    std::unique_ptr<uint8_t[]> block(new uint8_t[image.size()]);
    std::memcpy(block.get(), image.data(), image.size());
    return parcel->setFromWire(std::move(block), image.size(), std::vector<sp<IBinder>>(binders, placeholder),
                               std::vector<int>(fds, -1)) == OK;
}

namespace {

template <typename T>
bool readScalar(const Parcel& p, status_t (Parcel::*read)(T*) const, DecodedValue* v) {
    T x{};
    if ((p.*read)(&x) != OK) return false;
    v->text = std::to_string(x);
    if (std::is_same<T, uint64_t>::value) {
        v->kind = DecodedValue::Kind::kUnsigned;
        v->unsignedNumber = uint64_t(x);
    } else {
        v->number = int64_t(x);
    }
    return true;
}

std::string textList(const std::vector<int64_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

void setString(DecodedValue* v, std::string text, std::string value) {
    v->kind = DecodedValue::Kind::kString;
    v->text = std::move(text);
    v->string = std::move(value);
}

size_t elementSize(const std::string& t) {
    if (t == "bool" || t == "int8_t" || t == "uint8_t") return 1;
    if (t == "int16_t" || t == "uint16_t") return 2;
    if (t == "int32_t" || t == "uint32_t" || t == "float") return 4;
    if (t == "int64_t" || t == "uint64_t" || t == "double") return 8;
    return 0;
}

int64_t element(const uint8_t* p, const std::string& t) {
    if (t == "bool") return *p != 0;
    if (t == "int8_t") return int8_t(*p);
    if (t == "uint8_t") return *p;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    if (t == "int16_t") return std::memcpy(&i16, p, 2), i16;
    if (t == "uint16_t") return std::memcpy(&u16, p, 2), u16;
    if (t == "int32_t") return std::memcpy(&i32, p, 4), i32;
    if (t == "uint32_t") return std::memcpy(&u32, p, 4), u32;
    std::memcpy(&i64, p, 8);
    return i64;
}

bool readVector(const Parcel& p, const std::string& of, DecodedValue* v) {
    const size_t size = elementSize(of);
    if (size == 0 || of == "float" || of == "double") return false;
    size_t handle = 0, child = 0;
    const void* record = nullptr;
    const void* data = nullptr;
    if (p.readBuffer(16, &handle, &record) != OK) return false;
    const uint32_t count = loadU32(static_cast<const uint8_t*>(record) + 8);
    if (p.readNullableEmbeddedBuffer(size_t(count) * size, &child, handle, 0, &data) != OK) return false;
    std::vector<int64_t> values;
    for (uint32_t i = 0; i < count; ++i) values.push_back(element(static_cast<const uint8_t*>(data) + i * size, of));
    v->kind = DecodedValue::Kind::kNumbers;
    v->text = textList(values);
    v->numbers = std::move(values);
    return true;
}

bool readValue(const Parcel& p, const std::string& type, DecodedValue* v) {
    if (type == "bool") {
        bool b = false;
        if (p.readBool(&b) != OK) return false;
        v->kind = DecodedValue::Kind::kBool;
        v->flag = b;
        v->text = b ? "true" : "false";
        return true;
    }
    if (type == "uint8_t") return readScalar<uint8_t>(p, &Parcel::readUint8, v);
    if (type == "int8_t") return readScalar<int8_t>(p, &Parcel::readInt8, v);
    if (type == "int32_t") return readScalar<int32_t>(p, &Parcel::readInt32, v);
    if (type == "uint32_t") return readScalar<uint32_t>(p, &Parcel::readUint32, v);
    if (type == "int64_t") return readScalar<int64_t>(p, &Parcel::readInt64, v);
    if (type == "uint64_t") return readScalar<uint64_t>(p, &Parcel::readUint64, v);
    if (type == "string") {
        size_t handle = 0;
        const void* record = nullptr;
        if (p.readBuffer(sizeof(hidl_string), &handle, &record) != OK) return false;
        const auto* s = static_cast<const hidl_string*>(record);
        if (::android::hardware::readEmbeddedFromParcel(*s, p, handle, 0) != OK) return false;
        const std::string value(s->c_str(), s->size());
        setString(v, "\"" + printable(value) + "\"", value);
        return true;
    }
    if (type == "vec<string>") {
        const ::android::hardware::hidl_vec<hidl_string>* strings = nullptr;
        if (::android::hardware::readStringVec(&strings, p) != OK) return false;
        v->kind = DecodedValue::Kind::kStrings;
        v->text = "[";
        for (const hidl_string& one : *strings) {
            const std::string value(one.c_str(), one.size());
            v->text += (v->strings.empty() ? "\"" : ", \"") + printable(value) + "\"";
            v->strings.push_back(value);
        }
        v->text += "]";
        return true;
    }
    if (type.compare(0, 4, "vec<") == 0 && type.back() == '>') return readVector(p, type.substr(4, type.size() - 5), v);
    if (type == "handle") {
        const ::android::hardware::native_handle_t* h = nullptr;
        if (p.readNullableNativeHandleNoDup(&h) != OK) return false;
        setString(v, h ? "<handle: descriptors not recorded>" : "null", h ? "handle" : "null");
        return true;
    }
    const std::string base = observe::shortInterfaceName(type);
    if (!base.empty() && base[0] == 'I') {  // an interface: an object
        sp<IBinder> b;
        if (p.readNullableStrongBinder(&b) != OK) return false;
        setString(v, b ? "<object>" : "null", b ? "object" : "null");
        return true;
    }
    return false;
}

bool readAll(const Parcel& p, const std::vector<observe::DefinedArgument>& args, std::vector<DecodedValue>* out) {
    for (const observe::DefinedArgument& a : args) {
        DecodedValue v;
        v.name = a.name;
        if (!readValue(p, a.type, &v)) return false;
        out->push_back(std::move(v));
    }
    return true;
}

std::string hexCode(uint32_t code) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%" PRIx32, code);
    return buf;
}

std::string utcTime(int64_t ns) {
    const time_t secs = time_t(ns / 1000000000);
    tm t{};
    gmtime_r(&secs, &t);
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%06d", t.tm_hour, t.tm_min, t.tm_sec,
                  int((ns % 1000000000) / 1000));
    return buf;
}

std::string values(const std::vector<DecodedValue>& v) {
    std::string s;
    for (const DecodedValue& x : v) s += (s.empty() ? "" : ", ") + x.name + "=" + x.text;
    return s;
}

// The names are the values' own: v outlives the record.
Record valuesRecord(const std::vector<DecodedValue>& v) {
    Record r;
    for (const DecodedValue& x : v) {
        const char* name = x.name.c_str();
        switch (x.kind) {
            case DecodedValue::Kind::kSigned: r.add(name, x.number); break;
            case DecodedValue::Kind::kUnsigned: r.addUnsigned(name, x.unsignedNumber); break;
            case DecodedValue::Kind::kBool: r.addBool(name, x.flag); break;
            case DecodedValue::Kind::kString: r.add(name, x.string); break;
            case DecodedValue::Kind::kNumbers: r.addNumbers(name, x.numbers); break;
            case DecodedValue::Kind::kStrings: r.addStrings(name, x.strings); break;
        }
    }
    return r;
}

}  // namespace

std::string rootDefinitionText() {
    namespace base = ::android::hidl::base::V1_0;
    const auto code = [](uint32_t c) { return std::to_string(c); };
    return std::string("interface ") + base::IBase::descriptor + "\n" +
           "method " + code(base::kRootCodeInterfaceChain) + " interfaceChain\n  out vec<string> descriptors\n" +
           "method " + code(base::kRootCodeInterfaceDescriptor) + " interfaceDescriptor\n  out string descriptor\n" +
           "method " + code(base::kRootCodePing) + " ping\n" +
           "method " + code(base::kRootCodeGetDebugInfo) +
           " getDebugInfo\n  out int32_t pid\n  out uint64_t ptr\n  out int32_t arch\n" +
           "method " + code(base::kRootCodeSetHALInstrumentation) + " setHALInstrumentation\n" +
           "method " + code(base::kRootCodeNotifySyspropsChanged) + " notifySyspropsChanged\n";
}

namespace {

// The service manager's interfaces (docs/service-manager.md), which have no
// definition file either. debugDump's and listChunk's inline strings are
// not in the language: their calls are named, their values not shown.
const char kManagerDefinitionText[] =
    "interface android.hidl.manager@1.0::IServiceManager\n"
    "method 1 get\n  in string descriptor\n  in string name\n  out IBase service\n"
    "method 2 add\n  in string name\n  in IBase service\n  in vec<string> chain\n  out bool added\n"
    "method 3 list\n  out vec<string> names\n"
    "method 4 registerForNotifications\n  in string descriptor\n  in string name\n"
    "  in IServiceNotification callback\n  out bool subscribed\n"
    "method 5 debugDump\n"
    "method 6 unregisterForNotifications\n  in string descriptor\n  in string name\n"
    "  in IServiceNotification callback\n  out bool unsubscribed\n"
    "method 7 listChunk\n"
    "method 8 getWithIncarnation\n  in string descriptor\n  in string name\n  out IBase service\n"
    "  out uint64_t incarnation\n  out int64_t since\n";
const char kNotificationDefinitionText[] =
    "interface android.hidl.manager@1.0::IServiceNotification\n"
    "method 1 onRegistration oneway\n  in string descriptor\n  in string name\n  in bool preexisting\n";

}  // namespace

CallDecoder::CallDecoder() {
    std::vector<std::string> folders;
    if (const char* dir = std::getenv("QBD_INTERFACE_DIR"); dir != nullptr && *dir != '\0') folders.push_back(dir);
    else folders = observe::interfaceDefinitionFolders();
    for (const std::string& f : folders)
        for (auto& d : observe::readInterfaceDefinitions(f)) mDefinitions.push_back(std::move(d));
    mDefinitions.push_back(observe::parseInterfaceDefinition(rootDefinitionText()));
    mDefinitions.push_back(observe::parseInterfaceDefinition(kManagerDefinitionText));
    mDefinitions.push_back(observe::parseInterfaceDefinition(kNotificationDefinitionText));
}

std::string CallDecoder::methodName(const std::string& descriptor, uint32_t code) const {
    for (const RootName& r : kRootNames)
        if (r.code == code) return r.name;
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
        std::vector<DecodedValue> results;
        if (readAll(reply, m->out, &results)) return "OK" + (results.empty() ? "" : " (" + values(results) + ")");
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
        out->argsDecoded = readAll(request, m->in, &out->args);
        if (!out->argsDecoded) out->args.clear();
    }
    Parcel reply;
    if (h.status == OK && !(h.flags & observe::kReplyCut) && deliverRecorded(out->reply, &reply)) {
        Status st;
        if (::android::hardware::readFromParcel(&st, reply) == OK) {
            out->callStatus = st.isOk() ? "OK" : st.description();
            out->resultsDecoded = !st.isOk() || readAll(reply, m->out, &out->results);
            if (!out->resultsDecoded) out->results.clear();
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
    if (c.argsDecoded) s += "(" + values(c.args) + ")";
    else s += " (request " + std::to_string(h.requestTotal) + " bytes)";
    if (h.flags & observe::kOneway) s += " oneway";
    if (h.status != OK) {
        s += " -> " + ::android::statusToString(h.status);
    } else if (!(h.flags & observe::kOneway)) {
        s += " -> ";
        if (c.resultsDecoded) {
            s += printable(c.callStatus);
            if (!c.results.empty()) s += " (" + values(c.results) + ")";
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
    if (c.argsDecoded) o.addRecord("args", valuesRecord(c.args));
    if (c.resultsDecoded) o.add("callStatus", c.callStatus).addRecord("results", valuesRecord(c.results));
    o.add("requestBytes", int64_t(h.requestTotal)).add("replyBytes", int64_t(h.replyTotal));
    char latency[32];
    std::snprintf(latency, sizeof(latency), "%.1f", double(h.latencyNs) / 1000.0);
    o.addDecimal("latencyMicros", latency).addBool("faulted", (h.flags & observe::kFaulted) != 0);
    return o.format(true);
}

}  // namespace cli
}  // namespace qbd
