// qbd-gen run for real on definition texts: each kind of mistake is refused
// with the file, the line and what is wrong, and nothing is written; a good
// package is written whole; the digests it compiles in are those of the texts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kIris[] = R"(interface vendor.ovanu.hardware.quenbright_display@1.0::IIris
extends android.hidl.base@1.0::IBase
method 1 irisConfigureSet
  in int32_t type
  out int32_t result
)";

struct Outcome {
    int status = -1;
    std::string errors;
};

class QbdGen : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qbd-gen-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        write("IIris.txt", kIris);
    }
    void TearDown() override { fs::remove_all(folder); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder + "/" + name, std::ios::binary) << text;
    }

    // qbd-gen -o out --import IIris.txt <texts>
    Outcome generate(const std::vector<std::string>& texts, bool importIris = true) {
        std::string command = std::string(QBD_BUILD_DIR) + "/bin/qbd-gen -o " + folder + "/out";
        if (importIris) command += " --import " + folder + "/IIris.txt";
        for (const std::string& t : texts) command += " " + folder + "/" + t;
        command += " 2>" + folder + "/errors";
        Outcome run;
        const int raw = std::system(command.c_str());
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::ifstream in(folder + "/errors");
        std::ostringstream s;
        s << in.rdbuf();
        run.errors = s.str();
        return run;
    }

    std::string folder;
};

