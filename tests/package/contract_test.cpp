// The package's contract as an in-process object answers it: descriptors,
// chains, hash chains (checked against the definition texts they derive
// from), the other default root operations, and the trace labels.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <hwrt/SysProp.h>

#include "Contract.h"
#include "IrisCallbackMethods.h"
#include "InterfaceTraits.h"
#include "IrisMethods.h"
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

// Cuts one path component per pass, three in all: /src/tests/package/contract_test.cpp becomes
// /src/tests/package, then /src/tests, then /src. The count is tied to this file's depth, so
// moving the file to another folder level needs a new count. It also needs __FILE__ to carry a
// directory in front of tests/.
std::string sourceRoot() {
    std::string f = __FILE__;  // <root>/tests/package/contract_test.cpp
    for (int i = 0; i < 3; ++i) f = f.substr(0, f.find_last_of('/'));
    return f;
}

// Reads in binary mode so that the bytes hashed are exactly those on disk. A file that cannot be
// opened gives an empty string, not an error, so the caller has to check for that.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies the entries while the callback runs, so the result does not depend on how long the object
// keeps its vector. The checks are EXPECTs: on failure the caller still gets whatever was
// collected, for instance an empty vector if the callback never ran.
std::vector<std::string> chainOf(IBase& object) {
    std::vector<std::string> out;
    int calls = 0;
    EXPECT_TRUE(object.interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                          ++calls;
                          for (const auto& d : chain) out.push_back(d);
                      }).isOk());
    // A second callback would append the chain again. The count reports that as its own failure,
    // apart from the comparison the caller makes.
    EXPECT_EQ(calls, 1);
    return out;
}

// Works as chainOf does, but turns each 32-byte digest into 64 hex digits, so that entries can be
// compared with string literals and read in a failure message.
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

// The digest expected for the root interface, written out here so that it is independent of the
// runtime. Both objects' chains and IBase::kHash are held against it.
constexpr char kBaseHashHex[] = "ec7fd79ed02dfa85bc499426adae3ebe23ef0524f3cd6957139324b83b18ca4c";

TEST(PackageContract, OwnDigestsAreTheSha256OfTheDefinitionTexts) {
    struct Case {
        sp<IBase> object;
        const char* definition;
    };
    const Case cases[] = {{new RecordingIris, "IIris.txt"}, {new RecordingIrisCallback, "IIrisCallback.txt"}};
    std::set<std::string> own;
    for (const Case& c : cases) {
        const std::string text = readFile(sourceRoot() + "/display/definitions/" + c.definition);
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
    // The static descriptors are pinned to the literals first; the loop then holds the objects'
    // answers to the same literals, so both sources must agree.
    EXPECT_STREQ(IIris::descriptor, cases[0].descriptor);
    EXPECT_STREQ(IIrisCallback::descriptor, cases[1].descriptor);
    for (const Case& c : cases) {
        // Order is part of the check: the object's own interface comes first and the root last.
        EXPECT_EQ(chainOf(*c.object), (std::vector<std::string>{c.descriptor, "android.hidl.base@1.0::IBase"}));
        int calls = 0;
        std::string descriptor;
        EXPECT_TRUE(c.object->interfaceDescriptor([&](const hidl_string& d) {
                                ++calls;
                                // Copied into a std::string because d is only a reference handed
                                // to the callback, while the comparison happens after the call has
                                // returned.
                                descriptor = d;
                            }).isOk());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(descriptor, c.descriptor);
        EXPECT_FALSE(c.object->isRemote());
    }
}

// Does nothing when called; the test only needs recipients that are not null.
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
        EXPECT_EQ(info.pid, getpid());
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
    // Has to exist before the calls below, since it is what collects the events they might cause.
    qbd_test::TraceCapture capture;
    sp<IBase> object = new RecordingIris;
    // The returned chains are dropped on purpose; the helpers still check that each call succeeds
    // and answers once.
    chainOf(*object);
    hashChainOf(*object);
    object->ping();
    object->getDebugInfo([](const DebugInfo&) {});
    EXPECT_TRUE(capture.events().empty());
}

