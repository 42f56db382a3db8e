// The generator reads definition texts with the project's one reader of the
// language (runtime/src/definitions/, compiled into qbd-gen too): its model,
// parser, diagnostics and built-in types, under the generator's namespace.
#pragma once

#include "definitions/Definition.h"
#include "definitions/Diagnostics.h"
#include "definitions/Parser.h"
#include "definitions/Types.h"

namespace qbd::gen {
using namespace ::android::hardware::definitions;
}  // namespace qbd::gen
