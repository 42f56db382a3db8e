// The loading of passthrough libraries through the runtime's public lookup:
// a real test library in a search folder, real dlopen. This test links the
// shared runtime, which the loaded library links too: one runtime in the
// process, as in any client.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hwrt/Base.h"
#include "hwrt/Support.h"
#include "runtime/DescribedObject.h"
#include "runtime/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::details::getRawServiceInternal;
using ::android::hardware::details::registerAsServiceInternal;
using ::android::hidl::base::V1_0::IBase;

constexpr const char* kTestDescriptor = "testpkg@1.0::ITest";

// This process must not find a developer's running daemon: the lookups here
// go to the embedded manager. Set before anything asks for the manager.
[[maybe_unused]] const std::string& gNoDaemon = hwrt_test::socketDirForTests();


// A wrapper of the test interface, made by the factory the fixture registers.
class TestWrapper : public IBase {
public:
    explicit TestWrapper(sp<IBase> impl) : impl(std::move(impl)) {}
    Return<void> interfaceChain(interfaceChain_cb cb) override { return impl->interfaceChain(cb); }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override { return impl->interfaceDescriptor(cb); }
    const sp<IBase> impl;
};

// A search folder holding a copy of the test library, set as the whole
// search path.
class PassthroughLoading : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qbd-pt-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        search = root / "search";
        fs::create_directories(search);
        built = fs::path(QBD_BUILD_DIR) / "tests/passthrough/testpkg@1.0-impl.so";
        ASSERT_TRUE(fs::exists(built)) << built;
        fs::copy_file(built, search / "testpkg@1.0-impl.so");
        const char* saved = getenv("HWRT_PASSTHROUGH_PATH");
        hadPath = saved != nullptr;
        if (hadPath) savedPath = saved;
        setenv("HWRT_PASSTHROUGH_PATH", search.c_str(), 1);
        ::android::hardware::details::getBsConstructorMap().set(
            std::string(kTestDescriptor), std::function<sp<IBase>(void*)>([](void* p) -> sp<IBase> {
                return new TestWrapper(sp<IBase>(static_cast<IBase*>(p)));
            }));
    }
    void TearDown() override {
        ::android::hardware::details::getBsConstructorMap().erase(kTestDescriptor);
        if (hadPath) {
            setenv("HWRT_PASSTHROUGH_PATH", savedPath.c_str(), 1);
        } else {
            unsetenv("HWRT_PASSTHROUGH_PATH");
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::string descriptorOf(const sp<IBase>& object) {
        std::string d;
        EXPECT_TRUE(object->interfaceDescriptor([&](const hidl_string& s) { d = s; }).isOk());
        return d;
    }

    std::string lastInstance() {
        void* handle = dlopen((search / "testpkg@1.0-impl.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (handle == nullptr) return "<not loaded>";
        auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle, "qbd_test_passthrough_last_instance"));
        std::string out = fn ? fn() : "<no symbol>";
        dlclose(handle);  // drops only the reference taken here
        return out;
    }

    fs::path root;
    fs::path search;
    fs::path built;
    bool hadPath = false;
    std::string savedPath;
};

TEST_F(PassthroughLoading, GetStubGivesTheLibrarysObjectUnwrapped) {
    sp<IBase> object = getRawServiceInternal(kTestDescriptor, "stub-instance", false, true);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(dynamic_cast<TestWrapper*>(object.get()), nullptr);
    EXPECT_FALSE(object->isRemote());
    EXPECT_EQ(descriptorOf(object), kTestDescriptor);
    EXPECT_EQ(lastInstance(), "stub-instance");

    // The library has nothing for this instance.
    EXPECT_EQ(getRawServiceInternal(kTestDescriptor, "absent", false, true), nullptr);
    EXPECT_EQ(lastInstance(), "absent");
}

TEST_F(PassthroughLoading, UnregisteredNameWithALibraryComesWrapped) {
    sp<IBase> object = getRawServiceInternal(kTestDescriptor, "wrapped-instance", true, false);
    ASSERT_NE(object, nullptr);
    auto* wrapper = dynamic_cast<TestWrapper*>(object.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(descriptorOf(wrapper->impl), kTestDescriptor);
    EXPECT_EQ(dynamic_cast<TestWrapper*>(wrapper->impl.get()), nullptr);
}

TEST_F(PassthroughLoading, ARegisteredServiceWinsOverTheLibrary) {
    sp<IBase> svc = new hwrt_test::DescribedObject(kTestDescriptor);
    ASSERT_EQ(registerAsServiceInternal(svc, "registered-instance"), OK);
    EXPECT_EQ(getRawServiceInternal(kTestDescriptor, "registered-instance", false, false).get(),
              static_cast<IBase*>(svc.get()));
}

TEST_F(PassthroughLoading, NothingOutsideTheSearchFoldersIsLoaded) {
    // Libraries that would be found if the name or a relative folder were
    // followed: next to the search folder, and in the working directory.
    fs::copy_file(built, root / "x@1.0-impl.so");
    fs::create_directories(root / "cwd");
    fs::copy_file(built, root / "cwd" / "y@1.0-impl.so");
    const fs::path savedCwd = fs::current_path();
    fs::current_path(root / "cwd");
    setenv("HWRT_PASSTHROUGH_PATH", (std::string(".:cwd:") + search.string()).c_str(), 1);

    for (const char* d : {"../x@1.0::ITest", "y@1.0::ITest", "search/../x@1.0::ITest"}) {
        EXPECT_EQ(getRawServiceInternal(d, "default", false, true), nullptr) << d;
        EXPECT_EQ(getRawServiceInternal(d, "default", false, false), nullptr) << d;
    }
    fs::current_path(savedCwd);
}

TEST_F(PassthroughLoading, LibraryWithoutTheEntryPointGivesNothing) {
    // A real shared library that exports no hwrt_passthrough_create.
    fs::create_symlink(fs::path(QBD_LIB_DIR) / "libhwrt.so", search / "nosym@1.0-impl.so");
    EXPECT_EQ(getRawServiceInternal("nosym@1.0::ITest", "default", false, true), nullptr);
}

}  // namespace
