// The default root operations of IIris and IIrisCallback: InterfaceRoot's
// bodies compiled once for each.
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/IIrisCallback.h>

#include "Contract.h"
#include "InterfaceRootImpl.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::details {

template struct InterfaceRoot<IIris>;
template struct InterfaceRoot<IIrisCallback>;

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::details
