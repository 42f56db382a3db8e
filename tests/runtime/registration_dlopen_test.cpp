// Load-time registration for real: this test links only the runtime, loads the
// package library with dlopen, looks at the runtime's constructor maps and at
// what the registered factories build, then unloads the library and sees the
// entries gone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include <hwrt/Base.h>
#include <hwrt/BaseBinder.h>
#include <hwrt/Support.h>
#include <hwrt/Trace.h>

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hardware::details::getBnConstructorMap;
using ::android::hardware::details::getBsConstructorMap;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;
namespace trace = ::android::hardware::trace;

const std::string kIris = "vendor.ovanu.hardware.quenbright_display@1.0::IIris";
const std::string kCallback = "vendor.ovanu.hardware.quenbright_display@1.0::IIrisCallback";
const std::string kPackageLibrary = std::string(QBD_LIB_DIR) + "/vendor.ovanu.hardware.quenbright_display@1.0.so";
const std::string kImplLibrary = std::string(QBD_LIB_DIR) + "/vendor.ovanu.hardware.quenbright_display@1.0-impl.so";

using PassthroughCreate = IBase* (*)(const char*, const char*);

bool isLoaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

std::string descriptorOf(const sp<IBase>& object) {
    std::string out;
    object->interfaceDescriptor([&](const hidl_string& d) { out = d.c_str(); }).isOk();
    return out;
}

// One test: the maps are process-wide, and the library is loaded once.
TEST(LoadTimeRegistration, LoadingRegistersFourFactoriesAndUnloadingRemovesThem) {
    ASSERT_FALSE(isLoaded(kPackageLibrary));
    ASSERT_FALSE(getBnConstructorMap().contains(kCallback));
    ASSERT_FALSE(getBsConstructorMap().contains(kIris));
    ASSERT_FALSE(getBsConstructorMap().contains(kCallback));

    // A factory already registered under IIris's descriptor is replaced, not
    // duplicated.
    bool oldFactoryCalled = false;
    getBnConstructorMap().set(kIris, [&](void*) -> sp<IBinder> {
        oldFactoryCalled = true;
        return nullptr;
    });
    const size_t stubEntries = getBnConstructorMap().size();
    const size_t wrapperEntries = getBsConstructorMap().size();

    void* package = ::dlopen(kPackageLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, package) << ::dlerror();
    EXPECT_EQ(stubEntries + 1, getBnConstructorMap().size());
    EXPECT_EQ(wrapperEntries + 2, getBsConstructorMap().size());
    for (const std::string& d : {kIris, kCallback}) {
        EXPECT_TRUE(getBnConstructorMap().contains(d)) << d;
        EXPECT_TRUE(getBsConstructorMap().contains(d)) << d;
    }

    // What the IIris factories build, around the sample implementation.
    void* impl = ::dlopen(kImplLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, impl) << ::dlerror();
    auto create = reinterpret_cast<PassthroughCreate>(::dlsym(impl, "hwrt_passthrough_create"));
    ASSERT_NE(nullptr, create);
    EXPECT_EQ(nullptr, create(kCallback.c_str(), "default"));
    {
        sp<IBase> model(create(kIris.c_str(), "default"));
        ASSERT_NE(nullptr, model.get());
        ASSERT_EQ(1, model->getStrongCount());

        sp<IBinder> stub = getBnConstructorMap().get(kIris)(model.get());
        EXPECT_FALSE(oldFactoryCalled);
        ASSERT_NE(nullptr, stub.get());
        ASSERT_NE(nullptr, stub->localBinder());
        ASSERT_TRUE(stub->checkSubclass(IBase::descriptor));
        EXPECT_EQ(model.get(), static_cast<BnHwBase*>(stub.get())->getImpl().get());
        // The factory kept no reference of its own: once its product is gone
        // only ours is left.
        stub.clear();
        EXPECT_EQ(1, model->getStrongCount());

        sp<IBase> wrapper = getBsConstructorMap().get(kIris)(model.get());
        ASSERT_NE(nullptr, wrapper.get());
        EXPECT_NE(model.get(), wrapper.get());
        EXPECT_FALSE(wrapper->isRemote());
        EXPECT_LT(1, model->getStrongCount());
        EXPECT_EQ(kIris, descriptorOf(wrapper));
        // A wrapper is told apart from the implementation by its trace.
        trace::setEnabledTags(ATRACE_TAG_HAL);
        trace::startRecording();
        EXPECT_TRUE(wrapper->ping().isOk());
        auto events = trace::recordedEvents();
        trace::stopRecording();
        trace::setEnabledTags(0);
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ("HIDL::IIris::ping::passthrough", events[0].label);
        wrapper.clear();
        EXPECT_EQ(1, model->getStrongCount());
    }
    // The objects were made by the libraries' code: gone before they unload.
    ::dlclose(impl);

    ASSERT_EQ(0, ::dlclose(package));
    ASSERT_FALSE(isLoaded(kPackageLibrary)) << "the package library cannot be unloaded";
    EXPECT_EQ(stubEntries - 1, getBnConstructorMap().size());
    EXPECT_EQ(wrapperEntries, getBsConstructorMap().size());
    for (const std::string& d : {kIris, kCallback}) {
        EXPECT_FALSE(getBnConstructorMap().contains(d)) << d;
        EXPECT_FALSE(getBsConstructorMap().contains(d)) << d;
    }
}

}  // namespace
