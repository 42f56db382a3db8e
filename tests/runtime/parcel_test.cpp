// Parcel: round trips of every item kind, scatter-gather delivery, file
// descriptors and binders, and refusal of malformed images and reads.
#include "hwrt/Parcel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hwrt/Binder.h"

namespace {

using android::BAD_INDEX;
using android::BAD_TYPE;
using android::BAD_VALUE;
using android::INVALID_OPERATION;
using android::NO_MEMORY;
using android::NOT_ENOUGH_DATA;
using android::OK;
using android::sp;
using android::status_t;
using android::UNEXPECTED_NULL;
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

// ---- helpers ---------------------------------------------------------------

// The written parcel's wire image in one piece, as the transport would send it.
std::vector<uint8_t> flatten(const Parcel& p) {
    // The pieces may point into the parcel and also into buffers that the test handed to it, so
    // all of these must still be alive while they are copied here.
    Parcel::WireImage img;
    EXPECT_EQ(p.wireImage(&img), OK);
    std::vector<uint8_t> out;
    for (const iovec& v : img.iov) {
        const auto* b = static_cast<const uint8_t*>(v.iov_base);
        out.insert(out.end(), b, b + v.iov_len);
    }
    // The total the parcel states must be the sum of its pieces, since a transport would announce
    // one and send the other.
    EXPECT_EQ(out.size(), img.total);
    return out;
}

// Plays the receiving end of a transport. The block, the binders and the descriptors are handed
// over, and the descriptors are closed even if the image is refused, so a caller must not close
// them again.
status_t receive(const std::vector<uint8_t>& bytes, Parcel* out, std::vector<sp<IBinder>> binders = {},
                 std::vector<int> fds = {}) {
    // At least one byte is allocated, so an empty image still comes with a block; the copy is
    // skipped for it because data() of an empty vector may be null.
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
    return out->setFromWire(std::move(block), bytes.size(), std::move(binders), std::move(fds));
}

// Offsets into an image, per the documented layout.
constexpr size_t kHeader = 32;
// Byte positions of the 32-bit header fields that the tests read or patch. The lists of binders
// and descriptors travel beside the image, and these counts must agree with them.
constexpr size_t kHdrMagic = 0, kHdrDataSize = 8, kHdrBufferCount = 12, kHdrBinderCount = 16, kHdrFdCount = 20;
// Copies the bytes instead of casting the pointer, so the position need not be aligned for the
// type.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put32(std::vector<uint8_t>* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }
// For the length and offset fields of a table entry, which are 64 bits wide. Like put32, it
// overwrites in place and leaves the image's length as it was.
void put64(std::vector<uint8_t>* b, size_t at, uint64_t v) { std::memcpy(b->data() + at, &v, 8); }
// The buffer table follows the data section, whose size is rounded up to 8. A section of 36 or of
// 40 bytes puts the table at 32 + 40 = 72. The size is read from the image, so find an entry
// before patching that field.
size_t tableAt(const std::vector<uint8_t>& b) { return kHeader + ((get32(b, kHdrDataSize) + 7) & ~size_t(7)); }
// Field offsets inside a 24-byte table entry.
constexpr size_t kEntLength = 0, kEntFlags = 8, kEntParent = 12, kEntOffset = 16;
// With the table at 72, entry 0 is at 72 and entry 1 at 96.
size_t entryAt(const std::vector<uint8_t>& b, size_t i) { return tableAt(b) + 24 * i; }

// Owns both ends and closes them when it goes out of scope; -1 marks an end that is already
// closed.
struct Pipe {
    int rd = -1, wr = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        rd = fds[0];
        wr = fds[1];
    }
    ~Pipe() {
        if (rd >= 0) ::close(rd);
        if (wr >= 0) ::close(wr);
    }
    // The number is forgotten after the close. Otherwise the destructor would close it again, and
    // by then it could belong to another file.
    void closeWrite() {
        ::close(wr);
        wr = -1;
    }
};

// F_GETFD fails for a number that is not open. It tells nothing about which file is behind an open
// number, so check right after the close, before the number can be given out again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Adds nothing to the base. The tests tell tokens apart by address and count the references held
// on them.
class Token : public BHwBinder {};

// ---- round trips -----------------------------------------------------------

