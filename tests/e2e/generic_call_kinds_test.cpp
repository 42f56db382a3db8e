// qbd-iris call on an interface it has no generated code for: IKinds of the
// test package (every scalar kind, a struct with string, vector, bool and
// nested struct fields, a vector of structs, a oneway method, an interface),
// served by a forked process registered with a real daemon, its definition
// taken from the test package's texts. What call sends is echoed back by the
// generated stub, so a wrong layout shows as a refused request or a
// different echo.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <hwrt/ProcessState.h>

#include "SuiteService.h"
#include "ToolsFixture.h"
#include "package/IKinds.h"
#include "runtime/TestSupport.h"

namespace qbd::e2e {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using namespace ::vendor::ovanu::hardware::quenbright_display::test::V1_0;

// Echoes what it gets; notify's values are appended to a file, one a line.
class EchoKinds : public IKinds {
public:
    explicit EchoKinds(std::string notified) : mNotified(std::move(notified)) {}
    Return<void> echoScalars(int8_t a, int16_t b, uint16_t c, uint32_t d, int64_t e, float f, double g,
                             echoScalars_cb cb) override {
        cb(a, b, c, d, e, f, g);
        return Void();
    }
    Return<void> echoShape(const Shape& shape, echoShape_cb cb) override {
        cb(shape);
        return Void();
    }
    Return<void> notify(int32_t value) override {
        std::lock_guard<std::mutex> lock(mMutex);
        std::ofstream(mNotified, std::ios::app) << value << "\n";
        return Void();
    }
    Return<uint32_t> count(const hidl_vec<Point>& points) override {
        uint32_t sum = 0;
        for (const Point& p : points) sum += uint32_t(p.x + p.y);
        return sum;
    }
    Return<void> echoCallback(const sp<::vendor::ovanu::hardware::quenbright_display::V1_0::IIrisCallback>& callback,
                              echoCallback_cb cb) override {
        cb(callback);
        return Void();
    }

private:
    std::mutex mMutex;  // guards appending to the file
    const std::string mNotified;
};

// One daemon and one service for the suite (SuiteService.h).
class CallKinds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fileExists(tool("qbd-iris"))) return;
        // The test package's texts are the definitions qbd-iris reads.
        setenv("QBD_INTERFACE_DIR", (sourceDir() + "/tests/support/package").c_str(), 1);
        sSuite.start("/tmp/qbd-callkinds.XXXXXX", [](const std::string& dir) {
            const sp<IKinds> service = new EchoKinds(dir + "/notified");
            return service->registerAsService("kinds") == OK ? 0 : 1;
        });
    }
    static void TearDownTestSuite() {
        sSuite.stop("the kinds service");
        unsetenv("QBD_INTERFACE_DIR");
    }

    void SetUp() override {
        if (!fileExists(tool("qbd-servicemanager"))) GTEST_SKIP() << "qbd-servicemanager is not built";
        ASSERT_TRUE(sSuite.up()) << "the daemon did not come up:\n" << sSuite.daemonErrors();
        ASSERT_TRUE(waitFor([&] { return run({"call", "IKinds/kinds", "count", "[]"}).exitCode == 0; }))
            << "the kinds service did not register";
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), tool("qbd-iris"));
        const std::string out = sSuite.dir() + "/run.out", err = sSuite.dir() + "/run.err";
        const pid_t pid = spawn(args, out, err);
        if (pid <= 0) return {-1, "", "spawn failed"};
        return {waitExit(pid, kRunLimit), readFile(out), readFile(err)};
    }

    static SuiteService sSuite;
};

SuiteService CallKinds::sSuite;

struct Row {
    std::vector<std::string> args;  // after "--json call IKinds/kinds"
    int exitCode;
    std::vector<std::string> pieces;
};

