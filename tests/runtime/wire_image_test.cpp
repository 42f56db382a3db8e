// Nothing of the sender's memory goes on the wire. Each case writes a request
// with records (strings, vectors, nested, empty) whose in-memory padding is
// deliberately dirty, captures the bytes a real socket carries, and reads
// them byte by byte: every record's address field, ownership byte and
// padding, and every padding and reserved byte of the image is zero; no
// address of the sender appears anywhere; and the values arrive intact.
// A receiver keeps nothing a sender put in a record's own fields either.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"
#include "transport/Runtime.h"
#include "transport/frames/Wire.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::readEmbeddedFromParcel;
using android::hardware::Status;
using android::hardware::writeEmbeddedToParcel;
using android::hardware::writeStringVec;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kDirt = 0xa5;
constexpr size_t kHeaderSize = 32;
constexpr size_t kEntrySize = 24;

size_t align4(size_t v) { return (v + 3) & ~size_t(3); }
size_t align8(size_t v) { return (v + 7) & ~size_t(7); }

template <typename T>
T load(const Bytes& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

// Records built in memory that was dirty before them, so that their padding
// bytes are not zero by luck. Owns the objects and their storage.
template <typename T>
class DirtyArray {
public:
    // new[] of bytes is aligned for any standard type, records included.
    explicit DirtyArray(size_t n) : mStorage(new uint8_t[n * sizeof(T) + 1]), mCount(n) {
        std::memset(mStorage.get(), kDirt, n * sizeof(T) + 1);
        for (size_t i = 0; i < n; ++i) new (mStorage.get() + i * sizeof(T)) T();
    }
    ~DirtyArray() {
        for (size_t i = 0; i < mCount; ++i) at(i)->~T();
    }
    DirtyArray(const DirtyArray&) = delete;
    DirtyArray& operator=(const DirtyArray&) = delete;
    T* at(size_t i) { return reinterpret_cast<T*>(mStorage.get() + i * sizeof(T)); }

private:
    std::unique_ptr<uint8_t[]> mStorage;
    size_t mCount;
};

// One request of the table: the values it carries, written the way the
// package writes them (record, then its data embedded at offset 0).
struct Value {
    enum Kind { kString, kInt32s, kBytes, kStrings, kInt32, kBool } kind;
    std::vector<std::string> strings;  // kString (one), kStrings
    std::vector<int32_t> ints;         // kInt32s, kInt32 (one)
    std::vector<uint8_t> bytes;        // kBytes, kBool (one)
};

Value str(std::string s) { return {Value::kString, {std::move(s)}, {}, {}}; }
Value int32s(std::vector<int32_t> v) { return {Value::kInt32s, {}, std::move(v), {}}; }
Value bytes(std::vector<uint8_t> v) { return {Value::kBytes, {}, {}, std::move(v)}; }
Value strs(std::vector<std::string> v) { return {Value::kStrings, std::move(v), {}, {}}; }
Value int32(int32_t v) { return {Value::kInt32, {}, {v}, {}}; }
Value boolean(bool v) { return {Value::kBool, {}, {}, {uint8_t(v)}}; }

// Writes values into a parcel from dirty records; keeps them alive while the
// parcel is sent and remembers every address of the sender's memory.
class Request {
public:
    explicit Request(const std::vector<Value>& values) {
        EXPECT_EQ(parcel.writeInterfaceToken("pkg@1.0::IWire"), OK);
        for (const Value& v : values) write(v);
    }
    Parcel parcel;
    std::vector<uint64_t> senderAddresses;

private:
    void remember(const void* p) {
        if (p) senderAddresses.push_back(reinterpret_cast<uintptr_t>(p));
    }
    template <typename T>
    void writeVec(const std::vector<T>& elements) {
        auto record = std::make_unique<DirtyArray<hidl_vec<T>>>(1);
        hidl_vec<T>* vec = record->at(0);
        *vec = elements;  // owns its elements: ownership byte set
        size_t h = 0, child = 0;
        EXPECT_EQ(parcel.writeBuffer(vec, sizeof(*vec), &h), OK);
        EXPECT_EQ(parcel.writeEmbeddedBuffer(vec->data(), vec->size() * sizeof(T), &child, h, 0), OK);
        remember(vec);
        remember(vec->data());
        mKeep.push_back(std::shared_ptr<void>(record.release(), [](void* p) {
            delete static_cast<DirtyArray<hidl_vec<T>>*>(p);
        }));
    }
    void write(const Value& v) {
        switch (v.kind) {
            case Value::kInt32:
                EXPECT_EQ(parcel.writeInt32(v.ints[0]), OK);
                break;
            case Value::kBool:
                EXPECT_EQ(parcel.writeBool(v.bytes[0] != 0), OK);
                break;
            case Value::kInt32s:
                writeVec(v.ints);
                break;
            case Value::kBytes:
                writeVec(v.bytes);
                break;
            case Value::kString: {
                auto record = std::make_shared<DirtyArray<hidl_string>>(1);
                hidl_string* s = record->at(0);
                *s = v.strings[0];
                size_t h = 0;
                EXPECT_EQ(parcel.writeBuffer(s, sizeof(*s), &h), OK);
                EXPECT_EQ(writeEmbeddedToParcel(*s, &parcel, h, 0), OK);
                remember(s);
                remember(s->c_str());
                mKeep.push_back(record);
                break;
            }
            case Value::kStrings: {
                // Both levels dirty: the outer record and its element array.
                auto outer = std::make_shared<DirtyArray<hidl_vec<hidl_string>>>(1);
                auto elements = std::make_shared<DirtyArray<hidl_string>>(v.strings.size());
                for (size_t i = 0; i < v.strings.size(); ++i) {
                    *elements->at(i) = v.strings[i];
                    remember(elements->at(i)->c_str());
                }
                hidl_vec<hidl_string>* vec = outer->at(0);
                if (!v.strings.empty()) vec->setToExternal(elements->at(0), v.strings.size());
                EXPECT_EQ(writeStringVec(*vec, &parcel), OK);
                remember(vec);
                remember(vec->data());
                mKeep.push_back(outer);
                mKeep.push_back(elements);
                break;
            }
        }
    }
    std::vector<std::shared_ptr<void>> mKeep;
};

// The written parcel's wire image as a real socket carries it: its iovecs
// through sendmsg on one end of a socketpair, read back from the other.
Bytes sendThroughSocket(const Parcel& p) {
    Parcel::WireImage img;
    EXPECT_EQ(p.wireImage(&img), OK);
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    msghdr msg{};
    msg.msg_iov = img.iov.data();
    msg.msg_iovlen = img.iov.size();
    EXPECT_EQ(::sendmsg(sv[0], &msg, 0), static_cast<ssize_t>(img.total));
    ::close(sv[0]);
    Bytes out(img.total);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(sv[1], out.data() + got, out.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(sv[1]);
    EXPECT_EQ(got, img.total);
    return out;
}

// Every byte of an image that must be zero, with what it is. Walks the
// documented layout; the walk must account for the image exactly.
struct ZeroSpan {
    size_t at;
    size_t length;
    std::string what;
};

std::vector<ZeroSpan> bytesThatMustBeZero(const Bytes& img) {
    std::vector<ZeroSpan> spans;
    if (img.size() < kHeaderSize) {
        ADD_FAILURE() << "image shorter than its header";
        return spans;
    }
    spans.push_back({24, 8, "header reserved words"});
    const uint32_t dataSize = load<uint32_t>(img, 8);
    const uint32_t bufferCount = load<uint32_t>(img, 12);
    size_t pos = kHeaderSize;
    size_t item = 0;
    while (pos < kHeaderSize + dataSize) {
        const uint32_t len = load<uint32_t>(img, pos) & 0xffffff;
        spans.push_back({pos + 4 + len, align4(len) - len, "padding of item " + std::to_string(item++)});
        pos += 4 + align4(len);
    }
    EXPECT_EQ(pos, kHeaderSize + dataSize) << "items fill the data section";
    spans.push_back({pos, align8(dataSize) - dataSize, "padding of the data section"});
    const size_t table = kHeaderSize + align8(dataSize);
    std::vector<size_t> bufferAt(bufferCount);
    size_t at = table + size_t(bufferCount) * kEntrySize;
    for (uint32_t i = 0; i < bufferCount; ++i) {
        const size_t e = table + i * kEntrySize;
        const uint64_t length = load<uint64_t>(img, e);
        const uint32_t flags = load<uint32_t>(img, e + 8);
        if (!(flags & Parcel::kBufferHasParent))
            spans.push_back({e + 12, 12, "parent fields of top-level buffer " + std::to_string(i)});
        bufferAt[i] = at;
        spans.push_back({at + length, align8(length) - length, "padding of buffer " + std::to_string(i)});
        at += align8(length);
        if (flags & Parcel::kBufferHasParent) {
            const uint32_t parent = load<uint32_t>(img, e + 12);
            const uint64_t offset = load<uint64_t>(img, e + 16);
            const std::string record = "record in buffer " + std::to_string(parent) + " at " + std::to_string(offset);
            spans.push_back({bufferAt[parent] + offset, 8, "address field of " + record});
            spans.push_back({bufferAt[parent] + offset + 12, 1, "ownership byte of " + record});
            spans.push_back({bufferAt[parent] + offset + 13, 3, "padding of " + record});
        }
    }
    EXPECT_EQ(at, img.size()) << "the buffers end the image";
    return spans;
}

// Fails once per non-zero byte, naming the byte.
void expectZero(const Bytes& img, const std::vector<ZeroSpan>& spans, const std::string& name) {
    for (const ZeroSpan& s : spans)
        for (size_t i = 0; i < s.length; ++i) {
            ASSERT_LT(s.at + i, img.size()) << name << ": " << s.what;
            EXPECT_EQ(img[s.at + i], 0) << name << ": byte " << s.at + i << ", " << s.what << " byte " << i;
        }
}

void expectNoSenderAddress(const Bytes& img, const std::vector<uint64_t>& addresses, const std::string& name) {
    for (uint64_t a : addresses)
        for (size_t at = 0; at + 8 <= img.size(); ++at)
            EXPECT_NE(load<uint64_t>(img, at), a) << name << ": the sender's address 0x" << std::hex << a
                                                  << std::dec << " at byte " << at;
}

// Reads the values back the way the package does. Before its data is read,
// a received record has a null address and zero own fields, whatever the
// sender wrote there; after, it points at the received data and still owns
// nothing.
void expectArrivedClean(const void* record, const std::string& name) {
    const auto* b = static_cast<const uint8_t*>(record);
    EXPECT_EQ(load<uint64_t>(Bytes(b, b + 16), 0), 0u) << name << ": address before the data is read";
    for (size_t i = 12; i < 16; ++i) EXPECT_EQ(b[i], 0) << name << ": record byte " << i << " on arrival";
}
void expectPointsAt(const void* record, const void* data, const std::string& name) {
    uint64_t address;
    std::memcpy(&address, record, 8);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(data)) << name;
    EXPECT_EQ(static_cast<const uint8_t*>(record)[12], 0) << name << ": a received record owns its data";
}

template <typename T>
void expectVec(const Parcel& r, const std::vector<T>& want, const std::string& name) {
    size_t h = 0, child = 0;
    const void* record = nullptr;
    const void* data = nullptr;
    ASSERT_EQ(r.readBuffer(16, &h, &record), OK) << name;
    expectArrivedClean(record, name);
    const auto* vec = static_cast<const hidl_vec<T>*>(record);
    ASSERT_EQ(r.readNullableEmbeddedBuffer(vec->size() * sizeof(T), &child, h, 0, &data), OK) << name;
    expectPointsAt(record, data, name);
    EXPECT_EQ(std::vector<T>(*vec), want) << name;
}

void expectValues(const Parcel& r, const std::vector<Value>& values, const std::string& name) {
    ASSERT_TRUE(r.enforceInterface("pkg@1.0::IWire")) << name;
    for (const Value& v : values) {
        switch (v.kind) {
            case Value::kInt32: {
                int32_t got = 0;
                ASSERT_EQ(r.readInt32(&got), OK) << name;
                EXPECT_EQ(got, v.ints[0]) << name;
                break;
            }
            case Value::kBool: {
                bool got = false;
                ASSERT_EQ(r.readBool(&got), OK) << name;
                EXPECT_EQ(got, v.bytes[0] != 0) << name;
                break;
            }
            case Value::kInt32s:
                expectVec(r, v.ints, name);
                break;
            case Value::kBytes:
                expectVec(r, v.bytes, name);
                break;
            case Value::kString: {
                size_t h = 0;
                const void* record = nullptr;
                ASSERT_EQ(r.readBuffer(16, &h, &record), OK) << name;
                expectArrivedClean(record, name);
                const auto* s = static_cast<const hidl_string*>(record);
                ASSERT_EQ(readEmbeddedFromParcel(*s, r, h, 0), OK) << name;
                expectPointsAt(record, s->c_str(), name);
                EXPECT_EQ(std::string(*s), v.strings[0]) << name;
                break;
            }
            case Value::kStrings: {
                // Two levels: the record, its element array, each string.
                size_t h = 0, child = 0;
                const void* record = nullptr;
                ASSERT_EQ(r.readBuffer(16, &h, &record), OK) << name;
                expectArrivedClean(record, name);
                const auto* vec = static_cast<const hidl_vec<hidl_string>*>(record);
                ASSERT_EQ(readEmbeddedFromParcel(*vec, r, h, 0, &child), OK) << name;
                expectPointsAt(record, vec->data(), name);
                ASSERT_EQ(vec->size(), v.strings.size()) << name;
                for (size_t i = 0; i < vec->size(); ++i) {
                    const hidl_string& s = (*vec)[i];
                    expectArrivedClean(&s, name + " element " + std::to_string(i));
                    ASSERT_EQ(readEmbeddedFromParcel(s, r, child, i * sizeof(hidl_string)), OK) << name;
                    expectPointsAt(&s, s.c_str(), name);
                    EXPECT_EQ(std::string(s), v.strings[i]) << name;
                }
                break;
            }
        }
    }
    EXPECT_EQ(r.dataPosition(), r.dataSize()) << name;
}

// The receiving side of the socket: the image handed to a parcel.
void receive(const Bytes& img, Parcel* r) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[img.size()]);
    std::memcpy(block.get(), img.data(), img.size());
    EXPECT_EQ(r->setFromWire(std::move(block), img.size(), {}, {}), OK);
}