TEST(ParcelRoundTrip, EveryScalarKindComesBackInOrder) {
    // A parcel being written cannot be read, so the tests write into one and deliver it to a
    // second, which is then read.
    Parcel w;
    ASSERT_EQ(w.writeInterfaceToken("pkg@1.0::IThing"), OK);
    ASSERT_EQ(w.writeBool(true), OK);
    ASSERT_EQ(w.writeUint8(0xfe), OK);
    ASSERT_EQ(w.writeInt8(-3), OK);
    ASSERT_EQ(w.writeInt32(-123456), OK);
    ASSERT_EQ(w.writeUint32(0xdeadbeef), OK);
    // A value that needs more than 32 bits, so a cut to an int on the way would show. In the same
    // way 0xfe and 0xdeadbeef would show a mix-up of signed and unsigned.
    ASSERT_EQ(w.writeInt64(-(int64_t(1) << 40)), OK);
    ASSERT_EQ(w.writeUint64(0x0123456789abcdefull), OK);
    ASSERT_EQ(w.writeString("hello"), OK);
    // Written as a C string and read below with readString: both write calls produce the same kind
    // of item.
    ASSERT_EQ(w.writeCString(""), OK);
    ASSERT_EQ(w.writeBool(false), OK);

    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    EXPECT_TRUE(r.isDelivered());
    EXPECT_TRUE(r.enforceInterface("pkg@1.0::IThing"));
    bool b = false;
    uint8_t u8 = 0;
    int8_t i8 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    // s2 starts out non-empty, so that reading the empty string is seen to replace the old value.
    std::string s1, s2 = "x";
    EXPECT_EQ(r.readBool(&b), OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(r.readUint8(&u8), OK);
    EXPECT_EQ(u8, 0xfe);
    EXPECT_EQ(r.readInt8(&i8), OK);
    EXPECT_EQ(i8, -3);
    EXPECT_EQ(r.readInt32(&i32), OK);
    EXPECT_EQ(i32, -123456);
    EXPECT_EQ(r.readUint32(&u32), OK);
    EXPECT_EQ(u32, 0xdeadbeefu);
    EXPECT_EQ(r.readInt64(&i64), OK);
    EXPECT_EQ(i64, -(int64_t(1) << 40));
    EXPECT_EQ(r.readUint64(&u64), OK);
    EXPECT_EQ(u64, 0x0123456789abcdefull);
    EXPECT_EQ(r.readString(&s1), OK);
    EXPECT_EQ(s1, "hello");
    EXPECT_EQ(r.readString(&s2), OK);
    EXPECT_EQ(s2, "");
    EXPECT_EQ(r.readBool(&b), OK);
    EXPECT_FALSE(b);
    // All items are used up, so this read meets the end of the data and not an item of another
    // kind.
    EXPECT_EQ(r.readBool(&b), NOT_ENOUGH_DATA);
}

TEST(ParcelRoundTrip, InterfaceTokenMustMatchExactly) {
    Parcel w;
    ASSERT_EQ(w.writeInterfaceToken("pkg@1.0::IThing"), OK);
    ASSERT_EQ(w.writeInt32(1), OK);
    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    // One name is a prefix of the token, one has the token as its prefix and one is empty, so
    // comparing only the shorter length would be noticed.
    for (const char* other : {"pkg@1.0::IThin", "pkg@1.0::IThingX", ""}) {
        r.setDataPosition(0);
        EXPECT_FALSE(r.enforceInterface(other)) << other;
    }
    r.setDataPosition(0);
    EXPECT_TRUE(r.enforceInterface("pkg@1.0::IThing"));
    // The token is no int, and an int is no token.
    r.setDataPosition(0);
    int32_t v;
    // A failed read leaves the position where it was, so the token can still be checked on the
    // next line. That check moves past it, and the one after it meets the int.
    EXPECT_EQ(r.readInt32(&v), BAD_TYPE);
    EXPECT_TRUE(r.enforceInterface("pkg@1.0::IThing"));
    EXPECT_FALSE(r.enforceInterface("pkg@1.0::IThing"));
}

// A vector travels as two buffers: its 16-byte record, and the elements as a child of the record.
// The receiver uses both where they lie in its own block, after the record's address field has
// been set to the child's place there.
TEST(ParcelRoundTrip, RecordAndItsDataAreUsedInPlace) {
    const hidl_vec<int32_t> values{1, -2, 3, 0x7fffffff};
    Parcel w;
    // 99 is a handle this parcel never gives out, so the checks show that the calls really stored
    // 0 and 1.
    size_t h = 99, child = 99;
    ASSERT_EQ(w.writeInt32(5), OK);
    // The vector object itself is sent as a top-level buffer. Its handle h then names it as the
    // parent of the elements.
    ASSERT_EQ(w.writeBuffer(&values, sizeof(values), &h), OK);
    EXPECT_EQ(h, 0u);
    // The 0 is the offset of the vector's record within the parent buffer. It would differ from 0
    // if the vector were a field further inside a larger record.
    ASSERT_EQ(writeEmbeddedToParcel(values, &w, h, 0, &child), OK);
    EXPECT_EQ(child, 1u);

    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    int32_t type;
    ASSERT_EQ(r.readInt32(&type), OK);
    const void* rec = nullptr;
    size_t rh = 99;
    ASSERT_EQ(r.readBuffer(sizeof(hidl_vec<int32_t>), &rh, &rec), OK);
    EXPECT_EQ(rh, 0u);
    const auto* got = static_cast<const hidl_vec<int32_t>*>(rec);
    size_t rc = 99;
    const void* data = nullptr;
    // Reading the child is the step that makes the record usable: it stores the child's received
    // address in the parent's field at the given offset.
    ASSERT_EQ(r.readNullableEmbeddedBuffer(4 * sizeof(int32_t), &rc, rh, 0, &data), OK);
    EXPECT_EQ(rc, 1u);
    // The record now points at the received data, which is not the sender's.
    EXPECT_EQ(got->data(), data);
    EXPECT_NE(got->data(), values.data());
    // Compares through the rewritten record, so size and elements both have to be right.
    EXPECT_EQ(*got, values);
    // Received buffers are 8-aligned in the parcel's block.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rec) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 8, 0u);
}

// With no elements there is no memory to send, yet a child item is still written, so the reader
// finds the same sequence of items for every length.
TEST(ParcelRoundTrip, EmptyVectorTravelsAsANullChildAndArrivesEmpty) {
    const hidl_vec<uint8_t> empty;
    Parcel w;
    size_t h;
    ASSERT_EQ(w.writeBuffer(&empty, sizeof(empty), &h), OK);
    ASSERT_EQ(writeEmbeddedToParcel(empty, &w, h, 0, nullptr), OK);
    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    const void* rec;
    ASSERT_EQ(r.readBuffer(sizeof(empty), &h, &rec), OK);
    size_t child;
    // Reads the child as nullable and takes a null one, since the record's count is 0. A null
    // child beside any other count is refused.
    ASSERT_EQ(readEmbeddedFromParcel(*static_cast<const hidl_vec<uint8_t>*>(rec), r, h, 0, &child), OK);
    const auto* got = static_cast<const hidl_vec<uint8_t>*>(rec);
    EXPECT_EQ(got->size(), 0u);
    EXPECT_EQ(got->data(), nullptr);
    // Only the nullable read accepts the absent child.
    r.setDataPosition(0);
    ASSERT_EQ(r.readBuffer(sizeof(empty), &h, &rec), OK);
    // The plain read asks for the right parent, offset and length here; it is the null alone that
    // it refuses.
    EXPECT_EQ(r.readEmbeddedBuffer(0, nullptr, h, 0, nullptr), BAD_VALUE);
}

// A string's child buffer holds its characters and the closing NUL, so its length must be the
// record's size plus one: 11 bytes for "quenbright".
TEST(ParcelRoundTrip, StringRecordChecksLengthAndNul) {
    const hidl_string s("quenbright");
    Parcel w;
    size_t h;
    ASSERT_EQ(w.writeBuffer(&s, sizeof(s), &h), OK);
    ASSERT_EQ(writeEmbeddedToParcel(s, &w, h, 0), OK);
    // Unlike an empty vector, an empty string has a real child of one byte, its NUL. That is why
    // c_str() of the received string can be used below.
    const hidl_string empty;
    ASSERT_EQ(w.writeBuffer(&empty, sizeof(empty), &h), OK);
    ASSERT_EQ(writeEmbeddedToParcel(empty, &w, h, 0), OK);

    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    for (const hidl_string* expected : {&s, &empty}) {
        const void* rec;
        ASSERT_EQ(r.readBuffer(sizeof(hidl_string), &h, &rec), OK);
        const auto& got = *static_cast<const hidl_string*>(rec);
        ASSERT_EQ(readEmbeddedFromParcel(got, r, h, 0), OK);
        EXPECT_EQ(got, *expected);
        // Looks at the byte just past the text, which is what a C function given c_str() would
        // rely on.
        EXPECT_EQ(got.c_str()[got.size()], '\0');
    }
}

// The array of string records is a child of the vector's record, and the characters of each string
// are children of that array. Both levels of addresses have to be set before the strings can be
// used.
TEST(ParcelRoundTrip, VectorOfStringsHasTwoLevelsOfChildren) {
    const hidl_vec<hidl_string> names{"alpha", "", "a somewhat longer name than the others"};
    Parcel w;
    ASSERT_EQ(writeStringVec(names, &w), OK);
    // An int between the two vectors shows that reading the first one takes exactly its own items
    // and leaves the position at the next.
    ASSERT_EQ(w.writeInt32(42), OK);
    const hidl_vec<hidl_string> none;
    ASSERT_EQ(writeStringVec(none, &w), OK);

    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    const hidl_vec<hidl_string>* got = nullptr;
    ASSERT_EQ(readStringVec(&got, r), OK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, names);
    int32_t v;
    ASSERT_EQ(r.readInt32(&v), OK);
    EXPECT_EQ(v, 42);
    ASSERT_EQ(readStringVec(&got, r), OK);
    // An empty vector is still a record in the parcel, so got points at a record of size 0 and is
    // not null.
    EXPECT_EQ(got->size(), 0u);
    // A copy of a received value owns its own memory.
    r.setDataPosition(0);
    ASSERT_EQ(readStringVec(&got, r), OK);
    // reset() gives up the received block, so the strings in the copy must have been copied too
    // and not only the array of their records.
    hidl_vec<hidl_string> copy = *got;
    r.reset();
    EXPECT_EQ(copy, names);
}

TEST(ParcelRoundTrip, StatusCarriesExceptionCodeAndMessage) {
    const Status cases[] = {
        Status::ok(),
        Status::fromExceptionCode(Status::EX_NULL_POINTER, "no callback"),
        Status::fromStatusT(android::DEAD_OBJECT),
        Status::fromExceptionCode(Status::EX_ILLEGAL_STATE),
    };
    for (const Status& s : cases) {
        Parcel w;
        ASSERT_EQ(writeToParcel(s, &w), OK);
        Parcel r;
        ASSERT_EQ(w.deliverTo(&r), OK);
        // Starts as a different failure, so that a field which readFromParcel leaves alone would
        // show in the comparison, above all for the ok status.
        Status got = Status::fromExceptionCode(Status::EX_SECURITY, "stale");
        ASSERT_EQ(readFromParcel(&got, r), OK);
        EXPECT_EQ(got, s) << s.description();
        // The reader has to take every item the writer produced; one left over would be met by
        // whoever reads the reply's values next.
        EXPECT_EQ(r.dataPosition(), r.dataSize());
    }
    // A message with a NUL in it travels up to the NUL.
    Parcel w;
    // The length 5 is given because the constructor from a plain literal would stop at the NUL and
    // the test would send only "ab".
    ASSERT_EQ(writeToParcel(Status::fromExceptionCode(Status::EX_SECURITY, std::string("ab\0cd", 5)), &w), OK);
    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    Status got;
    ASSERT_EQ(readFromParcel(&got, r), OK);
    EXPECT_EQ(got.exceptionMessage(), "ab");
}

// A peer that reports a failure without a failure code still reads as a
// failure with a code, never as "failed, but no error".
TEST(ParcelRoundTrip, FailedStatusWithoutCodeGetsOne) {
    // Written item by item, as writeToParcel is not asked for this combination: the exception
    // code, then a transaction error of OK, then the message.
    Parcel w;
    ASSERT_EQ(w.writeInt32(Status::EX_TRANSACTION_FAILED), OK);
    ASSERT_EQ(w.writeInt32(OK), OK);
    ASSERT_EQ(w.writeString(""), OK);
    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    Status got;
    ASSERT_EQ(readFromParcel(&got, r), OK);
    EXPECT_FALSE(got.isOk());
    EXPECT_EQ(got.transactionError(), android::FAILED_TRANSACTION);
}

// ---- scatter-gather --------------------------------------------------------

TEST(ParcelScatterGather, BuffersAreSentFromTheCallersMemory) {
    // The first 8 bytes are used as the address field of the embedded buffer below, which is
    // written with this record as its parent at offset 0.
    uint64_t record[2] = {0, 0};
    // 13 is not a multiple of 8, so the image must pad this buffer to 16 for its total to stay a
    // multiple of 8.
    uint8_t payload[13];
    std::memset(payload, 'a', sizeof(payload));
    Parcel w;
    size_t h;
    ASSERT_EQ(w.writeBuffer(record, sizeof(record), &h), OK);
    ASSERT_EQ(w.writeEmbeddedBuffer(payload, sizeof(payload), nullptr, h, 0), OK);

    Parcel::WireImage img;
    ASSERT_EQ(w.wireImage(&img), OK);
    size_t sum = 0;
    bool sawRecord = false, sawPayload = false;
    // Looks for each buffer among the pieces by address and length. The payload must appear under
    // the caller's own address, which shows that it was not copied.
    for (const iovec& v : img.iov) {
        sum += v.iov_len;
        // The record goes from the parcel's clean copy, the data from the caller.
        sawRecord |= v.iov_base != record && v.iov_len == sizeof(record);
        sawPayload |= v.iov_base == payload && v.iov_len == sizeof(payload);
    }
    EXPECT_EQ(sum, img.total);
    EXPECT_TRUE(sawRecord);
    EXPECT_TRUE(sawPayload);
    EXPECT_EQ(img.total % 8, 0u);

    // Not copied at write time: a change before delivery is what arrives.
    payload[0] = 'z';
    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    const void* rec;
    ASSERT_EQ(r.readBuffer(sizeof(record), &h, &rec), OK);
    const void* data;
    ASSERT_EQ(r.readEmbeddedBuffer(sizeof(payload), nullptr, h, 0, &data), OK);
    EXPECT_EQ(static_cast<const char*>(data)[0], 'z');
    // The record was sent with zeros; after the child has been read, its first field holds the
    // child's address in the receiver's block.
    uint64_t address;
    std::memcpy(&address, rec, 8);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(data));

    // The flattened iovecs are exactly what deliverTo builds.
    Parcel r2;
    ASSERT_EQ(receive(flatten(w), &r2), OK);
    ASSERT_EQ(r2.readBuffer(sizeof(record), &h, &rec), OK);
    ASSERT_EQ(r2.readEmbeddedBuffer(sizeof(payload), nullptr, h, 0, &data), OK);
    // The image was flattened after payload[0] was changed, so it compares equal to the payload as
    // it is now, 'z' included.
    EXPECT_EQ(std::memcmp(data, payload, sizeof(payload)), 0);
}

