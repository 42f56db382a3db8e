// Fuzzes the receiving side of the parcel: arbitrary wire images (raw, or a
// well-formed image with a few bytes changed) with binder and descriptor
// lists, then a read sequence chosen by the input. Whatever the bytes, a read
// either fails with a status or yields data that lies inside the parcel (the
// sanitizers check every byte touched), and no descriptor outlives the parcel
// (the process's open descriptors are counted before and after each input).
//
// PARCEL_FUZZ_WRITE_SEEDS=<dir> writes the seed corpus (raw images of
// well-formed parcels of every item kind, each with the list lengths its
// header names and a few read choices) into the folder and exits:
//   PARCEL_FUZZ_WRITE_SEEDS=fuzz/corpus/parcel build-fuzz/fuzz/parcel_fuzz
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::native_handle_create;
using android::hardware::native_handle_delete;
using android::hardware::native_handle_t;
using android::hardware::Parcel;
using android::hardware::Status;

// Each input becomes one wire image plus a list of binders and a list of descriptors, which a
// fresh Parcel takes over and then serves to a random series of reads. One FuzzedDataProvider
// drives all of it, so the order in which choices are taken is a format that writeSeed has to
// mirror byte for byte. The image either comes straight from the input or is produced by
// writeSequence and flatten and then damaged. Token adds nothing to BHwBinder and only gives the
// lists a live object. The initializer must run first, because it opens the shared /dev/null
// descriptor that the per-input count expects to be there already.
class Token : public BHwBinder {};

int devNull() {
    // The function-local static opens the file on the first call only; later calls return the same
    // number. Code that hands a descriptor to a receiving parcel passes a dup of it, so this one
    // stays open for the whole run.
    static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// Every byte a successful read hands out is read here, so that the
// sanitizers see any that lie outside the parcel.
volatile uint8_t gSink;
void touch(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc ^= b[i];
    // The store to a volatile is what keeps the loop alive: without it the optimizer could drop
    // the reads, and the sanitizers would have nothing to check.
    gSink = acc;
}

std::vector<uint8_t> flatten(const Parcel& p) {
    Parcel::WireImage img;
    std::vector<uint8_t> out;
    // A failed wireImage yields an empty vector, which callers treat like any image of length
    // zero.
    if (p.wireImage(&img) != OK) return out;
    out.reserve(img.total);
    for (const iovec& v : img.iov) {
        const auto* b = static_cast<const uint8_t*>(v.iov_base);
        // The segments are copied in order into one contiguous block. They may point into memory
        // outside the parcel, so that memory must still be alive here.
        out.insert(out.end(), b, b + v.iov_len);
    }
    return out;
}

// Memory that a written parcel points at until it is flattened.
struct WriteArena {
    std::vector<hidl_vec<int32_t>> vecs;
    std::vector<hidl_string> strings;
    std::vector<hidl_vec<hidl_string>> stringVecs;
};

void writeSequence(FuzzedDataProvider* in, Parcel* w, WriteArena* arena, const sp<IBinder>& binder) {
    // The parcel keeps the addresses of these records, so the vectors must not reallocate. At most
    // 12 steps run and each adds at most one record, so 16 slots are enough; the capacity checks
    // below keep this true if the step limit grows.
    arena->vecs.reserve(16);
    arena->strings.reserve(16);
    arena->stringVecs.reserve(16);
    // Once the input is used up, each choice returns its minimum: no steps here, or int32 items
    // for the steps that are left.
    const int steps = in->ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < steps; ++i) {
        size_t h = 0;
        switch (in->ConsumeIntegralInRange<int>(0, 9)) {
            case 0: w->writeInt32(in->ConsumeIntegral<int32_t>()); break;
            case 1: w->writeBool(in->ConsumeBool()); break;
            case 2: w->writeUint64(in->ConsumeIntegral<uint64_t>()); break;
            case 3: w->writeInterfaceToken("fuzz@1.0::IThing"); break;
            case 4: {
                hidl_vec<int32_t> v(in->ConsumeIntegralInRange<size_t>(0, 8));
                if (arena->vecs.size() == arena->vecs.capacity()) break;
                arena->vecs.push_back(std::move(v));
                const hidl_vec<int32_t>& rec = arena->vecs.back();
                // The record goes first, then its elements as a child buffer whose parent is
                // handle h, with the record at offset 0. If the first write fails, h names no
                // buffer, so the second is skipped.
                if (w->writeBuffer(&rec, sizeof(rec), &h) == OK) writeEmbeddedToParcel(rec, w, h, 0, nullptr);
                break;
            }
            case 5: {
                if (arena->strings.size() == arena->strings.capacity()) break;
                arena->strings.emplace_back(in->ConsumeRandomLengthString(24));
                const hidl_string& rec = arena->strings.back();
                if (w->writeBuffer(&rec, sizeof(rec), &h) == OK) writeEmbeddedToParcel(rec, w, h, 0);
                break;
            }
            case 6: {
                if (arena->stringVecs.size() == arena->stringVecs.capacity()) break;
                hidl_vec<hidl_string> names(in->ConsumeIntegralInRange<size_t>(0, 3));
                for (hidl_string& n : names) n = in->ConsumeRandomLengthString(8);
                arena->stringVecs.push_back(std::move(names));
                writeStringVec(arena->stringVecs.back(), w);
                break;
            }
            case 7: w->writeStrongBinder(in->ConsumeBool() ? binder : nullptr); break;
            case 8: w->writeFileDescriptor(devNull()); break;
            case 9: {
                native_handle_t* nh = native_handle_create(in->ConsumeIntegralInRange<int>(0, 2), 1);
                for (int k = 0; k < nh->numFds; ++k) nh->data[k] = devNull();
                // The integers follow the descriptors in data, so with 2 descriptors the single
                // integer is data[2].
                nh->data[nh->numFds] = 7;
                w->writeNativeHandleNoDup(nh);
                // This frees the struct but does not close the descriptors in it, so the shared
                // one survives.
                native_handle_delete(nh);
                break;
            }
        }
    }
}

