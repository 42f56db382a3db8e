// ReceiveBlock: the per-thread cache of receive blocks hands a released small
// block out again, keeps no more than its bound, and a parcel delivered in a
// reused block sees only its own bytes (under ASan, a read past the
// delivered length would fault: the rest of the block is marked unusable).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "hwrt/Binder.h"
#include "hwrt/Parcel.h"

namespace {

using android::NOT_ENOUGH_DATA;
using android::OK;
using android::hardware::Parcel;
using android::hardware::ReceiveBlock;

// The parcel's wire image copied into a block from allocate(), as a
// receiver does.
ReceiveBlock copyIn(const Parcel& written, size_t* size) {
    Parcel::WireImage img;
    EXPECT_EQ(written.wireImage(&img), OK);
    ReceiveBlock block = ReceiveBlock::allocate(img.total);
    size_t at = 0;
    for (const iovec& v : img.iov) {
        std::memcpy(block.get() + at, v.iov_base, v.iov_len);
        at += v.iov_len;
    }
    *size = img.total;
    return block;
}

TEST(ReceiveBlock, SmallBlocksAreReusedOnTheirThreadLargeOnesAreNot) {
    struct Case {
        size_t size;
        bool reused;
    };
    const Case cases[] = {{1, true}, {100, true}, {ReceiveBlock::kCachedSize, true},
                          {ReceiveBlock::kCachedSize + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ReceiveBlock first = ReceiveBlock::allocate(c.size);
        ASSERT_TRUE(first);
        std::memset(first.get(), 0xa5, c.size);  // the whole asked size is usable
        const uint8_t* const at = first.get();
        first.reset();
        ReceiveBlock second = ReceiveBlock::allocate(c.size);
        ASSERT_TRUE(second);
        if (c.reused) {
            EXPECT_EQ(second.get(), at);
        }
    }
}

TEST(ReceiveBlock, TheCacheKeepsAtMostItsBound) {
    const size_t n = ReceiveBlock::kCachedPerThread + 2;
    std::vector<ReceiveBlock> held;
    std::set<const uint8_t*> released;
    for (size_t i = 0; i < n; ++i) held.push_back(ReceiveBlock::allocate(64));
    for (ReceiveBlock& b : held) released.insert(b.get());
    held.clear();  // kCachedPerThread of them kept, the others freed
    size_t fromCache = 0;
    for (size_t i = 0; i < ReceiveBlock::kCachedPerThread; ++i) {
        held.push_back(ReceiveBlock::allocate(64));
        fromCache += released.count(held.back().get());
    }
    EXPECT_EQ(fromCache, ReceiveBlock::kCachedPerThread);
}

TEST(ReceiveBlock, AParcelInAReusedBlockSeesOnlyItsOwnBytes) {
    const std::vector<uint8_t> big(8000, 0x5a);
    size_t handle = 0;
    Parcel large;
    ASSERT_EQ(large.writeInt32(7), OK);
    ASSERT_EQ(large.writeBuffer(big.data(), big.size(), &handle), OK);
    size_t size = 0;
    const uint8_t* previous = nullptr;
    {
        Parcel delivered;
        ReceiveBlock block = copyIn(large, &size);
        previous = block.get();
        ASSERT_EQ(delivered.setFromWire(std::move(block), size, {}, {}), OK);
    }  // the block goes back to this thread's cache

    Parcel small;
    ASSERT_EQ(small.writeInt32(42), OK);
    ReceiveBlock block = copyIn(small, &size);
    ASSERT_EQ(block.get(), previous);
    Parcel delivered;
    ASSERT_EQ(delivered.setFromWire(std::move(block), size, {}, {}), OK);
    EXPECT_EQ(delivered.wireSize(), small.wireSize());
    int32_t v = 0;
    EXPECT_EQ(delivered.readInt32(&v), OK);
    EXPECT_EQ(v, 42);
    // The large parcel's items are still in the block beyond this one's end.
    EXPECT_EQ(delivered.readInt32(&v), NOT_ENOUGH_DATA);
    const void* buffer = nullptr;
    EXPECT_NE(delivered.readBuffer(big.size(), &handle, &buffer), OK);
}

}  // namespace