// The method tables against the package's documented contract: codes,
// names, and the trace labels and fatal messages as the documents spell them.
TEST(PackageContract, MethodTablesHoldTheDocumentedCodesLabelsAndMessages) {
    // One expected row per method. info refers to the package's own table entry, while the other
    // fields are spelled out by hand. notCalled and calledTwice are null for methods whose entry
    // has no such message.
    struct Row {
        const internal::MethodInfo& info;
        uint32_t code;
        const char* name;
        const char* client;
        const char* server;
        const char* passthrough;
        const char* notCalled;
        const char* calledTwice;
    };
    // Codes are numbered per interface: onFeatureChanged is 1 again, as irisConfigureSet is. That
    // is why codes are compared row by row and not checked for being distinct across the table.
    const Row rows[] = {
        {internal::IrisConfigureSet::info, 1, "irisConfigureSet", "HIDL::IIris::irisConfigureSet::client",
         "HIDL::IIris::irisConfigureSet::server", "HIDL::IIris::irisConfigureSet::passthrough", nullptr, nullptr},
        {internal::IrisConfigureGet::info, 2, "irisConfigureGet", "HIDL::IIris::irisConfigureGet::client",
         "HIDL::IIris::irisConfigureGet::server", "HIDL::IIris::irisConfigureGet::passthrough",
         "irisConfigureGet: _hidl_cb not called, but must be called once.",
         "irisConfigureGet: _hidl_cb called a second time, but must be called once."},
        {internal::RegisterCallback::info, 3, "registerCallback", "HIDL::IIris::registerCallback::client",
         "HIDL::IIris::registerCallback::server", "HIDL::IIris::registerCallback::passthrough", nullptr, nullptr},
        {internal::RegisterCallback2::info, 4, "registerCallback2", "HIDL::IIris::registerCallback2::client",
         "HIDL::IIris::registerCallback2::server", "HIDL::IIris::registerCallback2::passthrough", nullptr, nullptr},
        {internal::PanelReadWrite::info, 5, "panelReadWrite", "HIDL::IIris::panelReadWrite::client",
         "HIDL::IIris::panelReadWrite::server", "HIDL::IIris::panelReadWrite::passthrough",
         "panelReadWrite: _hidl_cb not called, but must be called once.",
         "panelReadWrite: _hidl_cb called a second time, but must be called once."},
        {internal::IrisConfigureBatch::info, 6, "irisConfigureBatch", "HIDL::IIris::irisConfigureBatch::client",
         "HIDL::IIris::irisConfigureBatch::server", "HIDL::IIris::irisConfigureBatch::passthrough",
         "irisConfigureBatch: _hidl_cb not called, but must be called once.",
         "irisConfigureBatch: _hidl_cb called a second time, but must be called once."},
        {internal::OnFeatureChanged::info, 1, "onFeatureChanged", "HIDL::IIrisCallback::onFeatureChanged::client",
         "HIDL::IIrisCallback::onFeatureChanged::server", "HIDL::IIrisCallback::onFeatureChanged::passthrough",
         nullptr, nullptr},
    };
    // Compares strings that may be null, which strcmp must not be given. Two nulls are equal, and
    // a null never equals a text, so a message that is missing or unexpected in the table is
    // caught.
    auto same = [](const char* a, const char* b) { return a == nullptr ? b == nullptr : b != nullptr && !strcmp(a, b); };
    std::set<std::string> all;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.info.code, r.code);
        EXPECT_STREQ(r.info.name, r.name);
        EXPECT_STREQ(r.info.labels.client, r.client);
        EXPECT_STREQ(r.info.labels.server, r.server);
        EXPECT_STREQ(r.info.labels.passthrough, r.passthrough);
        EXPECT_TRUE(same(r.info.notCalled, r.notCalled));
        EXPECT_TRUE(same(r.info.calledTwice, r.calledTwice));
        EXPECT_FALSE(r.info.oneway) << "every request is two-way";
        // Gathers the labels as strings, so equal texts collapse into one entry even if they are
        // stored at different addresses.
        all.insert({r.info.labels.client, r.info.labels.server, r.info.labels.passthrough});
    }
    // The first member is a pointer to the labels of one interface; the second lists the expected
    // texts in the order in which got is built below.
    const std::pair<const internal::RootPassthroughLabels*, std::vector<std::string>> roots[] = {
        {&internal::rootPassthroughLabels<IIris>(),
         {"HIDL::IIris::interfaceChain::passthrough", "HIDL::IIris::debug::passthrough",
          "HIDL::IIris::interfaceDescriptor::passthrough", "HIDL::IIris::getHashChain::passthrough",
          "HIDL::IIris::linkToDeath::passthrough", "HIDL::IIris::ping::passthrough",
          "HIDL::IIris::getDebugInfo::passthrough", "HIDL::IIris::notifySyspropsChanged::passthrough",
          "HIDL::IIris::unlinkToDeath::passthrough"}},
        {&internal::rootPassthroughLabels<IIrisCallback>(),
         {"HIDL::IIrisCallback::interfaceChain::passthrough", "HIDL::IIrisCallback::debug::passthrough",
          "HIDL::IIrisCallback::interfaceDescriptor::passthrough", "HIDL::IIrisCallback::getHashChain::passthrough",
          "HIDL::IIrisCallback::linkToDeath::passthrough", "HIDL::IIrisCallback::ping::passthrough",
          "HIDL::IIrisCallback::getDebugInfo::passthrough",
          "HIDL::IIrisCallback::notifySyspropsChanged::passthrough",
          "HIDL::IIrisCallback::unlinkToDeath::passthrough"}},
    };
    for (const auto& [labels, expected] : roots) {
        const internal::RootPassthroughLabels& l = *labels;
        // This order must match the expected lists above, because the vectors are compared
        // position by position.
        const std::vector<std::string> got = {l.interfaceChain, l.debug,        l.interfaceDescriptor,
                                              l.getHashChain,   l.linkToDeath,  l.ping,
                                              l.getDebugInfo,   l.notifySyspropsChanged, l.unlinkToDeath};
        EXPECT_EQ(got, expected);
        all.insert(got.begin(), got.end());
    }
    // Seven methods with three labels each make 21, and nine root labels for each of two
    // interfaces make 18, so 39 in total. A label shared by two operations would shrink the set
    // and fail here. Adding a method means raising this number by three.
    EXPECT_EQ(all.size(), 39u) << "7 client, 7 server and 25 passthrough labels, all distinct";
}

}  // namespace
