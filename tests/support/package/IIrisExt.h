// A test-only package, vendor.ovanu.hardware.quenbright_display.test@1.0,
// whose interface IIrisExt extends IIris by one method with a result struct.
// Generated at build time from its definition text (IIrisExt.txt) alone, to
// show that an interface extending IIris needs nothing else.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BnHwIrisExt.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BpHwIrisExt.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BsIrisExt.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/IIrisExt.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/types.h>