TEST(ParcelScatterGather, CallerArrayFormReportsTheCountItNeeds) {
    uint64_t record[2] = {};
    Parcel w;
    ASSERT_EQ(w.writeInt32(1), OK);
    ASSERT_EQ(w.writeBuffer(record, sizeof(record), nullptr), OK);
    // Two pieces are too few for this parcel. The call fails but still stores the number needed,
    // so a caller can allocate that many and call again.
    iovec small[2];
    size_t count = 0, total = 0;
    EXPECT_EQ(w.wireImage(small, 2, &count, &total), BAD_INDEX);
    ASSERT_GT(count, 2u);
    std::vector<iovec> enough(count);
    ASSERT_EQ(w.wireImage(enough.data(), enough.size(), &count, &total), OK);
    Parcel::WireImage img;
    ASSERT_EQ(w.wireImage(&img), OK);
    EXPECT_EQ(count, img.iov.size());
    EXPECT_EQ(total, img.total);
}

// A parcel is either being written or delivered. Writes, wireImage and deliverTo belong to the
// first state and reads to the second; a call in the wrong state is refused.
TEST(ParcelScatterGather, ReadsAndWritesRespectTheParcelsState) {
    Parcel w;
    ASSERT_EQ(w.writeInt32(1), OK);
    int32_t v;
    EXPECT_EQ(w.readInt32(&v), INVALID_OPERATION);
    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    EXPECT_EQ(r.writeInt32(2), INVALID_OPERATION);
    EXPECT_EQ(r.writeBuffer(&v, 4, nullptr), INVALID_OPERATION);
    EXPECT_EQ(r.writeStrongBinder(new Token()), INVALID_OPERATION);
    Parcel::WireImage img;
    EXPECT_EQ(r.wireImage(&img), INVALID_OPERATION);
    Parcel again;
    EXPECT_EQ(r.deliverTo(&again), INVALID_OPERATION);
    // reset() is the way back from delivered to writable, so the same object can be used again.
    r.reset();
    EXPECT_FALSE(r.isDelivered());
    EXPECT_EQ(r.writeInt32(2), OK);
}