// What the reader knows about the last top-level buffer it read.
struct LastBuffer {
    // Null until a top-level buffer has been read. It points into the parcel being read and must
    // not be used after that parcel is gone.
    const uint8_t* data = nullptr;
    size_t length = 0;
    // Starts as 0, so a read that picks it before any buffer was read simply tries 0 as its
    // parent.
    size_t handle = 0;
};

// The loop ends because each round takes at least the selector byte from the input. A failed read
// does not stop it: errors are an expected result, and the reads after one must hold up too.
void readSequence(FuzzedDataProvider* in, const Parcel& r) {
    LastBuffer last;
    while (in->remaining_bytes() > 0) {
        status_t err = OK;
        const void* p = nullptr;
        size_t h = 0;
        switch (in->ConsumeIntegralInRange<int>(0, 23)) {
            case 0: { bool v; err = r.readBool(&v); break; }
            case 1: { uint8_t v; err = r.readUint8(&v); break; }
            case 2: { int8_t v; err = r.readInt8(&v); break; }
            case 3: { int32_t v; err = r.readInt32(&v); break; }
            case 4: { uint32_t v; err = r.readUint32(&v); break; }
            case 5: { int64_t v; err = r.readInt64(&v); break; }
            case 6: { uint64_t v; err = r.readUint64(&v); break; }
            case 7: {
                std::string s;
                err = r.readString(&s);
                if (err == OK) touch(s.data(), s.size());
                break;
            }
            case 8: r.enforceInterface("fuzz@1.0::IThing"); break;
            case 9:
            case 10: {
                // Half of the reads ask for 16 bytes, the least that the record cases below need
                // in order to look inside the last buffer.
                const size_t len = in->ConsumeBool() ? 16 : in->ConsumeIntegralInRange<size_t>(0, 64);
                err = in->ConsumeBool() ? r.readBuffer(len, &h, &p) : r.readNullableBuffer(len, &h, &p);
                // A nullable read can succeed with a null pointer; the previous buffer is then
                // kept.
                if (err == OK && p) {
                    touch(p, len);
                    last = LastBuffer{static_cast<const uint8_t*>(p), len, h};
                }
                break;
            }
            case 11:
            case 12: {
                const size_t len = in->ConsumeIntegralInRange<size_t>(0, 64);
                // Mixes the handle of a buffer that was really read with arbitrary small ones, so
                // matching and mismatching parents both occur.
                const size_t parent = in->ConsumeBool() ? last.handle : in->ConsumeIntegralInRange<size_t>(0, 8);
                const size_t offset = in->ConsumeIntegralInRange<size_t>(0, 40);
                err = in->ConsumeBool() ? r.readEmbeddedBuffer(len, &h, parent, offset, &p)
                                        : r.readNullableEmbeddedBuffer(len, &h, parent, offset, &p);
                if (err == OK && p) touch(p, len);
                break;
            }
            case 13: { sp<IBinder> b; err = r.readStrongBinder(&b); break; }
            case 14: { sp<IBinder> b; err = r.readNullableStrongBinder(&b); break; }
            case 15: {
                int fd = -1;
                err = r.readFileDescriptor(&fd);
                // F_GETFD fails on a number that is not open, so a stale descriptor aborts.
                // Nothing is closed here: the descriptors were handed over with setFromWire, and
                // the count at the end expects them to go with the parcel.
                if (err == OK && fd >= 0 && ::fcntl(fd, F_GETFD) == -1) std::abort();
                break;
            }
            case 16: {
                const native_handle_t* nh = nullptr;
                err = r.readNullableNativeHandleNoDup(&nh);
                // The data array holds both kinds of item: 1 descriptor and 2 integers make 3
                // ints, 12 bytes.
                if (err == OK && nh) touch(nh->data, sizeof(int) * size_t(nh->numFds + nh->numInts));
                break;
            }
            case 17: {
                Status s;
                err = readFromParcel(&s, r);
                if (err == OK) touch(s.exceptionMessage().data(), s.exceptionMessage().size());
                break;
            }
            case 18: {
                const hidl_vec<hidl_string>* names = nullptr;
                err = readStringVec(&names, r);
                if (err == OK) {
                    // The extra byte is the terminating NUL that c_str() promises; for "bc" 3
                    // bytes are touched.
                    for (const hidl_string& n : *names) touch(n.c_str(), n.size() + 1);
                }
                break;
            }
            case 19: {
                hidl_handle hh;
                err = readHidlHandle(&hh, r);
                break;
            }
            case 20:
            case 21: {
                // A record inside the last buffer (when it has room at an
                // aligned offset), or the reader's own.
                const size_t offset = in->ConsumeIntegralInRange<size_t>(0, 48);
                const size_t parent = in->ConsumeBool() ? last.handle : in->ConsumeIntegralInRange<size_t>(0, 8);
                // The length test comes before the subtraction because the sizes are unsigned: a
                // length of 8 would wrap to a huge limit. With a length of 32 the usable offsets
                // are 0, 8 and 16.
                const bool inside = last.data && offset % 8 == 0 && last.length >= 16 && offset <= last.length - 16;
                if (in->ConsumeBool()) {
                    hidl_string local;
                    // The parent is picked independently of the record, so the record may not be
                    // the one that parent and offset describe. The local record lies outside the
                    // parcel altogether.
                    const hidl_string& rec = inside ? *reinterpret_cast<const hidl_string*>(last.data + offset) : local;
                    err = readEmbeddedFromParcel(rec, r, parent, offset);
                    if (err == OK) touch(rec.c_str(), rec.size() + 1);
                } else {
                    const size_t elementSize = in->PickValueInArray<size_t>({1, 4, 8, 16});
                    hidl_vec<uint8_t> local;
                    const void* rec = inside ? static_cast<const void*>(last.data + offset) : &local;
                    // The element size is given at run time, so one call covers several element
                    // widths.
                    err = readEmbeddedVecBuffer(rec, elementSize, r, parent, offset, nullptr);
                    if (err == OK) {
                        const auto* v = static_cast<const hidl_vec<uint8_t>*>(rec);
                        // Seen as a vector of bytes, size() still gives the element count, so 3
                        // elements of 4 bytes touch 12 bytes. An empty vector may have no data
                        // pointer.
                        if (v->data()) touch(v->data(), v->size() * elementSize);
                    }
                }
                break;
            }
            // Reaches up to 8 bytes past the end on purpose; the check after the switch aborts if
            // the parcel lets its position go beyond its size.
            case 22: r.setDataPosition(in->ConsumeIntegralInRange<size_t>(0, r.dataSize() + 8)); break;
            case 23: r.setDataPosition(0); break;
        }
        (void)err;
        if (r.dataPosition() > r.dataSize()) std::abort();
    }
}

