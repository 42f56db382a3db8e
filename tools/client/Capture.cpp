// qbd-iris capture <instance> -o FILE: the calls a service receives, written
// to a file as they come; qbd-iris replay FILE <instance>: those requests
// sent again, each reply compared with the recorded one.
//
// File format (version 1; native byte order, like the records themselves):
//   offset 0   8 bytes   "QBDCAPT\0"
//   offset 8   u32       file format version (1)
//   offset 12  u32       call record version (hwrt/Observe.h kControlVersion)
//   then, until the end: u32 size, then a call record of that size exactly
//   as the monitor stream carries it (CallRecordHeader, descriptor, request
//   image, reply image). Only received calls are written.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <hwrt/Base.h>
#include <hwrt/Binder.h>
#include <hwrt/ServiceManager.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>

#include "CallDecoder.h"
#include "Cli.h"
#include "Observe.h"
#include "PrivateFile.h"
#include "Record.h"

namespace qbd {
namespace cli {

namespace {

namespace observe = ::android::hardware::observe;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::ovanu::hardware::quenbright_display::V1_0::IIris;

// The closing NUL is the eighth byte of the file, so the array is written and compared by its size
// and not as a C string.
const char kMagic[8] = {'Q', 'B', 'D', 'C', 'A', 'P', 'T', '\0'};
constexpr uint32_t kFileVersion = 1;
// Bounds the size field that replay reads from a file: the header, both images at their largest,
// and 4096 bytes for the rest of the record.
constexpr size_t kMaxRecord = sizeof(observe::CallRecordHeader) + 4096 + 2 * observe::kMaxRecordImage;

// Copies the bytes because the address need not be aligned: records in a capture follow each other
// without padding. The caller makes sure that four bytes are there.
uint32_t loadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Rounds n up to a multiple of to, which must not be zero: align(5, 4) is 8, align(8, 8) stays 8
// and align(0, 8) is 0.
size_t align(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// A written parcel with the items of a recorded (and validated) request
// image, its buffers pointing into image. False with *why when the call
// carries what a replay cannot give again: an object or a descriptor.
bool rebuildRequest(const std::vector<uint8_t>& image, Parcel* out, std::string* why) {
    // This parcel serves only the validation. It has to come first, because the code below takes
    // sizes, item lengths and buffer indexes from the image without checking them again.
    Parcel check;
    if (!deliverRecorded(image, &check)) {
        *why = "the recorded request does not validate";
        return false;
    }
    if (loadU32(image.data() + 20) != 0) {
        *why = "it carries file descriptors";
        return false;
    }
    // The image is a 32-byte header, the items padded to 8 bytes, the table of buffer entries,
    // then the buffers. With 20 bytes of items the table starts at 32 + 24 = 56.
    const size_t dataSize = loadU32(image.data() + 8);
    const size_t bufferCount = loadU32(image.data() + 12);
    const size_t table = 32 + align(dataSize, 8);
    std::vector<size_t> offsets(bufferCount);
    size_t at = table + bufferCount * sizeof(Parcel::BufferEntry);
    std::vector<Parcel::BufferEntry> entries(bufferCount);
    // The table holds lengths but the offsets are summed up here, each buffer taking its length
    // rounded up to 8. After a buffer of 5 bytes the next one starts 8 bytes further on.
    for (size_t i = 0; i < bufferCount; ++i) {
        std::memcpy(&entries[i], image.data() + table + i * sizeof(Parcel::BufferEntry), sizeof(Parcel::BufferEntry));
        offsets[i] = at;
        at += align(entries[i].length, 8);
    }
    // Each item is a 32-bit tag, with the kind in the top byte and the payload length in the lower
    // 24 bits, then the payload padded to 4 bytes. Tag 0x08000006 is a string of 5 characters and
    // one closing byte, taking 4 + 8 = 12 bytes. pos moves on before the switch, so the cases use
    // p, which stays at this item's payload.
    for (size_t pos = 32; pos < 32 + dataSize;) {
        const uint32_t tag = loadU32(image.data() + pos);
        const uint32_t kind = tag >> 24;
        const size_t length = tag & 0xffffff;
        const uint8_t* p = image.data() + pos + 4;
        pos += 4 + align(length, 4);
        status_t err = OK;
        int32_t i32;
        int64_t i64;
        switch (kind) {
            case 1: err = out->writeBool(p[0] != 0); break;
            case 2: err = out->writeUint8(p[0]); break;
            case 3: err = out->writeInt8(int8_t(p[0])); break;
            case 4:
                std::memcpy(&i32, p, 4);
                err = out->writeInt32(i32);
                break;
            case 5: err = out->writeUint32(loadU32(p)); break;
            // Items are aligned to 4 bytes only, so a 64-bit payload is copied out instead of read
            // in place.
            case 6:
                std::memcpy(&i64, p, 8);
                err = out->writeInt64(i64);
                break;
            case 7:
                // Going through the signed variable loses nothing, since the cast back to uint64_t
                // restores the same 64 bits.
                std::memcpy(&i64, p, 8);
                err = out->writeUint64(uint64_t(i64));
                break;
            // The recorded length counts one byte after the text. Passing the length explicitly
            // keeps NUL bytes inside the string.
            case 8: err = out->writeString(std::string(reinterpret_cast<const char*>(p), length - 1)); break;
            case 9: err = out->writeInterfaceToken(reinterpret_cast<const char*>(p)); break;
            // The item holds only an index into the table. The data stays in image, which
            // therefore has to outlive the parcel; a null buffer keeps its recorded length but
            // gets no data.
            case 10: {
                const uint32_t index = loadU32(p);
                const Parcel::BufferEntry& e = entries[index];
                const void* data = (e.flags & Parcel::kBufferNull) ? nullptr : image.data() + offsets[index];
                size_t handle = 0;
                // The parent number is passed on as recorded, so buffers have to be written in
                // their recorded order for it to name the same parent again.
                if (e.flags & Parcel::kBufferHasParent)
                    err = out->writeEmbeddedBuffer(data, e.length, &handle, e.parent, e.parentOffset);
                else
                    err = out->writeBuffer(data, e.length, &handle);
                break;
            }
            // Only the null object, marked by all bits set, can be given again. A real one
            // referred to something that existed while the capture ran.
            case 11:
                if (loadU32(p) != 0xffffffffu) {
                    *why = "it carries an object";
                    return false;
                }
                err = out->writeStrongBinder(nullptr);
                break;
            // As with objects, the null handle (-1) is written again and any other ends the
            // rebuild.
            case 13:
                if (int32_t(loadU32(p)) != -1) {
                    *why = "it carries a handle";
                    return false;
                }
                err = out->writeNativeHandleNoDup(nullptr);
                break;
            default: *why = "it carries file descriptors"; return false;
        }
        // One check serves the writes of all cases. On failure the parcel is left half filled, and
        // the caller must not send it.
        if (err != OK) {
            *why = "it cannot be written again (" + ::android::statusToString(err) + ")";
            return false;
        }
    }
    return true;
}

// The binder of IIris/instance, or null (*code says why).
sp<IBinder> serviceBinder(bool json, const std::string& instance, int* code) {
    // A manager object that is not remote counts as none, since the lookup has to reach another
    // process.
    sp<IServiceManager> sm = ::android::hardware::defaultServiceManager();
    if (sm == nullptr || !sm->isRemote()) {
        *code = reportFailure(json, kExitNoService, "no-manager", "no qbd-servicemanager answers");
        return nullptr;
    }
    // A failed lookup and an empty answer get the same report and exit code.
    auto found = sm->get(IIris::descriptor, instance);
    if (!found.isOk() || found.valueUnchecked() == nullptr) {
        *code = reportFailure(
            json, kExitNoService, "no-service",
            "no service " + std::string(IIris::descriptor) + "/" + printable(instance) + " is registered");
        return nullptr;
    }
    sp<IBase> base = found.valueUnchecked();
    // Replay needs the binder under the interface, because it sends recorded transaction codes and
    // parcels directly instead of calling typed methods.
    return ::android::hardware::getOrCreateCachedBinder(base.get());
}

}  // namespace

int runCapture(const ObserveOptions& opts) {
    // The calls' arguments go into it: private to this user.
    std::string why;
    const int fd = ::android::hardware::details::openPrivateFile(opts.output, &why);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            why = std::strerror(errno);
            ::close(fd);
        }
        return reportFailure(opts.json, kExitFailure, "cannot-write", "cannot write " + printable(opts.output) + ": " + why);
    }
    const uint32_t versions[2] = {kFileVersion, observe::kControlVersion};
    std::fwrite(kMagic, 1, sizeof(kMagic), file);
    std::fwrite(versions, sizeof(uint32_t), 2, file);
    std::fflush(file);
    long long written = 0;
    const int rc = followCalls(opts, [&](const DecodedCall& call, const uint8_t* record, size_t size) {
        if (call.header.direction != observe::kReceived) return false;
        const uint32_t n = static_cast<uint32_t>(size);
        std::fwrite(&n, sizeof(n), 1, file);
        std::fwrite(record, 1, size, file);
        std::fflush(file);
        ++written;
        if (opts.json)
            std::printf("%s\n", CallDecoder::json(call).c_str());
        else
            std::printf("captured %lld: %s\n", written, CallDecoder::text(call).c_str());
        std::fflush(stdout);
        return true;
    });
    std::fclose(file);
    return rc;
}

// Sends the recorded requests one by one in file order, each waiting for its transaction to
// return. A damaged record ends the run without a summary, after the calls before it have already
// been sent. Skipped calls do not affect the exit code; a single differing one does.
int runReplay(const ObserveOptions& opts) {
    std::ifstream in(opts.words[0], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    // The length is tested before the magic and the version are read. A file that cannot be opened
    // gets the same report as one of another format.
    if (!in || bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0 ||
        loadU32(reinterpret_cast<const uint8_t*>(bytes.data()) + 8) != kFileVersion)
        return reportFailure(opts.json, kExitFailure, "not-a-capture",
                             printable(opts.words[0]) + " is no capture file of version 1");
    int code = kExitOk;
    sp<IBinder> service = serviceBinder(opts.json, opts.words[1], &code);
    if (service == nullptr) return code;
    const CallDecoder decoder;
    size_t calls = 0, same = 0, differ = 0, skipped = 0;
    for (size_t at = 16; at < bytes.size();) {
        // at never passes the end, so subtracting it from the size cannot wrap, whereas adding an
        // untested size to it might.
        if (bytes.size() - at < 4)
            return reportFailure(opts.json, kExitFailure, "truncated", "the capture ends inside a record");
        const uint32_t size = loadU32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
        // The check above leaves at least 4 bytes, so this subtraction cannot wrap either. In a
        // file of 100 bytes with at = 16, a size of 80 just fits and 81 is truncated.
        if (size > kMaxRecord || bytes.size() - at - 4 < size)
            return reportFailure(opts.json, kExitFailure, "truncated", "the capture ends inside a record");
        DecodedCall call;
        // calls is raised only after decoding, hence the + 1 to name the bad record counting from
        // one.
        if (!decoder.decode(reinterpret_cast<const uint8_t*>(bytes.data()) + at + 4, size, &call))
            return reportFailure(opts.json, kExitFailure, "bad-record",
                                 "record " + std::to_string(calls + 1) + " is malformed");
        at += 4 + size;
        ++calls;
        const observe::CallRecordHeader& h = call.header;
        const std::string name = printable(call.interface) + "." + call.method;
        std::string why;
        // The rebuilt request points into call.request, so both live until the end of this pass of
        // the loop.
        Parcel request;
        if (h.flags & observe::kRequestCut) why = "its request was too large to record whole";
        // The result can be ignored because each failing path of rebuildRequest fills why, and why
        // decides below. A cut request never gets there, as its image is incomplete.
        if (why.empty()) rebuildRequest(call.request, &request, &why);
        if (!why.empty()) {
            ++skipped;
            if (opts.json) {
                // Within this block the name skipped means the output record and hides the
                // counter, which is why the counter is raised first.
                const Record skipped =
                    Record().add("event", "skipped").add("call", int64_t(calls)).add("method", name).add("why", why);
                std::printf("%s\n", skipped.format(true).c_str());
            } else
                std::printf("call %zu %s: skipped, %s\n", calls, CallDecoder::text(call).c_str(), why.c_str());
            continue;
        }
        // A oneway call is sent as oneway again. It has no reply to look at, so only its status is
        // compared.
        const bool oneway = (h.flags & observe::kOneway) != 0;
        Parcel reply;
        const status_t st = service->transact(h.code, request, &reply, oneway ? uint32_t(IBinder::FLAG_ONEWAY) : 0u);
        // The status texts are the comparison unless both calls succeeded; a call that was OK and
        // now fails therefore differs by its status alone.
        std::string recorded = ::android::statusToString(h.status), now = ::android::statusToString(st);
        if (!oneway && h.status == OK && st == OK) {
            Parcel old;
            // With no usable recorded reply both sides get the same text, so the call counts as
            // same on the strength of its OK status.
            if ((h.flags & observe::kReplyCut) || !deliverRecorded(call.reply, &old))
                recorded = now = "(reply not compared)";
            else {
                // Both replies go through the same decoder with the same descriptor and code, so
                // equality means equal decoded text, not equal bytes.
                recorded = decoder.replyText(call.descriptor, h.code, old);
                now = decoder.replyText(call.descriptor, h.code, reply);
            }
        }
        const bool sameReply = recorded == now;
        (sameReply ? same : differ)++;
        if (opts.json) {
            const Record result = Record()
                                      .add("event", sameReply ? "same" : "differs")
                                      .add("call", int64_t(calls))
                                      .add("method", name)
                                      .add("recorded", recorded)
                                      .add("now", now);
            std::printf("%s\n", result.format(true).c_str());
        } else if (!sameReply) {
            std::printf("call %zu %s: DIFFERS\n  recorded: %s\n  now:      %s\n", calls,
                        CallDecoder::text(call).c_str(), printable(recorded).c_str(), printable(now).c_str());
        } else {
            std::printf("call %zu %s: same\n", calls, name.c_str());
        }
    }
    // Each decoded call was counted exactly once more, so calls is the sum of the other three.
    // Five calls with 3 same, 1 differing and 1 skipped give ok false and exit code 5.
    if (opts.json) {
        const Record summary = Record()
                                   .addBool("ok", differ == 0)
                                   .add("calls", int64_t(calls))
                                   .add("same", int64_t(same))
                                   .add("differ", int64_t(differ))
                                   .add("skipped", int64_t(skipped));
        std::printf("%s\n", summary.format(true).c_str());
    } else {
        std::printf("%zu calls: %zu same, %zu differ, %zu skipped\n", calls, same, differ, skipped);
    }
    return differ == 0 ? kExitOk : kExitServiceError;
}

}  // namespace cli
}  // namespace qbd