// ---- objects ---------------------------------------------------------------

TEST(ParcelObjects, BindersComeBackAsTheSameObject) {
    // This reference is the first of the three counted below; the two writes of the token add one
    // each.
    sp<Token> token = new Token();
    Parcel w;
    ASSERT_EQ(w.writeStrongBinder(token), OK);
    ASSERT_EQ(w.writeStrongBinder(nullptr), OK);
    ASSERT_EQ(w.writeStrongBinder(token), OK);
    EXPECT_EQ(token->getStrongCount(), 3);  // the parcel holds its own references
    // The null takes no place in the list, and the token has two entries although it is the same
    // object.
    ASSERT_EQ(w.binders().size(), 2u);

    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    sp<IBinder> got;
    ASSERT_EQ(r.readStrongBinder(&got), OK);
    EXPECT_EQ(got, token);
    // The plain read reports a null binder as an error of its own; the nullable read further down
    // accepts it and clears got.
    EXPECT_EQ(r.readStrongBinder(&got), UNEXPECTED_NULL);
    r.setDataPosition(0);
    ASSERT_EQ(r.readStrongBinder(&got), OK);
    ASSERT_EQ(r.readNullableStrongBinder(&got), OK);
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(r.readNullableStrongBinder(&got), OK);
    EXPECT_EQ(got, token);
    // All references but the test's own are dropped here, so a count above 1 afterwards would mean
    // that a parcel kept one.
    got.clear();
    w.reset();
    r.reset();
    EXPECT_EQ(token->getStrongCount(), 1);
}

TEST(ParcelObjects, DeliveredDescriptorIsALiveCopyThatTheParcelCloses) {
    Pipe pipe;
    {
        Parcel w;
        ASSERT_EQ(w.writeFileDescriptor(pipe.wr), OK);
        ASSERT_EQ(w.fileDescriptors().size(), 1u);
        // Without the second argument the parcel duplicates the descriptor, and the caller goes on
        // owning the one it passed.
        EXPECT_NE(w.fileDescriptors()[0], pipe.wr);
        Parcel r;
        ASSERT_EQ(w.deliverTo(&r), OK);
        int fd = -1;
        ASSERT_EQ(r.readFileDescriptor(&fd), OK);
        EXPECT_NE(fd, pipe.wr);
        // Delivery duplicates once more, so the two parcels can be destroyed in either order
        // without closing each other's descriptor.
        EXPECT_NE(fd, w.fileDescriptors()[0]);
        ASSERT_EQ(::write(fd, "ping", 4), 4);
        char buf[4];
        ASSERT_EQ(::read(pipe.rd, buf, 4), 4);
        EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
        // Closes the test's own write end while the parcels still have theirs. From here on only
        // their copies keep the pipe open.
        pipe.closeWrite();
    }
    // Both parcels closed their copies: the reader sees the end of the pipe.
    char c;
    // A read on a pipe returns 0 once no write end is open. With a leaked copy it would wait
    // instead, and the test would hang.
    EXPECT_EQ(::read(pipe.rd, &c, 1), 0);
}

TEST(ParcelObjects, TakenDescriptorBelongsToTheParcelOnlyOnSuccess) {
    Pipe pipe;
    // A separate duplicate, because the parcel is going to close it and pipe closes wr itself.
    const int mine = ::dup(pipe.wr);
    {
        Parcel w;
        // With true the parcel takes over the number as it is, so the same value shows in its list
        // and is closed with the parcel.
        ASSERT_EQ(w.writeFileDescriptor(mine, true), OK);
        EXPECT_EQ(w.fileDescriptors()[0], mine);
    }
    EXPECT_FALSE(isOpen(mine));

    const int kept = ::dup(pipe.wr);
    Parcel full;
    full.setMaxSize(48);  // header 32 + one 12-byte item padded to 16
    // The item is 12 bytes, a 4-byte tag and 8 of payload. The image is then 32 + 16 = 48 bytes,
    // exactly the limit, and nothing more fits.
    ASSERT_EQ(full.writeUint64(0), OK);
    EXPECT_EQ(full.writeFileDescriptor(kept, true), NO_MEMORY);
    // Ownership moves only when the write succeeds. After a refusal the caller still has to close
    // the descriptor, as the next line does.
    EXPECT_TRUE(isOpen(kept));
    ::close(kept);
}

TEST(ParcelObjects, NativeHandleTravelsAsDescriptorsAndIntegers) {
    Pipe pipe;
    // The descriptors come first in data and the integers after them: two at 0 and 1, three from 2
    // to 4.
    native_handle_t* nh = native_handle_create(2, 3);
    nh->data[0] = pipe.wr;
    nh->data[1] = pipe.rd;
    nh->data[2] = 7;
    nh->data[3] = -8;
    nh->data[4] = 9;
    const hidl_handle handle(nh);
    Parcel w;
    ASSERT_EQ(writeHidlHandle(handle, &w), OK);
    // A null handle is written as an item too, so that the reader gets a null back in its place.
    ASSERT_EQ(writeHidlHandle(hidl_handle(), &w), OK);
    // Frees the structure only. The two descriptors in it stay open and still belong to pipe.
    native_handle_delete(nh);  // the parcel sent copies

    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    hidl_handle got;
    ASSERT_EQ(readHidlHandle(&got, r), OK);
    ASSERT_NE(got.getNativeHandle(), nullptr);
    EXPECT_EQ(got->numFds, 2);
    EXPECT_EQ(got->numInts, 3);
    EXPECT_EQ(got->data[2], 7);
    EXPECT_EQ(got->data[3], -8);
    EXPECT_EQ(got->data[4], 9);
    // Writes through the received copy of the write end and reads from the original pipe, which
    // shows that both lead to the same pipe.
    ASSERT_EQ(::write(got->data[0], "x", 1), 1);
    char c;
    ASSERT_EQ(::read(pipe.rd, &c, 1), 1);
    hidl_handle null;
    ASSERT_EQ(readHidlHandle(&null, r), OK);
    EXPECT_EQ(null.getNativeHandle(), nullptr);

    // A copy owns duplicates and outlives the parcel.
    hidl_handle copy = got;
    // Drops the received handle before the parcel is reset, so that copy alone is left to write
    // through.
    got = hidl_handle();
    r.reset();
    ASSERT_EQ(::write(copy.fd(), "y", 1), 1);
    ASSERT_EQ(::read(pipe.rd, &c, 1), 1);
    EXPECT_EQ(c, 'y');
}

// ---- limits ----------------------------------------------------------------

