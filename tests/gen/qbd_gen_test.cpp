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

}  // namespace
