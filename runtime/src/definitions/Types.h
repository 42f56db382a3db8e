// The definition language's built-in types: which names are scalars, and the
// size and alignment every type has in a struct's record (C++'s layout on
// the 64-bit targets the package runs on: a string or vector record is 16
// bytes, aligned to 8).
#pragma once

#include <cstddef>
#include <string>

#include "Definition.h"

namespace android::hardware::definitions {

bool isScalar(const std::string& name);
// Size and alignment of a scalar; a scalar's alignment is its size.
size_t scalarSize(const std::string& name);

// Size and alignment of a type inside a record; a struct's must be laid out.
size_t sizeOf(const Type& type);
size_t alignOf(const Type& type);

// The type as written in a definition, for messages.
std::string spelling(const Type& type);

}  // namespace android::hardware::definitions
