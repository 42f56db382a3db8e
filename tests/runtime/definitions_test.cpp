// The one reader of the definition language (runtime/src/definitions/): the
// generator's parser, and the runtime's reader the tools decode calls with
// (observe::parseInterfaceDefinition), which is built on it. Every definition
// text of the tree reads the same through both; a text with faults is
// reported line by line and the rest of it is still read.
#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "definitions/Parser.h"
#include "definitions/Types.h"
#include "hwrt/Observe.h"

namespace {

namespace definitions = ::android::hardware::definitions;
namespace observe = ::android::hardware::observe;

std::string sourceDir() {
    const std::string f = __FILE__;
    return f.substr(0, f.rfind("/tests/runtime/"));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every *.txt below folder whose first line is an interface or struct line.
void findTexts(const std::string& folder, std::vector<std::string>* out) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.rfind("build", 0) == 0) continue;
        const std::string path = folder + "/" + name;
        if (e->d_type == DT_DIR) {
            findTexts(path, out);
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) {
            const std::string text = readFile(path);
            if (text.rfind("interface ", 0) == 0 || text.rfind("struct ", 0) == 0) out->push_back(path);
        }
    }
    ::closedir(dir);
}

std::vector<observe::DefinedArgument> spelled(const std::vector<definitions::Param>& params) {
    std::vector<observe::DefinedArgument> out;
    for (const definitions::Param& p : params) out.push_back({definitions::spelling(p.type), p.name});
    return out;
}

void expectSame(const std::vector<observe::DefinedArgument>& a, const std::vector<observe::DefinedArgument>& b,
                const std::string& where) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].type, b[i].type) << where << " #" << i;
        EXPECT_EQ(a[i].name, b[i].name) << where << " #" << i;
    }
}

TEST(Definitions, EveryTextOfTheTreeReadsTheSameForTheGeneratorAndTheTools) {
    std::vector<std::string> texts;
    findTexts(sourceDir(), &texts);
    ASSERT_GE(texts.size(), 7u) << "the package's, the test package's and the example's texts";
    for (const std::string& path : texts) {
        const std::string text = readFile(path);
        definitions::Diagnostics diagnostics;
        const definitions::Document strict = definitions::parseDefinition(path, text, diagnostics);
        EXPECT_TRUE(diagnostics.empty()) << path << ": " << diagnostics.errors().front();
        const observe::InterfaceDefinition tools = observe::parseInterfaceDefinition(text);
        EXPECT_EQ(tools.text, text);
        if (strict.interface != nullptr) {
            EXPECT_EQ(tools.descriptor, strict.interface->full()) << path;
            EXPECT_EQ(tools.extends, strict.interface->parentName) << path;
            ASSERT_EQ(tools.methods.size(), strict.interface->methods.size()) << path;
            for (size_t i = 0; i < tools.methods.size(); ++i) {
                const definitions::Method& m = strict.interface->methods[i];
                EXPECT_EQ(tools.methods[i].code, m.code) << path;
                EXPECT_EQ(tools.methods[i].name, m.name) << path;
                EXPECT_EQ(tools.methods[i].oneway, m.oneway) << path;
                expectSame(tools.methods[i].in, spelled(m.in), path + " " + m.name + " in");
                expectSame(tools.methods[i].out, spelled(m.out), path + " " + m.name + " out");
            }
        } else {
            EXPECT_EQ(tools.descriptor, "") << path;
        }
        ASSERT_EQ(tools.structs.size(), strict.structs.size()) << path;
        for (size_t i = 0; i < tools.structs.size(); ++i) {
            const definitions::Struct& s = *strict.structs[i];
            EXPECT_EQ(tools.structs[i].name, s.package.full() + "::" + s.name) << path;
            ASSERT_EQ(tools.structs[i].fields.size(), s.fields.size()) << path;
            for (size_t k = 0; k < s.fields.size(); ++k) {
                EXPECT_EQ(tools.structs[i].fields[k].type, definitions::spelling(s.fields[k].type)) << path;
                EXPECT_EQ(tools.structs[i].fields[k].name, s.fields[k].name) << path;
            }
        }
    }
}

// IIris 1.1 of the example: a child interface whose method returns a struct
// with a float field, as the tools see it.
TEST(Definitions, TheToolsSeeTheExamplesStructAndItsFloatField) {
    const observe::InterfaceDefinition d =
        observe::parseInterfaceDefinition(readFile(sourceDir() + "/examples/iris-1.1/definitions/IIris.txt"));
    EXPECT_EQ(d.descriptor, "vendor.ovanu.hardware.quenbright_display@1.1::IIris");
    EXPECT_EQ(d.extends, "vendor.ovanu.hardware.quenbright_display@1.0::IIris");
    const observe::DefinedMethod* m = d.method("getPanelStatus");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, 7u);
    expectSame(m->out, {{"PanelStatus", "status"}}, "getPanelStatus out");
    ASSERT_EQ(d.structs.size(), 1u);
    EXPECT_EQ(d.structs[0].name, "vendor.ovanu.hardware.quenbright_display@1.1::PanelStatus");
    expectSame(d.structs[0].fields,
               {{"uint64_t", "uptimeMs"}, {"string", "mode"}, {"vec<int32_t>", "gamma"}, {"int32_t", "panel"},
                {"float", "brightness"}},
               "PanelStatus");
}

// The generator is told every fault with its line; the tools' reader keeps
// what is well formed around them.
TEST(Definitions, FaultsAreToldByLineAndTheRestIsStillRead) {
    const std::string text =
        "interface a.b@1.0::IThing\n"
        "method 1 first\n"
        "  in int32_t value\n"
        "  in 9lives bad\n"           // 4: no type
        "method x second\n"           // 5: no code
        "method 2 third oneway\n"
        "  in vec<float> values\n"
        "bogus line\n"                // 8: no keyword
        "struct a.b@1.0::Pair\n"
        "  field double left\n"
        "  field double\n";           // 11: no name
    definitions::Diagnostics diagnostics;
    definitions::parseDefinition("IThing.txt", text, diagnostics);
    const std::vector<std::string> expected = {
        "IThing.txt:4: '9lives' is no type (bool, int8_t ... uint64_t, float, double, string, vec<T>, or a struct or "
        "interface name)",
        "IThing.txt:5: method code 'x' is no number from 1",
        "IThing.txt:8: unknown keyword 'bogus' (expected interface, extends, method, in, out, struct or field)",
        "IThing.txt:11: expected 'field <type> <name>'",
    };
    EXPECT_EQ(diagnostics.errors(), expected);

    const observe::InterfaceDefinition d = observe::parseInterfaceDefinition(text);
    EXPECT_EQ(d.descriptor, "a.b@1.0::IThing");
    ASSERT_EQ(d.methods.size(), 2u);
    expectSame(d.methods[0].in, {{"int32_t", "value"}}, "first");
    EXPECT_EQ(d.methods[1].name, "third");
    EXPECT_TRUE(d.methods[1].oneway);
    expectSame(d.methods[1].in, {{"vec<float>", "values"}}, "third");
    ASSERT_EQ(d.structs.size(), 1u);
    expectSame(d.structs[0].fields, {{"double", "left"}}, "Pair");
    // Nothing that is not a definition text reads as one.
    for (const char* junk : {"", "\n\n# only a comment\n", "\x01\x02\xff method", "interface\nmethod 1\n"}) {
        const observe::InterfaceDefinition none = observe::parseInterfaceDefinition(junk);
        EXPECT_EQ(none.descriptor, "");
        EXPECT_TRUE(none.methods.empty());
        EXPECT_TRUE(none.structs.empty());
    }
}

}  // namespace
