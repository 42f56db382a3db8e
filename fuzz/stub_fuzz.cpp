// Arbitrary requests to both stubs' onTransact, with implementations that
// keep their contract: every request must end in a reply or an error status,
// never in a crash, an out-of-bounds read, a leak or a hang.
//
// Input: byte 0 chooses the stub (bit 0: IIris or IIrisCallback), the form of
// the rest (bit 1: a raw wire image, or a script of parcel writes) and, for
// a raw image, which binders travel beside it (bits 2-3); bytes 1-4 are the
// code and 5-8 the flags (little-endian); the rest is the image or script.
//
// Run for a bounded time, from the repository root:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQBD_BUILD_FUZZERS=ON \
//     -DQBD_SANITIZE=address,undefined -DQBD_BUILD_TESTS=OFF -DQBD_BUILD_BENCHMARKS=OFF -DQBD_BUILD_TOOLS=OFF
//   cmake --build build-fuzz -j6 --target stub_fuzz
//   build-fuzz/fuzz/stub_fuzz -max_total_time=60 -rss_limit_mb=2048 fuzz/corpus/stub
// STUB_FUZZ_VERBOSE=1 prints what each input was answered with. Regenerate
// the seeds (one valid request per method, both forms):
//   STUB_FUZZ_WRITE_SEEDS=fuzz/corpus/stub build-fuzz/fuzz/stub_fuzz
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <hwrt/Binder.h>
#include <hwrt/Parcel.h>
#include <hwrt/Support.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Void;
namespace V1_0 = ::vendor::ovanu::hardware::quenbright_display::V1_0;

// Reads every received byte, so that a record pointing outside its data is
// caught by the sanitizer.
template <typename T>
uint64_t touch(const hidl_vec<T>& v) {
    uint64_t sum = 0;
    for (const T& e : v) sum += static_cast<uint64_t>(e);
    return sum;
}
uint64_t touch(const hidl_string& s) {
    uint64_t sum = 0;
    for (size_t i = 0; i <= s.size(); ++i) sum += static_cast<uint8_t>(s.c_str()[i]);  // NUL included
    return sum;
}

volatile uint64_t gSink;

struct Callback : V1_0::IIrisCallback {
    Return<void> onFeatureChanged(int32_t, const hidl_vec<int32_t>& values) override {
        gSink = gSink + touch(values);
        return Void();
    }
};

struct Iris : V1_0::IIris {
    Return<int32_t> irisConfigureSet(int32_t type, const hidl_vec<int32_t>& values) override {
        gSink = gSink + touch(values);
        return type;
    }
    Return<void> irisConfigureGet(int32_t type, const hidl_vec<int32_t>& values, irisConfigureGet_cb cb) override {
        gSink = gSink + touch(values);
        cb(type, values);
        return Void();
    }
    Return<void> registerCallback(const sp<V1_0::IIrisCallback>& callback) override {
        // Exercises the callback proxy too when the binder was a foreign one.
        if (callback != nullptr) (void)callback->onFeatureChanged(1, {2, 3}).isOk();
        return Void();
    }
    Return<void> registerCallback2(uint64_t, const sp<V1_0::IIrisCallback>& callback) override {
        return registerCallback(callback);
    }
    Return<void> panelReadWrite(bool, uint8_t byte1, uint8_t, bool, const hidl_vec<uint8_t>& payload, uint8_t,
                                panelReadWrite_cb cb) override {
        gSink = gSink + touch(payload);
        cb(byte1, payload);
        return Void();
    }
    Return<void> irisConfigureBatch(int32_t type, const hidl_string& config, irisConfigureBatch_cb cb) override {
        gSink = gSink + touch(config);
        cb(type, config);
        return Void();
    }
};

// A local binder that is no stub of the runtime.
struct Foreign : BHwBinder {};

struct Fixture {
    sp<Iris> iris = new Iris;
    sp<Callback> callback = new Callback;
    sp<V1_0::BnHwIris> irisStub = new V1_0::BnHwIris(iris);
    sp<V1_0::BnHwIrisCallback> callbackStub = new V1_0::BnHwIrisCallback(callback);
    sp<IBinder> foreign = new Foreign;

