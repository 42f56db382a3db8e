// An object of a made-up interface derived from IBase: its descriptor is the
// one it was made with, and its chain is that descriptor, then IBase's.
#pragma once

#include <string>
#include <utility>

#include "hwrt/Base.h"

namespace hwrt_test {

class DescribedObject : public ::android::hidl::base::V1_0::IBase {
public:
    explicit DescribedObject(std::string descriptor) : mDescriptor(std::move(descriptor)) {}

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb cb) override {
        ::android::hardware::hidl_vec<::android::hardware::hidl_string> chain(2);
        chain[0] = mDescriptor;
        chain[1] = IBase::descriptor;
        cb(chain);
        return ::android::hardware::Void();
    }
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(::android::hardware::hidl_string(mDescriptor));
        return ::android::hardware::Void();
    }

private:
    const std::string mDescriptor;
};

}  // namespace hwrt_test
