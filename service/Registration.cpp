// Load-time registration: when the dynamic loader loads the package library,
// its initialisers put a stub factory and a wrapper factory for each interface
// into the runtime's constructor maps, keyed by the interface's descriptor;
// at unload its finalisers take them out again. From then on the runtime can
// build a stub or a wrapper for an in-process object it knows only by address
// and descriptor.
//
// Order: the initialiser list holds IIris's entry before IIrisCallback's, and
// so does the finaliser list; finalisers run from the end of their list, so
// at unload IIrisCallback's entries go first. The function pointers are
// placed in the ELF init and fini arrays directly so that this order does not
// depend on how the compiler orders constructor attributes.
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

#include "FactoryRegistration.h"

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {
namespace {

using internal::registerFactories;
using internal::unregisterFactories;

void irisStaticConstructor() { registerFactories<IIris, BnHwIris, BsIris>(); }
void irisCallbackStaticConstructor() { registerFactories<IIrisCallback, BnHwIrisCallback, BsIrisCallback>(); }
void irisStaticDestructor() { unregisterFactories<IIris>(); }
void irisCallbackStaticDestructor() { unregisterFactories<IIrisCallback>(); }

// Aligned to a pointer exactly: the loader reads the arrays as one packed list
// of pointers, and any padding the compiler might add for a larger alignment
// would be called as a null entry.
using LoaderHook = void (*)();
__attribute__((section(".init_array"), used, aligned(sizeof(LoaderHook)))) LoaderHook gInitialisers[] = {
    &irisStaticConstructor,
    &irisCallbackStaticConstructor,
};
__attribute__((section(".fini_array"), used, aligned(sizeof(LoaderHook)))) LoaderHook gFinalisers[] = {
    &irisStaticDestructor,
    &irisCallbackStaticDestructor,
};

}  // namespace
}  // namespace vendor::ovanu::hardware::quenbright_display::V1_0