    sp<IBinder> binder(uint8_t which) const {
        switch (which % 4) {
            case 1: return callbackStub;
            case 2: return foreign;
            case 3: return irisStub;
            default: return nullptr;
        }
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool empty() const { return mPos >= mSize; }
    uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    template <typename T>
    T value() {
        T v{};
        const size_t n = std::min(sizeof(T), mSize - std::min(mPos, mSize));
        std::memcpy(&v, mData + mPos, n);
        mPos += n;
        return v;
    }
    std::string bytes(size_t n) {
        n = std::min(n, mSize - std::min(mPos, mSize));
        std::string s(reinterpret_cast<const char*>(mData + mPos), n);
        mPos += n;
        return s;
    }
    std::string rest() { return bytes(mSize); }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// A script of parcel writes: each op byte picks an item, its arguments
// follow. Whatever is written must stay alive until delivery: the records and
// data live in `keep`.
void writeScript(Input& in, Parcel* request, std::deque<std::string>* keep, std::deque<hidl_string>* strings) {
    const Fixture& f = fixture();
    while (!in.empty()) {
        switch (in.byte() % 12) {
            case 0: request->writeInterfaceToken(V1_0::IIris::descriptor); break;
            case 1: request->writeInterfaceToken(V1_0::IIrisCallback::descriptor); break;
            case 2: {
                const std::string token = in.bytes(in.byte());
                request->writeInterfaceToken(token.c_str());
                break;
            }
            case 3: request->writeInt32(in.value<int32_t>()); break;
            case 4: request->writeUint64(in.value<uint64_t>()); break;
            case 5: request->writeBool(in.byte() & 1); break;
            case 6: request->writeUint8(in.byte()); break;
            case 7: {  // a 16-byte record: address, count, the rest
                keep->push_back(in.bytes(16));
                keep->back().resize(16);
                size_t h;
                request->writeBuffer(keep->back().data(), 16, &h);
                break;
            }
            case 8: {  // data embedded in a parent at an offset
                const size_t length = in.value<uint16_t>() % 4096;
                const size_t parent = in.byte();
                const size_t offset = in.byte() % 16;
                keep->push_back(in.bytes(length));
                keep->back().resize(length);
                size_t c;
                request->writeEmbeddedBuffer(length ? keep->back().data() : nullptr, length, &c, parent, offset);
                break;
            }
            case 9: request->writeStrongBinder(f.binder(in.byte())); break;
            case 10: {  // a well-formed string record and its characters
                strings->emplace_back(in.bytes(in.byte()));
                size_t h;
                if (request->writeBuffer(&strings->back(), 16, &h) == OK)
                    android::hardware::writeEmbeddedToParcel(strings->back(), request, h, 0);
                break;
            }
            case 11: request->writeInt64(in.value<int64_t>()); break;
        }
    }
}

// Whether a written reply starts with a call status (its first item an
// int32, the exception code), as every reply does.
bool startsWithStatus(const Parcel& written) {
    Parcel copy;
    int32_t exception = 0;
    return written.deliverTo(&copy) == OK && copy.readInt32(&exception) == OK;
}

void runOne(const uint8_t* data, size_t size) {
    Fixture& f = fixture();
    Input in(data, size);
    const uint8_t mode = in.byte();
    const uint32_t code = in.value<uint32_t>();
    const uint32_t flags = in.value<uint32_t>();

    Parcel delivered;
    if (mode & 2) {
        Parcel request;
        std::deque<std::string> keep;
        std::deque<hidl_string> strings;
        writeScript(in, &request, &keep, &strings);
        if (request.deliverTo(&delivered) != OK) return;
    } else {
        const std::string image = in.rest();
        std::unique_ptr<uint8_t[]> block(new uint8_t[image.size() ? image.size() : 1]);
        std::memcpy(block.get(), image.data(), image.size());
        std::vector<sp<IBinder>> binders;
        switch ((mode >> 2) & 3) {
            case 1: binders = {f.callbackStub}; break;
            case 2: binders = {f.foreign}; break;
            case 3: binders = {f.callbackStub, f.irisStub}; break;
            default: break;
        }
        if (delivered.setFromWire(std::move(block), image.size(), std::move(binders), {}) != OK) return;
    }
    Parcel reply;
    int replies = 0;
    bool handedStatus = false;  // the parcel handed to the callback starts with a call status
    auto replyCb = [&](Parcel& r) {
        ++replies;
        handedStatus = startsWithStatus(r);
    };
    const sp<android::hidl::base::V1_0::BnHwBase> stub =
        (mode & 1) ? sp<android::hidl::base::V1_0::BnHwBase>(f.callbackStub)
                   : sp<android::hidl::base::V1_0::BnHwBase>(f.irisStub);
    const status_t status = stub->onTransact(code, delivered, &reply, flags, replyCb);
    static const bool verbose = std::getenv("STUB_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "code %u flags %u: status %d, replies %d\n", code, flags, status, replies);
    if (replies > 1) std::abort();  // a reply goes out at most once
    // A two-way call answered OK has a reply, which starts with the call
    // status: the one handed to the callback, else *reply.
    if (status == OK && !(flags & IBinder::FLAG_ONEWAY) && !(replies == 1 ? handedStatus : startsWithStatus(reply))) {
        std::fprintf(stderr, "stub_fuzz: code %u answered OK without a reply holding a status\n", code);
        std::abort();
    }
}

// ---- seeds -------------------------------------------------------------------

void writeSeed(const std::string& dir, const std::string& name, uint8_t mode, uint32_t code,
               const std::string& body) {
    std::string bytes(1, char(mode));
    bytes.append(reinterpret_cast<const char*>(&code), 4);
    const uint32_t flags = 0;
    bytes.append(reinterpret_cast<const char*>(&flags), 4);
    bytes += body;
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string imageOf(const Parcel& p) {
    Parcel::WireImage image;
    if (p.wireImage(&image) != OK) return {};
    std::string out;
    for (const iovec& v : image.iov) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return out;
}

void writeSeeds(const std::string& dir) {
    const hidl_vec<int32_t> values{1, 2, 3};
    const hidl_vec<uint8_t> payload{4, 5};
    const hidl_string config("cfg");
    size_t h, c;
    struct Seed {
        const char* name;
        bool callbackStub;
        uint32_t code;
        uint8_t binders;  // raw form: binder table choice
        std::function<void(Parcel&)> write;
        std::string script;  // the same request as a write script
    };
    auto vecScript = [](uint32_t count, uint16_t bytes) {
        std::string s(1, char(7));
        s += std::string(8, '\0');
        s.append(reinterpret_cast<const char*>(&count), 4);
        s += std::string(4, '\0');
        s += char(8);
        s.append(reinterpret_cast<const char*>(&bytes), 2);
        s += char(0);
        s += char(0);
        s += std::string(bytes, '\x01');
        return s;
    };
    auto i32 = [](int32_t v) { return std::string(1, char(3)) + std::string(reinterpret_cast<const char*>(&v), 4); };
    // Codes 1 and 2 carry the same request items.
    auto typeAndValues = [&](Parcel& p) {
        p.writeInterfaceToken(V1_0::IIris::descriptor);
        p.writeInt32(7);
        p.writeBuffer(&values, 16, &h);
        p.writeEmbeddedBuffer(values.data(), 12, &c, h, 0);
    };
    const std::vector<Seed> seeds = {
        {"irisConfigureSet", false, 1, 0,
         typeAndValues,
         std::string(1, char(0)) + i32(7) + vecScript(3, 12)},
        {"irisConfigureGet", false, 2, 0,
         typeAndValues,
         std::string(1, char(0)) + i32(7) + vecScript(3, 12)},
        {"registerCallback", false, 3, 1,
         [&](Parcel& p) {
             p.writeInterfaceToken(V1_0::IIris::descriptor);
             p.writeStrongBinder(fixture().callbackStub);
         },
         std::string(1, char(0)) + char(9) + char(1)},
        {"registerCallback2", false, 4, 2,
         [&](Parcel& p) {
             p.writeInterfaceToken(V1_0::IIris::descriptor);
             p.writeUint64(42);
             p.writeStrongBinder(fixture().foreign);
         },
         std::string(1, char(0)) + char(4) + std::string(8, '\x2a') + char(9) + char(2)},
        {"panelReadWrite", false, 5, 0,
         [&](Parcel& p) {
             p.writeInterfaceToken(V1_0::IIris::descriptor);
             p.writeBool(true);
             p.writeUint8(1);
             p.writeUint8(2);
             p.writeBool(false);
             p.writeBuffer(&payload, 16, &h);
             p.writeEmbeddedBuffer(payload.data(), 2, &c, h, 0);
             p.writeUint8(3);
         },
         std::string(1, char(0)) + char(5) + char(1) + char(6) + char(1) + char(6) + char(2) + char(5) + char(0) +
             vecScript(2, 2) + char(6) + char(3)},
        {"irisConfigureBatch", false, 6, 0,
         [&](Parcel& p) {
             p.writeInterfaceToken(V1_0::IIris::descriptor);
             p.writeInt32(7);
             p.writeBuffer(&config, 16, &h);
             android::hardware::writeEmbeddedToParcel(config, &p, h, 0);
         },
         std::string(1, char(0)) + i32(7) + char(10) + char(3) + "cfg"},
        {"onFeatureChanged", true, 1, 0,
         [&](Parcel& p) {
             p.writeInterfaceToken(V1_0::IIrisCallback::descriptor);
             p.writeInt32(7);
             p.writeBuffer(&values, 16, &h);
             p.writeEmbeddedBuffer(values.data(), 12, &c, h, 0);
         },
         std::string(1, char(1)) + i32(7) + vecScript(3, 12)},
    };
    for (const Seed& s : seeds) {
        Parcel p;
        s.write(p);
        const uint8_t target = s.callbackStub ? 1 : 0;
        writeSeed(dir, std::string(s.name) + "-wire", uint8_t(target | (s.binders << 2)), s.code, imageOf(p));
        writeSeed(dir, std::string(s.name) + "-script", uint8_t(target | 2), s.code, s.script);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("STUB_FUZZ_WRITE_SEEDS")) {
        writeSeeds(dir);
        std::exit(0);
    }
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runOne(data, size);
    return 0;
}