// Open descriptors of this process.
size_t countFds() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        --n;  // the directory stream itself
    }
    return n;
}

// ---- seeds ------------------------------------------------------------------

// One seed: the raw branch of LLVMFuzzerTestOneInput with image as it is,
// binder and descriptor lists as long as the image's header says, then the
// read choices. FuzzedDataProvider takes the image from the front and the
// numbers from the back, last byte first.
void writeSeed(const std::string& dir, const std::string& name, const Parcel& p, const std::vector<uint8_t>& reads) {
    std::vector<uint8_t> seed = flatten(p);
    const size_t length = seed.size();
    // The read choices lie between the image and the trailing numbers and are taken from their
    // end, so the last one listed runs first.
    seed.insert(seed.end(), reads.begin(), reads.end());
    seed.push_back(static_cast<uint8_t>(length & 0xff));  // the image length, low byte
    // A length of 300 is stored as 0x2c, 0x01 and rebuilt as 0x012c. The reader reduces it modulo
    // 4097, so images of up to 4096 bytes keep their length.
    seed.push_back(static_cast<uint8_t>(length >> 8));    // and high byte, taken first
    // Both counts are reduced modulo 4 when read, so only values up to 3 come back unchanged.
    seed.push_back(static_cast<uint8_t>(p.fileDescriptors().size()));
    seed.push_back(static_cast<uint8_t>(p.binders().size()));
    seed.push_back(1);  // the raw branch
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
}

