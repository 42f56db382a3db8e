// The test package's child callback interface, IIrisExtCallback: an
// IIrisCallback with one method of its own, which a service reaches by
// casting down the callback it was handed as an IIrisCallback. Generated,
// as IIrisExt, from its definition text (IIrisExtCallback.txt) alone.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BnHwIrisExtCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BpHwIrisExtCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BsIrisExtCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/IIrisExtCallback.h>