struct Case {
    const char* name;
    std::vector<Value> values;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"string", {int32(6), str("quenbright")}},
        {"empty string", {str("")}},
        {"string of a multiple of 8 bytes with its NUL", {str("seven..")}},
        {"vector<int32>", {int32(1), int32s({1, -2, 3, 0x7fffffff})}},
        {"vector<uint8> of odd length", {boolean(true), bytes({7, 8, 9})}},
        {"empty vector (null data)", {int32s({})}},
        {"empty vector<uint8> (null data)", {bytes({})}},
        {"vector of strings", {strs({"alpha", "", "a somewhat longer name than the others"})}},
        {"empty vector of strings", {strs({})}},
        {"every kind in one request",
         {boolean(false), str("cfg"), int32s({5, 6}), strs({"x", "yz"}), bytes({1}), int32(-1), str("")}},
    };
    return table;
}

TEST(WireImage, CarriesNoAddressOwnershipOrPaddingOfTheSender) {
    for (const Case& c : cases()) {
        Request request(c.values);
        const Bytes img = sendThroughSocket(request.parcel);
        ASSERT_FALSE(img.empty()) << c.name;
        expectZero(img, bytesThatMustBeZero(img), c.name);
        expectNoSenderAddress(img, request.senderAddresses, c.name);
        Parcel r;
        receive(img, &r);
        expectValues(r, c.values, c.name);
        // The local path builds the same image.
        Parcel local;
        ASSERT_EQ(request.parcel.deliverTo(&local), OK) << c.name;
        expectValues(local, c.values, c.name);
    }
}

