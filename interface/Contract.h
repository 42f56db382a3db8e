// The package's fixed contract, for the package library's own code: names,
// transaction codes and the digests of the two interface definitions.
// Nothing here changes at run time.
#pragma once

#include <cstdint>

namespace vendor {
namespace ovanu {
namespace hardware {
namespace quenbright_display {
namespace V1_0 {
namespace internal {

// Given to every proxy, stub and wrapper's instrumentation base.
inline constexpr char kPackageName[] = "vendor.ovanu.hardware.quenbright_display@1.0";
inline constexpr char kIrisName[] = "IIris";
inline constexpr char kIrisCallbackName[] = "IIrisCallback";

// Tag of the stubs' fatal messages.
inline constexpr char kLogTag[] = "vendor.ovanu.hardware.quenbright_display@1.0::Iris";

// Transaction codes: a method's position in its interface, from 1. Every
// request is two-way (flags 0).
enum IrisCode : uint32_t {
    kIrisConfigureSet = 1,
    kIrisConfigureGet = 2,
    kRegisterCallback = 3,
    kRegisterCallback2 = 4,
    kPanelReadWrite = 5,
    kIrisConfigureBatch = 6,
};
enum IrisCallbackCode : uint32_t {
    kOnFeatureChanged = 1,
};

// Entry 0 of each hash chain: SHA-256 of the interface's definition text
// (interface/definitions/<interface>.txt, taken byte for byte).
extern const uint8_t kIrisHash[32];
extern const uint8_t kIrisCallbackHash[32];
// Entry 1 of both chains: the root interface's published digest.
extern const uint8_t kBaseHash[32];

}  // namespace internal
}  // namespace V1_0
}  // namespace quenbright_display
}  // namespace hardware
}  // namespace ovanu
}  // namespace vendor