TEST(ParcelLimits, RefusedWriteLeavesTheParcelUsable) {
    EXPECT_EQ(Parcel::defaultMaxSize(), size_t(64) * 1024 * 1024);
    Parcel w;
    // Small enough to fill quickly. An int item takes 8 bytes and the header 32, so at most 12
    // ints fit.
    w.setMaxSize(128);
    int written = 0;
    status_t err = OK;
    while ((err = w.writeInt32(written)) == OK) ++written;
    EXPECT_EQ(err, NO_MEMORY);
    // Remembered to show that the refused writes below add nothing, not even the tag of an item
    // that did not fit.
    const size_t size = w.dataSize();
    std::vector<uint8_t> big(64);
    EXPECT_EQ(w.writeBuffer(big.data(), big.size(), nullptr), NO_MEMORY);
    EXPECT_EQ(w.writeString(std::string(100, 'x')), NO_MEMORY);
    EXPECT_EQ(w.dataSize(), size);
    Parcel::WireImage img;
    ASSERT_EQ(w.wireImage(&img), OK);
    EXPECT_LE(img.total, 128u);

    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    // Every int that was accepted arrives in order, and the end position shows that no part of a
    // refused item came along.
    for (int i = 0; i < written; ++i) {
        int32_t v;
        ASSERT_EQ(r.readInt32(&v), OK);
        EXPECT_EQ(v, i);
    }
    EXPECT_EQ(r.dataPosition(), r.dataSize());
}

TEST(ParcelLimits, DefaultLimitAppliesToNewParcelsAndToReceivedImages) {
    const size_t saved = Parcel::defaultMaxSize();
    Parcel::setDefaultMaxSize(4096);
    // Built between the two calls, so it takes the lowered limit. The default is put back at once,
    // and w keeps 4096, which shows that the limit is fixed at construction.
    Parcel w;
    Parcel::setDefaultMaxSize(saved);
    EXPECT_EQ(w.maxSize(), 4096u);
    std::vector<uint8_t> big(5000);
    EXPECT_EQ(w.writeBuffer(big.data(), big.size(), nullptr), NO_MEMORY);
    w.setMaxSize(saved);
    // The same buffer as before is accepted once the limit is raised, so the earlier refusal left
    // the parcel fit for use.
    ASSERT_EQ(w.writeBuffer(big.data(), big.size(), nullptr), OK);
    Parcel r;
    r.setMaxSize(4096);
    // The receiver applies its own limit to what arrives, whatever the sender was allowed to
    // write.
    EXPECT_EQ(w.deliverTo(&r), BAD_VALUE);
    EXPECT_FALSE(r.isDelivered());
    EXPECT_EQ(r.maxSize(), 4096u);  // kept across the failed delivery
}

// ---- malformed images ------------------------------------------------------

// A request shaped like the package's: int, a vector record and its data, a
// binder, a descriptor. Item offsets: int at 32, record item at 40, data item
// at 48, binder at 56, fd at 64; data section 40 bytes.
struct Sample {
    sp<Token> token = new Token();
    Pipe pipe;
    // The written parcel refers to these elements and does not copy them, so they have to live as
    // long as anything is flattened or delivered from it.
    hidl_vec<int32_t> values{10, 20, 30};
    Parcel written;
    Sample() {
        size_t h;
        EXPECT_EQ(written.writeInt32(1), OK);
        EXPECT_EQ(written.writeBuffer(&values, sizeof(values), &h), OK);
        EXPECT_EQ(writeEmbeddedToParcel(values, &written, h, 0, nullptr), OK);
        EXPECT_EQ(written.writeStrongBinder(token), OK);
        EXPECT_EQ(written.writeFileDescriptor(pipe.wr), OK);
    }
    // Makes n duplicates of the write end. They are meant to be handed to receive(), which takes
    // them over; the sample does not close them.
    std::vector<int> fds(size_t n = 1) const {
        std::vector<int> out;
        for (size_t i = 0; i < n; ++i) out.push_back(::dup(pipe.wr));
        return out;
    }
};

TEST(ParcelMalformedImage, EachFaultIsRefusedAndReleasesWhatCameWithIt) {
    // A change to the good image, and how many binders and descriptors are delivered with it. The
    // defaults are the one of each that the sample's header declares.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>*)> mutate;
        size_t binders = 1;
        size_t fds = 1;
    };
    // An item's tag has the kind from bit 24 up and the payload size below; the payload follows 4
    // bytes on, so 44, 52, 60 and 68 hold indices. Values near 2^64 catch sums that wrap: offset
    // 2^64 - 4 plus the 8-byte field gives 4, which looks inside the parent. With 65 descriptors
    // both header and list say 65, so only the limit can refuse it.
    const std::vector<Case> cases = {
        {"truncated header", [](std::vector<uint8_t>* b) { b->resize(20); }},
        {"empty image", [](std::vector<uint8_t>* b) { b->clear(); }},
        {"wrong magic", [](std::vector<uint8_t>* b) { put32(b, kHdrMagic, 0x12345678); }},
        {"data section past the end", [](std::vector<uint8_t>* b) { put32(b, kHdrDataSize, 4096); }},
        {"data size not a whole item", [](std::vector<uint8_t>* b) { put32(b, kHdrDataSize, 38); }},
        {"table past the end", [](std::vector<uint8_t>* b) { put32(b, kHdrBufferCount, 200); }},
        {"image longer than its sections", [](std::vector<uint8_t>* b) { b->resize(b->size() + 8); }},
        {"image cut inside a buffer", [](std::vector<uint8_t>* b) { b->resize(b->size() - 8); }},
        {"buffer past the end",
         [](std::vector<uint8_t>* b) { put64(b, entryAt(*b, 1) + kEntLength, 1u << 20); }},
        {"buffer length near 2^64",
         [](std::vector<uint8_t>* b) { put64(b, entryAt(*b, 1) + kEntLength, ~uint64_t(0) - 3); }},
        {"parent handle not earlier", [](std::vector<uint8_t>* b) { put32(b, entryAt(*b, 1) + kEntParent, 1); }},
        {"parent handle out of range", [](std::vector<uint8_t>* b) { put32(b, entryAt(*b, 1) + kEntParent, 7); }},
        {"offset outside the parent",
         [](std::vector<uint8_t>* b) { put64(b, entryAt(*b, 1) + kEntOffset, 12); }},
        {"offset near 2^64",
         [](std::vector<uint8_t>* b) { put64(b, entryAt(*b, 1) + kEntOffset, ~uint64_t(0) - 3); }},
        {"top-level buffer with a parent offset",
         [](std::vector<uint8_t>* b) { put64(b, entryAt(*b, 0) + kEntOffset, 8); }},
        {"unknown buffer flags", [](std::vector<uint8_t>* b) { put32(b, entryAt(*b, 0) + kEntFlags, 4); }},
        {"null buffer with a length", [](std::vector<uint8_t>* b) { put32(b, entryAt(*b, 1) + kEntFlags, 3); }},
        {"null parent", [](std::vector<uint8_t>* b) {
             // Parent made null with length 0 and its bytes given to the child.
             put32(b, entryAt(*b, 0) + kEntFlags, 2);
             // The length goes to 0 along with the null flag, because a null buffer with a length
             // is a different fault with its own case.
             put64(b, entryAt(*b, 0) + kEntLength, 0);
             // 28 is the parent's 16 bytes plus the child's 12. It pads to 32, the same as 16 and
             // 12 padded apart, so the image's length still fits and only the null parent is
             // wrong.
             put64(b, entryAt(*b, 1) + kEntLength, 28);
         }},
        {"buffers named out of order", [](std::vector<uint8_t>* b) { put32(b, 44, 1); }},
        {"buffer named twice", [](std::vector<uint8_t>* b) { put32(b, 52, 0); }},
        {"too many objects", [](std::vector<uint8_t>* b) { put32(b, kHdrBufferCount, 4097); }},
        {"unknown item kind", [](std::vector<uint8_t>* b) { put32(b, 32, (99u << 24) | 4); }},
        {"int of the wrong size", [](std::vector<uint8_t>* b) { put32(b, 32, (4u << 24) | 2); }},
        {"item payload past the section", [](std::vector<uint8_t>* b) { put32(b, 64, (12u << 24) | 400); }},
        {"binder index out of range", [](std::vector<uint8_t>* b) { put32(b, 60, 1); }},
        {"fd index out of range", [](std::vector<uint8_t>* b) { put32(b, 68, 1); }},
        {"binder list longer than declared", [](std::vector<uint8_t>*) {}, 2, 1},
        {"fd list shorter than declared", [](std::vector<uint8_t>*) {}, 1, 0},
        {"too many fds", [](std::vector<uint8_t>* b) { put32(b, kHdrFdCount, 65); }, 1, 65},
    };
    Sample sample;
    const std::vector<uint8_t> good = flatten(sample.written);
    // The cases patch fixed positions, so these two checks stop the test if the layout changes,
    // before a patch lands on some other field.
    ASSERT_EQ(get32(good, kHdrDataSize), 40u);
    ASSERT_EQ(get32(good, kHdrBinderCount), 1u);
    {
        Parcel r;
        // Without this, an image that was refused for an unrelated reason would make every case
        // below pass.
        ASSERT_EQ(receive(good, &r, {sample.token}, sample.fds()), OK) << "the unmodified image is accepted";
    }
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so exactly one change is in effect at a time.
        std::vector<uint8_t> bytes = good;
        c.mutate(&bytes);
        std::vector<sp<IBinder>> binders(c.binders, sample.token);
        // The numbers are kept here after the descriptors have been handed over, so the test can
        // look whether each was closed.
        const std::vector<int> fds = sample.fds(c.fds);
        Parcel r;
        EXPECT_EQ(receive(bytes, &r, binders, fds), BAD_VALUE) << c.name;
        EXPECT_FALSE(r.isDelivered()) << c.name;
        int32_t v;
        // A refused image leaves the parcel in the writable state, in which reads are invalid, so
        // no part of the bad image can be read.
        EXPECT_EQ(r.readInt32(&v), INVALID_OPERATION) << c.name;
        for (int fd : fds) EXPECT_FALSE(isOpen(fd)) << c.name << ": descriptor not closed";
    }
    EXPECT_EQ(sample.token->getStrongCount(), 2);  // the sample's and the written parcel's
}

