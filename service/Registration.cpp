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
//
// A registration replaces whatever the map held under the descriptor (the
// last library loaded wins); removal goes by key alone. Each map operation
// takes only that map's own mutex, the stub map before the wrapper map.
#include <string>

#include <hwrt/Support.h>

#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BnHwIrisCallback.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIris.h>
#include <vendor/ovanu/hardware/quenbright_display/1.0/BsIrisCallback.h>

namespace vendor::ovanu::hardware::quenbright_display::V1_0 {
namespace {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::details::getBnConstructorMap;
using ::android::hardware::details::getBsConstructorMap;
using ::android::hidl::base::V1_0::IBase;

// The factories capture nothing. The address they receive is the in-process
// implementation's IBase (the runtime passes the object it was handed, and
// IBase is the primary base of the package's interfaces, so no adjustment is
// made). The runtime picks a factory by the descriptor the object reports;
// the object's type is checked all the same, and one that is no IType gets
// no stub or wrapper (null) rather than one of the wrong type. The temporary
// strong reference taken here is dropped on return; the stub or wrapper keeps
// its own.
template <typename IType>
sp<IType> implementationAt(void* implementation) {
    return sp<IType>(dynamic_cast<IType*>(static_cast<IBase*>(implementation)));
}

template <typename IType, typename BnType>
sp<IBinder> makeStub(void* implementation) {
    const sp<IType> impl = implementationAt<IType>(implementation);
    if (impl == nullptr) return nullptr;
    return sp<IBinder>(new BnType(impl));
}

template <typename IType, typename BsType>
sp<IBase> makeWrapper(void* implementation) {
    const sp<IType> impl = implementationAt<IType>(implementation);
    if (impl == nullptr) return nullptr;
    return sp<IBase>(new BsType(impl));
}

template <typename IType, typename BnType, typename BsType>
void registerFactories() {
    std::string stubKey(IType::descriptor);
    getBnConstructorMap().set(std::move(stubKey), std::function<sp<IBinder>(void*)>(&makeStub<IType, BnType>));
    std::string wrapperKey(IType::descriptor);
    getBsConstructorMap().set(std::move(wrapperKey), std::function<sp<IBase>(void*)>(&makeWrapper<IType, BsType>));
}

template <typename IType>
void unregisterFactories() {
    const std::string key(IType::descriptor);
    getBnConstructorMap().erase(key);
    getBsConstructorMap().erase(key);
}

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
