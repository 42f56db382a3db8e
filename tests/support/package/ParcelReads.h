// Reads a vector the way the far side of a call does: the vector's record
// buffer, then its data as a buffer embedded in that record. A read that
// fails is a test failure; the values read so far are returned.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <hwrt/Parcel.h>
#include <hwrt/Support.h>

namespace qbd_test {

template <typename T>
std::vector<T> readVector(const android::hardware::Parcel& p) {
    size_t handle = 0;
    const void* record = nullptr;
    EXPECT_EQ(p.readBuffer(16, &handle, &record), android::OK);
    if (record == nullptr) return {};
    const auto* vec = static_cast<const android::hardware::hidl_vec<T>*>(record);
    size_t child = 0;
    const void* data = nullptr;
    // The parcel checks the parent link: record handle, offset 0.
    EXPECT_EQ(p.readNullableEmbeddedBuffer(vec->size() * sizeof(T), &child, handle, 0, &data), android::OK);
    return std::vector<T>(vec->begin(), vec->end());
}

}  // namespace qbd_test
