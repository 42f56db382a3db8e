// qbd-iris call, run for real against the daemon and the sample service:
// every method of IIris by its installed definition, the argument forms
// (typed words, lists, --json objects) and the errors each form can make.
#include "ToolsFixture.h"

namespace {

using namespace qbd::e2e;

struct Row {
    std::vector<std::string> args;  // after "--json call <instance>"
    int exitCode;
    std::vector<std::string> pieces;  // of the JSON line on standard output
};

// In an order where each step builds on the one before.
TEST_F(ToolsTest, CallMakesEveryMethodOfTheServiceByItsDefinition) {
    ASSERT_GT(startService("gen"), 0);
    const Row rows[] = {
        {{"irisConfigureSet", "4", "10", "-20", "0x1f"},
         kOk,
         {"\"ok\":true", "\"interface\":\"vendor.ovanu.hardware.quenbright_display@1.0::IIris\"",
          "\"method\":\"irisConfigureSet\"", "\"args\":{\"type\":4,\"values\":[10,-20,31]}", "\"results\":{\"result\":0}"}},
        // The list as one word: JSON, or commas.
        {{"irisConfigureGet", "4", "[1, 2]"}, kOk, {"\"args\":{\"type\":4,\"values\":[1,2]}", "\"values\":[10,-20,31]}"}},
        {{"irisConfigureGet", "4", "1,2"}, kOk, {"\"args\":{\"type\":4,\"values\":[1,2]}"}},
        {{"irisConfigureGet", "4", ""}, kOk, {"\"args\":{\"type\":4,\"values\":[]}"}},
        {{"irisConfigureGet", "4"}, kOk, {"\"results\":{\"result\":0,\"values\":[10,-20,31]}"}},
        // The service's own error is a result, not a failed call.
        {{"irisConfigureGet", "99"}, kOk, {"\"results\":{\"result\":1,\"values\":[]}"}},
        {{"panelReadWrite", "true", "2", "0x10", "1", "1,254,255", "9"},
         kOk,
         {"\"flag1\":true", "\"payload\":[1,254,255]", "\"results\":{\"result\":0,\"data\":[1,254,255]}"}},
        {{"panelReadWrite", "0", "2", "16", "false", "", "2"}, kOk, {"\"data\":[1,254]"}},
        {{"irisConfigureBatch", "1", "2=5,6;3=7"}, kOk, {"\"config\":\"2=5,6;3=7\"", "\"output\":\"valid 2\""}},
        {{"irisConfigureBatch", "--json", "{\"type\": 0, \"config\": \"2=5\"}"},
         kOk,
         {"\"args\":{\"type\":0,\"config\":\"2=5\"}", "\"output\":\"applied 1\""}},
        {{"irisConfigureSet", "--json={\"values\":[7],\"type\":5}"}, kOk, {"\"args\":{\"type\":5,\"values\":[7]}"}},
        {{"irisConfigureGet", "5"}, kOk, {"\"values\":[7]"}},
        // An interface can only be null from a command line.
        {{"registerCallback", "null"}, kOk, {"\"args\":{\"callback\":\"null\"}", "\"results\":{}"}},
        {{"registerCallback2", "0xffffffffffffffff", "null"}, kOk, {"\"id\":18446744073709551615"}},
        // The root interface's operations, which every service answers.
        {{"ping"}, kOk, {"\"interface\":\"android.hidl.base@1.0::IBase\",\"method\":\"ping\"", "\"results\":{}"}},
        {{"interfaceChain"},
         kOk,
         {"\"results\":{\"descriptors\":[\"vendor.ovanu.hardware.quenbright_display@1.0::IIris\","
          "\"android.hidl.base@1.0::IBase\"]}"}},
        {{"getDebugInfo"}, kOk, {"\"ptr\":0,\"arch\":"}},

        // Errors of the argument forms: nothing is called (exit 2).
        {{"nosuch"}, kBadArguments, {"\"error\":\"bad-arguments\"", "no method 'nosuch'"}},
        {{"irisConfigureSet", "2147483648"}, kBadArguments, {"type: 2147483648 is not a number from"}},
        {{"irisConfigureSet", "1", "1,x"}, kBadArguments, {"values[1]: x is not a number"}},
        {{"irisConfigureSet", "1", "[1,"}, kBadArguments, {"is not JSON"}},
        {{"irisConfigureSet", "1", "[\"a\"]"}, kBadArguments, {"values[0]: \\\"a\\\" is not a number"}},
        {{"panelReadWrite", "2", "1", "1", "0", "", "1"}, kBadArguments, {"flag1: 2 is not a bool"}},
        {{"panelReadWrite", "1", "256", "1", "0", "", "1"}, kBadArguments, {"byte1: 256 is not a number from 0 to 255"}},
        {{"panelReadWrite", "1", "1"}, kBadArguments, {"panelReadWrite takes 6 arguments"}},
        {{"irisConfigureBatch", "1", "a", "b"}, kBadArguments, {"takes 2 arguments"}},
        {{"registerCallback", "self"}, kBadArguments, {"only null"}},
        {{"irisConfigureBatch", "--json", "{\"type\":1}"}, kBadArguments, {"the argument config is missing"}},
        {{"irisConfigureBatch", "--json", "{\"type\":1,\"config\":\"\",\"extra\":2}"},
         kBadArguments,
         {"has no argument extra"}},
        {{"irisConfigureBatch", "--json", "{\"type\":1,\"config\":5}"}, kBadArguments, {"config: 5 is not a string"}},
        {{"irisConfigureBatch", "--json", "{\"type\":1,\"type\":2}"}, kBadArguments, {"given twice"}},
        {{"irisConfigureBatch", "1", "x", "--json", "{\"type\":1,\"config\":\"\"}"}, kBadArguments, {"not both"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{"--json", "call", "gen"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = run(args);
        std::string shown;
        for (const auto& a : row.args) shown += " '" + a + "'";
        EXPECT_EQ(r.exitCode, row.exitCode) << shown << "\n" << r;
        for (const std::string& piece : row.pieces) EXPECT_TRUE(contains(r.out, piece)) << shown << ": " << piece << "\n" << r;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << shown << "\n" << r;
    }
    // The short commands are the same calls.
    const RunResult alias = run({"--json", "gen", "get", "4"});
    EXPECT_EQ(alias.exitCode, kOk) << alias;
    EXPECT_TRUE(contains(alias.out, "\"values\":[10,-20,31]")) << alias;
}

TEST_F(ToolsTest, CallFindsTheServiceByDescriptorOrShortNameAndTellsWhatIsMissing) {
    ASSERT_GT(startService("named"), 0);
    for (const char* instance : {"named", "IIris/named", "vendor.ovanu.hardware.quenbright_display@1.0::IIris/named"}) {
        const RunResult r = run({"call", instance, "irisConfigureBatch", "1", "2=3"});
        EXPECT_EQ(r.exitCode, kOk) << instance << "\n" << r;
        EXPECT_TRUE(contains(r.out, "results={result=0, output=\"valid 1\"}")) << instance << "\n" << r;
    }
    EXPECT_EQ(run({"call", "nosuch", "irisConfigureGet", "1"}).exitCode, kNoService);
    EXPECT_EQ(run({"call", "INothing/named", "ping"}).exitCode, kBadArguments);
    EXPECT_EQ(run({"call", "IIris/", "irisConfigureGet", "1"}).exitCode, kBadArguments);
    EXPECT_EQ(run({"call", "named"}).exitCode, kBadArguments);
    EXPECT_EQ(run({"call", "named", "irisConfigureGet", "--bogus"}).exitCode, kBadArguments);
    const RunResult help = run({"help", "call"});
    EXPECT_EQ(help.exitCode, kOk);
    EXPECT_TRUE(contains(help.out, "usage: qbd-iris [--json] call <instance> <method>")) << help;
}

// The bash completion offers call's methods from the service's definitions,
// and completes the other two tools' options.
TEST_F(ToolsTest, CompletionOffersTheMethodsOfTheServiceAndTheOptionsOfEveryTool) {
    if (std::system("command -v bash >/dev/null") != 0) GTEST_SKIP() << "no bash";
    ASSERT_GT(startService("completed"), 0);
    const std::string script = mDir + "/complete.sh";
    std::ofstream(script) << "PATH=" << QBD_BUILD_DIR << "/bin:$PATH\n"
                          << "for t in qbd-iris qbd-servicemanager qbd-iris-service; do source " << sourceDir()
                          << "/dist/completion/$t; done\n"
                          << "COMP_WORDS=(qbd-iris call completed irisConfigureS); COMP_CWORD=3; _qbd_iris; "
                             "echo \"call: ${COMPREPLY[*]}\"\n"
                          << "COMP_WORDS=(qbd-iris monitor --me); COMP_CWORD=2; _qbd_iris; echo \"monitor: ${COMPREPLY[*]}\"\n"
                          << "COMP_WORDS=(qbd-servicemanager --sys); COMP_CWORD=1; _qbd_servicemanager; "
                             "echo \"manager: ${COMPREPLY[*]}\"\n"
                          << "COMP_WORDS=(qbd-iris-service --th); COMP_CWORD=1; _qbd_iris_service; "
                             "echo \"service: ${COMPREPLY[*]}\"\n";
    const std::string out = mDir + "/complete.out";
    ASSERT_EQ(std::system(("bash " + script + " >" + out + " 2>&1").c_str()), 0) << readFile(out);
    EXPECT_EQ(readFile(out),
              "call: irisConfigureSet\nmonitor: --method\nmanager: --system\nservice: --threads\n");
}

}  // namespace
