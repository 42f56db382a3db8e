// A test-only interface of the test package, IKinds: every scalar kind, a
// struct with string, vector, bool and nested struct fields, a vector of
// structs and a oneway method, generated from IKinds.txt, to show their
// wire form end to end.
#pragma once

#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BnHwKinds.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BpHwKinds.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/BsKinds.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/IKinds.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/IKindsDefault.h>
#include <vendor/ovanu/hardware/quenbright_display/test/1.0/types.h>