// A buffer's padding counts against the image's end: an image that stops
// right after an unpadded last buffer is refused before a later top-level
// entry (placed past the end) could have its child's record fields cleared,
// which would write beyond the received block.
TEST(ParcelMalformedImage, UnpaddedLastBufferIsRefusedBeforeALaterChildIsFixedUp) {
    constexpr uint32_t kBufferItem = 10u << 24 | 4;
    std::vector<uint8_t> b(kHeader);
    put32(&b, kHdrMagic, 0x31504251);
    put32(&b, 4, 1);  // version
    put32(&b, kHdrDataSize, 3 * 8);
    put32(&b, kHdrBufferCount, 3);
    for (uint32_t i = 0; i < 3; ++i) {
        b.resize(b.size() + 8);
        put32(&b, b.size() - 8, kBufferItem);
        put32(&b, b.size() - 4, i);
    }
    struct Entry {
        uint64_t length;
        uint32_t flags, parent;
        uint64_t offset;
    };
    const Entry entries[] = {
        {5, 0, 0, 0},   // top-level, its five bytes end the image with no padding
        {16, 0, 0, 0},  // top-level, would start past the end
        {0, 1, 1, 0},   // a child of the second: its record would be fixed up
    };
    for (const Entry& e : entries) {
        const size_t at = b.size();
        b.resize(at + 24);
        put64(&b, at + kEntLength, e.length);
        put32(&b, at + kEntFlags, e.flags);
        put32(&b, at + kEntParent, e.parent);
        put64(&b, at + kEntOffset, e.offset);
    }
    b.insert(b.end(), {1, 2, 3, 4, 5});
    Parcel r;
    // receive() copies into a block of exactly the image's size, so a write
    // past it is caught by the address sanitizer.
    EXPECT_EQ(receive(b, &r), BAD_VALUE);
    EXPECT_FALSE(r.isDelivered());
    b.insert(b.end(), {0, 0, 0});  // padded, the image is only one buffer short
    EXPECT_EQ(receive(b, &r), BAD_VALUE);
}

TEST(ParcelMalformedImage, StringItemWithoutItsNulIsRefused) {
    Parcel w;
    ASSERT_EQ(w.writeString("abc"), OK);  // payload "abc\0" at 36
    std::vector<uint8_t> bytes = flatten(w);
    Parcel r;
    // Replaces the closing NUL, so the payload is "abcd" with no end.
    bytes[39] = 'd';
    EXPECT_EQ(receive(bytes, &r), BAD_VALUE);
    bytes[39] = 0;
    bytes[37] = 0;  // a NUL inside
    EXPECT_EQ(receive(bytes, &r), BAD_VALUE);
    // With both bytes put back the image is accepted by the same parcel, so the refusals were due
    // to those bytes and left r usable.
    bytes[37] = 'b';
    EXPECT_EQ(receive(bytes, &r), OK);
}

TEST(ParcelMalformedImage, NativeHandleNamingMissingDescriptorsIsRefused) {
    Pipe pipe;
    native_handle_t* nh = native_handle_create(1, 1);
    nh->data[0] = pipe.wr;
    nh->data[1] = 5;
    Parcel w;
    // Records the descriptor without duplicating it, so pipe keeps the ownership and must outlive
    // the parcel's use.
    ASSERT_EQ(w.writeNativeHandleNoDup(nh), OK);
    native_handle_delete(nh);
    std::vector<uint8_t> bytes = flatten(w);
    // Payload at 36: numFds, numInts, firstFd, then the integer.
    const struct {
        // In order: two descriptors where one was delivered, a first index of 1 where only 0
        // exists, 2000 integers in a payload that has one, and a count that as a signed int is -2.
        size_t at;
        uint32_t value;
    } faults[] = {{36, 2}, {44, 1}, {40, 2000}, {36, 0xfffffffe}};
    for (const auto& f : faults) {
        std::vector<uint8_t> b = bytes;
        put32(&b, f.at, f.value);
        Parcel r;
        // A new duplicate for every round, because receive() takes it over and closes it on
        // refusal.
        EXPECT_EQ(receive(b, &r, {}, {::dup(pipe.wr)}), BAD_VALUE) << f.at;
    }
}

