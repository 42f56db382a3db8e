// The shared part of the two proxies, compiled once for each interface.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BpHwIrisCallback.h>

#include "ProxyBaseImpl.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0::details {

template class ProxyBase<IIris>;
template class ProxyBase<IIrisCallback>;

}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0::details