void writeSeeds(const std::string& dir) {
    const sp<IBinder> binder = new Token();
    const hidl_vec<int32_t> values{1, 2, 3};
    const hidl_string text("seed");
    hidl_vec<hidl_string> names(2);
    names[0] = "a";
    names[1] = "bc";
    native_handle_t* nh = native_handle_create(1, 2);
    nh->data[0] = devNull();
    nh->data[1] = 7;
    nh->data[2] = 8;
    const hidl_handle handle(nh);
    struct Seed {
        const char* name;
        std::function<void(Parcel*)> write;
    };
    // The lambdas capture the values above by reference and the parcels may point at them, so
    // those locals must outlive the loop that flattens the parcels.
    const std::vector<Seed> seeds = {
        {"empty", [](Parcel*) {}},
        {"scalars",
         [](Parcel* p) {
             p->writeInterfaceToken("fuzz@1.0::IThing");
             p->writeBool(true);
             p->writeInt32(-5);
             p->writeUint64(1ull << 40);
         }},
        {"vector",
         [&](Parcel* p) {
             size_t h = 0;
             if (p->writeBuffer(&values, sizeof(values), &h) == OK) writeEmbeddedToParcel(values, p, h, 0, nullptr);
         }},
        {"string",
         [&](Parcel* p) {
             size_t h = 0;
             if (p->writeBuffer(&text, sizeof(text), &h) == OK) writeEmbeddedToParcel(text, p, h, 0);
         }},
        {"string-vector", [&](Parcel* p) { writeStringVec(names, p); }},
        {"binders",
         [&](Parcel* p) {
             p->writeStrongBinder(binder);
             p->writeStrongBinder(nullptr);
         }},
        {"descriptor", [](Parcel* p) { p->writeFileDescriptor(devNull()); }},
        {"native-handle", [&](Parcel* p) { writeHidlHandle(handle, p); }},
        {"status", [](Parcel* p) { writeToParcel(Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad"), p); }},
    };
    for (const Seed& s : seeds) {
        Parcel p;
        s.write(&p);
        // With no read choices the input is used up by the image, so only setFromWire runs.
        writeSeed(dir, s.name, p, {});
        // Taken from the back: 13 reads a strong binder; 12 reads an embedded buffer using 11 as
        // length, 10 as false, 9 as parent 0 (modulo 9), 8 as offset and 7 as true; then 6 down to
        // 0 are scalar reads.
        writeSeed(dir, std::string(s.name) + "-reads", p, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    }
    // Freed only after the last parcel, since handle merely borrows it.
    native_handle_delete(nh);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("PARCEL_FUZZ_WRITE_SEEDS")) {
        writeSeeds(dir);
        std::exit(0);
    }
    devNull();  // opened once, before any input is counted
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Taken before the input creates anything, so whatever it opens shows up in the difference.
    const size_t fdsBefore = countFds();

    FuzzedDataProvider in(data, size);
    const sp<IBinder> binder = new Token();
    std::vector<uint8_t> image;
    std::vector<sp<IBinder>> binders;
    std::vector<int> fds;
    if (in.ConsumeBool()) {
        // A raw image and lists of a few binders and descriptors.
        const size_t binderCount = in.ConsumeIntegralInRange<size_t>(0, 3);
        // The order binders, descriptors, length matches the tail that writeSeed appends; changing
        // one side alone garbles existing seeds.
        const size_t fdCount = in.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t i = 0; i < binderCount; ++i) binders.push_back(binder);
        // Each entry is its own duplicate, so the parcel can close it without closing the shared
        // descriptor.
        for (size_t i = 0; i < fdCount; ++i) fds.push_back(::dup(devNull()));
        // If fewer bytes remain than the chosen length, the image is just shorter.
        image = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
    } else {
        // A well-formed image with a few bytes changed.
        Parcel w;
        WriteArena arena;
        writeSequence(&in, &w, &arena, binder);
        image = flatten(w);
        binders = w.binders();
        // The receiving parcel needs descriptors of its own, because w still holds its list until
        // this branch ends.
        for (int fd : w.fileDescriptors()) fds.push_back(::dup(fd));
        const int changes = in.ConsumeIntegralInRange<int>(0, 4);
        // The empty check also protects the range below, where size() - 1 would wrap.
        for (int i = 0; i < changes && !image.empty(); ++i) {
            const size_t at = in.ConsumeIntegralInRange<size_t>(0, image.size() - 1);
            image[at] = in.ConsumeIntegral<uint8_t>();
        }
        // Only ever shortens the image, possibly to nothing, while the lists keep their length.
        if (in.ConsumeBool() && !image.empty()) image.resize(in.ConsumeIntegralInRange<size_t>(0, image.size()));
    }
    {
        // The inner scope destroys the parcel before descriptors are counted again.
        Parcel r;
        // A heap block of exactly the image's size lets the address sanitizer catch a read just
        // past the end. An empty image still gets one byte.
        std::unique_ptr<uint8_t[]> block(new uint8_t[image.size() ? image.size() : 1]);
        if (!image.empty()) std::memcpy(block.get(), image.data(), image.size());
        // Block and lists are moved in whether or not the image is accepted, and the count below
        // applies to a refused image as well.
        if (r.setFromWire(std::move(block), image.size(), std::move(binders), std::move(fds)) == OK) {
            readSequence(&in, r);
        }
    }

    const size_t fdsAfter = countFds();
    // Compared for inequality because fewer is wrong too: 5 before and 4 after means something
    // closed a descriptor that was not its own.
    if (fdsAfter != fdsBefore) {
        std::fprintf(stderr, "parcel_fuzz: %zu descriptors open before the input, %zu after\n", fdsBefore, fdsAfter);
        std::abort();
    }
    return 0;
}
