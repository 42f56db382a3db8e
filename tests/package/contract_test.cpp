// The package's contract as an in-process object answers it: descriptors,
// chains, hash chains (checked against the definition texts they derive
// from), the other default root operations, and the trace labels.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <hwrt/SysProp.h>

#include "Contract.h"
#include "Tracing.h"
#include "package/FakeIris.h"
#include "package/Sha256.h"
#include "package/TraceCapture.h"

namespace {

using android::sp;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
namespace internal = vendor::ovanu::hardware::quenbright_display::V1_0::internal;
using qbd_test::RecordingIris;
using qbd_test::RecordingIrisCallback;
using qbd_test::V1_0::IIris;
using qbd_test::V1_0::IIrisCallback;

std::string sourceRoot() {
    std::string f = __FILE__;  // <root>/tests/package/contract_test.cpp
    for (int i = 0; i < 3; ++i) f = f.substr(0, f.find_last_of('/'));
    return f;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> chainOf(IBase& object) {
    std::vector<std::string> out;
    int calls = 0;
    EXPECT_TRUE(object.interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                          ++calls;
                          for (const auto& d : chain) out.push_back(d);
                      }).isOk());
    EXPECT_EQ(calls, 1);
    return out;
}

std::vector<std::string> hashChainOf(IBase& object) {
    std::vector<std::string> out;
    int calls = 0;
    EXPECT_TRUE(object.getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
                          ++calls;
                          for (const auto& h : chain) out.push_back(qbd_test::toHex(h.data(), 32));
                      }).isOk());
    EXPECT_EQ(calls, 1);
    return out;
}

constexpr char kBaseHashHex[] = "ec7fd79ed02dfa85bc499426adae3ebe23ef0524f3cd6957139324b83b18ca4c";