// The dirt is real: the records the cases send have non-zero padding and a
// set ownership byte in memory, so the zeros on the wire are the parcel's.
TEST(WireImage, RecordsInMemoryAreDirty) {
    DirtyArray<hidl_string> s(1);
    *s.at(0) = "abc";
    DirtyArray<hidl_vec<int32_t>> v(1);
    *v.at(0) = std::vector<int32_t>{1};
    for (const void* r : {static_cast<const void*>(s.at(0)), static_cast<const void*>(v.at(0))}) {
        const auto* record = static_cast<const uint8_t*>(r);
        EXPECT_EQ(record[12], 1) << "owns its data";
        EXPECT_EQ(record[13], kDirt);
        EXPECT_EQ(record[15], kDirt);
    }
}

// A sender that writes its own pointer, ownership byte and padding into a
// record gets none of them kept: on arrival the record's address is null and
// its own fields zero; reading the child points it at the received data.
TEST(WireImage, ReceiverKeepsNothingOfTheRecordsOwnFields) {
    for (const Case& c : cases()) {
        Request request(c.values);
        Bytes img = sendThroughSocket(request.parcel);
        const std::vector<ZeroSpan> spans = bytesThatMustBeZero(img);
        for (const ZeroSpan& s : spans)
            if (s.what.find("record") != std::string::npos) std::memset(img.data() + s.at, 0xee, s.length);
        Parcel r;
        receive(img, &r);
        ASSERT_TRUE(r.isDelivered()) << c.name;
        expectValues(r, c.values, std::string("forged ") + c.name);
    }
}