TEST_F(CallKinds, EveryKindTravelsAsTheGeneratedCodeReadsIt) {
    const std::string shape =
        "{\"area\":2.5,\"sides\":[1.5,-2,0.25],\"name\":\"tri\\u00e9\",\"corners\":3,\"closed\":true,\"tag\":255,"
        "\"level\":65535,\"origin\":{\"x\":-7,\"y\":8}}";
    const Row rows[] = {
        {{"echoScalars", "-128", "-32768", "65535", "4294967295", "-9223372036854775808", "1.5", "-0.1"},
         kOk,
         {"\"args\":{\"a\":-128,\"b\":-32768,\"c\":65535,\"d\":4294967295,\"e\":-9223372036854775808,\"f\":1.5,"
          "\"g\":-0.10000000000000001}",
          "\"results\":{\"a\":-128,\"b\":-32768,\"c\":65535,\"d\":4294967295,\"e\":-9223372036854775808,\"f\":1.5,"
          "\"g\":-0.10000000000000001}"}},
        {{"echoScalars", "127", "0x7fff", "0", "0", "9223372036854775807", "3.4e38", "1e308"},
         kOk,
         {"\"a\":127,\"b\":32767", "\"e\":9223372036854775807,\"f\":3.39999995e+38,\"g\":1e+308"}},
        {{"echoShape", shape},
         kOk,
         {"\"results\":{\"shape\":{\"area\":2.5,\"sides\":[1.5,-2,0.25],\"name\":\"tri\u00e9\",\"corners\":3,"
          "\"closed\":true,\"tag\":255,\"level\":65535,\"origin\":{\"x\":-7,\"y\":8}}}"}},
        {{"echoShape", "--json", "{\"shape\":{\"area\":0,\"sides\":[],\"name\":\"\",\"corners\":0,\"closed\":false,"
                                 "\"tag\":0,\"level\":0,\"origin\":{\"x\":0,\"y\":0}}}"},
         kOk,
         {"\"sides\":[],\"name\":\"\",\"corners\":0,\"closed\":false"}},
        {{"count", "[{\"x\":1,\"y\":2},{\"x\":30,\"y\":40}]"}, kOk, {"\"results\":{\"count\":73}"}},
        {{"count", ""}, kOk, {"\"results\":{\"count\":0}"}},
        {{"echoCallback", "null"}, kOk, {"\"results\":{\"same\":\"null\"}"}},
        {{"notify", "42"}, kOk, {"\"method\":\"notify\"", "\"oneway\":true"}},

        {{"echoScalars", "-129", "0", "0", "0", "0", "0", "0"}, kBadArguments, {"a: -129 is not a number from -128 to 127"}},
        {{"echoScalars", "0", "32768", "0", "0", "0", "0", "0"}, kBadArguments, {"b: 32768 is not"}},
        {{"echoScalars", "0", "0", "-1", "0", "0", "0", "0"}, kBadArguments, {"c: -1 is not"}},
        {{"echoScalars", "0", "0", "0", "0", "0", "1e39", "0"}, kBadArguments, {"f: 1e39 is not within the range of a float"}},
        {{"echoScalars", "0", "0", "0", "0", "0", "0", "x"}, kBadArguments, {"g: x is not a number (double)"}},
        {{"echoShape", "{\"area\":1}"}, kBadArguments, {"shape.sides is missing"}},
        {{"echoShape", "{\"area\":1,\"sides\":[],\"name\":\"\",\"corners\":0,\"closed\":2,\"tag\":0,\"level\":0,"
                       "\"origin\":{\"x\":0,\"y\":0}}"},
         kBadArguments,
         {"shape.closed: 2 is not a bool"}},
        {{"echoShape", "{\"area\":1,\"bogus\":1}"}, kBadArguments, {"has no field bogus"}},
        {{"echoShape", "[1]"}, kBadArguments, {"is not an object"}},
        {{"count", "[{\"x\":1}]"}, kBadArguments, {"points[0].y is missing"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{"--json", "call", "IKinds/kinds"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = run(args);
        std::string shown;
        for (const auto& a : row.args) shown += " '" + a + "'";
        EXPECT_EQ(r.exitCode, row.exitCode) << shown << "\n" << r;
        for (const std::string& piece : row.pieces) EXPECT_TRUE(contains(r.out, piece)) << shown << ": " << piece << "\n" << r;
    }
    // The oneway call arrived.
    EXPECT_TRUE(waitFor([&] { return readFile(sSuite.dir() + "/notified") == "42\n"; })) << readFile(sSuite.dir() + "/notified");
}

// describe reads the same definitions: oneway methods and structs included.
TEST_F(CallKinds, DescribeShowsOnewayMethodsAndStructs) {
    const RunResult json = run({"--json", "describe", "IKinds/kinds"});
    EXPECT_EQ(json.exitCode, kOk) << json;
    for (const std::string& piece :
         {std::string("\"instance\":\"kinds\""), std::string("\"code\":3,\"name\":\"notify\""),
          std::string("\"out\":[],\"oneway\":true"),
          std::string("{\"name\":\"vendor.ovanu.hardware.quenbright_display.test@1.0::Point\",\"fields\":"
                      "[{\"type\":\"int32_t\",\"name\":\"x\"},{\"type\":\"int32_t\",\"name\":\"y\"}]}")}) {
        EXPECT_TRUE(contains(json.out, piece)) << piece << "\n" << json;
    }
    const RunResult text = run({"describe", "IKinds/kinds"});
    EXPECT_TRUE(contains(text.out, "  3 notify(int32_t value) oneway\n")) << text;
    EXPECT_TRUE(contains(text.out, "  struct vendor.ovanu.hardware.quenbright_display.test@1.0::Point {int32_t x, int32_t y}\n"))
        << text;
}

// qbd-iris monitor decodes with the same definitions and reads values as
// call does: a struct (its nested struct, string, bool and float list) and
// every scalar kind, float and double included, in both output forms.
TEST_F(CallKinds, MonitorShowsStructsAndFloatsOfTheCallsItSees) {
    struct Watch {
        const char* name;
        bool json;
        const char* method;
        std::vector<std::string> call;  // after "call IKinds/kinds"
        std::vector<std::string> pieces;
    };
    const Watch watches[] = {
        {"shape",
         true,
         "IKinds.echoShape",
         {"echoShape", "{\"area\":2.5,\"sides\":[1.5,-2,0.25],\"name\":\"tri\",\"corners\":3,\"closed\":true,"
                       "\"tag\":255,\"level\":65535,\"origin\":{\"x\":-7,\"y\":8}}"},
         {"\"method\":\"echoShape\"",
          "\"args\":{\"shape\":{\"area\":2.5,\"sides\":[1.5,-2,0.25],\"name\":\"tri\",\"corners\":3,"
          "\"closed\":true,\"tag\":255,\"level\":65535,\"origin\":{\"x\":-7,\"y\":8}}}",
          "\"callStatus\":\"OK\",\"results\":{\"shape\":{\"area\":2.5,\"sides\":[1.5,-2,0.25]"}},
        {"scalars",
         false,
         "IKinds.echoScalars",
         {"echoScalars", "-128", "-32768", "65535", "4294967295", "-9223372036854775808", "1.5", "-0.1"},
         {"IKinds.echoScalars(a=-128, b=-32768, c=65535, d=4294967295, e=-9223372036854775808, f=1.5, "
          "g=-0.10000000000000001) -> OK (a=-128, b=-32768, c=65535, d=4294967295, e=-9223372036854775808, f=1.5, "
          "g=-0.10000000000000001)"}},
    };
    std::vector<pid_t> monitors;
    for (const Watch& w : watches) {
        std::vector<std::string> args{tool("qbd-iris")};
        if (w.json) args.push_back("--json");
        args.insert(args.end(), {"monitor", "--all", "--method", w.method, "--count", "1"});
        const std::string out = sSuite.dir() + "/" + w.name + ".out";
        monitors.push_back(spawn(args, out, sSuite.dir() + "/" + w.name + ".err"));
        ASSERT_GT(monitors.back(), 0);
        ASSERT_TRUE(waitFor([&] { return contains(readFile(out), "monitoring"); }))
            << w.name << ": " << readFile(sSuite.dir() + "/" + w.name + ".err");
    }
    for (size_t i = 0; i < monitors.size(); ++i) {
        const Watch& w = watches[i];
        std::vector<std::string> args{"call", "IKinds/kinds"};
        args.insert(args.end(), w.call.begin(), w.call.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.exitCode, kOk) << w.name << "\n" << r;
        EXPECT_EQ(waitExit(monitors[i], kRunLimit), 0) << w.name << ": " << readFile(sSuite.dir() + "/" + w.name + ".err");
        const std::string shown = readFile(sSuite.dir() + "/" + w.name + ".out");
        for (const std::string& piece : w.pieces) EXPECT_TRUE(contains(shown, piece)) << piece << "\n" << shown;
    }
}

TEST_F(CallKinds, ADefinitionThatIsNotTheServicesIsRefused) {
    // The same text with one byte more: its digest is not the service's.
    const std::string defs = sSuite.dir() + "/changed";
    std::filesystem::create_directories(defs);
    std::ofstream(defs + "/IKinds.txt") << readFile(sourceDir() + "/tests/support/package/IKinds.txt") << "\n";
    setenv("QBD_INTERFACE_DIR", defs.c_str(), 1);
    const RunResult r = run({"--json", "call", "vendor.ovanu.hardware.quenbright_display.test@1.0::IKinds/kinds",
                             "count", "[]"});
    setenv("QBD_INTERFACE_DIR", (sourceDir() + "/tests/support/package").c_str(), 1);
    EXPECT_EQ(r.exitCode, kServiceError) << r;
    EXPECT_TRUE(contains(r.out, "\"error\":\"other-definition\"")) << r;
    EXPECT_FALSE(contains(r.out, "\"ok\":true")) << r;
}

}  // namespace
}  // namespace qbd::e2e
