// The package's fixed contract, for the package library's own code: names,
// and the digests of the two interface definitions.
// Nothing here changes at run time.
#pragma once

#include <cstdint>

namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal {

// Given to every proxy, stub and wrapper's instrumentation base.
inline constexpr char kPackageName[] = "vendor.ovanu.hardware.quenbright_display@1.0";
inline constexpr char kIrisName[] = "IIris";
inline constexpr char kIrisCallbackName[] = "IIrisCallback";

// Tag of the stubs' fatal messages.
inline constexpr char kLogTag[] = "vendor.ovanu.hardware.quenbright_display@1.0::Iris";

// Entry 0 of each hash chain: SHA-256 of the interface's definition text
// (interface/definitions/<interface>.txt, taken byte for byte).
extern const uint8_t kIrisHash[32];
extern const uint8_t kIrisCallbackHash[32];
// Entry 1 of both chains: the root interface's published digest.
extern const uint8_t kBaseHash[32];

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::internal