// ---- malformed reads -------------------------------------------------------

// A record that says what the reader is told, whatever the data is.
struct FakeRecord {
    // The same layout as the record of a vector or string: an 8-byte address, then the count. The
    // address is sent as 0 and filled in when the child is read.
    uint64_t address = 0;
    uint32_t count = 0;
    uint32_t flags = 0;
};
// The received bytes are read as a hidl_string or vector record below, so the size has to match
// theirs.
static_assert(sizeof(FakeRecord) == 16, "record size");

// Sends a record and one child at its address field, with no check that they agree; that is left
// to the reader under test. A null child of length 0 travels as a null buffer. The memory of both
// is needed only until the call returns.
Parcel* deliverRecord(const FakeRecord& rec, const void* child, size_t childLen, Parcel* out) {
    Parcel w;
    size_t h;
    EXPECT_EQ(w.writeBuffer(&rec, sizeof(rec), &h), OK);
    EXPECT_EQ(w.writeEmbeddedBuffer(child, childLen, nullptr, h, 0), OK);
    EXPECT_EQ(w.deliverTo(out), OK);
    return out;
}

TEST(ParcelMalformedRead, RecordsThatDisagreeWithTheirDataAreRefused) {
    // Seven bytes with the NUL, so a count of 6 would be the one that agrees with the whole
    // buffer.
    const char chars[] = "abcdef";
    const int32_t ints[2] = {1, 2};
    struct Case {
        const char* name;
        FakeRecord rec;
        const void* child;
        size_t childLen;
        bool isString;
        size_t elementSize;
    };
    // A string needs count + 1 bytes, so 3 asks for 4 where 7 came. Count 5 does agree with 6
    // bytes, but the last of them is 'f' and not a NUL. For vectors, 3 x 4 is 12 and not 8, and
    // 0xffffffff x 8 does not fit in 32 bits.
    const Case cases[] = {
        {"string longer than its buffer", {0, 10, 0}, chars, 7, true, 1},
        {"string shorter than its buffer", {0, 3, 0}, chars, 7, true, 1},
        {"string without its NUL", {0, 5, 0}, chars, 6, true, 1},
        {"string with a null buffer", {0, 0, 0}, nullptr, 0, true, 1},
        {"vec count x size mismatch", {0, 3, 0}, ints, 8, false, 4},
        {"vec count x size overflow", {0, 0xffffffffu, 0}, ints, 8, false, 8},
        {"null child with a nonzero count", {0, 2, 0}, nullptr, 0, false, 4},
    };
    for (const Case& c : cases) {
        Parcel r;
        deliverRecord(c.rec, c.child, c.childLen, &r);
        size_t h;
        const void* rec;
        // The record itself is well formed and can be read. The disagreement is found only when
        // its child is read.
        ASSERT_EQ(r.readBuffer(sizeof(FakeRecord), &h, &rec), OK) << c.name;
        status_t err;
        if (c.isString) {
            err = readEmbeddedFromParcel(*static_cast<const hidl_string*>(rec), r, h, 0);
        } else {
            // Takes the element size as a number, so one call can serve vectors of different
            // element types.
            err = readEmbeddedVecBuffer(rec, c.elementSize, r, h, 0, nullptr);
        }
        EXPECT_EQ(err, BAD_VALUE) << c.name;
    }
}

// The reader states what it expects, and each part is checked against the sender's table. Every
// wrong guess below is followed by a right one from the same position, which works because a
// failed read does not move.
TEST(ParcelMalformedRead, ReaderNamesKindSizeParentAndOffset) {
    uint64_t record[3] = {};
    const uint8_t child[5] = {1, 2, 3, 4, 5};
    Parcel w;
    size_t h;
    ASSERT_EQ(w.writeInt32(7), OK);
    ASSERT_EQ(w.writeBuffer(record, sizeof(record), &h), OK);
    // Offset 8 is the middle one of the record's three fields, so a fix-up at the wrong place
    // would show in one of its neighbours.
    ASSERT_EQ(w.writeEmbeddedBuffer(child, sizeof(child), nullptr, h, 8), OK);
    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);

    const void* p;
    EXPECT_EQ(r.readBuffer(24, &h, &p), BAD_TYPE) << "a buffer where an int is";
    EXPECT_EQ(r.dataPosition(), 0u);
    int32_t v;
    ASSERT_EQ(r.readInt32(&v), OK);
    EXPECT_EQ(r.readInt32(&v), BAD_TYPE) << "an int where a buffer is";
    EXPECT_EQ(r.readBuffer(16, &h, &p), BAD_VALUE) << "wrong size";
    EXPECT_EQ(r.readEmbeddedBuffer(24, &h, 0, 0, &p), BAD_VALUE) << "a top-level buffer read as embedded";
    // The first read that succeeds on the record. It moves on to the embedded buffer, at which the
    // next four reads are aimed.
    ASSERT_EQ(r.readBuffer(24, &h, &p), OK);
    EXPECT_EQ(r.readBuffer(5, &h, &p), BAD_VALUE) << "an embedded buffer read as top-level";
    EXPECT_EQ(r.readEmbeddedBuffer(5, nullptr, 0, 0, &p), BAD_VALUE) << "wrong offset";
    // Handle 1 is the child itself, and its real parent is 0.
    EXPECT_EQ(r.readEmbeddedBuffer(5, nullptr, 1, 8, &p), BAD_VALUE) << "wrong parent";
    EXPECT_EQ(r.readEmbeddedBuffer(4, nullptr, 0, 8, &p), BAD_VALUE) << "wrong size";
    // The int item fills bytes 0 to 7, so 8 is where the record's item starts.
    r.setDataPosition(8);
    const void* parent;
    ASSERT_EQ(r.readBuffer(24, &h, &parent), OK);
    ASSERT_EQ(r.readEmbeddedBuffer(5, nullptr, 0, 8, &p), OK);
    EXPECT_EQ(std::memcmp(p, child, 5), 0);
    // Only the named field was rewritten.
    uint64_t fields[3];
    std::memcpy(fields, parent, sizeof(fields));
    EXPECT_EQ(fields[0], 0u);
    EXPECT_EQ(fields[1], reinterpret_cast<uintptr_t>(p));
    EXPECT_EQ(fields[2], 0u);
    // Both kinds of read report the end of the data in the same way, although the embedded one
    // names a buffer that does exist.
    EXPECT_EQ(r.readInt32(&v), NOT_ENOUGH_DATA);
    EXPECT_EQ(r.readEmbeddedBuffer(5, nullptr, 0, 8, &p), NOT_ENOUGH_DATA);
}

