// Reads one definition text into a Document. The language, line by line
// (blank lines and lines starting with '#' are skipped; words are separated
// by spaces or tabs):
//
//   interface <package>@<major>.<minor>::<Name>   at most one per text
//   extends <type name>                           the parent (default: the root interface)
//   method <code> <name> [oneway]                 a method of the interface
//     in <type> <name>                            its arguments, in order
//     out <type> <name>                           its results, in order
//   struct <package>@<major>.<minor>::<Name>      a struct
//     field <type> <name>                         its fields, in order
//   item <package>@<major>.<minor>::<Name> <header>  a kind written by hand
//                                                 (the runtime's own texts)
//
// A struct block ends at the next struct or method line; methods may follow
// structs (they are the text's interface's).
//
// Types: bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
// int64_t, uint64_t, float, double, string, vec<T>, and structs and
// interfaces (bare names in the package, full names otherwise); the
// runtime's own texts (qbd-gen --wire) also text, list<T>, handle and
// items. Names are
// resolved later (the generator's Resolver.h): here only the shape of each
// line is checked. A line that is not well formed is reported and skipped;
// the rest of the text is still read.
#pragma once

#include <string>

#include "Definition.h"
#include "Diagnostics.h"

namespace android::hardware::definitions {

// file is the name used in messages; text its bytes (the digest's input).
Document parseDefinition(const std::string& file, const std::string& text, Diagnostics& diagnostics);

// "<package>@<major>.<minor>::<Name>" split; false when it is not of that shape.
bool splitQualifiedName(const std::string& text, PackageName* package, std::string* name);

bool isIdentifier(const std::string& word);

}  // namespace android::hardware::definitions