// A real call through the transport: a request with strings and vectors goes
// out as a frame on a socket, captured whole by the peer end.
TEST(WireImage, ARealFrameCarriesTheCleanImage) {
    using namespace android::hardware::transport::internal;
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    trackFd(sv[0]);
    sp<SocketConnection> conn = new SocketConnection(Runtime::get(), sv[0], getpid(), getuid(), true, -1);

    // The peer's answer is waiting before the call: an OK reply to request 1.
    Parcel replyParcel;
    ASSERT_EQ(writeToParcel(Status::ok(), &replyParcel), OK);
    const Bytes reply = sendThroughSocket(replyParcel);
    FrameHeader rh{};
    rh.magic = kFrameMagic;
    rh.type = kReply;
    rh.id = 1;
    rh.code = OK;
    rh.payloadSize = static_cast<uint32_t>(reply.size());
    ASSERT_EQ(OK, validateHeader(rh));
    Bytes answer(sizeof(rh));
    std::memcpy(answer.data(), &rh, sizeof(rh));
    answer.insert(answer.end(), reply.begin(), reply.end());
    ASSERT_EQ(static_cast<ssize_t>(answer.size()), ::write(sv[1], answer.data(), answer.size()));

    const Case& c = cases().back();
    Request request(c.values);
    sp<IBinder> remote = conn->importNode(9, 0x99, 1);
    Parcel got;
    ASSERT_EQ(OK, remote->transact(IBinder::FIRST_CALL_TRANSACTION, request.parcel, &got, 0));

    Bytes frame(sizeof(FrameHeader));
    size_t have = 0;
    size_t want = frame.size();
    while (have < want) {
        pollfd p{sv[1], POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 5000)) << "waited for the request frame";
        const ssize_t n = ::read(sv[1], frame.data() + have, want - have);
        ASSERT_GT(n, 0) << "the request frame";
        have += static_cast<size_t>(n);
        if (have == sizeof(FrameHeader)) {
            FrameHeader h;
            std::memcpy(&h, frame.data(), sizeof(h));
            want = sizeof(h) + h.objectsSize + h.payloadSize;
            frame.resize(want);
        }
    }
    FrameHeader h;
    std::memcpy(&h, frame.data(), sizeof(h));
    EXPECT_EQ(kTransaction, h.type);
    EXPECT_EQ(0u, h.flags);
    EXPECT_EQ(0u, h.flowTag) << "no flow tag while nothing is traced";
    const Bytes img(frame.begin() + sizeof(h) + h.objectsSize, frame.end());
    expectZero(img, bytesThatMustBeZero(img), "frame");
    expectNoSenderAddress(frame, request.senderAddresses, "frame");
    Parcel r;
    receive(img, &r);
    expectValues(r, c.values, "frame");

    remote.clear();
    conn.clear();
    ::close(sv[1]);
}

}  // namespace