// The record passed to the reader must be the one lying in the parcel at that parent and offset,
// because that is where the address is stored.
TEST(ParcelMalformedRead, RecordMustBeTheOneItsBufferIsFixedUpIn) {
    const hidl_vec<int32_t> values{1, 2, 3};
    Parcel w;
    size_t h;
    ASSERT_EQ(w.writeBuffer(&values, sizeof(values), &h), OK);
    ASSERT_EQ(writeEmbeddedToParcel(values, &w, h, 0, nullptr), OK);
    Parcel r;
    ASSERT_EQ(w.deliverTo(&r), OK);
    const void* rec;
    ASSERT_EQ(r.readBuffer(sizeof(values), &h, &rec), OK);
    // A caller's own vector is not the received record: refused, left as it was.
    hidl_vec<int32_t> local{4, 5, 6};
    // The vector here has three ints like the sent one, so count and length agree and the refusal
    // comes from where the record lies.
    EXPECT_EQ(readEmbeddedFromParcel(local, r, h, 0, nullptr), BAD_VALUE);
    EXPECT_EQ(local, (hidl_vec<int32_t>{4, 5, 6}));
    // The refused call did not take the child, so it can still be read for the right record
    // without rewinding.
    ASSERT_EQ(readEmbeddedFromParcel(*static_cast<const hidl_vec<int32_t>*>(rec), r, h, 0, nullptr), OK);
}

TEST(ParcelMalformedRead, SecondChildAtTheSameFieldCannotRedirectTheRecord) {
    // The sender declares two children for the record's address field: the
    // 12 bytes the count promises, then 4 bytes.
    const int32_t longer[3] = {1, 2, 3};
    const int32_t shorter[1] = {9};
    // A count of 3 agrees with the 12 bytes of the first child. With the second child's 4 bytes it
    // would let a reader run past the end.
    const FakeRecord rec{0, 3, 0};
    Parcel w;
    size_t h;
    ASSERT_EQ(w.writeBuffer(&rec, sizeof(rec), &h), OK);
    ASSERT_EQ(w.writeEmbeddedBuffer(longer, sizeof(longer), nullptr, h, 0), OK);
    ASSERT_EQ(w.writeEmbeddedBuffer(shorter, sizeof(shorter), nullptr, h, 0), OK);
    ASSERT_EQ(w.writeInt32(5), OK);
    Parcel r;
    // Two children at one field are not a fault of the image, so delivery accepts it. What matters
    // is which child the reader takes.
    ASSERT_EQ(w.deliverTo(&r), OK);
    const void* got;
    ASSERT_EQ(r.readBuffer(sizeof(rec), &h, &got), OK);
    const auto* vec = static_cast<const hidl_vec<int32_t>*>(got);
    ASSERT_EQ(readEmbeddedFromParcel(*vec, r, h, 0, nullptr), OK);
    // A reader expecting an int meets the extra child and stops; the record
    // still points at the child that was checked against its count.
    int32_t v;
    EXPECT_EQ(r.readInt32(&v), BAD_TYPE);
    ASSERT_EQ(vec->size(), 3u);
    // The third element lies beyond what the 4-byte child could hold, so it can be read as 3 only
    // if the address is still that of the first child.
    EXPECT_EQ((*vec)[2], 3);
}

TEST(ParcelMalformedRead, ReadsFromAnyPositionGiveTheCodeOfWhatIsThere) {
    Sample sample;
    Parcel r;
    ASSERT_EQ(sample.written.deliverTo(&r), OK);
    // The sample's items, each a tag and a 4-byte payload: an int32, the
    // vector's record (buffer 0), its elements (buffer 1, embedded in 0 at
    // offset 0), a binder, a descriptor.
    enum Item { kInt, kRecord, kElements, kBinder, kFd, kInside, kEnd };
    // Five items of 8 bytes each. The first five names above follow the order in the parcel, which
    // itemAt relies on.
    ASSERT_EQ(40u, r.dataSize());
    // Position 24 gives 24 / 8 = 3, the binder; 28 is inside an item; 44 counts as the end,
    // because the end is tested first.
    const auto itemAt = [](size_t pos) {
        if (pos >= 40) return kEnd;
        if (pos % 8 != 0) return kInside;  // no item starts here
        return static_cast<Item>(pos / 8);
    };
    // Targets for the reads, which capture them by reference. Their values are not looked at, only
    // the status codes.
    int32_t i;
    uint64_t u;
    std::string s;
    const void* p;
    sp<IBinder> b;
    int fd;
    const native_handle_t* nh;
    const hidl_vec<hidl_string>* sv;
    struct Read {
        const char* what;
        // Reads at the parcel's current position. The loop sets that position before each call.
        std::function<status_t()> read;
        // The code at each item (OK where the item is what the read names).
        std::map<Item, status_t> at;
        // Set for a read that takes several items and may already have moved past some of them
        // when it fails, so its position is not compared.
        bool composite = false;
    };
    // An item missing from a read's map is expected to give BAD_TYPE, so an empty map means that
    // no item of the sample suits that read. BAD_VALUE marks an item of the right kind, a buffer,
    // whose size or parent is wrong.
    const std::vector<Read> reads = {
        {"readInt32", [&] { return r.readInt32(&i); }, {{kInt, OK}}},
        {"readUint64", [&] { return r.readUint64(&u); }, {}},
        {"readString", [&] { return r.readString(&s); }, {}},
        // The record is 16 bytes and top-level; the elements 12 and embedded.
        {"readBuffer(16)", [&] { return r.readBuffer(16, nullptr, &p); }, {{kRecord, OK}, {kElements, BAD_VALUE}}},
        {"readNullableEmbeddedBuffer(12, parent 0, offset 0)",
         [&] { return r.readNullableEmbeddedBuffer(12, nullptr, 0, 0, &p); },
         {{kRecord, BAD_VALUE}, {kElements, OK}}},
        {"readStrongBinder", [&] { return r.readStrongBinder(&b); }, {{kBinder, OK}}},
        {"readFileDescriptor", [&] { return r.readFileDescriptor(&fd); }, {{kFd, OK}}},
        {"readNullableNativeHandleNoDup", [&] { return r.readNullableNativeHandleNoDup(&nh); }, {}},
        // A string vector's record promises 3 records of 16 bytes; the
        // elements are 12 bytes. (A composite read of several items: only
        // single-item reads promise to leave the position where it was.)
        {"readStringVec", [&] { return readStringVec(&sv, r); }, {{kRecord, BAD_VALUE}, {kElements, BAD_VALUE}}, true},
    };
    // Goes a few bytes beyond the end and over every byte in between, so positions that no
    // sequence of reads would reach are tried as well.
    for (size_t pos = 0; pos <= r.dataSize() + 4; ++pos) {
        const Item item = itemAt(pos);
        for (const Read& read : reads) {
            // Applies unless the position is at the end, inside an item, or at an item the read
            // has an entry for; the end and the inside are decided before the map is asked.
            status_t expected = BAD_TYPE;  // an item of another kind
            if (item == kEnd) expected = NOT_ENOUGH_DATA;
            else if (item == kInside) expected = BAD_VALUE;
            else if (read.at.count(item)) expected = read.at.at(item);
            // Set again for each read, since the one before it may have succeeded and moved on.
            // The elements can be read this way without their record having been read first.
            r.setDataPosition(pos);
            // Taken from the parcel and not from pos, so the comparison below holds whatever the
            // parcel does with a position past its end.
            const size_t before = r.dataPosition();
            EXPECT_EQ(expected, read.read()) << read.what << " at " << pos;
            if (expected != OK && !read.composite) {
                EXPECT_EQ(before, r.dataPosition()) << read.what << " at " << pos << " moved on failure";
            }
        }
    }
}

}  // namespace