TEST(PackageContract, OwnDigestsAreTheSha256OfTheDefinitionTexts) {
    struct Case {
        sp<IBase> object;
        const char* definition;
    };
    const Case cases[] = {{new RecordingIris, "IIris.txt"}, {new RecordingIrisCallback, "IIrisCallback.txt"}};
    std::set<std::string> own;
    for (const Case& c : cases) {
        const std::string text = readFile(sourceRoot() + "/interface/definitions/" + c.definition);
        ASSERT_FALSE(text.empty()) << c.definition;
        const auto digest = qbd_test::sha256(text);
        const std::vector<std::string> chain = hashChainOf(*c.object);
        ASSERT_EQ(chain.size(), 2u) << c.definition;
        EXPECT_EQ(chain[0], qbd_test::toHex(digest.data(), 32)) << c.definition;
        EXPECT_EQ(chain[1], kBaseHashHex) << c.definition;
        own.insert(chain[0]);
    }
    EXPECT_EQ(own.size(), 2u) << "the two interfaces share entry 1 only";
    EXPECT_EQ(qbd_test::toHex(IBase::kHash, 32), kBaseHashHex);
    // The hashing itself, on a known vector.
    const auto abc = qbd_test::sha256("abc");
    EXPECT_EQ(qbd_test::toHex(abc.data(), 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackageContract, ChainsAndDescriptorsOfBothInterfaces) {
    struct Case {
        sp<IBase> object;
        const char* descriptor;
    };
    const Case cases[] = {
        {new RecordingIris, "vendor.ovanu.hardware.quenbright_display@1.0::IIris"},
        {new RecordingIrisCallback, "vendor.ovanu.hardware.quenbright_display@1.0::IIrisCallback"},
    };
    EXPECT_STREQ(IIris::descriptor, cases[0].descriptor);
    EXPECT_STREQ(IIrisCallback::descriptor, cases[1].descriptor);
    for (const Case& c : cases) {
        EXPECT_EQ(chainOf(*c.object), (std::vector<std::string>{c.descriptor, "android.hidl.base@1.0::IBase"}));
        int calls = 0;
        std::string descriptor;
        EXPECT_TRUE(c.object->interfaceDescriptor([&](const hidl_string& d) {
                                ++calls;
                                descriptor = d;
                            }).isOk());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(descriptor, c.descriptor);
        EXPECT_FALSE(c.object->isRemote());
    }
}

struct Recipient : hidl_death_recipient {
    void serviceDied(uint64_t, const android::wp<IBase>&) override {}
};

TEST(PackageContract, OtherDefaultRootOperations) {
    static int syspropCalls = 0;
    android::add_sysprop_change_callback([] { ++syspropCalls; });
    const sp<IBase> objects[] = {new RecordingIris, new RecordingIrisCallback};
    const sp<hidl_death_recipient> recipient = new Recipient;
    for (const sp<IBase>& object : objects) {
        // No recipient is kept; the answer says only whether one was given.
        EXPECT_TRUE(object->linkToDeath(recipient, 0).withDefault(false));
        EXPECT_TRUE(object->linkToDeath(recipient, 42).withDefault(false));
        EXPECT_FALSE(object->linkToDeath(nullptr, 42).withDefault(true));
        EXPECT_TRUE(object->unlinkToDeath(recipient).withDefault(false));
        EXPECT_TRUE(object->unlinkToDeath(new Recipient).withDefault(false)) << "never linked: still true";
        EXPECT_FALSE(object->unlinkToDeath(nullptr).withDefault(true));

        int calls = 0;
        DebugInfo info;
        EXPECT_TRUE(object->getDebugInfo([&](const DebugInfo& i) {
                              ++calls;
                              info = i;
                          }).isOk());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(info.pid, -1);
        EXPECT_EQ(info.ptr, 0u);
        EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);

        EXPECT_TRUE(object->ping().isOk());
        EXPECT_TRUE(object->setHALInstrumentation().isOk());
        EXPECT_TRUE(object->debug(android::hardware::hidl_handle(), {}).isOk());

        const int before = syspropCalls;
        EXPECT_TRUE(object->notifySyspropsChanged().isOk());
        EXPECT_EQ(syspropCalls, before + 1);
    }
}

TEST(PackageContract, DefaultRootOperationsOpenNoTraceSection) {
    qbd_test::TraceCapture capture;
    sp<IBase> object = new RecordingIris;
    chainOf(*object);
    hashChainOf(*object);
    object->ping();
    object->getDebugInfo([](const DebugInfo&) {});
    EXPECT_TRUE(capture.events().empty());
}

TEST(PackageContract, TraceLabelsNameInterfaceMethodAndSide) {
    struct Method {
        const internal::MethodLabels& labels;
        std::string interface;
        std::string method;
    };
    const Method methods[] = {
        {internal::kIrisConfigureSetLabels, "IIris", "irisConfigureSet"},
        {internal::kIrisConfigureGetLabels, "IIris", "irisConfigureGet"},
        {internal::kRegisterCallbackLabels, "IIris", "registerCallback"},
        {internal::kRegisterCallback2Labels, "IIris", "registerCallback2"},
        {internal::kPanelReadWriteLabels, "IIris", "panelReadWrite"},
        {internal::kIrisConfigureBatchLabels, "IIris", "irisConfigureBatch"},
        {internal::kOnFeatureChangedLabels, "IIrisCallback", "onFeatureChanged"},
    };
    std::set<std::string> all;
    for (const Method& m : methods) {
        const std::string prefix = "HIDL::" + m.interface + "::" + m.method + "::";
        EXPECT_EQ(m.labels.client, prefix + "client");
        EXPECT_EQ(m.labels.server, prefix + "server");
        EXPECT_EQ(m.labels.passthrough, prefix + "passthrough");
        all.insert({m.labels.client, m.labels.server, m.labels.passthrough});
    }
    const std::pair<const internal::RootPassthroughLabels*, std::string> roots[] = {
        {&internal::rootPassthroughLabels<IIris>(), "IIris"},
        {&internal::rootPassthroughLabels<IIrisCallback>(), "IIrisCallback"},
    };
    for (const auto& r : roots) {
        const internal::RootPassthroughLabels& l = *r.first;
        const std::pair<const char*, const char*> named[] = {
            {l.interfaceChain, "interfaceChain"}, {l.debug, "debug"},
            {l.interfaceDescriptor, "interfaceDescriptor"}, {l.getHashChain, "getHashChain"},
            {l.linkToDeath, "linkToDeath"}, {l.ping, "ping"},
            {l.getDebugInfo, "getDebugInfo"}, {l.notifySyspropsChanged, "notifySyspropsChanged"},
            {l.unlinkToDeath, "unlinkToDeath"},
        };
        for (const auto& n : named) {
            EXPECT_EQ(n.first, "HIDL::" + r.second + "::" + n.second + "::passthrough");
            all.insert(n.first);
        }
    }
    EXPECT_EQ(all.size(), 39u);
}

}  // namespace