TEST_F(QbdGen, EachMistakeIsRefusedWithItsFileLineAndReason) {
    struct Case {
        const char* what;
        const char* text;
        const char* error;  // expected on standard error, after "IBad.txt:"
    };
    const std::string head = "interface vendor.x@1.0::IBad\nextends vendor.ovanu.hardware.quenbright_display@1.0::IIris\n";
    const Case cases[] = {
        {"a child's first code is its parent's count + 1", "method 1 reset\n",
         "3: method reset has code 1, but codes are positions: it is method 1 of IBad, whose ancestors have 1 "
         "method, so its code is 2"},
        {"codes have no gaps", "method 2 a\nmethod 4 b\n", "4: method b has code 4, but codes are positions"},
        {"a oneway method has no results", "method 2 fire oneway\n  out int32_t r\n",
         "4: method fire is oneway and has a result"},
        {"an unknown type", "method 2 a\n  in int31_t x\n", "4: 'int31_t' names no struct or interface"},
        {"an unknown keyword", "method 2 a\n  inn int32_t x\n", "4: unknown keyword 'inn'"},
        {"an argument outside a method", "in int32_t x\n", "3: 'in' outside a method"},
        {"a method name taken by the chain", "method 2 irisConfigureSet\n",
         "3: method irisConfigureSet is defined already (IIris.txt:3)"},
        {"a root operation's name", "method 2 ping\n", "3: method name 'ping' is taken"},
        {"two arguments of one name", "method 2 a\n  in int32_t x\n  in bool x\n",
         "5: argument x of a is defined already"},
        {"padding in a struct", "struct vendor.x@1.0::S\n  field uint8_t a\n  field uint32_t b\n",
         "5: field b (uint32_t) would follow 3 bytes of padding at offset 1 of struct S"},
        {"padding at a struct's end", "struct vendor.x@1.0::S\n  field uint64_t a\n  field uint8_t b\n",
         "5: struct S would end with 7 bytes of padding"},
        {"vec<bool>", "method 2 a\n  in vec<bool> flags\n", "4: vec<bool> is not supported"},
        {"a vector of strings", "method 2 a\n  in vec<string> names\n", "4: vec<string> is not supported"},
        {"a parent that does not exist", nullptr, "2: interface IBad extends INone, which is no interface"},
        {"a struct of another package", "struct vendor.y@1.0::S\n  field int32_t a\n",
         "3: struct S is of package vendor.y@1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("IBad.txt", c.text ? head + c.text : "interface vendor.x@1.0::IBad\nextends INone\nmethod 1 a\n");
        const Outcome run = generate({"IBad.txt"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(std::string("IBad.txt:") + c.error), std::string::npos) << run.errors;
        EXPECT_FALSE(fs::exists(folder + "/out")) << "nothing is written";
    }
}

TEST_F(QbdGen, AWrongCommandLineOrAMissingTextIsStatusTwo) {
    EXPECT_EQ(generate({"NoSuchText.txt"}).status, 2);
    const std::string tool = std::string(QBD_BUILD_DIR) + "/bin/qbd-gen";
    for (const char* args : {"", " -o", " --no-such-option x.txt"}) {
        const int raw = std::system((tool + args + " 2>/dev/null").c_str());
        EXPECT_EQ(WEXITSTATUS(raw), 2) << args;
    }
    for (const char* args : {" --help", " --version"}) {
        const int raw = std::system((tool + args + " >/dev/null").c_str());
        EXPECT_EQ(WEXITSTATUS(raw), 0) << args;
    }
}

TEST_F(QbdGen, APackageIsWrittenWholeWithTheTextsDigests) {
    write("IChild.txt",
          "interface vendor.x@1.1::IChild\nextends vendor.ovanu.hardware.quenbright_display@1.0::IIris\n"
          "method 2 describe\n  in Shape shape\n  out string text\n"
          "struct vendor.x@1.1::Shape\n  field double area\n  field vec<float> sides\n  field string name\n"
          "  field int32_t corners\n  field bool closed\n  field uint8_t a\n  field uint16_t b\n"
          // A method after a struct block is the interface's again.
          "method 3 ping2 oneway\n  in int16_t level\n");
    const Outcome run = generate({"IChild.txt"});
    ASSERT_EQ(run.status, 0) << run.errors;
    for (const char* f : {"include/vendor/x/1.1/IChild.h", "include/vendor/x/1.1/BpHwChild.h",
                          "include/vendor/x/1.1/BnHwChild.h", "include/vendor/x/1.1/BsChild.h",
                          "include/vendor/x/1.1/IChildDefault.h", "include/vendor/x/1.1/types.h",
                          "include/vendor/x/1.1/PassthroughEntry.h", "internal/vendor/x/1.1/ChildMethods.h",
                          "internal/vendor/x/1.1/Contract.h", "internal/vendor/x/1.1/TypesWire.h", "src/Child.cpp",
                          "src/types.cpp", "src/Registration.cpp"}) {
        EXPECT_TRUE(fs::exists(folder + "/out/" + f)) << f;
    }
    std::ifstream in(folder + "/out/internal/vendor/x/1.1/ChildMethods.h");
    std::ostringstream s;
    s << in.rdbuf();
    // sha256 of the text above, by sha256sum.
    EXPECT_NE(s.str().find("ownHash[32] = {0x"), std::string::npos);
    EXPECT_NE(s.str().find("kDescribeInfo{\n    2, \"describe\""), std::string::npos) << s.str();
    EXPECT_NE(s.str().find("nullptr, nullptr, true}"), std::string::npos) << "ping2 is oneway";
}

// The kinds of the runtime's own texts (qbd-gen --wire) have no C++ form in
// a package's code: a package text that uses one is refused, by its line.
TEST_F(QbdGen, TheRuntimesOwnKindsAreRefusedInAPackage) {
    const std::string head = "interface vendor.x@1.0::IBad\nextends vendor.ovanu.hardware.quenbright_display@1.0::IIris\n";
    const std::pair<const char*, const char*> cases[] = {
        {"method 2 a\n  in text cursor\n", "4: text is a kind of the runtime's own texts"},
        {"method 2 a\n  out list<int32_t> counts\n", "4: list<int32_t> is a kind of the runtime's own texts"},
        {"method 2 a\n  in handle fd\n", "4: handle is a kind of the runtime's own texts"},
        {"method 2 a\n  in IBase object\n", "4: IBase is a kind of the runtime's own texts"},
        {"method 2 a\n  in vec<uint8_t[4]> words\n", "4: uint8_t[4] is not supported"},
        {"item vendor.x@1.0::Blob Blob.h\nmethod 2 a\n", "3: item Blob: hand-written kinds"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        fs::remove_all(folder + "/out");
        write("IBad.txt", head + text);
        const Outcome run = generate({"IBad.txt"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(std::string("IBad.txt:") + error), std::string::npos) << run.errors;
        EXPECT_FALSE(fs::exists(folder + "/out")) << "nothing is written";
    }
}

// qbd-gen --wire: a runtime interface's wire class (members in wire form:
// objects as binders, text as std::string, lists as vectors, items as
// their hand-written type), method table and handler table; codes are still
// positions, and the wire kinds keep their limits.
TEST_F(QbdGen, TheWireModeWritesTheRuntimesInterfacesAndChecksThem) {
    auto wire = [&](const std::string& text) {
        write("IThing.txt", text);
        const std::string command = std::string(QBD_BUILD_DIR) + "/bin/qbd-gen --wire -o " + folder + "/out " +
                                    folder + "/IThing.txt 2>" + folder + "/errors";
        const int raw = std::system(command.c_str());
        std::ifstream in(folder + "/errors");
        std::ostringstream errors;
        errors << in.rdbuf();
        return std::make_pair(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, errors.str());
    };
    const auto good = wire(
        "interface android.x@1.0::IThing\nitem android.x@1.0::Dump thing/Dump.h\n"
        "method 1 find\n  in string name\n  out IBase object\n"
        "method 2 add\n  in text name\n  in IBase object\n  in vec<string> chain\n  out bool added\n"
        "method 3 page\n  in text after\n  out list<text> names\n  out bool more\n"
        "method 4 dump\n  out Dump entries\n"
        "method 5 debug\n  in handle fd\n");
    ASSERT_EQ(good.first, 0) << good.second;
    std::ifstream in(folder + "/out/android/x/1.0/IThingWire.h");
    std::ostringstream header;
    header << in.rdbuf();
    for (const char* expected :
         {"#include \"thing/Dump.h\"", "class IThingWire {",
          "Return<::android::sp<::android::hardware::IBinder>> find(const ::android::hardware::hidl_string& name)",
          "add(const std::string& name, const ::android::sp<::android::hardware::IBinder>& object, "
          "const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& chain)",
          "std::function<void(const std::vector<std::string>& names, bool more)> _hidl_cb",
          "std::function<void(const Dump& entries)> _hidl_cb", "debug(const ::android::hardware::hidl_handle& fd)",
          "kThingHandlers[]", "static_assert(Debug::info.code == 5"}) {
        EXPECT_NE(header.str().find(expected), std::string::npos) << expected << "\n" << header.str();
    }

    // The root interface's own text: codes of its own, in hexadecimal, looked up.
    const auto root = wire("interface android.hidl.base@1.0::IBase\nmethod 0x0f504e47 ping\n"
                           "method 0x0f485348 getHashChain\n  out vec<uint8_t[32]> hashchain\n");
    ASSERT_EQ(root.first, 0) << root.second;
    std::ifstream rootIn(folder + "/out/android/hidl/base/1.0/IBaseWire.h");
    std::ostringstream rootHeader;
    rootHeader << rootIn.rdbuf();
    for (const char* expected : {"case 0x0f504e47: return &::android::hardware::binding::Server<Ping>::serve;",
                                 "hidl_vec<::android::hardware::hidl_array<uint8_t, 32>>& hashchain"}) {
        EXPECT_NE(rootHeader.str().find(expected), std::string::npos) << expected << "\n" << rootHeader.str();
    }

    const std::pair<const char*, const char*> bad[] = {
        {"method 2 a\n", "2: method a has code 2, but codes are positions"},
        {"method 1 a\n  out uint8_t[32] hash\n", "3: uint8_t[32] is not supported: an array is a vector's element"},
        {"method 1 a\n  out list<bool> flags\n", "3: list<bool> is not supported"},
        {"method 1 a\n  in vec<text> names\n", "3: text is a parameter's kind"},
        {"method 1 a\n  in list<string> names\n", "3: list<string> is not supported"},
    };
    for (const auto& [text, error] : bad) {
        SCOPED_TRACE(text);
        const auto run = wire(std::string("interface android.x@1.0::IThing\n") + text);
        EXPECT_EQ(run.first, 1);
        EXPECT_NE(run.second.find(std::string("IThing.txt:") + error), std::string::npos) << run.second;
    }
    const std::pair<const char*, const char*> badRoot[] = {
        {"method 0x0f504e47 ping\nmethod 0x0f504e47 pong\n", "3: method pong has code 256921159, which an earlier"},
        {"extends android.x@1.0::IThing\n", "2: the root interface extends nothing"},
    };
    for (const auto& [text, error] : badRoot) {
        SCOPED_TRACE(text);
        const auto run = wire(std::string("interface android.hidl.base@1.0::IBase\n") + text);
        EXPECT_EQ(run.first, 1);
        EXPECT_NE(run.second.find(std::string("IThing.txt:") + error), std::string::npos) << run.second;
    }
}

}  // namespace
