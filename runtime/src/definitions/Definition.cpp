// The model's walks along an interface's chain (Definition.h).
#include "Definition.h"

namespace android::hardware::definitions {

std::vector<const Interface*> Interface::ancestors() const {
    std::vector<const Interface*> chain;
    for (const Interface* p = parent; p != nullptr && !p->isRoot && chain.size() < 64; p = p->parent) {
        chain.push_back(p);
    }
    return chain;
}

std::vector<const Method*> Interface::allMethods() const {
    std::vector<const Interface*> chain = ancestors();
    std::vector<const Method*> methods;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (const Method& m : (*it)->methods) methods.push_back(&m);
    }
    for (const Method& m : this->methods) methods.push_back(&m);
    return methods;
}

}  // namespace android::hardware::definitions
