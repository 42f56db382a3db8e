// Ties the definition texts together and checks them: every name a type
// uses is defined (in the package, or in an imported text), parents exist
// and form no cycle, codes are positions (a child's first method is its
// parent's method count + 1), names are unique, oneway methods have no
// results, and every struct's record has no padding (its bytes are its
// value and go on the wire as they are: padding would carry this process's
// memory).
#pragma once

#include <memory>
#include <vector>

#include "Definition.h"

namespace qbd::gen {

// What the writers get: the package's own interfaces and structs, in the
// order their texts were given, everything resolved.
struct Package {
    PackageName name;
    std::vector<const Interface*> interfaces;
    std::vector<const Struct*> structs;
    // Every struct and interface of the package and of the imports.
    std::vector<const Struct*> allStructs;
};

class Resolver {
public:
    Resolver();
    // own: the package's texts; imports: texts of packages it uses; wire:
    // the runtime's own texts, whose wire classes have no members but their
    // methods (so no name is reserved for them).
    bool resolve(std::vector<Document>& own, std::vector<Document>& imports, Diagnostics& diagnostics,
                 Package* package, bool wire = false);

private:
    std::unique_ptr<Interface> mRoot;
};

}  // namespace qbd::gen
