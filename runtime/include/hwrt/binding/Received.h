// How an item is held once read: scalars and interfaces by value, vectors and
// strings as a pointer to their record inside the parcel (read in place,
// never copied). receivedValue gives what a callee or a result callback is
// handed: the value, or the record itself.
#pragma once

#include "hwrt/HidlTypes.h"

namespace android {
namespace hardware {
namespace binding {

template <typename T>
struct ReceivedForm {
    using type = T;
};
template <typename T>
struct ReceivedForm<::android::hardware::hidl_vec<T>> {
    using type = const ::android::hardware::hidl_vec<T>*;
};
template <>
struct ReceivedForm<::android::hardware::hidl_string> {
    using type = const ::android::hardware::hidl_string*;
};
template <typename T>
using Received = typename ReceivedForm<T>::type;

template <typename T>
const T& receivedValue(const T& value) {
    return value;
}
template <typename T>
const T& receivedValue(const T* record) {
    return *record;
}

}  // namespace binding
}  // namespace hardware
}  // namespace android
